// PNG pictures through the dispatcher: formats/units/ff_png over libpng (every colour type and depth,
// interlacing, palettes with transparency, ancillary chunks such as pHYs and text), description and
// load, and the other units UniInfo tries when the file is not a PNG.
#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/media_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelo::fuzz::InitEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavelo::fuzz::DriveMediaInput("input.png", data, size);
  return 0;
}
