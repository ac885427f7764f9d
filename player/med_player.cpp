/*
 * Wraps a QMedEngine in a widget with a scrolling picture area, a position slider, a row of action
 * buttons, two info boxes and a vertical volume slider. Engine events that may come from worker
 * threads become posted user messages, which event() handles on the main thread. Position messages
 * move the slider and refresh the info boxes; end messages drive loop repeats through
 * PlayNextRepeat. Opening a file pumps events from the progress callback while a reentry flag
 * refuses a second open. Once the file is open, ReadMediaFacts derives the durations, steps and
 * slider scale. ArrangeLayout and SetDisplayRect then stack the controls and fit the display
 * window into the picture area.
 */
#include "player/med_player.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPalette>
#include <QScreen>
#include <QScrollArea>
#include <QThread>

#include <cmath>
#include <limits>

#include "base/posix_files.h"
#include "core/media/pictor.h"
#include "core/services/basic.h"
#include "core/services/exception_log.h"
#include "core/services/text_utils.h"
#include "core/services/trace.h"
#include "player/player_action.h"
#include "kit/kit_utils.h"
#include "kit/pic_button.h"
#include "kit/tracker.h"

namespace tavelo {

namespace {

constexpr int32_t kButtonSize = 32;
constexpr int32_t kVolumeWidth = 26;

// Volume curve from a 0..100 percent to the engine's 0..1000 scale, filled by FillVolumeTable_ in
// Construct before any VolumeTableEntry call.
std::array<int32_t, 101> g_volumeTable{};

// A double into the 32-bit range: what the slider can hold (NaN gives 0).
int32_t ClampToInt32(double v) {
  // NaN is the only double that is unequal to itself, so this test catches it before the
  // comparisons below, which would both be false for NaN.
  if (!(v == v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// Rounds first and clamps second, so 2147483647.6 gives the int32 maximum rather than an
// overflowing conversion.
int32_t RoundToInt32(double v) { return ClampToInt32(static_cast<double>(FpuRound(v))); }

// A toolkit colour (red in byte 0) as a Qt colour; a negative value names a system colour, which
// the toolkit's palette already holds.
bool ToQColor(int32_t colour, QColor& out) {
  if (colour < 0) return false;
  const auto c = static_cast<uint32_t>(colour);
  // Example: 0x00FF8000 gives red 0x00, green 0x80, blue 0xFF; byte 3 is ignored.
  out = QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
  return true;
}

// The inverse of ToQColor's packing, used for the colour reported with a click outside the display
// window.
uint32_t ToColourWord(const QColor& c) {
  return static_cast<uint32_t>(c.red()) | (static_cast<uint32_t>(c.green()) << 8) |
         (static_cast<uint32_t>(c.blue()) << 16);
}

}  // namespace

// Maps each player message number to its own Qt user event type; event() compares against these.
QEvent::Type PlayerMessageType(int32_t message) { return static_cast<QEvent::Type>(QEvent::User + message); }

void FillVolumeTable_() {
  // The ends are fixed: 0 % is silence and 100 % is full scale. Between them 1000·(p/100)^0.15
  // rises steeply at first; for example p = 1 gives 501 and p = 50 gives 901.
  g_volumeTable[0] = 0;
  g_volumeTable[100] = 1000;
  for (int32_t p = 1; p <= 99; ++p)
    g_volumeTable[static_cast<size_t>(p)] = static_cast<int32_t>(FpuRound(1000.0L * std::pow(p / 100.0L, 0.15L)));
}

// Out-of-range percents are clamped first, so -5 reads entry 0 and 150 reads entry 100.
int32_t VolumeTableEntry(int32_t percent) { return g_volumeTable[static_cast<size_t>(IntClamp(percent, 0, 100))]; }

// ---------------------------------------------------------------------------------------------
// Construction

QMedPlayer::QMedPlayer(QWidget* owner, PlayerClock* clock, const MediaAccess* media) : QWidget(owner) {
  // Stays -1 unless Construct throws; after a throw the widget is kept as far as it was built.
  ConstructionComplete = -1;
  setVisible(false);
  // The screen's work area bounds how large ArrangeLayout and ResizeTo may make the control.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect work = screen->availableGeometry();
    MaxWidth = work.width();
    MaxHeight = work.height();
  }
  SafeSyncInit();
  SafeFlagInit(SliderGuard);
  SafeFlagInit(PlayGuard);
  SafeFlagInit(VolumeGuard);
  try {
    Construct(clock, media);
  } catch (...) {
    // The control stays in use as far as it was built; the main window reports the rest.
    ConstructionComplete = 0;
    LogException("QMedPlayer.Create");
  }
  // Only from here on does ArrangeLayout send its size message directly; before this it is posted,
  // so OnSizeWanted runs from the event loop once construction is over.
  loading_ = false;
}

void QMedPlayer::Construct(PlayerClock* clock, const MediaAccess* media) {
  DefaultFolder = kDefaultOpenFolder;
  LoopCount = 1;
  ShowFrameRate = 0;
  VolumePercent = 75;

  ScrollBox = new QScrollArea(this);
  ScrollBox->setWidgetResizable(false);
  ScrollBox->setAlignment(Qt::AlignCenter);
  ScrollBox->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ScrollBox->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  ScrollBox->viewport()->installEventFilter(this);
  PicturePanel = new QWidget;
  PicturePanel->installEventFilter(this);
  ScrollBox->setWidget(PicturePanel);
  // The engine's owner is the top-level window when the control has a parent, otherwise the
  // control itself.
  Engine = std::make_unique<QMedEngine>(parentWidget() != nullptr ? parentWidget()->window() : this, clock, media);
  // The display starts at the panel's current size; SetDisplayRect fits it again whenever the
  // layout or picture changes.
  Engine->CreateDisplay(PicturePanel, 0, 0, PicturePanel->width(), PicturePanel->height());
  Engine->OnOpenProgress = {&QMedPlayer::EngineOpenProgress, this};
  Engine->OnPosition = {&QMedPlayer::EnginePosition, this};
  Engine->OnDisplayMouse = {&QMedPlayer::EngineDisplayMouse, this};
  SetColor(0);

  PositionSlider = new QTracker(this);
  PositionSlider->setTickPosition(QSlider::NoTicks);
  // Seeks happen only when the thumb is released, not while it is dragged.
  PositionSlider->OnRelease = [this](QTracker*) { PositionSliderChange(); };
  // The bar is 60 % of the slider's natural height, and at least one pixel.
  PositionSlider->setFixedHeight(IntMax(1, RoundToInt32(PositionSlider->sizeHint().height() * 0.6)));
  for (QLineEdit* box : {InfoBox0 = new QLineEdit(this), InfoBox1 = new QLineEdit(this)}) {
    box->setReadOnly(true);
    box->setFocusPolicy(Qt::NoFocus);
    QPalette pal = box->palette();
    pal.setColor(QPalette::Base, Qt::black);
    pal.setColor(QPalette::Text, QColor(220, 230, 255));
    box->setPalette(pal);
    QFont font = box->font();
    font.setBold(true);
    box->setFont(font);
  }

  // The buttons stand left to right in this order; the two 5 % steps have keys only.
  int32_t left = 3;
  const auto add = [&](PlayerActionIndex index) {
    // Each action places its button at the running left edge, which it advances, so this list
    // order is the row order.
    Actions[static_cast<size_t>(index)] = new QPlayerAction(this, index, 0, left);
  };
  for (PlayerActionIndex index : {paPlay, paPause, paStop, paOpenFile, paGoToStart, paFiveSecsBack, paPicBack, paPicFwd,
                                  paFiveSecsFwd, paGoToEnd, paFileInfo, paOptions, paFivePercFwd, paFivePercBack})
    add(index);

  // Must come before VolumeSliderChange below, which reads the table through ApplyVolume.
  FillVolumeTable_();
  VolumeSlider = new QTracker(this);
  VolumeSlider->setOrientation(Qt::Vertical);
  VolumeSlider->setTickPosition(QSlider::NoTicks);
  VolumeSlider->OnRelease = [this](QTracker*) { VolumeSliderChange(); };
  // Top is loud: the minimum stands at the top, as on the system's vertical track bar.
  VolumeSlider->setInvertedAppearance(true);
  VolumeSlider->setRange(0, 100);
  VolumeSlider->setValue(100);
  VolumeSlider->setFixedSize(kVolumeWidth, PositionSlider->height() + kButtonSize + 3);
  // Applies the slider's starting value through the same path a user release takes.
  VolumeSliderChange();

  // MinWidth and MinHeight are the room needed by the controls; ArrangeLayout gives the picture
  // area whatever height is left above them.
  MinWidth = left + kVolumeWidth + 15;
  MinHeight = PositionSlider->height() + kButtonSize + InfoBox0->sizeHint().height() + 12;

  ButtonsIdle();
  HasVideo = FrameCount = PictureWidth = PictureHeight = HasAudio = SampleCount = 0;
  VideoDuration = AudioDuration = Duration = LastTime = PercentStep = 0;
  FrameStep = 1.0;
  SliderScale = 0;
  RepeatsLeft = 0;
  FitToPicture = 0;
  extraW_ = 4;
  // With these margins, ResizeTo makes the picture area 4 pixels larger than the picture in each
  // direction.
  extraH_ = MinHeight + 4;
  ArrangeLayout(MinWidth, MinHeight + 200);
  setVisible(true);
}

QMedPlayer::~QMedPlayer() {
  // The engine goes first: its threads are joined before the controls they report to vanish, and
  // their last reports still find it.
  try {
    DestroyThenClear(Engine);
  } catch (...) {
    LogException("QMedPlayer.Destroy");
  }
  SafeSyncDone();
}

// ---------------------------------------------------------------------------------------------
// Messages

bool QMedPlayer::event(QEvent* e) {
  const int type = e->type();
  // The position and end messages are posted by EnginePosition, the size message by ArrangeLayout,
  // and the mouse message by EngineDisplayMouse.
  if (type == PlayerMessageType(WM_PLAYER_POSITION)) {
    WMPosition();
    return true;
  }
  if (type == PlayerMessageType(WM_PLAYER_ENDED)) {
    WMPlayEnded();
    return true;
  }
  if (type == PlayerMessageType(WM_PLAYER_SIZE)) {
    if (OnSizeWanted) OnSizeWanted();
    return true;
  }
  if (type == PlayerMessageType(WM_PLAYER_MOUSE)) {
    // Reads the click fields stored by EngineDisplayMouse; if a later click is stored before this
    // message is handled, its values are the ones reported.
    if (OnDisplayClick) OnDisplayClick(clickKind_, clickX_, clickY_, clickColour_);
    return true;
  }
  return QWidget::event(e);
}

bool QMedPlayer::eventFilter(QObject* watched, QEvent* e) {
  // A press on the picture area outside the display window.
  if (e->type() == QEvent::MouseButtonPress && ScrollBox != nullptr &&
      (watched == ScrollBox->viewport() || watched == PicturePanel)) {
    const auto* me = static_cast<QMouseEvent*>(e);
    uint8_t kind = 0;
    // Kind 0 is any button other than right (1) or middle (2).
    if (me->button() == Qt::RightButton) kind = 1;
    if (me->button() == Qt::MiddleButton) kind = 2;
    const QPoint at = me->position().toPoint();
    if (OnDisplayClick) OnDisplayClick(kind, at.x(), at.y(), ToColourWord(palette().color(QPalette::Button)));
  }
  // The press is only reported, not consumed: the base filter still decides what happens to it.
  return QWidget::eventFilter(watched, e);
}

void QMedPlayer::EnginePosition(void* data) {
  auto* self = static_cast<QMedPlayer*>(data);
  // Any thread: only posts. 951 follows whenever the engine is not playing at this moment.
  const bool ended = !self->Engine->IsPlaying();
  const auto post = [self, ended] {
    QCoreApplication::postEvent(self, new QEvent(PlayerMessageType(WM_PLAYER_POSITION)));
    if (ended) QCoreApplication::postEvent(self, new QEvent(PlayerMessageType(WM_PLAYER_ENDED)));
  };
  if (QThread::currentThread() == self->thread()) {
    post();
  } else {
    // A worker thread hands the posting to the main thread through the toolkit's queued call, so
    // the messages are made where they are handled (the race checker sees the queued call's
    // hand-over, not the event queue's own lock).
    QMetaObject::invokeMethod(self, post, Qt::QueuedConnection);
  }
}

void QMedPlayer::EngineDisplayMouse(void* data, uint8_t kind, int32_t x, int32_t y, uint32_t colour) {
  auto* self = static_cast<QMedPlayer*>(data);
  // The fields are written on whatever thread raises the event and are read later by event() on
  // the main thread.
  self->clickKind_ = kind;
  self->clickX_ = x;
  self->clickY_ = y;
  self->clickColour_ = colour;
  QCoreApplication::postEvent(self, new QEvent(PlayerMessageType(WM_PLAYER_MOUSE)));
}

void QMedPlayer::EngineOpenProgress(void* data, FFProgressRec* progress) {
  static_cast<QMedPlayer*>(data)->WhenOpeningFile(progress);
}

void QMedPlayer::WMPosition() {
  // The guard is shared with PositionSliderChange, so moving the thumb here cannot start a seek,
  // and a seek that reports its position cannot recurse into this.
  const ReentryGuard entry(SliderGuard);
  if (!entry) return;
  try {
    const int32_t max = PositionSlider->maximum();
    // A single frame has no time span to place the thumb in.
    const double at = LastTime > 0 ? max * GetTime() / LastTime : 0;
    PositionSlider->setValue(RoundToInt32(FltClamp(at, 0, max)));
    UpdateInfo();
  } catch (...) {
    LogException("QMedPlayer.WMPosition");
  }
}

void QMedPlayer::WMPlayEnded() {
  // A stop message of an earlier run that arrives after the next run has begun (Play, Stop, Play
  // with no event processed between them) is stale: the run it reports is already over.
  if (Engine != nullptr && Engine->IsPlaying()) return;
  PlayNextRepeat();
}

// ---------------------------------------------------------------------------------------------
// Sliders

void QMedPlayer::PositionSliderChange() {
  const ReentryGuard entry(SliderGuard);
  if (!entry) return;
  try {
    const int32_t max = PositionSlider->maximum();
    // The value-to-time mapping is the inverse of WMPosition's: value/max of LastTime. With max 0,
    // the seek goes to time 0.
    SeekTime(max > 0 ? static_cast<double>(PositionSlider->value()) * LastTime / max : 0);
    UpdateInfo();
  } catch (...) {
    LogException("QMedPlayer.PositionSliderChange");
  }
}

void QMedPlayer::VolumeSliderChange() {
  const ReentryGuard entry(VolumeGuard);
  if (!entry) return;
  // Inverted mapping: over the 0..100 range, slider value v gives percent 100 - v, so 0 at the top
  // is full volume.
  ApplyVolume(MapRange(VolumeSlider->value(), VolumeSlider->minimum(), VolumeSlider->maximum(), 100, 0));
}

void QMedPlayer::SetVolume(int32_t percent) {
  const ReentryGuard entry(VolumeGuard);
  if (!entry) return;
  VolumePercent = IntClamp(percent, 0, 100);
  ApplyVolume(VolumePercent);
  // The slider is set to max - percent, matching VolumeSliderChange's inversion; the shared guard
  // stops that set from applying the volume a second time.
  if (VolumeSlider != nullptr) VolumeSlider->setValue(VolumeSlider->maximum() - VolumePercent);
}

void QMedPlayer::ApplyVolume(int32_t percent) {
  // The stored percent is the one StartPlay applies again at each play.
  VolumePercent = IntClamp(percent, 0, 100);
  if (Engine != nullptr) Engine->SetVolume(VolumeTableEntry(VolumePercent));
}

void QMedPlayer::ReadMediaFacts() {
  if (Engine == nullptr) return;
  // Without a file only the two flags are reset; counts and durations keep their old values, but
  // no caller acts on them while no file is open.
  if (!IsFileOpen()) {
    HasVideo = 0;
    HasAudio = 0;
    return;
  }
  const UniInfoRec& d = *Engine->GetDescription();
  const double rate = Engine->FrameRate.load();
  // A track counts only when it is present and also supported; the flags use -1 for true and 0 for
  // false.
  HasVideo = (d.Video.HasVideo != 0 && d.Video.VideoSupported != 0) ? -1 : 0;
  FrameCount = d.Video.Frames;
  // With a positive rate the duration follows from the frame count, e.g. 250 frames at 25 fps give
  // 10 s; otherwise the described duration is used.
  VideoDuration = rate > 0 ? FrameCount / rate : d.Video.Duration;
  PictureWidth = d.Video.Width;
  PictureHeight = d.Video.Height;
  HasAudio = (d.Audio.HasAudio != 0 && d.Audio.AudioSupported != 0) ? -1 : 0;
  SampleCount = d.Audio.Samples;
  AudioDuration = d.Audio.Duration;
  if (HasVideo != 0 && rate > 0) {
    Duration = VideoDuration;
    // LastTime is the start of the last frame: 249/25 = 9.96 s for the example above, with one
    // frame step of 0.04 s.
    LastTime = (FrameCount - 1) / rate;
    FrameStep = 1 / rate;
  } else {
    // Audio-only files, or video without a rate, step one second per frame step.
    Duration = LastTime = AudioDuration;
    FrameStep = 1.0;
  }
  // Also catches NaN and the -1/rate of a file with zero frames.
  if (!(LastTime > 0)) LastTime = 0;
  // A page step is 5 % of the duration, e.g. 0.5 s for 10 s.
  PercentStep = Duration / 20;
  // Units per second in double: 2e9 / Duration leaves 32 bits below 0.931 s and has no value at
  // 0; the slider holds at most the 32-bit range.
  SliderScale = Duration > 0 ? ClampToInt32(std::trunc(2e9 / Duration)) : 0;
  PositionSlider->setMinimum(0);
  PositionSlider->setMaximum(Duration > 0 ? RoundToInt32(static_cast<double>(SliderScale) * Duration) : 0);
  PositionSlider->setSingleStep(IntMax(1, RoundToInt32(static_cast<double>(SliderScale) * FrameStep)));
  PositionSlider->setPageStep(IntMax(1, RoundToInt32(static_cast<double>(SliderScale) * PercentStep)));
  // Keeps the old thumb value inside the new range.
  PositionSlider->setValue(IntClamp(PositionSlider->value(), 0, PositionSlider->maximum()));
}

// ---------------------------------------------------------------------------------------------
// Info boxes and buttons

void QMedPlayer::UpdateInfo() {
  if (Engine == nullptr) return;
  if (!IsFileOpen()) {
    SetInfoText(0, "");
    SetInfoText(1, "");
    return;
  }
  // Box 0 shows "time - last time" with both values rounded to whole seconds.
  SetInfoText(0, DurationText(7, static_cast<double>(FpuRound(GetTime()))) + " - " +
                     DurationText(7, static_cast<double>(FpuRound(LastTime))));
  std::string box1;
  // The measured rate, when chosen, replaces the frame or sample counter.
  if (ShowFrameRate != 0)
    box1 = FloatToStrW(Engine->GetMeasuredFps(), 0, 2) + " fps";
  else if (HasVideo != 0)
    box1 = IntToStrW(static_cast<uint32_t>(CurrentFrame() + 1), 100) + " / " +
           IntToStrW(static_cast<uint32_t>(FrameCount), 100);
  else
    box1 = IntToStrW(static_cast<uint32_t>(IntMin(Engine->GetPlayedSample() + 1, SampleCount)), 100) + " / " +
           IntToStrW(static_cast<uint32_t>(SampleCount), 100);
  SetInfoText(1, box1);
}

void QMedPlayer::SetInfoText(int32_t box, const std::string& text) {
  QLineEdit* edit = box == 0 ? InfoBox0 : InfoBox1;
  if (edit != nullptr) edit->setText(QString::fromStdString(text));
}

std::string QMedPlayer::InfoText(int32_t box) const {
  const QLineEdit* edit = box == 0 ? InfoBox0 : InfoBox1;
  return edit != nullptr ? edit->text().toStdString() : std::string();
}

void QMedPlayer::SetButtonsEnabled(uint32_t mask) {
  // Only the low 16 bits are kept and compared; OnButtonsChanged fires only when they differ from
  // the last mask.
  const bool changed = enabledMask_ != (mask & 0xFFFF);
  enabledMask_ = mask & 0xFFFF;
  for (int32_t n = 0; n < kPlayerActionCount; ++n)
    if (QPlayerAction* action = Actions[static_cast<size_t>(n)]) action->SetEnabled((mask >> n) & 1);
  if (PositionSlider != nullptr) {
    const bool on = (mask & pmPositionSlider) != 0;
    PositionSlider->setEnabled(on);
    // A disabled position slider also drops its thumb to the start.
    if (!on) PositionSlider->setValue(0);
  }
  if (VolumeSlider != nullptr) VolumeSlider->setEnabled((mask & pmVolumeSlider) != 0);
  if (changed && OnButtonsChanged) OnButtonsChanged();
}

void QMedPlayer::ButtonsOff() { SetButtonsEnabled(0); }

void QMedPlayer::ButtonsIdle() { SetButtonsEnabled(0x2008); }

namespace {
uint32_t VolumeBit(const QMedEngine* engine) {
  // The volume slider is offered only when DirectSound could be created and the open file's engine
  // has audio.
  return (engine != nullptr && AudioPresent.load() != 0 && engine->FileIsOpen != 0 && engine->HasAudio != 0)
             ? static_cast<uint32_t>(pmVolumeSlider)
             : 0u;
}
}  // namespace

void QMedPlayer::UpdateButtons() {
  uint32_t mask = 0x2008;
  if (IsFileOpen()) {
    mask |= 0x1000 | VolumeBit(Engine.get());
    // A still, with one frame or sample, gets only the bits added above.
    if (FrameCount > 1 || SampleCount > 1) mask |= 0x4FF1;
  }
  SetButtonsEnabled(mask);
}

void QMedPlayer::ButtonsPlaying() { SetButtonsEnabled(0x4FFE | VolumeBit(Engine.get())); }

// ---------------------------------------------------------------------------------------------
// Files and playing

bool QMedPlayer::IsFileOpen() const { return Engine != nullptr && Engine->FileIsOpen != 0; }

bool QMedPlayer::IsPlaying() const { return Engine != nullptr && Engine->IsPlaying(); }

bool QMedPlayer::OpenFile(const std::string& fileName) {
  if (fileName.empty() || Engine == nullptr) return false;
  // opening_ is held by the ReentryGuard below for the whole open, and WhenOpeningFile pumps
  // events during it; that is how a second call can arrive here.
  if (opening_) {
    // Progress texts let events in while a file opens: a drop or a recent-list click must not
    // start a second open inside the first. The request is refused and shown; the running open
    // goes on.
    SetInfoText(1, "Busy opening a file: \"" + posix::NameOf(fileName) + "\" was not opened.");
    return false;
  }
  TraceScope trace("QMedPlayer.OpenFile");
  {
    const ReentryGuard entry(opening_);  // let in: refused above while an open runs
    SetInfoText(0, "Opening file...");
    ButtonsOff();
    // Cleared before the open; WhenOpeningFile sets it when it lets events in.
    eventsLetIn_ = false;
    Engine->FileOpen(fileName);
    // Input that came while the open let events in is handled as the window showed it then: busy
    // opening (commands refused, the buttons off), not by the state the open leaves behind.
    if (eventsLetIn_) QCoreApplication::processEvents();
    // The error text is kept for the owner when the open failed; on success it is emptied.
    ErrorText = IsFileOpen() ? std::string() : Engine->GetLastErrorText();
    ReadMediaFacts();
    UpdateInfo();
    if (IsFileOpen()) {
      // Audio-only files lay out as a zero-size picture, so the window takes its minimum picture
      // area.
      if (HasVideo != 0)
        ResizeTo(PictureWidth, PictureHeight);
      else
        ResizeTo(0, 0);
      UpdateButtons();
    } else {
      ButtonsIdle();
    }
  }
  // Raised after the guard is released, so a handler that opens another file is not refused.
  if (OnFileOpened) OnFileOpened();
  UpdateInfo();
  return IsFileOpen();
}

void QMedPlayer::WhenOpeningFile(FFProgressRec* progress) {
  if (progress == nullptr) return;
  // -1 lets the open go on; a handler sets 0 to cancel. A handler that throws also cancels.
  int32_t answer = -1;
  if (OnOpening) {
    try {
      OnOpening(answer);
    } catch (...) {
      answer = 0;
      LogException("QMedPlayer.WhenOpeningFile");
    }
  }
  progress->Cancel = answer == 0 ? -1 : 0;
  // A finished or cancelled open leaves the info box alone and does not pump events.
  if (progress->Finished != 0 || progress->Cancel != 0) return;
  const std::string name = posix::NameOf(progress->Text != nullptr ? progress->Text : "");
  const auto n = static_cast<uint32_t>(progress->Done);
  std::string text;
  // A known total shows a percentage. Stages 1 and 2 show 1-based counts, stage 3 a raw position;
  // any other stage clears the box.
  if (progress->Total >= 1)
    text = FloatToStrW(progress->Fraction, 0, 1) + "% of \"" + name + "\" open...";
  else if (progress->Stage == 1)
    text = "Opening frame " + IntToStrW(n + 1, 100) + " of \"" + name + "\"";
  else if (progress->Stage == 2)
    text = "Opening sample " + IntToStrW(n + 1, 100) + " of \"" + name + "\"";
  else if (progress->Stage == 3)
    text = "Scanning position " + IntToStrW(n, 100) + " in \"" + name + "\"";
  SetInfoText(0, text);
  eventsLetIn_ = true;
  // Lets the window repaint and take input during a long open; OpenFile's reentry check guards
  // against a second open arriving here.
  QCoreApplication::processEvents();
}

void QMedPlayer::CloseFile() {
  // Refused while an open runs, because that open's progress callback may be on the stack.
  if (Engine == nullptr || opening_) return;
  Engine->FileClose();
  ButtonsIdle();
  SetInfoText(0, "");
  SetInfoText(1, "");
}

void QMedPlayer::StartPlay() {
  if (!IsFileOpen()) return;
  // A file with fewer than two frames and fewer than two samples is treated as a still.
  if (!(FrameCount >= 2 || SampleCount >= 2)) {
    // A still has nothing to play: its play ends at once, through the stop message as every run
    // ends (a scripted play then closes once the picture is on show).
    Playing = 0;
    QCoreApplication::postEvent(this, new QEvent(PlayerMessageType(WM_PLAYER_ENDED)));
    return;
  }
  // Joins any earlier run and resets its state before the new count is set.
  StopPlay();
  RepeatsLeft = IntClamp(LoopCount, 0, 1000000);
  // A loop count of 0 means 2147483647 runs, which is endless in practice.
  if (RepeatsLeft == 0) RepeatsLeft = 0x7FFFFFFF;
  // A file shorter than 0.1 s plays once whatever the loop count.
  if (Duration < 0.1) RepeatsLeft = 1;
  Playing = -1;
  ApplyVolume(VolumePercent);
  PlayNextRepeat();
  // If the engine did not start, the buttons and info go back to the stopped state at once.
  if (!Engine->IsPlaying()) PlaybackStopped();
}

void QMedPlayer::PlayNextRepeat() {
  // A run that stopped because its file was cut short or is gone ends the play: no repeat is
  // left to start, and the reason is said once (taken here, so nothing says it again).
  std::string failure;
  // TakeLastError returns -1 when no error is pending, so a fault is acted on only while its text
  // is still waiting.
  if (Engine != nullptr && Engine->ReadFault.load() != 0 && Engine->TakeLastError() != -1) {
    failure = Engine->GetLastErrorText();
    Playing = 0;
  }
  if (RepeatsLeft > 0 && Playing != 0) {
    --RepeatsLeft;
    // Each repeat stops the engine before playing again, so the finished run's threads are joined
    // before a new run starts.
    Engine->Stop();
    ButtonsPlaying();
    Engine->Play();
  } else {
    // Reached when the repeats are used up, when play was stopped, or when a read fault ended the
    // play.
    PlaybackStopped();
    if (!failure.empty()) SayEngineError(failure);
    if (OnPlaybackEnded) OnPlaybackEnded();
  }
}

void QMedPlayer::StopPlay() {
  // Cleared before Engine->Stop, so an end message that arrives later finds no repeat left to
  // start.
  Playing = 0;
  if (Engine != nullptr) Engine->Stop();
  PlaybackStopped();
  ShowEngineError();
}

void QMedPlayer::PlaybackStopped() {
  Playing = 0;
  UpdateButtons();
  UpdateInfo();
}

void QMedPlayer::ShowEngineError() {
  // The pending error is taken here, so the same text is not shown twice.
  if (Engine != nullptr && Engine->TakeLastError() != -1) SayEngineError(Engine->GetLastErrorText());
}

void QMedPlayer::SayEngineError(const std::string& text) {
  // The owner's handler, when set, replaces the control's own error display.
  if (OnEngineError)
    OnEngineError(text);
  else
    ShowError(text);
}

// ---------------------------------------------------------------------------------------------
// Position and options

void QMedPlayer::SeekTime(double t) {
  if (Engine != nullptr) Engine->SeekTime(t);
}

double QMedPlayer::GetTime() { return Engine != nullptr ? Engine->GetTime() : 0; }

void QMedPlayer::SeekFrame(int32_t n) {
  if (Engine != nullptr) Engine->SeekFrame(n);
}

int32_t QMedPlayer::CurrentFrame() const { return Engine != nullptr ? Engine->CurrentFrame.load() : 0; }

// Relative seek from the current clock time, e.g. the five-second and five-percent steps.
void QMedPlayer::SeekBy(double d) { SeekTime(GetTime() + d); }

void QMedPlayer::SetFrameRate(double rate) {
  if (Engine == nullptr) return;
  Engine->SetFrameRate(rate);
  // The durations, frame step and slider scale all depend on the rate, so they are derived again.
  ReadMediaFacts();
  UpdateInfo();
}

void QMedPlayer::SetDefaultFrameRate(double rate) {
  if (Engine != nullptr) Engine->DefaultFrameRate = rate;
}

double QMedPlayer::GetDefaultFrameRate() const { return Engine != nullptr ? Engine->DefaultFrameRate : 25.0; }

double QMedPlayer::GetFrameRate() const { return Engine != nullptr ? Engine->FrameRate.load() : 0; }

// 0 is kept as given here; StartPlay turns it into an endless loop.
void QMedPlayer::SetLoopCount(int32_t n) { LoopCount = IntClamp(n, 0, 1000000); }

void QMedPlayer::SetResizeBig(bool flag) {
  if (Engine != nullptr) Engine->SetResizeBig(flag);
  // Whether the picture scrolls or is fitted depends on this flag, so the display is placed again.
  SetDisplayRect();
}

bool QMedPlayer::GetResizeBig() const { return Engine != nullptr && Engine->GetResizeBig(); }

void QMedPlayer::SetResizeSmall(bool flag) {
  if (Engine != nullptr) Engine->SetResizeSmall(flag);
  SetDisplayRect();
}

bool QMedPlayer::GetResizeSmall() const { return Engine != nullptr && Engine->GetResizeSmall(); }

// Shown from the next UpdateInfo on.
void QMedPlayer::SetShowFrameRate(bool flag) { ShowFrameRate = flag ? -1 : 0; }

void QMedPlayer::SetKeepSync(bool flag) {
  if (Engine != nullptr) Engine->KeepSync.store(flag ? -1 : 0);
}

bool QMedPlayer::GetKeepSync() const { return Engine != nullptr && Engine->KeepSync.load() != 0; }

void QMedPlayer::SetColor(int32_t colour) {
  QColor c;
  if (ScrollBox != nullptr && ToQColor(colour, c)) {
    // The viewport and the panel both take the colour, so the margins around a fitted picture
    // match it.
    for (QWidget* w : {static_cast<QWidget*>(ScrollBox->viewport()), PicturePanel}) {
      QPalette pal = w->palette();
      pal.setColor(QPalette::Window, c);
      w->setPalette(pal);
      w->setAutoFillBackground(true);
    }
  }
  // A negative colour skips the Qt palette above but still reaches the engine's display.
  if (Engine != nullptr) Engine->SetDisplayColor(colour);
}

void QMedPlayer::SetOnDisplayMouse(DisplayMouseEventProc handler, void* data) {
  if (Engine != nullptr) Engine->OnDisplayMouse = {handler, data};
}

void QMedPlayer::SetOnNoPicture(NotifyProc handler, void* data) {
  if (Engine != nullptr) Engine->OnNoPicture = {handler, data};
}

void QMedPlayer::ShowPicture(const Qimg& picture) {
  if (Engine == nullptr) return;
  PicturePanel->setVisible(true);
  Engine->SetPicture(picture);
  ResizeTo(picture.Width, picture.Height);
  // Pumps events so the new picture shows before the caller goes on.
  QCoreApplication::processEvents();
}

// Null while no file is open, even if ShowPicture has put a picture on the display.
Qimg* QMedPlayer::CurrentPicture() { return IsFileOpen() ? Engine->GetPicture() : nullptr; }

void QMedPlayer::GetStatus(QMedPlayerStatus& status) {
  status.FileOpen = IsFileOpen() ? -1 : 0;
  status.Time = GetTime();
  status.CurrentFrame = CurrentFrame();
  status.PlayedSample = Engine != nullptr ? Engine->GetPlayedSample() : 0;
  // The description is copied into the status; later opens do not change it.
  status.Description = Engine != nullptr ? *Engine->GetDescription() : UniInfoRec();
}

// ---------------------------------------------------------------------------------------------
// Layout

void QMedPlayer::ArrangeLayout(int32_t width, int32_t height) {
  // The requested size is held between the controls' minimum and the screen's work area; if the
  // screen is smaller than the minimum, the minimum wins.
  const int32_t w = IntClamp(width, MinWidth, IntMax(MinWidth, MaxWidth));
  const int32_t h = IntClamp(height, MinHeight, IntMax(MinHeight, MaxHeight));
  resize(w, h);
  const int32_t area = h - MinHeight;
  // A picture area of 4 pixels or less is hidden rather than shown as a sliver.
  const bool pictureArea = area > 4;
  ScrollBox->setVisible(pictureArea);
  if (pictureArea) {
    ScrollBox->setGeometry(0, 0, w, area);
    if (!bordersKnown_) {
      // The scroll box's frame width is measured once, the first time the area is shown;
      // SetDisplayRect subtracts it from the area.
      borderW_ = borderH_ = 2 * ScrollBox->frameWidth();
      bordersKnown_ = true;
    }
  }
  int32_t y = area + 3;
  SetDisplayRect();
  PositionSlider->setGeometry(0, y, w, PositionSlider->height());
  y += PositionSlider->height() + 3;
  const int32_t buttonTop = y;
  int32_t rowLeft = 0, rowRight = 0;
  bool first = true;
  // The buttons keep their horizontal places and move only vertically; rowLeft and rowRight find
  // the row's span.
  for (QPlayerAction* action : Actions) {
    if (action == nullptr || action->Button == nullptr) continue;
    QWidget* b = action->Button;
    b->move(b->x(), buttonTop);
    if (first || b->x() < rowLeft) rowLeft = b->x();
    if (first || b->x() + b->width() > rowRight) rowRight = b->x() + b->width();
    first = false;
  }
  const int32_t row = rowRight - rowLeft;
  y += kButtonSize + 3;
  const int32_t infoH = InfoBox0->sizeHint().height();
  // The two info boxes split the row's width with a 6-pixel gap, the odd pixel going to box 0: a
  // 401-pixel row gives 198 and 197.
  const int32_t w0 = (row - 6 + 1) / 2;
  InfoBox0->setGeometry(3, y, w0, infoH);
  InfoBox1->setGeometry(3 + w0 + 6, y, row - w0 - 6, infoH);
  // The volume slider stands beside the button row and info boxes, to the right of box 1, starting
  // at the button row's top.
  VolumeSlider->move(InfoBox1->x() + InfoBox1->width() + 6, buttonTop);
  if (pictureArea && Engine != nullptr) DisplayRedraw(Engine->Display);
  if (loading_)
    QCoreApplication::postEvent(this, new QEvent(PlayerMessageType(WM_PLAYER_SIZE)));
  else {
    // Sent rather than posted, so OnSizeWanted runs before ArrangeLayout returns.
    QEvent e(PlayerMessageType(WM_PLAYER_SIZE));
    QCoreApplication::sendEvent(this, &e);
  }
}

void QMedPlayer::ResizeTo(int32_t pictureWidth, int32_t pictureHeight) {
  // With FitToPicture set, the window is sized to the picture plus its margins: a 640 x 480
  // picture asks for 644 x (480 + MinHeight + 4), clamped to the screen.
  if (FitToPicture != 0)
    ArrangeLayout(IntClamp(pictureWidth + extraW_, MinWidth, IntMax(MinWidth, MaxWidth)),
                  IntClamp(pictureHeight + extraH_, MinHeight, IntMax(MinHeight, MaxHeight)));
  SetDisplayRect();
}

void QMedPlayer::SetDisplayRect() {
  if (Engine == nullptr || ScrollBox == nullptr) return;
  const int32_t areaW = IntMax(0, ScrollBox->width() - borderW_);
  const int32_t areaH = IntMax(0, ScrollBox->height() - borderH_);
  int32_t picW = 0, picH = 0;
  DisplayGetImageSize(Engine->Display, picW, picH);
  // Scrolling is used only when a picture is larger than the area and ResizeBig is off; with
  // ResizeBig on, a large picture is fitted like a small one.
  const bool scroll = picW > 0 && picH > 0 && (picW > areaW || picH > areaH) && !Engine->GetResizeBig();
  const Qt::ScrollBarPolicy policy = scroll ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff;
  ScrollBox->setHorizontalScrollBarPolicy(policy);
  ScrollBox->setVerticalScrollBarPolicy(policy);
  if (scroll) {
    // The scroll box centres the panel where its client area is larger.
    PicturePanel->resize(picW, picH);
  } else if (picW < 1 || picH < 1) {
    // With no picture the panel fills the area, and is at least 1 x 1.
    PicturePanel->resize(IntMax(1, areaW), IntMax(1, areaH));
  } else {
    bool changed = false;
    int32_t offX = 0, offY = 0, outW = 0, outH = 0;
    PicFitSize(picW, picH, areaW, areaH, Engine->GetResizeSmall(), changed, offX, offY, outW, outH);
    PicturePanel->resize(outW, outH);
  }
  // The display window always takes the panel's whole client area, whichever branch sized it.
  Engine->SetDisplayRect(0, 0, PicturePanel->width(), PicturePanel->height());
}

}  // namespace tavelo
