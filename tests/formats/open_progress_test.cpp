// An open reports its progress all through: describing a file (UniInfo, with every reader the
// dispatcher tries), opening it (UniOpen) and reading its first frame never go through more than a
// few megabytes of the file without calling the progress routine (which lets the window answer and
// may stop the open), and the whole open reads the file through once, not once per reader. The bytes read are the kernel's count for the whole process
// (/proc/self/io), so a stage that reads on any thread without reporting is caught. The files are
// made large by joining copies of one FFmpeg output, each fresh (no reader kept from before).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/services/errors.h"
#include "core/services/monitor.h"
#include "formats/conform.h"
#include "formats/ff_codec_libs.h"
#include "formats/ff_progress.h"
#include "tests/formats/format_fixture.h"
#include "tests/formats/media_tools.h"
#include "tests/support/test_env.h"

namespace tavelo {
namespace {

// The most of a file a stage may read between two reports: a reader's own look at a file's start
// (FFmpeg's probe reads up to 5 MB) fits, a pass over the whole file does not.
constexpr int64_t kMostBetweenReports = 8 << 20;

int64_t BytesReadByProcess() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

struct Watch {
  int64_t last = 0;
  int64_t most = 0;  // the most read between two reports (or before the first, after the last)
  int calls = 0;
  void Mark() {
    const int64_t now = BytesReadByProcess();
    most = std::max(most, now - last);
    last = now;
  }
};

int32_t Tell(FFProgressRec* rec) {
  auto* w = static_cast<Watch*>(rec->UserData);
  w->Mark();
  ++w->calls;
  return 0;
}

class OpenProgress : public test::FormatTest {
 protected:
  void SetUp() override {
    test::FormatTest::SetUp();
    platform::SetLibraryFolder(TAVELO_CODEC_DIR);
    ConformUnitInit();
  }
  void TearDown() override {
    ConformUnitDone();
    test::FormatTest::TearDown();
  }
};

TEST_F(OpenProgress, NoStageOfAnOpenReadsMuchOfTheFileWithoutReporting) {
  ASSERT_GE(BytesReadByProcess(), 0) << "/proc/self/io cannot be read";
  struct Case {
    const char* name;
    const char* ffmpegOutput;  // the part joined 8 times (containers that stay whole so)
  };
  const Case kCases[] = {
      // Pictures without sound: nothing but a pass over the whole file finds that out.
      {"nosound.vob", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=10 -c:v mpeg2video -b:v 20M -f vob"},
      {"sound.mpg",
       "-f lavfi -i testsrc2=size=320x240:rate=25:duration=10 -f lavfi -i sine=duration=10 -c:v mpeg2video "
       "-b:v 20M -c:a mp2 -f vob"},
      // A transport stream: no unit's name, so the AVI unit's decoder library reads it.
      {"movie.ts", "-f lavfi -i testsrc2=size=320x240:rate=25:duration=10 -c:v mpeg2video -b:v 20M -f mpegts"},
  };
  const std::string dir = test::MakeTempDir("open_progress");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string part = dir + "/part", path = dir + "/" + c.name;
    ASSERT_EQ(test::RunTool("ffmpeg -hide_banner -loglevel error -nostdin -y " + std::string(c.ffmpegOutput) + " " +
                            test::ShellQuote(part) + " && for i in $(seq 8); do cat " + test::ShellQuote(part) +
                            "; done > " + test::ShellQuote(path))
                  .Status,
              0);
    Watch w;
    w.last = BytesReadByProcess();
    const int64_t before = w.last;
    UniInfoRec info;
    ASSERT_TRUE(UniInfo(path, info, 1024, &w, &Tell)) << GetWarningText();
    ASSERT_TRUE(info.Video.VideoSupported != 0);
    UniHandle h;
    Qimg img;
    ASSERT_EQ(MonitoredNoRaise([&] {
                UniOpen(h, info);
                UniImgLoad(h, img, 1, 0);
              }),
              0)
        << GetErrorMessage();
    w.Mark();
    const int64_t read = w.last - before;
    UniClose(h);
    ImgFree(img);
    EXPECT_GT(w.calls, 0);
    const auto size = static_cast<int64_t>(std::filesystem::file_size(path));
    EXPECT_LE(w.most, kMostBetweenReports) << "of a file of " << size << " bytes";
    EXPECT_LE(read, size + size / 2) << "read in all for a file of " << size << " bytes";
    std::filesystem::remove(path);
  }
}

}  // namespace
}  // namespace tavelo
