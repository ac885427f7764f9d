// The playback engine on made-up media and a clock of its own: the time, frame and sample
// arithmetic, frame rates, opening and its failures, unreadable frames, playing from the end,
// sound without a device, Play/Stop/Play without event processing, the end of a run bound to
// its own run, pictures that go missing on the video thread, seeks, the key-frame skipping of the
// video thread and its sleeps, and a numbered sequence through the real dispatcher.
#include "player/med_engine.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/media/pictor.h"
#include "core/services/basic.h"
#include "core/services/errors.h"
#include "core/services/memory.h"
#include "engine_fakes.h"
#include "formats/ff_tables.h"
#include "platform/dsound/dsound.h"
#include "platform/msgbox/msgbox.h"
#include "player/med_threads.h"
#include "tests/support/test_env.h"

namespace tavelo {
namespace {

using test::FakeClock;
using test::FakeFile;
using test::FakeMedia;

std::vector<std::string> g_messages;

int MessageSink(void*, const std::string& text, const std::string&, platform::MessageIcon) {
  g_messages.push_back(text);
  return 0;
}

struct Positions {
  std::atomic<int> main{0};
  std::atomic<int> worker{0};
};

void OnPosition(void* data) {
  auto* p = static_cast<Positions*>(data);
  if (QMedBasicThread::Current() != nullptr)
    p->worker.fetch_add(1);
  else
    p->main.fetch_add(1);
}

class Engine : public testing::Test {
 protected:
  void SetUp() override {
    FakeMedia::Get().Reset(&clock_);
    platform::SetNullSinkClock([c = &clock_] { return static_cast<int64_t>(c->Now() * 1e9); });
    platform::SetMessageSink(&MessageSink);
    platform::DsResetSinkTotals();
    g_messages.clear();
  }
  void TearDown() override {
    engine_.reset();
    QApplication::processEvents();
    platform::SetNullSinkClock(nullptr);
    platform::SetDsoundNoDevice(false);
  }
  QMedEngine& Make() {
    engine_ = std::make_unique<QMedEngine>(nullptr, &clock_, &FakeMedia::Access());
    engine_->OnPosition = {&OnPosition, &positions_};
    return *engine_;
  }
  QMedEngine& Open(const std::string& name, const FakeFile& file) {
    FakeMedia::Get().Add(name, file);
    QMedEngine& e = engine_ ? *engine_ : Make();
    e.FileOpen(name);
    EXPECT_EQ(e.TakeLastError(), -1) << e.GetLastErrorText();
    return e;
  }
  // Lets the run end by itself, handling events as the program's main loop does.
  static void RunToEnd(QMedEngine& e) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((e.IsPlaying() || e.VideoThread != nullptr || e.AudioThread != nullptr) &&
           std::chrono::steady_clock::now() < limit) {
      QApplication::processEvents();
      std::this_thread::yield();
    }
    ASSERT_FALSE(e.IsPlaying()) << "the run did not end";
  }
  // Waits until the run's threads have ended, handling no events.
  static void WaitThreadsEnded(QMedEngine& e) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (e.IsPlaying() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_FALSE(e.IsPlaying());
  }

