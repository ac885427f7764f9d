// JPEG 2000 pictures through the dispatcher: formats/units/ff_jp2 over jp2codec (OpenJPEG: the JP2
// boxes and bare code streams, which the codec tells apart by their first bytes, tiles, precincts,
// alpha and 16-bit components), description and load, and the other units UniInfo tries.
#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/media_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelo::fuzz::InitEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavelo::fuzz::DriveMediaInput("input.jp2", data, size);
  return 0;
}
