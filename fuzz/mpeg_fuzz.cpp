// MPEG files through the dispatcher: formats/units/ff_mpg over mpegcodec (the FFmpeg reader behind it and
// the codec's own reading of sequence headers and pack sizes): program streams with sound, video
// elementary streams, and MPEG audio and AC3 in a file named as a movie, which the unit's description
// tells apart; frames in order and by seeks, sound in runs and at the edges.
#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/media_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelo::fuzz::InitEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavelo::fuzz::DriveMediaInput("input.mpg", data, size);
  return 0;
}