  FakeClock clock_;
  Positions positions_;
  std::unique_ptr<QMedEngine> engine_;
};

FakeFile Movie(int32_t frames, double rate) {
  FakeFile f;
  f.Frames = frames;
  f.FrameRate = rate;
  return f;
}

FakeFile Sound(int32_t samples, int32_t rate) {
  FakeFile f;
  f.Samples = samples;
  f.Rate = rate;
  return f;
}

// ---- Arithmetic ----

TEST_F(Engine, TimeToFrameUsesAQuarterFrameBiasAndClampsToTheLastFrame) {
  QMedEngine& e = Open("m", Movie(100, 25));
  EXPECT_EQ(e.TimeToFrame(0), 0);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(e.TimeToFrame(k / 25.0), k) << k;
  // A frame is due three quarters of a frame before its time, not earlier.
  for (int k = 1; k < 100; ++k) {
    EXPECT_EQ(e.TimeToFrame((k - 0.74) / 25.0), k) << k;
    EXPECT_EQ(e.TimeToFrame((k - 0.76) / 25.0), k - 1) << k;
  }
  EXPECT_EQ(e.TimeToFrame(0.03), 1);   // 0.75 of frame 0 + 0.25 bias: frame 1 is due
  EXPECT_EQ(e.TimeToFrame(0.0099), 0);
  EXPECT_EQ(e.TimeToFrame(4.0), 99);  // the end
  EXPECT_EQ(e.TimeToFrame(1e6), 99);
  EXPECT_EQ(e.TimeToFrame(-5), 0);
  EXPECT_DOUBLE_EQ(e.GetDuration(), 4.0);
}

TEST_F(Engine, SeekingLandsOnFramesAndSamplesAndClampsToTheDuration) {
  FakeFile f = Movie(50, 10);  // 5 s
  f.Samples = 4000 * 3;        // 3 s at 4000 Hz
  f.Rate = 4000;
  QMedEngine& e = Open("ms", f);
  EXPECT_DOUBLE_EQ(e.GetDuration(), 5.0);
  for (int n : {0, 1, 7, 33, 49}) {
    e.SeekFrame(n);
    EXPECT_EQ(e.CurrentFrame.load(), n);
    EXPECT_EQ(FakeMedia::Get().Loads().back(), n + 1);  // shown at once while stopped
  }
  e.SeekTime(2.5);
  EXPECT_EQ(e.CurrentFrame.load(), 25);
  EXPECT_EQ(e.CurrentSample.load(), 10000);
  EXPECT_DOUBLE_EQ(e.GetTime(), 2.5);
  e.SeekTime(99);  // past the end: the duration
  EXPECT_EQ(e.CurrentFrame.load(), 49);
  EXPECT_EQ(e.CurrentSample.load(), 12000);  // the sample count itself
  EXPECT_DOUBLE_EQ(e.SampleToTime(12000), 3.0);
  EXPECT_DOUBLE_EQ(e.SampleToTime(99999), 5.0);  // limited to the duration
  EXPECT_EQ(e.TimeToSample(2.99999), 12000);
  EXPECT_EQ(e.TimeToSample(0.000125), 0);  // half a sample rounds down
  EXPECT_EQ(e.TimeToSample(0.00013), 1);
  e.SeekTime(-1);
  EXPECT_EQ(e.CurrentFrame.load(), 0);
  EXPECT_EQ(e.CurrentSample.load(), 0);
  // Each seek while stopped reported its position.
  EXPECT_EQ(positions_.main.load(), 8);
}

TEST_F(Engine, FrameRatesAreLimitedAndZeroTakesTheDefault) {
  QMedEngine& e = Make();
  e.DefaultFrameRate = 12.5;
  Open("zero", Movie(10, 0));
  EXPECT_DOUBLE_EQ(e.FrameRate.load(), 12.5);
  EXPECT_DOUBLE_EQ(e.VideoDuration.load(), 0.8);
  Open("tiny", Movie(10, 0.005));  // below 0.01: the default too
  EXPECT_DOUBLE_EQ(e.FrameRate.load(), 12.5);
  Open("fast", Movie(300, 150));
  EXPECT_DOUBLE_EQ(e.FrameRate.load(), 100.0);
  EXPECT_DOUBLE_EQ(e.VideoDuration.load(), 3.0);
  e.SetFrameRate(0.005);
  EXPECT_DOUBLE_EQ(e.FrameRate.load(), 0.01);
  EXPECT_DOUBLE_EQ(e.VideoDuration.load(), 30000.0);
  EXPECT_EQ(FakeMedia::Get().Closes(), 2);  // each open closed the file before
}

TEST_F(Engine, AtTheEndMeansBothPartsAreLessThanAFifthOfASecondFromTheirEnds) {
  FakeFile f = Movie(100, 25);
  f.Samples = 40000;  // 5 s at 8000 Hz
  QMedEngine& e = Open("both", f);
  EXPECT_FALSE(e.IsAtEnd());
  e.CurrentFrame.store(97);  // 3 frames, 0.12 s, from the end
  EXPECT_FALSE(e.IsAtEnd()) << "the sound is not at its end";
  e.CurrentSample.store(38500);  // 0.1875 s from its end
  EXPECT_TRUE(e.IsAtEnd());
  e.CurrentSample.store(38400);  // exactly 0.2 s
  EXPECT_FALSE(e.IsAtEnd());
  e.CurrentSample.store(40000);
  e.CurrentFrame.store(95);  // 5 frames = 0.2 s
  EXPECT_FALSE(e.IsAtEnd());
  e.SetFrameRate(100);  // 5 frames = 0.05 s
  EXPECT_TRUE(e.IsAtEnd());
  e.SetFrameRate(1);
  e.CurrentFrame.store(98);  // 2 frames: fewer than 3 from the end
  EXPECT_TRUE(e.IsAtEnd());
}

// ---- Opening ----

TEST_F(Engine, OpeningWhatCannotBeOpenedLeavesTheEngineClosedWithItsText) {
  QMedEngine& e = Make();
  e.FileOpen("/no/such/file.avi");
  EXPECT_EQ(e.TakeLastError(), 0);
  EXPECT_EQ(e.GetLastErrorText(), "File \"/no/such/file.avi\" cannot be found.");
  EXPECT_EQ(e.TakeLastError(), -1);
  EXPECT_EQ(e.FileIsOpen, 0);
  const std::string existing = test::MakeTempDir("engine") + "/x.dat";
  test::WriteFile(existing, "not media");
  e.FileOpen(existing);
  EXPECT_EQ(e.TakeLastError(), 0);
  EXPECT_EQ(e.GetLastErrorText(), "File \"" + existing + "\" is not supported.");
  e.Play();
  EXPECT_FALSE(e.IsPlaying());
}

TEST_F(Engine, ADamagedFileIsNotSupportedForItsFormatsOwnReason) {
  const std::string path = test::MakeTempDir("engine") + "/cut.pcx";
  test::WriteFile(path, "cut short");
  const struct {
    int32_t cls, code;
    std::string said;
  } cases[] = {{ecImage, 4, " Image header invalid."}, {ecFile, 9, ""}};
  for (const auto& c : cases) {
    FakeFile f;
    f.InfoWarningClass = c.cls;
    f.InfoWarningCode = c.code;
    FakeMedia::Get().Add(path, f);
    QMedEngine& e = Make();
    e.FileOpen(path);
    EXPECT_EQ(e.TakeLastError(), 0);
    EXPECT_EQ(e.GetLastErrorText(), "File \"" + path + "\" is not supported." + c.said);
    EXPECT_EQ(e.FileIsOpen, 0);
    ClearWarning();
  }
}

TEST_F(Engine, AFailedOpenKeepsItsErrorAndReadsNothing) {
  FakeFile f = Movie(10, 25);
  f.Samples = 8000;
  f.OpenFails = true;
  FakeMedia::Get().Add("broken", f);
  QMedEngine& e = Make();
  e.FileOpen("broken");
  EXPECT_EQ(e.TakeLastError(), 0);
  EXPECT_NE(e.GetLastErrorText().find("Invalid movie format."), std::string::npos) << e.GetLastErrorText();
  EXPECT_EQ(e.FileIsOpen, 0);
  EXPECT_EQ(e.HasVideo, 0);
  EXPECT_EQ(e.HasAudio, 0);
  EXPECT_TRUE(FakeMedia::Get().Loads().empty());
  e.Play();
  EXPECT_FALSE(e.IsPlaying());
  EXPECT_EQ(FakeMedia::Get().SoundReads(), 0);
}

TEST_F(Engine, AnUnreadableFrameShowsItsNumberAndIsNotReadAgain) {
  FakeFile f = Movie(2000, 25);
  f.Bad = {1234};
  QMedEngine& e = Open("bad", f);
  ASSERT_EQ(e.Picture.Width, 64);
  e.SeekFrame(1233);
  EXPECT_EQ(e.LoadedFrame.load(), 1233);
  EXPECT_EQ(e.Picture.Width, 320);  // the old 64 x 48 picture's size, limited to 320..640 x 240..480
  EXPECT_EQ(e.Picture.Height, 240);
  EXPECT_EQ(e.Picture.Bpp, 24);
  // Grey text on black.
  bool grey = false;
  for (int32_t i = 0; i < e.Picture.Width * e.Picture.Height && !grey; ++i)
    grey = e.Picture.Data[3 * i] > 60 && e.Picture.Data[3 * i] == e.Picture.Data[3 * i + 2];
  EXPECT_TRUE(grey);
  EXPECT_EQ(PicGetPixel(e.Picture, 0, 0) & 0xFFFFFF, 0u);
  const size_t reads = FakeMedia::Get().Loads().size();
  EXPECT_TRUE(e.LoadCurrentFrame());  // nothing new is read: the answer is HasVideo
  EXPECT_EQ(FakeMedia::Get().Loads().size(), reads);

  // The text itself: the same picture as the text routine makes for "Error loading picture 1,234".
  Qimg expected;
  ImgAlloc(expected, 64, 48, 24);
  GenerateTextImage(expected, "Error loading picture 1,234");
  ASSERT_EQ(expected.Size, e.Picture.Size);
  EXPECT_EQ(std::memcmp(expected.Data, e.Picture.Data, expected.Size), 0);
  ImgFree(expected);
}

// ---- Playing ----

TEST_F(Engine, PlayAtTheEndStartsAgainFromTheFirstFrame) {
  QMedEngine& e = Open("short", Movie(10, 25));
  e.SeekTime(e.GetDuration());
  ASSERT_TRUE(e.IsAtEnd());
  FakeMedia::Get().LoadLog.clear();
  e.Play();
  RunToEnd(e);
  const std::vector<int32_t> loads = FakeMedia::Get().Loads();
  ASSERT_FALSE(loads.empty());
  EXPECT_EQ(loads.front(), 1);
  EXPECT_EQ(loads.back(), 10);
  EXPECT_EQ(e.CurrentFrame.load(), 9);
  EXPECT_EQ(e.LoadedFrame.load(), 9);
  EXPECT_EQ(positions_.main.load(), 2);  // the seek before, and the one final position
  EXPECT_GT(positions_.worker.load(), 0);
}

TEST_F(Engine, SoundWithoutADeviceRefusesToPlayWhileAMoviePlaysSilently) {
  platform::SetDsoundNoDevice(true);
  QMedEngine& e = Open("snd", Sound(16000, 8000));
  EXPECT_EQ(AudioPresent.load(), 0);
  e.Play();
  EXPECT_FALSE(e.IsPlaying());
  EXPECT_EQ(g_messages, std::vector<std::string>{"Audio hardware problem. Please reinstall drivers."});
  EXPECT_EQ(FakeMedia::Get().SoundReads(), 0);

  FakeFile movie = Movie(5, 25);
  movie.Samples = 16000;
  Open("movie", movie);
  clock_.Freeze(true);  // the run stays under way while it is looked at
  e.Play();
  EXPECT_TRUE(e.VideoRunning.load() != 0);
  EXPECT_EQ(e.AudioRunning.load(), 0);
  EXPECT_FALSE(DXABufIsValid(e.SoundBuffer));
  clock_.Freeze(false);
  RunToEnd(e);
  EXPECT_EQ(FakeMedia::Get().SoundReads(), 0);
  EXPECT_EQ(FakeMedia::Get().Loads().back(), 5);
  EXPECT_EQ(g_messages.size(), 1u);
}

TEST_F(Engine, SoundOnlyPlaysToItsEndAndRaisesOneFinalPosition) {
  QMedEngine& e = Open("snd", Sound(12000, 8000));  // 1.5 s
  ASSERT_NE(AudioPresent.load(), 0);
  clock_.Freeze(true);
  e.Play();
  ASSERT_TRUE(e.IsPlaying());
  EXPECT_TRUE(DXABufIsValid(e.SoundBuffer));
  clock_.Freeze(false);
  RunToEnd(e);
  EXPECT_FALSE(DXABufIsValid(e.SoundBuffer));
  EXPECT_EQ(e.CurrentSample.load(), 11999);  // the sample count, limited by the cleanup
  EXPECT_EQ(positions_.main.load(), 1);
  const platform::DsSinkTotals t = platform::DsGetSinkTotals();
  EXPECT_GE(t.PlayedFrames, 11990u);
}

// A file on disk that is cut short or removed while it plays (reads from frame 30 on, or past
// sound frame 12000, fail): the run stops at the first failed read and the reason is recorded.
// Unreadable frames of a file that is still whole are shown as errors and the run goes on.
TEST_F(Engine, AFileCutShortOrGoneWhilePlayingStopsTheRunAtTheFirstFailedRead) {
  struct Case {
    const char* Name;
    bool Pictures;
    int Damage;  // 0 none, 1 cut short, 2 removed
    const char* Reason;
  };
  const Case cases[] = {{"pictures, cut short", true, 1, "was cut short"},
                        {"pictures, removed", true, 2, "can no longer be found"},
                        {"sound, cut short", false, 1, "was cut short"},
                        {"pictures, whole file", true, 0, nullptr}};
  const std::string folder = test::MakeTempDir("cut");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string path = folder + "/" + std::to_string(&c - cases) + ".avi";
    test::WriteFile(path, std::string(4096, 'x'));
    FakeFile f = c.Pictures ? Movie(100, 25) : Sound(40000, 8000);
    for (int32_t n = 30; n <= 100 && c.Pictures; ++n) f.Bad.insert(n);
    if (!c.Pictures) f.SoundCutAt = 12000;
    QMedEngine& e = Open(path, f);
    if (c.Damage == 1) std::filesystem::resize_file(path, 1000);
    if (c.Damage == 2) std::filesystem::remove(path);
    FakeMedia::Get().LoadLog.clear();
    e.Play();
    RunToEnd(e);
    const std::vector<int32_t> loads = FakeMedia::Get().Loads();
    if (c.Reason == nullptr) {
      EXPECT_EQ(loads.back(), 100) << "a whole file plays on to its end";
      EXPECT_EQ(e.TakeLastError(), -1);
      continue;
    }
    if (c.Pictures) {
      EXPECT_EQ(*std::max_element(loads.begin(), loads.end()), 30) << "nothing is read after the failed read";
      EXPECT_EQ(e.LoadedFrame.load(), 29) << "the failed frame's error picture stays on show";
    } else {
      EXPECT_LT(e.CurrentSample.load(), 12000);
      EXPECT_LT(FakeMedia::Get().SoundReads(), 10);
    }
    ASSERT_EQ(e.TakeLastError(), 0);
    EXPECT_NE(e.GetLastErrorText().find(c.Reason), std::string::npos) << e.GetLastErrorText();
    EXPECT_NE(e.GetLastErrorText().find(path), std::string::npos) << e.GetLastErrorText();
  }
}

