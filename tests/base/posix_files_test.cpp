#include "base/posix_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_env.h"

namespace tavelo::posix {
namespace {

TEST(PosixFiles, PathPieces) {
  struct Case {
    const char* path;
    const char* folder;
    const char* name;
  } cases[] = {
      {"/a/b/c.txt", "/a/b", "c.txt"}, {"/c.txt", "/", "c.txt"},  {"c.txt", ".", "c.txt"},
      {"a/b", "a", "b"},               {"/a/b/", "/a", "b"},      {"/a//", "/", "a"},
      {"/", "/", ""},                 {"", ".", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderOf(c.path), c.folder) << c.path;
    EXPECT_EQ(NameOf(c.path), c.name) << c.path;
  }
}

TEST(PosixFiles, FoldersAndWholeFiles) {
  const std::string root = test::MakeTempDir("posix");
  const std::string deep = root + "/x//y/z";
  ASSERT_TRUE(MakeFolders(deep));
  EXPECT_TRUE(MakeFolders(deep + "/"));  // already there
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  test::WriteFile(root + "/plain", "");
  EXPECT_FALSE(MakeFolders(root + "/plain/sub"));
  EXPECT_FALSE(MakeFolders(std::string("a\0b", 3)));

  // A file written to a temporary name, flushed and renamed over the old one reads back whole.
  const std::string target = deep + "/f", temp = target + ".tmp";
  test::WriteFile(target, "old");
  const std::string text(3 << 20, 'q');
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  ASSERT_TRUE(WriteSyncClose(out, text.data(), text.size()));
  EXPECT_TRUE(SyncFile(temp));
  ASSERT_TRUE(RenameSynced(temp, target));
  EXPECT_FALSE(RenameSynced(temp, target));  // nothing left to rename
  EXPECT_FALSE(SyncFile(temp));

  const int in = OpenRegularFile(target, O_RDONLY, 0);
  ASSERT_GE(in, 0);
  std::string back(text.size() + 10, '\0');
  size_t done = 0;
  EXPECT_TRUE(ReadAll(in, back.data(), back.size(), done));
  EXPECT_EQ(done, text.size());
  back.resize(done);
  EXPECT_EQ(back, text);
  ::close(in);
  EXPECT_FALSE(WriteAll(in, "x", 1));  // a closed descriptor
  EXPECT_FALSE(ReadAll(in, back.data(), 1, done));

  // Only regular files open; a name with a NUL never reaches the system.
  for (const std::string& bad : {deep, target + std::string("\0x", 2)}) {
    errno = 0;
    EXPECT_EQ(OpenRegularFile(bad, O_RDONLY, 0), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
}

// A whole file is read up to its limit and no further; what is no regular file is refused without
// blocking, and a link is refused where the caller asks so.
TEST(PosixFiles, ReadRegularFileKeepsToItsLimit) {
  const std::string root = test::MakeTempDir("posix-read");
  const std::string file = root + "/f", fifo = root + "/fifo", link = root + "/link";
  test::WriteFile(file, std::string(5000, 'r'));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  std::string out;
  EXPECT_EQ(ReadRegularFile(file, 5000, out), 0);
  EXPECT_EQ(out, std::string(5000, 'r'));
  EXPECT_EQ(ReadRegularFile(link, 5000, out), 0);
  EXPECT_EQ(out.size(), 5000u);
  struct Case {
    std::string name;
    size_t limit;
    int flags, err;
  } cases[] = {
      {file, 4999, 0, EFBIG},
      {link, 5000, O_NOFOLLOW, ELOOP},
      {fifo, 5000, 0, EINVAL},
      {"/dev/zero", 5000, 0, EINVAL},
      {root, 5000, 0, EINVAL},
      {root + "/missing", 5000, 0, ENOENT},
  };
  for (const Case& c : cases) {
    out = "x";
    EXPECT_EQ(ReadRegularFile(c.name, c.limit, out, c.flags), c.err) << c.name;
    EXPECT_TRUE(out.empty()) << c.name;
  }
  // A file whose size says nothing of its content: read to the end, within the limit.
  EXPECT_EQ(ReadRegularFile("/proc/self/status", 1 << 20, out), 0);
  EXPECT_NE(out.find("Name:"), std::string::npos);
  EXPECT_EQ(ReadRegularFile("/proc/self/status", 10, out), EFBIG);
}

}  // namespace
}  // namespace tavelo::posix
