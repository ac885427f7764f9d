// Windows Media files through the dispatcher: formats/units/ff_wmv over wmcodec (the FFmpeg reader behind
// it, which takes only files that begin with the ASF header object): video with sound, video alone,
// sound alone; frames (each read seeks first) and sound in runs and at the edges.
#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/media_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelo::fuzz::InitEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavelo::fuzz::DriveMediaInput("input.wmv", data, size);
  return 0;
}