TEST_F(Engine, PlayStopPlayWithoutEventsKeepsTheNewRunWhole) {
  FakeFile f = Movie(500, 25);
  f.Samples = 8000 * 20;
  QMedEngine& e = Open("long", f);
  clock_.Freeze(true);  // neither run can end by itself
  e.Play();
  ASSERT_TRUE(e.IsPlaying());
  e.Stop();
  EXPECT_FALSE(e.IsPlaying());
  EXPECT_EQ(e.VideoThread, nullptr);
  EXPECT_EQ(e.AudioThread, nullptr);
  EXPECT_FALSE(DXABufIsValid(e.SoundBuffer));
  EXPECT_EQ(positions_.main.load(), 1);  // one final position, from Stop
  e.Play();
  ASSERT_TRUE(e.IsPlaying());
  // The first run's ends arrive now: they belong to a finished run and change nothing.
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_TRUE(e.IsPlaying());
  EXPECT_NE(e.VideoThread, nullptr);
  EXPECT_NE(e.AudioThread, nullptr);
  EXPECT_TRUE(DXABufIsValid(e.SoundBuffer));
  EXPECT_EQ(positions_.main.load(), 1);
  e.Stop();
  EXPECT_EQ(positions_.main.load(), 2);
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(positions_.main.load(), 2);
}

