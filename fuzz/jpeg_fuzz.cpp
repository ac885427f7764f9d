// JPEG pictures through the dispatcher: formats/units/ff_jpg over jpegcodec (libjpeg: baseline,
// progressive, grey, CMYK, restart intervals, the density and Exif segments), description and load,
// and the other units' descriptions that UniInfo tries when the file is not what its name says.
#include "fuzz/support/fuzz_env.h"
#include "fuzz/support/media_driver.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavelo::fuzz::InitEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavelo::fuzz::DriveMediaInput("input.jpg", data, size);
  return 0;
}
