// The start-up clean-up of unfinished work against a journal that is damaged or holds what the
// program never wrote there: it never stops the start, never blocks, and removes nothing but the
// program's own leftovers.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/shell/shell.h"
#include "tests/support/special_files.h"
#include "tests/support/test_env.h"

namespace tavelo::platform {
namespace {

namespace fs = std::filesystem;

class UnfinishedWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::MakeTempDir("journal");
    const char* saved = std::getenv("XDG_DATA_HOME");
    saved_ = saved != nullptr ? saved : "";
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    journal_ = dir_ + "/data/tavelo/unfinished";
    fs::create_directories(journal_);
  }
  void TearDown() override { setenv("XDG_DATA_HOME", saved_.c_str(), 1); }

  // An entry as a process killed in the middle of its work leaves it (nobody holds its lock).
  void Entry(const std::string& name, const std::string& text) { test::WriteFile(journal_ + "/" + name, text); }
  // What a copy of process 123 leaves beside its target.
  std::string OwnTemporary() {
    const std::string temp = dir_ + "/.clip.avi.part-123-4567-1";
    test::WriteFile(temp, "half a copy");
    return temp;
  }

  std::string dir_, saved_, journal_;
};

TEST_F(UnfinishedWorkTest, LinesThatDoNotDecodeAreSkipped) {
  const std::string temp = OwnTemporary();
  Entry("123-abcdef.unfinished",
        "T %zz\nT %4\nT /x%-1\nT /x%+F\nT /x%00y\nI %zz %q %\nT " + TrashEscapePath(temp) + "\n");
  EXPECT_NO_THROW(CleanUpUnfinishedWork());
  EXPECT_FALSE(fs::exists(temp)) << "the good line after the bad ones was not acted on";
  EXPECT_FALSE(fs::exists(journal_ + "/123-abcdef.unfinished")) << "the damaged entry would trouble every start";
}

TEST_F(UnfinishedWorkTest, AnEntryThatIsNoRegularFileIsLeftAloneWithoutBlocking) {
  const std::string fifo = journal_ + "/124-abcdef.unfinished";
  ASSERT_TRUE(test::MakeFifo(fifo));
  const std::string temp = OwnTemporary();
  Entry("123-abcdef.unfinished", "T " + TrashEscapePath(temp) + "\n");
  EXPECT_TRUE(test::EndsWithoutBlocking(fifo, [] { CleanUpUnfinishedWork(); })) << "the clean-up waited on a FIFO";
  EXPECT_FALSE(fs::exists(temp));
  struct stat st {};
  EXPECT_TRUE(::lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
}

// Damage or a foreign file in the journal can name anything: only what has the form of the
// program's own temporaries, in the places it makes them, is removed.
TEST_F(UnfinishedWorkTest, OnlyTheProgramsOwnLeftoversAreRemoved) {
  const std::string photos = dir_ + "/Photos", notes = dir_ + "/notes.txt";
  fs::create_directories(photos);
  test::WriteFile(photos + "/holiday.jpg", "a picture");
  test::WriteFile(notes, "");  // empty, as a .trashinfo killed before its text is
  const std::string otherProcess = dir_ + "/.clip.avi.part-999-4567-1";
  test::WriteFile(otherProcess, "another process's copy");
  const std::string temp = OwnTemporary();
  const std::string trash = dir_ + "/data/Trash";
  fs::create_directories(trash + "/files");
  fs::create_directories(trash + "/info");
  const std::string info = trash + "/info/clip.avi.trashinfo";
  test::WriteFile(info, "[Trash Info]\nPath=/media/clip.avi\nDeletionDate=2026-01-01T00:00:00\n");
  const auto esc = [](const std::string& path) { return TrashEscapePath(path); };
  Entry("123-abcdef.unfinished", "T " + esc(photos) + "\nT " + esc(otherProcess) + "\nT " + esc(temp) + "\nI " +
                                     esc(notes) + " " + esc(dir_ + "/gone") + " /media/clip.avi\nI " + esc(info) +
                                     " " + esc(trash + "/files/clip.avi") + " /media/clip.avi\n");
  Entry("foreign.unfinished", "T " + esc(photos) + "\n");
  CleanUpUnfinishedWork();
  EXPECT_EQ(test::ReadFile(photos + "/holiday.jpg"), "a picture");
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(otherProcess));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_FALSE(fs::exists(info)) << "the .trashinfo whose file never arrived stays";
  EXPECT_TRUE(fs::exists(journal_ + "/foreign.unfinished"));
}

TEST(ProgramTemporaryName, OnlyTheFormTheProcessMakes) {
  for (const char* own : {".clip.avi.part-123-4567-1", ".a.part-123-0-99", ".x.part-9.part-123-1-2",
                          ".shot.jp2.part-123-1-1.jp2"})
    EXPECT_TRUE(IsProgramTemporaryName(own, 123)) << own;
  for (const char* other : {".clip.avi.part-124-4567-1", "clip.avi.part-123-4567-1", ".part-123-1-1",
                            ".clip.avi.part-123-4567", ".clip.avi.part-123-4567-", ".clip.avi.part-123-45x7-1",
                            ".clip.avi.part-123-1-1.jpg", "Photos", ""})
    EXPECT_FALSE(IsProgramTemporaryName(other, 123)) << other;
}

}  // namespace
}  // namespace tavelo::platform
