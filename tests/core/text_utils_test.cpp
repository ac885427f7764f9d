/*
 * Exercises the path helpers and the text, number, date and sorting utilities through their public
 * functions, checking exact outputs at edge cases. The path tests make real files in temporary
 * folders, and one of them lowers the process's file-size limit for a moment to make writes fail.
 * One test switches to a comma-decimal locale and is skipped where none is installed. The sort
 * test drives QuickSort only through callbacks that share one SortData, whose stored pivot value
 * is what every comparison reads.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <clocale>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "core/services/path_utils.h"
#include "core/services/text_utils.h"
#include "base/wave_format.h"
#include "tests/core/comma_locale.h"
#include "tests/support/test_env.h"

namespace tavelo {
namespace {

// ---- Paths.

TEST(PathUtils, SeparatorHelpers) {
  // A separator is added only when missing, and an empty path stays empty rather than becoming the
  // root.
  EXPECT_EQ(AddBackslash("/a/b"), "/a/b/");
  EXPECT_EQ(AddBackslash("/a/b/"), "/a/b/");
  EXPECT_EQ(AddBackslash(""), "");
  // Every trailing separator is stripped, so the root alone becomes empty.
  EXPECT_EQ(DelBackslash("/a/b///"), "/a/b");
  EXPECT_EQ(DelBackslash("/"), "");
  // Surrounding spaces are ignored; only an absolute path has the root "/".
  EXPECT_EQ(GetPathRoot("  /home/u/x.avi "), "/");
  EXPECT_EQ(GetPathRoot("relative/x.avi"), "");
  EXPECT_EQ(GetPathRoot(""), "");
  // The folder must be absolute and end in a separator, so a file name can be appended to it
  // directly.
  const std::string exeDir = GetExeDir();
  ASSERT_FALSE(exeDir.empty());
  EXPECT_EQ(exeDir.front(), '/');
  EXPECT_EQ(exeDir.back(), '/');
}

TEST(PathUtils, ParentDir) {
  // The Linux forms of C:\a\b\ -> C:\a\ and C:\ -> C:\.
  EXPECT_EQ(GetParentDir("/a/b/"), "/a/");
  EXPECT_EQ(GetParentDir("/a/b"), "/a/");
  EXPECT_EQ(GetParentDir("/a"), "/");
  EXPECT_EQ(GetParentDir("/"), "/");
  EXPECT_EQ(GetParentDir("a/b"), "a/");
  EXPECT_EQ(GetParentDir("name"), "/");  // no root and no folder part
  // Walking up ends at the root.
  std::string dir = "/x/y/z/";
  int steps = 0;
  // The cap of 10 stops the loop if a step ever failed to shorten the path; from "/x/y/z/" the
  // walk is "/x/y/", "/x/", "/", which is 3 steps.
  while (dir != "/" && steps < 10) {
    dir = GetParentDir(dir);
    ++steps;
  }
  EXPECT_EQ(steps, 3);
}

TEST(PathUtils, SplitAndChangeExt) {
  std::string dir, name, ext;
  // The split is at the last point of the name part, and that point goes with the extension:
  // "clip.take1" and ".avi".
  SplitFileName("/home/u/clip.take1.avi", dir, name, ext);
  EXPECT_EQ(dir, "/home/u/");
  EXPECT_EQ(name, "clip.take1");
  EXPECT_EQ(ext, ".avi");
  SplitFileName("noext", dir, name, ext);
  EXPECT_EQ(dir, "");
  EXPECT_EQ(name, "noext");
  EXPECT_EQ(ext, "");
  SplitFileName("/a.b/file", dir, name, ext);  // a point in the folder is no extension
  EXPECT_EQ(name, "file");
  EXPECT_EQ(ext, "");

  // The new extension may be given with or without its point; an empty one removes the extension,
  // and a point in a folder name is never taken for one.
  EXPECT_EQ(ChangeExt("/a/shot.jpg", "png"), "/a/shot.png");
  EXPECT_EQ(ChangeExt("/a/shot.jpg", ".png"), "/a/shot.png");
  EXPECT_EQ(ChangeExt("/a/shot", "png"), "/a/shot.png");
  EXPECT_EQ(ChangeExt("/a/shot.jpg", ""), "/a/shot");
  EXPECT_EQ(ChangeExt("/a.d/shot", "png"), "/a.d/shot.png");
}

TEST(PathUtils, NumberedNames) {
  const std::string dir = test::MakeTempDir("numbered");
  EXPECT_EQ(MakeNumberedName(dir + "/shot.png", false), dir + "/shot???.png");
  EXPECT_EQ(MakeNumberedName(dir + "/shot.png", true), dir + "/shot001.png");
  test::WriteFile(dir + "/shot001.png", "x");
  EXPECT_EQ(MakeNumberedName(dir + "/shot.png", true), dir + "/shot002.png");
  // Names are compared exactly: another case is another file.
  test::WriteFile(dir + "/SHOT002.png", "x");
  EXPECT_EQ(MakeNumberedName(dir + "/shot.png", true), dir + "/shot002.png");
  // Past 999 the number grows a digit.
  for (int n = 2; n <= 999; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/shot%03d.png", n);
    test::WriteFile(dir + name, "");
  }
  EXPECT_EQ(MakeNumberedName(dir + "/shot.png", true), dir + "/shot1000.png");
}

TEST(PathUtils, CutAtNulAndStrToFile) {
  // The explicit length of 7 keeps the embedded NUL, and CutAtNul drops it and everything after
  // it.
  std::string s("abc\0def", 7);
  CutAtNul(s);
  EXPECT_EQ(s, "abc");

  const std::string dir = test::MakeTempDir("strtofile");
  const std::string file = dir + "/info.txt";
  test::WriteFile(file, "old content that is longer");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);  // read-only: the attributes are cleared first
  // The old, longer content must be replaced whole, with no tail of it left after "new".
  EXPECT_TRUE(StrToFile(file, "new"));
  EXPECT_EQ(test::ReadFile(file), "new");
  // Missing parent folders are not created, so the save fails.
  EXPECT_FALSE(StrToFile(dir + "/missing/folder/x.txt", "text"));
  EXPECT_FALSE(StrToFile("", "text"));
}

// A disk that fills up during the save (a file-size limit on this process fails the writes past
// it as a full disk does): the save fails, the old file stays whole, a new one is not made, and
// nothing is left beside them.
TEST(PathUtils, StrToFileOnAFullDiskKeepsTheOldFile) {
  const std::string dir = test::MakeTempDir("strtofile-full");
  const std::string file = dir + "/info.txt";
  test::WriteFile(file, "the old info");
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of ending the test
  // process.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit full = old;
  // The limit is 1024 bytes and the text 4096, so each save has to cross it.
  full.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  const std::string text(4096, 'x');
  const bool replaced = StrToFile(file, text), made = StrToFile(dir + "/new.txt", text);
  // The limit is restored before any check, so nothing the process writes afterwards is capped.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_FALSE(replaced);
  EXPECT_FALSE(made);
  EXPECT_EQ(test::ReadFile(file), "the old info");
  std::vector<std::string> names;
  // The listing shows that no temporary or partial file is left and that new.txt was not made.
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"info.txt"});
}

// ---- Sizes, numbers and text.

TEST(TextUtils, SizeToTextThresholds) {
  std::string value, unit;
  // The unit changes once the size reaches 0.9 of the next unit: 0.9 MB is 943718.4 bytes, so
  // 943718 stays at 921.6 kB and 943719 becomes 0.9 MB; the same holds at 966367641.6 bytes for GB
  // and 989560464998.4 for TB.
  SizeToText(1, value, unit, 943718);
  EXPECT_EQ(unit, "kB");
  EXPECT_EQ(value, "921.6");
  SizeToText(1, value, unit, 943719);
  EXPECT_EQ(unit, "MB");
  EXPECT_EQ(value, "0.9");
  SizeToText(2, value, unit, 966367641);
  EXPECT_EQ(unit, "MB");
  SizeToText(2, value, unit, 966367642);
  EXPECT_EQ(unit, "GB");
  EXPECT_EQ(value, "0.90");
  SizeToText(0, value, unit, 989560464998.0);
  EXPECT_EQ(unit, "GB");
  SizeToText(3, value, unit, 989560464999.0);
  EXPECT_EQ(unit, "TB");
  EXPECT_EQ(value, "0.900");
  // Zero is shown in kB with the requested number of decimals.
  SizeToText(0, value, unit, 0);
  EXPECT_EQ(unit, "kB");
  EXPECT_EQ(value, "0");
}

TEST(TextUtils, MediaTexts) {
  // A bit depth of 0 is left out of the text.
  EXPECT_EQ(DimText(640, 480, 24), "640 x 480, 24-bit");
  EXPECT_EQ(DimText(640, 480, 0), "640 x 480");
  // The fields are, in order: format tag, channels, sample rate, bytes per second, block align,
  // bits per sample and extra size.
  platform::WAVEFORMATEX wf{1, 2, 44100, 176400, 4, 16, 0};  // the packed record itself
  EXPECT_EQ(WaveFmtText(wf), "44100 Hz, Stereo, 16-bit");
  wf.nChannels = 1;
  // One channel is named Mono, and zero bits per sample drop the bit-depth part.
  wf.wBitsPerSample = 0;
  EXPECT_EQ(WaveFmtText(wf), "44100 Hz, Mono");
  // Zero channels show "-", and more than two show the plain count.
  wf.nChannels = 0;
  EXPECT_EQ(ChannelsText(wf), "-");
  wf.nChannels = 6;
  EXPECT_EQ(ChannelsText(wf), "6");
  // The separator line is 75 underscores ending in CR LF.
  const std::string line = SeparatorLine();
  EXPECT_EQ(line, std::string(75, '_') + "\r\n");
}

TEST(TextUtils, StrToFloatDefaultIsStrictAndLocaleFree) {
  // Spaces around the number, a sign, an exponent and a leading point are all accepted.
  EXPECT_DOUBLE_EQ(StrToFloatDefault(" 25.5 ", -1), 25.5);
  EXPECT_DOUBLE_EQ(StrToFloatDefault("-0.25", -1), -0.25);
  EXPECT_DOUBLE_EQ(StrToFloatDefault("+2", -1), 2);
  EXPECT_DOUBLE_EQ(StrToFloatDefault("1e3", -1), 1000);
  EXPECT_DOUBLE_EQ(StrToFloatDefault(".5", -1), 0.5);
  // The whole text must be one finite decimal number; trailing words, commas, hex, inf, nan and
  // overflow such as 1e999 all give the default.
  for (const char* bad : {"", "  ", "1,5", "12 fps", "abc", "--1", "+-1", "inf", "nan", "1e999", "0x10"})
    EXPECT_DOUBLE_EQ(StrToFloatDefault(bad, -7), -7) << bad;
}

// Under a locale whose decimal separator is a comma the point still is the point.
TEST(TextUtils, NumbersIgnoreACommaLocale) {
  // CommaLocale switches the locale for this test's scope; the check confirms the switch took
  // effect.
  test::CommaLocale comma;
  if (!comma.Active()) GTEST_SKIP() << test::kNoCommaLocale;
  EXPECT_DOUBLE_EQ(StrToFloatDefault("25.5", -1), 25.5);
  EXPECT_DOUBLE_EQ(StrToFloatDefault("25,5", -1), -1);
  EXPECT_EQ(FloatToTextTrim(0, 10, 25.5), "25.5");
}

TEST(TextUtils, TrimmedFloatText) {
  // Zeros after the point are dropped, then the point itself when nothing follows it; trailing
  // spaces go too.
  EXPECT_EQ(TrimFloatZeros("25.500"), "25.5");
  EXPECT_EQ(TrimFloatZeros("25.000  "), "25");
  EXPECT_EQ(TrimFloatZeros("100"), "100");  // no point: left alone
  EXPECT_EQ(TrimFloatZeros("0.000"), "0");
  EXPECT_EQ(TrimFloatZeros("."), ".");  // never below one character
  EXPECT_EQ(FloatToTextTrim(0, 10, 25.5), "25.5");
  EXPECT_EQ(FloatToTextTrim(0, 2, 29.97), "29.97");
  EXPECT_EQ(FloatToTextTrim(0, 2, 25), "25");
  EXPECT_EQ(FloatToTextTrim(8, 3, 1.5), "   1.5");  // "   1.500" with its zeros dropped
  EXPECT_EQ(FloatToTextTrim(0, 2147483647, 1.25), "1.25");  // absurd decimals are limited
}

TEST(TextUtils, CharacterFilters) {
  // Digits and minus signs are kept wherever they stand, so "-3x4" gives "-34".
  EXPECT_EQ(KeepIntChars("12 fps"), "12");
  EXPECT_EQ(KeepIntChars("-3x4"), "-34");
  EXPECT_EQ(KeepFloatChars("~29.97 fps"), "29.97");
  // The set works on single bytes: the first byte of the two-byte é, 0xC3, is kept and its second
  // byte, 0xA9, is dropped.
  EXPECT_EQ(KeepChars("a1b2\xC3\xA9", MakeCharSet("ab\xC3")), "ab\xC3");
  // The separator is placed only when both parts are non-empty.
  EXPECT_EQ(JoinNonEmpty("a", ", ", "b"), "a, b");
  EXPECT_EQ(JoinNonEmpty("", ", ", "b"), "b");
  EXPECT_EQ(JoinNonEmpty("a", ", ", ""), "a");
  EXPECT_EQ(IfThenStr(true, "y", "n"), "y");
  EXPECT_EQ(IfThenInt(false, 1, 2), 2);
  EXPECT_EQ(IfThenVar<std::string>(false, "a", "b"), "b");
}

TEST(TextUtils, ReplaceAll) {
  std::string s = "aaa";
  // Inserted text is not searched again, so "aaa" becomes six a's instead of growing without end.
  ReplaceAll(s, "a", "aa");
  EXPECT_EQ(s, "aaaaaa");
  s = "x--y--z";
  ReplaceAll(s, "--", "-");
  EXPECT_EQ(s, "x-y-z");
  s = "abc";
  ReplaceAll(s, "", "zz");  // would never end: the text is left as it is
  EXPECT_EQ(s, "abc");
  // An empty replacement deletes each match.
  ReplaceAll(s, "b", "");
  EXPECT_EQ(s, "ac");
}

TEST(TextUtils, Positions) {
  const std::string buf("\0\x01RIFFxxxxAVI ", 14);
  // Positions are 1-based with 0 for not found, and the search uses the given length, so the NUL
  // at the start does not stop it: "RIFF" begins at index 2 and is reported as 3.
  EXPECT_EQ(MemPos(buf.data(), static_cast<int64_t>(buf.size()), "RIFF"), 3);
  EXPECT_EQ(MemPos(buf.data(), static_cast<int64_t>(buf.size()), "AVI "), 11);
  EXPECT_EQ(MemPos(buf.data(), static_cast<int64_t>(buf.size()), "WAVE"), 0);
  EXPECT_EQ(MemPos(buf.data(), static_cast<int64_t>(buf.size()), ""), 0);
  // Within 5 bytes, "RIFF" would occupy positions 3 to 6, which runs past the end.
  EXPECT_EQ(MemPos(buf.data(), 5, "RIFF"), 0);  // past the given length

  // from and to are 1-based and inclusive; "/LOG" fills positions 3 to 6 of "X /LOG".
  EXPECT_EQ(PosFrom("/LOG", "X /LOG", 1, 6), 3);
  EXPECT_EQ(PosFrom("/LOG", "X /LOG", 3, 6), 3);  // a match that ends exactly at 'to' counts
  EXPECT_EQ(PosFrom("/LOG", "X /LOG", 4, 6), 0);
  EXPECT_EQ(PosFrom("/LOG", "X /LOG", 1, 5), 0);  // would end beyond 'to'
  EXPECT_EQ(PosFrom("/LOG", "X /LOG", 1, 1000), 3);  // 'to' is clipped
  EXPECT_EQ(PosFrom("", "abc", 1, 3), 0);
  EXPECT_EQ(PosFrom("a", "", 1, 3), 0);
  // A start below 1 searches from the beginning.
  EXPECT_EQ(PosFrom("b", "abcb", -5, 4), 2);
}

// ---- Key-value scanners.

TEST(TextUtils, NextWordAndFields) {
  // pos is 1-based and is moved past each word read; false means no word is left.
  int32_t pos = 1;
  std::string word;
  ASSERT_TRUE(NextWord("key=value", word, pos));
  EXPECT_EQ(word, "key");
  ASSERT_TRUE(NextWord("key=value", word, pos));
  EXPECT_EQ(word, "value");
  EXPECT_FALSE(NextWord("key=value", word, pos));

  // '#', '-', '_', '`' and bytes from 128 up belong to words; the point is a delimiter.
  pos = 1;
  const std::string s = " UPDATE_VER: 3.1-beta #2 caf\xC3\xA9`x";
  std::vector<std::string> words;
  while (NextWord(s, word, pos) && !word.empty()) words.push_back(word);
  EXPECT_EQ(words, (std::vector<std::string>{"UPDATE_VER", "3", "1-beta", "#2", "caf\xC3\xA9`x"}));

  pos = 1;
  std::string field;
  const std::string lines = "A=1\r\nB=2\r\n";
  // "A=1\r\n" is 5 characters, so pos moves from 1 past the separator to 6, then to 11 after the
  // second field.
  ASSERT_TRUE(NextField(lines, "\r\n", field, pos));
  EXPECT_EQ(field, "A=1");
  EXPECT_EQ(pos, 6);
  ASSERT_TRUE(NextField(lines, "\r\n", field, pos));
  EXPECT_EQ(field, "B=2");
  EXPECT_EQ(pos, 11);
  EXPECT_FALSE(NextField(lines, "\r\n", field, pos));  // at the end: pos does not move
  EXPECT_EQ(field, "");
  pos = 1;
  ASSERT_TRUE(NextField("abc", "", field, pos));  // an empty separator takes the rest
  EXPECT_EQ(field, "abc");
  EXPECT_EQ(pos, 4);

  pos = 1;
  std::string text;
  const std::string page = "<a>one</a><a>two</a>";
  // Each search starts at pos; a failed one leaves both pos and the previous text unchanged.
  ASSERT_TRUE(TextBetween(page, "<a>", "</a>", text, pos));
  EXPECT_EQ(text, "one");
  ASSERT_TRUE(TextBetween(page, "<a>", "</a>", text, pos));
  EXPECT_EQ(text, "two");
  const int32_t before = pos;
  EXPECT_FALSE(TextBetween(page, "<a>", "</a>", text, pos));
  EXPECT_EQ(pos, before);
  EXPECT_EQ(text, "two");
}

TEST(TextUtils, Versions) {
  int32_t a, b, c;
  // The parts combine as major*10000 + minor*100 + patch, so 3.1.0 gives 30100.
  ASSERT_TRUE(ParseVersion("3.1.0", a, b, c));
  EXPECT_EQ(a * 10000 + b * 100 + c, 30100);
  // Missing parts are read as 0.
  ASSERT_TRUE(ParseVersion("12", a, b, c));
  EXPECT_EQ(a, 12);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  // An overlong number is held at INT32_MAX rather than wrapping.
  ASSERT_TRUE(ParseVersion("99999999999999.2", a, b, c));
  EXPECT_EQ(a, INT32_MAX);
  EXPECT_FALSE(ParseVersion("MPlayer", a, b, c));
  // The distance compares major + minor/100 + patch/10000: 3.01 against 3.0102 is 0.0002, against
  // 3.0009 it is 0.0091, and against 2.05 it is 0.96.
  EXPECT_NEAR(VersionDistance("3.1.0", "3.1.2"), 0.0002, 1e-12);
  EXPECT_NEAR(VersionDistance("3.1.0", "3.0.9"), 0.0091, 1e-12);
  EXPECT_NEAR(VersionDistance("3.1.0", "2.5.0"), 0.96, 1e-12);
  // Text that fails to parse, on either side, gives the largest distance.
  EXPECT_EQ(VersionDistance("3.1.0", "Backup"), 2147483647.0);
  EXPECT_EQ(VersionDistance("", "3.1.0"), 2147483647.0);
}

// ---- Numbers.

TEST(TextUtils, TruncToStepAndMapRange) {
  // The value is cut toward zero to a multiple of the step, so -7.9 gives -6, not -8.
  EXPECT_DOUBLE_EQ(TruncToStep(7.9, 2), 6);
  EXPECT_DOUBLE_EQ(TruncToStep(-7.9, 2), -6);
  EXPECT_DOUBLE_EQ(TruncToStep(7.9, 0), 7.9);  // no division by zero

  // The map is linear with halves rounded to even: 1 in 0..4 onto 0..2 is 0.5, giving 0.
  EXPECT_EQ(MapRange(5, 0, 10, 0, 100), 50);
  EXPECT_EQ(MapRange(1, 0, 4, 0, 2), 0);   // 0.5 rounds to even
  EXPECT_EQ(MapRange(3, 0, 4, 0, 2), 2);   // 1.5 rounds to even
  EXPECT_EQ(MapRange(1, 0, 3, 0, 2), 1);   // 0.67
  // A reversed output range still maps the midpoint to 50.
  EXPECT_EQ(MapRange(5, 0, 10, 100, 0), 50);
  // An input range of one point gives the upper end of the output range.
  EXPECT_EQ(MapRange(7, 7, 7, 0, 42), 42);
  // Products far beyond 32 (and 64) bits stay exact.
  EXPECT_EQ(MapRange(INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX), INT32_MAX);
  EXPECT_EQ(MapRange(0, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX), 0);
  EXPECT_EQ(MapRange(1000000, 0, 2000000, 0, 2000000000), 1000000000);
  // Outside the input range the result is clamped to what an int32 holds.
  EXPECT_EQ(MapRange(INT32_MAX, 0, 1, 0, INT32_MAX), INT32_MAX);
}

// ---- Dates and durations.

TEST(TextUtils, Dates) {
  // Dates count days so that 2009-05-21 is 39954 and 1899-12-31 is 1.0; the fraction of a day
  // (0.75) is ignored when shown.
  TDateTime d = 0;
  ASSERT_TRUE(TryEncodeDate(2009, 5, 21, d));
  EXPECT_DOUBLE_EQ(d, 39954.0);
  EXPECT_EQ(DateToText(d), "2009-05-21");
  EXPECT_EQ(DateToText(d + 0.75), "2009-05-21");
  ASSERT_TRUE(TryEncodeDate(999, 1, 2, d));
  EXPECT_EQ(DateToText(d), "");  // before 1899-12-31: below 1.0
  // Leading spaces and a three-digit year are read even though the result is too low to be shown.
  EXPECT_DOUBLE_EQ(TextToDate(" 999-01-02", -1), d);
  EXPECT_EQ(DateToText(0.5), "");
  ASSERT_TRUE(TryEncodeDate(1899, 12, 31, d));
  EXPECT_EQ(DateToText(d), "1899-12-31");

  // Only the leading yyyy-mm-dd is read and the rest ignored; each part is checked against the
  // real calendar.
  EXPECT_DOUBLE_EQ(TextToDate("2009-05-21", -1), 39954.0);
  EXPECT_DOUBLE_EQ(TextToDate("2009-05-21 and more", -1), 39954.0);
  EXPECT_DOUBLE_EQ(TextToDate("2008-02-30", -1), -1);  // no such day
  EXPECT_DOUBLE_EQ(TextToDate("2008-02-29", -1), 39507.0);
  // 1900 is not a leap year.
  EXPECT_DOUBLE_EQ(TextToDate("1900-02-29", -1), -1);
  EXPECT_DOUBLE_EQ(TextToDate("2008-2-3", -1), -1);    // too short
  EXPECT_DOUBLE_EQ(TextToDate("", -1), -1);
  EXPECT_DOUBLE_EQ(TextToDate("20x8-01-01", -1), -1);
  EXPECT_DOUBLE_EQ(TextToDate("2008-13-01", -1), -1);
}

TEST(TextUtils, DurationTextFlags) {
  // 3725.5 s is 1 h 2 min 5.5 s; with no flag, fields are shown only as far as the value needs, as
  // 5.25, 65 and 3600 show below.
  EXPECT_EQ(DurationText(dtMillis, 3725.5), "01:02:05.500");
  EXPECT_EQ(DurationText(0, 5.25), "05");
  // Under a minute with milliseconds, the seconds are not padded.
  EXPECT_EQ(DurationText(dtMillis, 0.25), "0.250");
  // Zero without flags gives empty text, while dtSeconds forces "00".
  EXPECT_EQ(DurationText(0, 0), "");
  EXPECT_EQ(DurationText(dtSeconds, 0), "00");
  EXPECT_EQ(DurationText(dtMinutes, 5), "00:05");
  EXPECT_EQ(DurationText(dtHours, 5), "00:00:05");
  EXPECT_EQ(DurationText(0, 65), "01:05");
  EXPECT_EQ(DurationText(0, 3600), "01:00:00");
  EXPECT_EQ(DurationText(dtHours | dtMillis, 0.0004), "00:00:00.000");
  EXPECT_EQ(DurationText(0, 59.9996), "01:00");  // rounded to the millisecond first
  // Hours are not limited to two digits.
  EXPECT_EQ(DurationText(0, 100 * 3600.0), "100:00:00");
  EXPECT_EQ(DurationText(dtMillis, -3), "0.000");  // a negative duration is shown as 0
}

// ---- Sorting.

struct SortData {
  // The callbacks share this record through their first pointer; the pivot is stored as a value
  // rather than an index, so swaps made after it is chosen cannot change it.
  std::vector<int> items;
  int pivot = 0;
};

// The second pointer is passed as nullptr by each call below and is ignored.
void SortSwap(void* data, void*, int32_t i, int32_t j) {
  auto* d = static_cast<SortData*>(data);
  std::swap(d->items[static_cast<size_t>(i)], d->items[static_cast<size_t>(j)]);
}
void SortPivot(void* data, void*, int32_t index) {
  auto* d = static_cast<SortData*>(data);
  d->pivot = d->items[static_cast<size_t>(index)];
}
// Returns -1, 0 or 1 for the item at index against the stored pivot value.
int32_t SortCompare(void* data, void*, int32_t index) {
  auto* d = static_cast<SortData*>(data);
  const int v = d->items[static_cast<size_t>(index)];
  return v < d->pivot ? -1 : v > d->pivot ? 1 : 0;
}

TEST(TextUtils, QuickSortThroughCallbacks) {
  SortData d;
  uint32_t seed = 12345;
  for (int i = 0; i < 5000; ++i) {
    // A fixed seed gives the same input on every run; taking the upper bits modulo 100 leaves only
    // 100 distinct keys across 5000 items.
    seed = seed * 1103515245 + 12345;
    d.items.push_back(static_cast<int>((seed >> 16) % 100));  // many equal keys
  }
  std::vector<int> expected = d.items;
  std::sort(expected.begin(), expected.end());
  // lo and hi are inclusive indices.
  QuickSort(&d, nullptr, SortSwap, SortPivot, SortCompare, 0, static_cast<int32_t>(d.items.size()) - 1);
  EXPECT_EQ(d.items, expected);

  // A sub-range only.
  d.items = {9, 8, 7, 6, 5, 4};
  // Only indices 1 to 4 are sorted (8,7,6,5 becomes 5,6,7,8), and 9 and 4 at the ends stay in
  // place.
  QuickSort(&d, nullptr, SortSwap, SortPivot, SortCompare, 1, 4);
  EXPECT_EQ(d.items, (std::vector<int>{9, 5, 6, 7, 8, 4}));
  // lo >= hi does nothing.
  QuickSort(&d, nullptr, SortSwap, SortPivot, SortCompare, 3, 3);
  QuickSort(&d, nullptr, SortSwap, SortPivot, SortCompare, 4, 1);
  EXPECT_EQ(d.items, (std::vector<int>{9, 5, 6, 7, 8, 4}));

  // Already sorted and reversed inputs of a large size keep the stack shallow.
  d.items.resize(200000);
  // Fills the array in descending order, from 200000 down to 1.
  for (size_t i = 0; i < d.items.size(); ++i) d.items[i] = static_cast<int>(d.items.size() - i);
  QuickSort(&d, nullptr, SortSwap, SortPivot, SortCompare, 0, static_cast<int32_t>(d.items.size()) - 1);
  EXPECT_TRUE(std::is_sorted(d.items.begin(), d.items.end()));
}

}  // namespace
}  // namespace tavelo
