// What the looks at ASF files before and beside FFmpeg share: the GUIDs of the top-level objects
// and reading little-endian fields within a buffer. (Internal to the reader.)
#pragma once
#include <cstddef>
#include <cstdint>

namespace tavelo::ffreader::asf {

inline constexpr uint8_t kHeaderGuid[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                            0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
inline constexpr uint8_t kDataGuid[16] = {0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11,
                                          0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};

inline uint64_t Le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n; i-- > 0;) v = (v << 8) | p[i];
  return v;
}

// Reads within the bytes p[0, end); a read past them fails the cursor.
struct Cursor {
  const uint8_t* p;
  size_t end;
  size_t at = 0;
  bool ok = true;
  uint64_t Take(int n) {
    if (!ok || end - at < static_cast<size_t>(n)) {
      ok = false;
      return 0;
    }
    const uint64_t v = Le(p + at, n);
    at += static_cast<size_t>(n);
    return v;
  }
  // A field whose width is given by two bits of a flags byte: none, 1, 2 or 4 bytes.
  uint64_t Var(int type) { return Take(type == 3 ? 4 : type); }
  void Skip(uint64_t n) {
    if (!ok || end - at < n) ok = false;
    else at += static_cast<size_t>(n);
  }
};

}  // namespace tavelo::ffreader::asf
