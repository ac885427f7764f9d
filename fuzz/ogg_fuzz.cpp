// Ogg files through the dispatcher: formats/units/ff_ogg over oggcodec (the FFmpeg reader behind it):
// Theora with Vorbis, either alone, and Opus, which the codec leaves to the AVI unit's fallback reader;
// frames in order and by key-frame seeks, sound in runs and at the edges.
#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/media_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelo::fuzz::InitEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavelo::fuzz::DriveMediaInput("input.ogg", data, size);
  return 0;
}