TEST_F(Engine, PlayRightAfterANaturalEndFinishesTheOldRunFirst) {
  FakeFile f = Movie(8, 25);
  f.Samples = 2000;  // 0.25 s: the sound ends before the pictures
  QMedEngine& e = Open("clip", f);
  e.Play();
  WaitThreadsEnded(e);  // both ended; their cleanups wait in the event queue
  EXPECT_NE(e.VideoThread, nullptr);
  EXPECT_EQ(positions_.main.load(), 0);
  // Time stands still, so the new run cannot end while the old run's ends are handled.
  clock_.Freeze(true);
  e.Play();  // from the start again (the clip is at its end)
  EXPECT_EQ(positions_.main.load(), 1);  // the old run's final position
  ASSERT_TRUE(e.IsPlaying());
  for (int i = 0; i < 20; ++i) QApplication::processEvents();  // the old ends: nothing left to do
  EXPECT_TRUE(e.IsPlaying());
  EXPECT_NE(e.VideoThread, nullptr);
  EXPECT_NE(e.AudioThread, nullptr);
  EXPECT_TRUE(DXABufIsValid(e.SoundBuffer));
  EXPECT_EQ(positions_.main.load(), 1);
  clock_.Freeze(false);
  RunToEnd(e);
  EXPECT_EQ(positions_.main.load(), 2);
  EXPECT_EQ(FakeMedia::Get().Loads().back(), 8);
}

TEST_F(Engine, DestroyWhilePlayingJoinsTheThreadsAndDropsTheirEnds) {
  FakeFile f = Movie(1000, 25);
  f.Samples = 8000 * 40;
  QMedEngine& e = Open("long", f);
  clock_.Freeze(true);
  e.Play();
  ASSERT_TRUE(e.IsPlaying());
  engine_.reset();
  for (int i = 0; i < 20; ++i) QApplication::processEvents();
  EXPECT_EQ(EngineCount, 0);
  EXPECT_FALSE(DXAInitialized());
}

TEST_F(Engine, AFailureInsidePlayFreesTheThreadsItMade) {
  FakeFile f = Movie(100, 25);
  f.Samples = 8000 * 4;
  QMedEngine& e = Open("m", f);
  // The sound device's clock fails while Play sets the new buffer up: both threads exist by then.
  static std::atomic<bool> fail{false};
  platform::SetNullSinkClock([c = &clock_]() -> int64_t {
    if (fail.load()) throw std::runtime_error("the sound clock failed");
    return static_cast<int64_t>(c->Now() * 1e9);
  });
  fail = true;
  e.Play();
  fail = false;
  EXPECT_FALSE(e.IsPlaying());
  EXPECT_EQ(e.VideoThread, nullptr);
  EXPECT_EQ(e.AudioThread, nullptr);
  EXPECT_FALSE(DXABufIsValid(e.SoundBuffer));
  EXPECT_NE(e.EventsEnabled.load(), 0);
  EXPECT_EQ(e.TakeLastError(), 0);
  EXPECT_NE(e.GetLastErrorText().find("the sound clock failed"), std::string::npos) << e.GetLastErrorText();
  // Nothing of the failed run is left to run later, and the engine plays again.
  for (int i = 0; i < 10; ++i) QApplication::processEvents();
  clock_.Freeze(true);
  e.Play();
  EXPECT_TRUE(e.IsPlaying());
  e.Stop();
}

void ShowIdle(void* data) {
  auto* seen = static_cast<std::vector<bool>*>(data);
  seen->push_back(QThread::currentThread() == qApp->thread());
}

TEST_F(Engine, NoPictureOnTheVideoThreadIsHandledOnTheMainThread) {
  FakeFile f = Movie(12, 25);
  f.Empty = {4, 5};
  QMedEngine& e = Make();
  std::vector<bool> seen;
  e.OnNoPicture = {&ShowIdle, &seen};
  Open("holes", f);
  seen.clear();
  e.Play();
  WaitThreadsEnded(e);
  EXPECT_TRUE(seen.empty()) << "nothing may run on the video thread";
  RunToEnd(e);
  ASSERT_FALSE(seen.empty());
  for (bool onMain : seen) EXPECT_TRUE(onMain);
}

TEST_F(Engine, ASeekWhilePlayingMovesBothThreads) {
  FakeFile f = Movie(1000, 25);  // 40 s
  f.Samples = 8000 * 40;
  QMedEngine& e = Open("seek", f);
  clock_.Freeze(true);
  e.Play();
  ASSERT_TRUE(e.IsPlaying());
  e.SeekTime(30.0);
  clock_.Freeze(false);
  RunToEnd(e);
  const std::vector<int32_t> loads = FakeMedia::Get().Loads();
  bool jumped = false;
  for (int32_t frame : loads) jumped = jumped || frame >= 750;
  EXPECT_TRUE(jumped);
  EXPECT_EQ(loads.back(), 1000);
  EXPECT_EQ(e.CurrentSample.load(), 8000 * 40 - 1);
}

