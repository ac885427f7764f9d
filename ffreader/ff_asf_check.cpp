#include "ffreader/ff_asf_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ffreader/ff_asf_bytes.h"

namespace tavelo::ffreader {

namespace {

using asf::Cursor;
using asf::kDataGuid;
using asf::kHeaderGuid;
using asf::Le;

const uint8_t kHeaderExtensionGuid[16] = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                                          0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
const uint8_t kExtendedContentGuid[16] = {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11,
                                          0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};
const uint8_t kMetadataGuid[16] = {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48,
                                   0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA};
const uint8_t kMetadataLibraryGuid[16] = {0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49,
                                          0xA1, 0x41, 0x1D, 0x13, 0x4E, 0x45, 0x70, 0x54};

constexpr int64_t kObjectHead = 24;     // GUID and 64-bit size
constexpr int64_t kFirstObject = 30;    // behind the header object's head, count and two reserved bytes
constexpr int64_t kExtensionHead = 46;  // the header extension's fields before the objects it holds
// Header objects looked at, at most; a list larger than this is left to the demuxer.
constexpr int kMaxObjects = 1024;
constexpr int64_t kMaxList = 16 << 20;

// The entries of an extended content description, as FFmpeg reads them (a name length, and a
// text value's length, that is odd is read as the next even one).
bool ExtendedContentFits(const std::vector<uint8_t>& b) {
  Cursor c{b.data(), b.size()};
  for (uint64_t n = c.Take(2); n > 0 && c.ok; --n) {
    c.Skip((c.Take(2) + 1) & ~uint64_t{1});
    const uint64_t type = c.Take(2);
    const uint64_t length = c.Take(2);
    c.Skip(type == 0 ? (length + 1) & ~uint64_t{1} : length);
  }
  return c.ok;
}

// The records of a metadata or metadata library object.
bool MetadataFits(const std::vector<uint8_t>& b) {
  Cursor c{b.data(), b.size()};
  for (uint64_t n = c.Take(2); n > 0 && c.ok; --n) {
    c.Take(4);  // language and stream
    const uint64_t name = c.Take(2);
    c.Take(2);  // type
    const uint64_t value = c.Take(4);
    c.Skip(name);
    c.Skip(value);
  }
  return c.ok;
}

bool Is(const uint8_t* guid, const uint8_t (&known)[16]) { return std::memcmp(guid, known, 16) == 0; }

}  // namespace

bool AsfHeaderListsFit(int fd) {
  if (fd < 0) return true;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  const int64_t size = st.st_size;
  uint8_t head[kObjectHead] = {};
  if (size < kFirstObject || ::pread(fd, head, kObjectHead, 0) != kObjectHead || !Is(head, kHeaderGuid)) return true;
  // The objects are taken one after another up to the data object, whatever the header object's
  // size says, and the header extension's objects in line with the others: FFmpeg reads them so.
  int64_t pos = kFirstObject;
  for (int i = 0; i < kMaxObjects && size - pos >= kObjectHead; ++i) {
    if (::pread(fd, head, kObjectHead, pos) != kObjectHead || Is(head, kDataGuid)) return true;
    const uint64_t length = Le(head + 16, 8);
    if (length < static_cast<uint64_t>(kObjectHead)) return true;
    if (Is(head, kHeaderExtensionGuid)) {
      pos += kExtensionHead;
      continue;
    }
    const bool extended = Is(head, kExtendedContentGuid);
    // The list within its object, or within the file when the file ends first (an object may
    // claim any size).
    const uint64_t listBytes = std::min<uint64_t>(length - kObjectHead, static_cast<uint64_t>(size - pos - kObjectHead));
    if ((extended || Is(head, kMetadataGuid) || Is(head, kMetadataLibraryGuid)) &&
        listBytes <= static_cast<uint64_t>(kMaxList)) {
      std::vector<uint8_t> list(static_cast<size_t>(listBytes));
      // (Without even a count, FFmpeg takes it from what follows, as it would for any list.)
      if (list.size() >= 2) {
        if (::pread(fd, list.data(), list.size(), pos + kObjectHead) != static_cast<ssize_t>(list.size())) return true;
        if (!(extended ? ExtendedContentFits(list) : MetadataFits(list))) return false;
      }
    }
    if (length >= static_cast<uint64_t>(size - pos)) return true;
    pos += static_cast<int64_t>(length);
  }
  return true;
}

}  // namespace tavelo::ffreader
