// TIFF pictures through the dispatcher: formats/units/ff_tif over tiffcodec (libtiff: strips in every
// compression the seeds hold, 16-bit samples, palettes, planes and tiles through the RGBA fallback),
// description and load, and the other units UniInfo tries when the file is not a TIFF.
#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/media_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelo::fuzz::InitEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavelo::fuzz::DriveMediaInput("input.tif", data, size);
  return 0;
}