// What the audio thread wrote, with the clock's time of each write and when its first frame is
// heard (the null sink plays on the test's clock).
struct Write {
  double At = 0, Heard = 0;
  int32_t First = 0, Samples = 0, Silence = 0;
  bool AfterSeek = false;
};
struct WriteLog {
  QMedEngine* Engine = nullptr;
  FakeClock* Clock = nullptr;
  std::mutex Lock;
  bool Seeked = false;
  std::vector<Write> Writes;
};

void OnWritten(void* data, int32_t first, int32_t samples, int32_t silence) {
  auto* log = static_cast<WriteLog*>(data);
  Write w;
  w.At = log->Clock->Now();
  // Runs on the audio thread right after the write: what is queued before it is heard first.
  const int32_t queued = DXABufGetFilledSize(log->Engine->SoundBuffer, dxaFrames) - samples - silence;
  w.Heard = w.At + std::max(queued, 0) / 8000.0;
  w.First = first;
  w.Samples = samples;
  w.Silence = silence;
  std::lock_guard<std::mutex> lock(log->Lock);
  w.AfterSeek = log->Seeked;
  log->Writes.push_back(w);
}

// A seek while playing, whose first picture takes a second to decode (from its key frame): the
// sound neither waits for the decoder nor plays its old sound again. It holds silent at the
// target and goes on from there as soon as the decoder is free.
TEST_F(Engine, ASeekWhoseFirstPictureTakesASecondKeepsTheSoundRight) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  // The fake clock hands turns between the two threads by real-time waits; under a sanitizer, on a
  // machine busy with the rest of the suite, those waits run out and the figures judge the machine.
  GTEST_SKIP() << "judged in plain builds only";
