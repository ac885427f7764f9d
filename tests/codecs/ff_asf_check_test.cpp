// The look at ASF headers before FFmpeg reads them.
#include "ffreader/ff_asf_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "ffreader/ff_reader.h"
#include "tests/support/test_env.h"

namespace tavelo::ffreader {
namespace {

std::string Le(uint64_t v, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
  return s;
}
std::string Guid(std::initializer_list<uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }
const std::string kHeader = Guid({0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
const std::string kData = Guid({0x36, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C});
const std::string kExtension = Guid({0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11, 0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65});
const std::string kExtendedContent = Guid({0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50});
const std::string kMetadata = Guid({0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48, 0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA});

std::string Object(const std::string& guid, const std::string& body) { return guid + Le(body.size() + 24, 8) + body; }
// A header object holding the given objects, then an empty data object.
std::string Asf(const std::string& objects) {
  return kHeader + Le(30 + objects.size(), 8) + Le(2, 4) + "\x01\x02" + objects + Object(kData, std::string(26, '\0'));
}
std::string Extension(const std::string& objects) {
  return Object(kExtension, std::string(16, '\x11') + Le(6, 2) + Le(objects.size(), 4) + objects);
}
// Extended content descriptions: "count" entries, of which the given ones are written.
std::string Descriptions(uint64_t count, const std::string& entries) { return Object(kExtendedContent, Le(count, 2) + entries); }
std::string TextEntry(const std::string& name, const std::string& value) {
  return Le(name.size(), 2) + name + Le(0, 2) + Le(value.size(), 2) + value;
}
std::string Records(uint64_t count, const std::string& records) { return Object(kMetadata, Le(count, 2) + records); }
std::string Record(const std::string& name, const std::string& value) {
  return Le(0, 2) + Le(1, 2) + Le(name.size(), 2) + Le(3, 2) + Le(value.size(), 4) + name + value;
}

std::string Write(const std::string& bytes) {
  static int n = 0;
  const std::string path = test::MakeTempDir("asf") + "/" + std::to_string(++n) + ".wmv";
  test::WriteFile(path, bytes);
  return path;
}

bool Fits(const std::string& bytes) {
  const int fd = ::open(Write(bytes).c_str(), O_RDONLY | O_CLOEXEC);
  const bool fit = AsfHeaderListsFit(fd);
  ::close(fd);
  return fit;
}

TEST(AsfHeaderLists, ListsWithinTheirObjectsAreAccepted) {
  // As FFmpeg writes them: names in UTF-16 with their terminator.
  const std::string name = std::string("W\0M\0/\0x\0\0\0", 10);
  EXPECT_TRUE(Fits(Asf(Descriptions(2, TextEntry(name, std::string("L\0a\0v\0\0\0", 8)) + TextEntry(name, "")))));
  EXPECT_TRUE(Fits(Asf(Descriptions(0, ""))));
  // A name length one short, as old FFmpeg versions wrote it: read as the even length after it.
  EXPECT_TRUE(Fits(Asf(Descriptions(1, Le(9, 2) + name + Le(0, 2) + Le(0, 2)))));
  EXPECT_TRUE(Fits(Asf(Extension(Records(2, Record(name, "abcd") + Record(name, ""))))));
  // Not ASF, or too short to tell.
  EXPECT_TRUE(Fits("OggS and more bytes than thirty of them ..."));
  EXPECT_TRUE(Fits(kHeader));
}

TEST(AsfHeaderLists, ACountPastTheObjectIsRefused) {
  const std::string name = std::string("a\0b\0", 4);
  EXPECT_FALSE(Fits(Asf(Descriptions(3, TextEntry(name, "") + TextEntry(name, "")))));
  // The entries run past the end of the file (as the wmv fuzz target found it).
  EXPECT_FALSE(Fits(kHeader + Le(200, 8) + Le(1, 4) + "\x01\x02" + kExtendedContent + Le(100, 8) + Le(65281, 2) +
                    TextEntry(name, "")));
  // The metadata objects inside the header extension.
  EXPECT_FALSE(Fits(Asf(Extension(Records(65535, Record(name, "abcd"))))));
  EXPECT_FALSE(Fits(Asf(Extension(Records(1, Record(name, std::string(4, 'v')).substr(0, 18))))));
  // An object claiming more than any list holds: its list is what the file holds.
  EXPECT_FALSE(Fits(kHeader + Le(200, 8) + Le(1, 4) + "\x01\x02" + kMetadata + Le(1ULL << 60, 8) + Le(42147, 2) +
                    Record(name, "abcd")));

  // The reader refuses such a file with a message, before FFmpeg reads the entries.
  std::string error;
  EXPECT_EQ(Reader::Open(Write(Asf(Descriptions(65281, TextEntry(name, "")))), OpenOptions{}, &error), nullptr);
  EXPECT_NE(error.find("counts more entries"), std::string::npos) << error;
}

}  // namespace
}  // namespace tavelo::ffreader