#endif
#endif
  FakeFile f = Movie(1000, 25);  // 40 s
  f.KeyEvery = 250;
  f.JumpCost = 1.0;
  f.Samples = 8000 * 40;
  QMedEngine& e = Open("gop", f);
  WriteLog log;
  log.Engine = &e;
  log.Clock = &clock_;
  e.OnSoundWritten = {&OnWritten, &log};
  const double start = clock_.Now();
  e.Play();
  auto waitUntil = [&](double t) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (clock_.Now() < t && e.IsPlaying() && std::chrono::steady_clock::now() < limit) {
      QApplication::processEvents();
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  waitUntil(start + 2.0);
  const double seekAt = clock_.Now();
  e.SeekTime(20.1);  // frame 502: 2 frames past a key frame
  {
    std::lock_guard<std::mutex> lock(log.Lock);
    log.Seeked = true;
  }
  waitUntil(seekAt + 4.0);
  ASSERT_TRUE(e.IsPlaying());
  e.Stop();
  e.OnSoundWritten = {};

  // The target's picture (the frame due when the video thread took the seek over) was read at
  // the cost of a second.
  const std::vector<int32_t> loads = FakeMedia::Get().Loads();
  const auto target = std::find_if(loads.begin(), loads.end(), [](int32_t frame) { return frame > 500; });
  ASSERT_NE(target, loads.end());
  EXPECT_LE(*target, e.TimeToFrame(20.1) + 1 + 3);
  const double loadEnd = FakeMedia::Get().LoadEndLog[target - loads.begin()];
  EXPECT_GT(loadEnd, seekAt + 0.99);

  const platform::DsSinkTotals sink = platform::DsGetSinkTotals();
  EXPECT_EQ(sink.Underruns, 0u);
  // Silence while the picture was decoded, then sound again: the sink heard a gap closed by sound,
  // about as long as the decode.
  EXPECT_GT(sink.LongestSilenceNs, 700'000'000);
  EXPECT_LT(sink.LongestSilenceNs, 1'350'000'000);

  const int32_t seekSample = e.TimeToSample(20.1);
  int32_t held = -1;
  const Write* resumed = nullptr;
  int32_t expected = -1;
  int64_t after = 0;
  for (const Write& w : log.Writes) {
    if (!w.AfterSeek) continue;
    if (resumed == nullptr && w.Samples == 0) {
      // Held silence: the sound position does not move.
      if (held < 0) held = w.First;
      EXPECT_EQ(w.First, held);
      EXPECT_LE(w.At, loadEnd + 0.1 + 0.03);
      continue;
    }
    ASSERT_GT(w.Samples, 0);
    if (resumed == nullptr) {
      resumed = &w;
    } else {
      EXPECT_EQ(w.First, expected) << "sound out of order after the seek";
    }
    expected = w.First + w.Samples;
    after += w.Samples;
  }
  ASSERT_GE(held, seekSample) << "no silence was held while the decoder was busy";
  EXPECT_LE(held, seekSample + 8000 * 0.2);
  ASSERT_NE(resumed, nullptr) << "the sound never came back";
  // It comes back at the seek target, within one fill period (the audio thread's 0.1 s, plus the
  // clock's own ticking) of the end of the decode, written 0.05 s ahead of the sink.
  EXPECT_GE(resumed->First, seekSample);
  EXPECT_LE(resumed->First, seekSample + 8000 * 0.2);
  EXPECT_GE(resumed->At, loadEnd);
  EXPECT_LE(resumed->At, loadEnd + 0.1 + 0.03);
  EXPECT_LE(resumed->Heard, resumed->At + 0.05 + 0.001);
  // And it goes on: nearly all the time after the decode was sound.
  EXPECT_GT(after, static_cast<int64_t>(8000 * 2.5));
}

// The audio thread's refill, driven by hand on a buffer whose cursor moves with the test's clock.
TEST_F(Engine, RefillsWriteTheFilesSoundThenSilenceAndNeverRepeatSound) {
  QMedEngine& e = Open("snd", Sound(24000, 8000));  // 3 s of 16-bit mono
  WAVEFORMATEX format{};
  SndWaveFmtSetPCM(format, 8000, 1, 16);
  ASSERT_TRUE(DXABufCreate(e.SoundBuffer, format, 1.0));  // 8000 frames
  QMedAudioThread thread(&e, 0);
  thread.InitResources();
  thread.WaveFormat = format;
  auto frameAt = [&](int32_t frame) {
    void *p1 = nullptr, *p2 = nullptr;
    uint32_t n1 = 0, n2 = 0;
    EXPECT_EQ(e.SoundBuffer.BufferObject->Lock(static_cast<uint32_t>(frame) * 2, 2, &p1, &n1, &p2, &n2, 0),
              platform::DS_OK);
    const auto* b = static_cast<const uint8_t*>(p1);
    const int16_t v = static_cast<int16_t>(b[0] | (b[1] << 8));
    e.SoundBuffer.BufferObject->Unlock(p1, 0, nullptr, 0);
    return v;
  };
  e.CurrentSample.store(22000);  // 2000 frames from the end
  thread.FillBuffer();
  EXPECT_EQ(e.CurrentSample.load(), 24000);
  EXPECT_EQ(e.SoundBuffer.WritePos.load(), 7999u * 2);  // a full buffer less one frame
  EXPECT_EQ(frameAt(0), test::FakeSample(22000));
  EXPECT_EQ(frameAt(1999), test::FakeSample(23999));
  EXPECT_EQ(frameAt(2000), 0);
  EXPECT_EQ(frameAt(7998), 0);
  // Less than a third free: nothing happens.
  ASSERT_TRUE(DXABufPlay(e.SoundBuffer));
  clock_.Advance(0.25);
  thread.FillBuffer();
  EXPECT_EQ(e.SoundBuffer.WritePos.load(), 7999u * 2);
  // Past the end of the file a refill is silence, not the last refill's sound again.
  clock_.Advance(0.25);  // the cursor is at frame 4000
  thread.FillBuffer();
  EXPECT_EQ(e.SoundBuffer.WritePos.load(), 4000u * 2);
  EXPECT_EQ(frameAt(7999), 0);
  EXPECT_EQ(frameAt(0), 0);
  EXPECT_EQ(frameAt(1999), 0);
  EXPECT_EQ(FakeMedia::Get().SoundReads(), 1);
  DXABufDestroy(e.SoundBuffer);
  thread.FreeResources();
}

// A file cut short while it plays: the failed read's own frame gives its block back, and the
// refill then writes silence into a record of its own, never into that freed block.
TEST_F(Engine, ARefillAfterAFailedReadWritesSilenceIntoNoFreedBlock) {
  FakeFile cut = Sound(24000, 8000);
  cut.SoundCutAt = 1000;
  QMedEngine& e = Open("cut", cut);
  WAVEFORMATEX format{};
  SndWaveFmtSetPCM(format, 8000, 1, 16);
  ASSERT_TRUE(DXABufCreate(e.SoundBuffer, format, 1.0));
  QMedAudioThread thread(&e, 0);
  thread.InitResources();
  thread.WaveFormat = format;
  e.CurrentSample.store(500);
  thread.FillBuffer();
  EXPECT_EQ(FakeMedia::Get().SoundReads(), 1);
  EXPECT_TRUE(thread.Sound.SndData == nullptr || MemFind(thread.Sound.SndData, 3) != 0x7FFFFFFF)
      << "the record points at a block nobody owns";
  EXPECT_EQ(e.CurrentSample.load(), 500);  // nothing was read: the position stays
  EXPECT_EQ(e.SoundBuffer.WritePos.load(), 7999u * 2);  // silence fills the free span
  DXABufDestroy(e.SoundBuffer);
  thread.FreeResources();
}

// ---- The video thread's pacing ----

// What the video thread showed: each picture's frame and the media time when it was put on the
// display.
struct ShownLog {
  std::vector<std::pair<int32_t, double>> Shown;
  QMedEngine* Engine = nullptr;
};

void OnShownPosition(void* data) {
  auto* log = static_cast<ShownLog*>(data);
  if (dynamic_cast<QMedVideoThread*>(QMedBasicThread::Current()) != nullptr)
    log->Shown.emplace_back(log->Engine->LoadedFrame.load(), log->Engine->GetTime());
}

// The wait for a picture is one sleep that ends on the clock reading at which the picture is due:
// no picture is shown before its time, and the wake-ups lie exactly a frame apart. The picture
// due is converted for the display before the sleep and only exchanged at its time: each picture
// is handed over once.
TEST_F(Engine, TheVideoThreadSleepsUntilEachPictureIsDueAndNeverShowsOneEarly) {
  QWidget parent;
  Make().CreateDisplay(&parent, 0, 0, 64, 48);
  // While the thread sleeps: the picture shown, and the one waiting in the display's second buffer
  // (frame numbers from 1; 0 for none).
  std::vector<std::pair<int, int>> asleep;
  clock_.OnVideoSleep([&] {
    DisplayRec* d = engine_->Display;
    const LockGuard set(d->SetLock);
    const LockGuard lock(d->Lock);
    asleep.emplace_back(ImgAssigned(*d->Source) ? d->Source->Data[0] : 0, d->NextReady ? d->Next.Data[0] : 0);
  });
  QMedEngine& e = Open("slow", Movie(6, 2));  // a frame every 0.5 s
  const uint64_t handedAtOpen = e.Display->Handed.load();
  ShownLog log;
  log.Engine = &e;
  e.OnPosition = {&OnShownPosition, &log};
  e.Play();
  RunToEnd(e);
  EXPECT_EQ(FakeMedia::Get().Loads(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(log.Shown.size(), 6u);  // each picture once, the last one too
  for (const auto& [frame, time] : log.Shown) EXPECT_GE(time, frame * 0.5) << "frame " << frame;
  // The first picture is on show at once; after the last one the thread sleeps to the end.
  const std::vector<double> wakes = clock_.VideoWakes();
  ASSERT_EQ(wakes.size(), 6u);
  for (size_t i = 1; i < wakes.size(); ++i) EXPECT_NEAR(wakes[i] - wakes[i - 1], 0.5, 1e-9);
  clock_.OnVideoSleep(nullptr);
  EXPECT_EQ(asleep, (std::vector<std::pair<int, int>>{{1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 0}}));
  // Each frame's picture once, the first one as the open left it, the last one again at the end.
  EXPECT_EQ(e.Display->Handed.load() - handedAtOpen, 7u);
}

// Runs a 300-frame clip whose every frame takes 0.15 s to read (always late) and answers the
// jumps the video thread made.
std::vector<std::pair<int32_t, int32_t>> Jumps(const std::vector<int32_t>& loads) {
  std::vector<std::pair<int32_t, int32_t>> jumps;
  for (size_t i = 1; i < loads.size(); ++i)
    if (loads[i] != loads[i - 1] + 1) jumps.emplace_back(loads[i - 1], loads[i]);
  return jumps;
}

TEST_F(Engine, KeepSyncSkipsToKeyFramesAndStopsAfterFiveSkipsWithoutSound) {
  FakeFile f = Movie(300, 25);
  f.KeyEvery = 10;
  f.LoadCost = 0.15;
  QMedEngine& e = Open("late", f);
  ASSERT_NE(e.KeepSync.load(), 0);
  e.Play();
  RunToEnd(e);
  const std::vector<int32_t> loads = FakeMedia::Get().Loads();
  const auto jumps = Jumps(loads);
  ASSERT_EQ(jumps.size(), 5u);
  for (const auto& j : jumps) EXPECT_EQ((j.second - 1) % 10, 0) << j.first << " -> " << j.second;
  // After the fifth jump every frame is shown, to the last one.
  EXPECT_EQ(loads.back(), 300);
  EXPECT_EQ(static_cast<int32_t>(loads.size()) - (std::find(loads.begin(), loads.end(), jumps.back().second) - loads.begin()),
            300 - jumps.back().second + 1);
}

TEST_F(Engine, KeepSyncGoesOnSkippingWhileSoundPlays) {
  FakeFile f = Movie(300, 25);
  f.KeyEvery = 10;
  f.LoadCost = 0.15;
  f.Samples = 8000 * 12;
  QMedEngine& e = Open("late", f);
  e.Play();
  RunToEnd(e);
  const auto jumps = Jumps(FakeMedia::Get().Loads());
  EXPECT_GT(jumps.size(), 5u);
  // Every jump lands on a key frame, or on the last frame when the key frame lies beyond it.
  for (const auto& j : jumps)
    EXPECT_TRUE((j.second - 1) % 10 == 0 || j.second == 300) << j.first << " -> " << j.second;
}

// A movie whose second picture is slow to come (its decoder starts its threads there), with and
// without sound: the run's clock and sound start once that picture is read, so nothing is late
// and no picture is passed over for a key frame.
TEST_F(Engine, ASlowSecondPictureIsNoLateness) {
  for (const int32_t samples : {0, 8000 * 2}) {
    SCOPED_TRACE(samples);
    FakeFile f = Movie(30, 25);
    f.KeyEvery = 10;
    f.SlowFrame = 2;
    f.SlowCost = 0.4;
    f.Samples = samples;
    {
      std::lock_guard<std::mutex> lock(FakeMedia::Get().Mutex);
      FakeMedia::Get().LoadLog.clear();
    }
    QMedEngine& e = Open(samples > 0 ? "slow start, sound" : "slow start", f);
    ASSERT_NE(e.KeepSync.load(), 0);
    e.Play();
    RunToEnd(e);
    std::vector<int32_t> all(30);
    for (int i = 0; i < 30; ++i) all[i] = i + 1;
    EXPECT_EQ(FakeMedia::Get().Loads(), all);
  }
}

TEST_F(Engine, WithoutKeepSyncEveryFrameIsShown) {
  FakeFile f = Movie(40, 25);
  f.LoadCost = 0.15;
  QMedEngine& e = Make();
  e.KeepSync.store(0);
  Open("late", f);
  e.Play();
  RunToEnd(e);
  std::vector<int32_t> all(40);
  for (int i = 0; i < 40; ++i) all[i] = i + 1;
  EXPECT_EQ(FakeMedia::Get().Loads(), all);
  EXPECT_EQ(e.LoadedFrame.load(), 39);
}

// The rate meter as the video thread leaves it after each picture.
struct RateLog {
  std::vector<std::pair<int32_t, double>> Readings;  // (frame painted, measured rate)
  QMedEngine* Engine = nullptr;
};

void OnRatePosition(void* data) {
  auto* log = static_cast<RateLog*>(data);
  auto* video = dynamic_cast<QMedVideoThread*>(QMedBasicThread::Current());
  if (video != nullptr) log->Readings.emplace_back(log->Engine->LoadedFrame.load(), video->MeasuredFps.load());
}

TEST_F(Engine, TheMeasuredRateFollowsThePicturesAndStaysWithinItsLimits) {
  QMedEngine& e = Open("rate", Movie(60, 25));
  RateLog log;
  log.Engine = &e;
  e.OnPosition = {&OnRatePosition, &log};
  e.Play();
  RunToEnd(e);
  ASSERT_GT(log.Readings.size(), 50u);
  EXPECT_EQ(log.Readings[0].second, 0);  // no interval yet after the first picture
  for (size_t i = 1; i < log.Readings.size(); ++i) {
    EXPECT_GE(log.Readings[i].second, 0.01);
    EXPECT_LE(log.Readings[i].second, 100.0);
  }
  // After the second picture the meter holds one interval; once its window of 25 intervals is
  // full it reads the file's rate while the pictures come on time.
  EXPECT_GT(log.Readings[1].second, 0.01);
  for (size_t i = 1; i < log.Readings.size() && log.Readings[i].first < 55; ++i)
    if (log.Readings[i].first > 26) {
      EXPECT_NEAR(log.Readings[i].second, 25.0, 0.5) << "after frame " << log.Readings[i].first;
    }
}

// ---- Display, events, volume ----

struct MouseSeen {
  int count = 0;
  uint8_t kind = 9;
  int32_t x = -1, y = -1;
};

void OnMouse(void* data, uint8_t kind, int32_t x, int32_t y, uint32_t) {
  auto* m = static_cast<MouseSeen*>(data);
  ++m->count;
  m->kind = kind;
  m->x = x;
  m->y = y;
}

TEST_F(Engine, TheDisplayShowsTheCurrentFrameAndRelaysClicks) {
  QWidget parent;
  QMedEngine& e = Make();
  e.CreateDisplay(&parent, 0, 0, 320, 240);
  ASSERT_NE(e.Display, nullptr);
  Open("m", Movie(30, 25));
  EXPECT_EQ(e.ScreenMode.load(), 2);  // found with the first picture: no screen here is a palette device
  Qimg* shown = e.GetDisplayImage();
  EXPECT_EQ(shown, &e.Picture);  // shown as it is, not copied
  ASSERT_TRUE(ImgAssigned(*shown));
  EXPECT_EQ(shown->Data[0], 1);  // frame 1
  e.SeekFrame(20);
  EXPECT_EQ(shown->Data[0], 21);
  MouseSeen mouse;
  e.OnDisplayMouse = {&OnMouse, &mouse};
  DisplayPaint(e.Display, nullptr, 320, 240);  // no device: nothing drawn, nothing placed
  e.Display->Window->grab();                   // a real paint places the picture
  DisplayMouseDown(e.Display, 1, 3, 4);
  EXPECT_EQ(mouse.count, 1);
  EXPECT_EQ(mouse.kind, 1);
  EXPECT_EQ(mouse.x, 3);
  EXPECT_EQ(mouse.y, 4);
  // On a palette screen the picture is reduced to 8 bits before it is shown.
  e.ScreenMode.store(1);
  e.PaintPicture();
  EXPECT_EQ(e.Picture.Bpp, 8);
  EXPECT_EQ(shown->Bpp, 8);
  // Closing leaves the display showing nothing of the file.
  e.FileClose();
  EXPECT_EQ(e.Display->Width, 2);
  EXPECT_TRUE(e.Display->ClearPending);
}

TEST_F(Engine, VolumeIsLimitedAndReachesThePlayingBuffer) {
  FakeFile f = Sound(8000 * 10, 8000);
  QMedEngine& e = Open("snd", f);
  EXPECT_EQ(e.Volume, 500);
  clock_.Freeze(true);
  e.Play();
  ASSERT_TRUE(DXABufIsValid(e.SoundBuffer));
  platform::DsBufferStats stats;
  ASSERT_TRUE(platform::DsGetBufferStats(e.SoundBuffer.BufferObject, stats));
  EXPECT_EQ(stats.Volume, -5000);
  e.SetVolume(2000);
  EXPECT_EQ(e.Volume, 1000);
  ASSERT_TRUE(platform::DsGetBufferStats(e.SoundBuffer.BufferObject, stats));
  EXPECT_EQ(stats.Volume, 0);
  e.SetVolume(-3);
  EXPECT_EQ(e.Volume, 0);
  // Nothing is heard yet: the whole first refill still waits in the buffer.
  EXPECT_EQ(e.CurrentSample.load(), 7999);
  EXPECT_EQ(e.GetPlayedSample(), 0);
  clock_.Freeze(false);
  e.Stop();
  EXPECT_EQ(e.GetPlayedSample(), e.CurrentSample.load());
}

void OnProgress(void* data, FFProgressRec*) { ++*static_cast<int*>(data); }

TEST_F(Engine, OpenProgressIsReportedAtMostEveryTenthOfASecond) {
  QMedEngine& e = Make();
  int calls = 0;
  e.OnOpenProgress = {&OnProgress, &calls};
  FFProgressRec rec;
  rec.UserData = &e;
  rec.Done = 0;
  QMedEngine_OnOpenProgress(&rec);  // the start of a piece of work: nothing yet
  EXPECT_EQ(calls, 0);
  rec.Done = 10;
  clock_.Advance(0.05);
  QMedEngine_OnOpenProgress(&rec);
  EXPECT_EQ(calls, 0);
  clock_.Advance(0.06);
  QMedEngine_OnOpenProgress(&rec);
  EXPECT_EQ(calls, 1);
  clock_.Advance(0.05);
  QMedEngine_OnOpenProgress(&rec);
  EXPECT_EQ(calls, 1);
  rec.Finished = -1;  // the last call always comes through
  QMedEngine_OnOpenProgress(&rec);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(QMedEngine_OnOpenProgress(nullptr), 0);
}

// A screenshot while a movie plays: the picture is copied with its frame number while the video
// thread goes on rewriting it; each saved file must hold one frame, the one named.
TEST_F(Engine, AScreenshotWhilePlayingIsOneWholeFrameTheOneNamed) {
  FFTablesUnitInit();
  ConformUnitInit();
  FakeFile f = Movie(60, 25);
  f.Width = 96;
  f.Height = 200;
  f.SlowRows = true;
  QMedEngine& e = Open("shots", f);
  const std::string dir = test::MakeTempDir("shots");
  e.Play();
  int32_t saved = 0, mixed = 0;
  Qimg copy, back;
  for (int i = 0; e.IsPlaying() && i < 400; ++i) {
    int32_t frame = -1;
    ASSERT_TRUE(e.CopyPicture(copy, frame));
    const std::string path = dir + "/shot" + std::to_string(i) + ".bmp";
    ImgSave(path, copy);
    ImgLoad(path, back, kNoFormat, nullptr);
    ASSERT_EQ(back.Width * back.Height, f.Width * f.Height);
    const int32_t named = frame + 1;  // the pictures number their frames from 1
    bool whole = true;
    for (int32_t p = 0; p < back.Width * back.Height && whole; ++p)
      whole = back.Data[3 * p] == (named & 0xFF) && back.Data[3 * p + 1] == (named >> 8);
    if (!whole) ++mixed;
    ++saved;
    QApplication::processEvents();
  }
  RunToEnd(e);
  ImgFree(copy);
  ImgFree(back);
  EXPECT_GT(saved, 10);
  EXPECT_EQ(mixed, 0) << "of " << saved << " screenshots";
  ConformUnitDone();
}

// ---- Through the real dispatcher ----

TEST_F(Engine, ANumberedSequencePlaysAtTheDefaultRate) {
  FFTablesUnitInit();
  ConformUnitInit();
  const std::string dir = test::MakeTempDir("sequence");
  Qimg pic;
  for (int i = 1; i <= 12; ++i) {
    ImgAlloc(pic, 16, 8, 24);
    FillMem(pic.Data, pic.Size, static_cast<uint8_t>(i * 10));
    char name[64];
    std::snprintf(name, sizeof name, "/shot%03d.bmp", i);
    ImgSave(dir + name, pic);
  }
  ImgFree(pic);
  engine_ = std::make_unique<QMedEngine>(nullptr, &clock_);
  QMedEngine& e = *engine_;
  e.FileOpen(dir + "/shot001.bmp");
  ASSERT_EQ(e.TakeLastError(), -1) << e.GetLastErrorText();
  EXPECT_EQ(e.Description.Kind, ukSequence);
  EXPECT_EQ(e.Description.Video.Frames, 12);
  EXPECT_DOUBLE_EQ(e.FrameRate.load(), 25.0);
  EXPECT_EQ(e.Picture.Data[0], 10);
  e.Play();
  RunToEnd(e);
  EXPECT_EQ(e.LoadedFrame.load(), 11);
  EXPECT_EQ(e.Picture.Data[0], 120);
  e.FileClose();
  EXPECT_EQ(e.FileIsOpen, 0);
  engine_.reset();
  ConformUnitDone();
}

}  // namespace
}  // namespace tavelo
