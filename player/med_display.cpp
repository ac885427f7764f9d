#include "player/med_display.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QThread>
#include <QTransform>
#include <QWidget>

#include <sys/mman.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "core/media/color_utils.h"
#include "core/media/pictor.h"
#include "core/services/exception_log.h"
#include "core/services/trace.h"
#include "gui/img_put.h"
#include "platform/gdi/gdi_painter.h"
#include "player/display_surface.h"
#include "player/safe_sync.h"

namespace tavelo {

using namespace platform;

static bool SurfacePaint(DisplayRec& rec, const DisplayArea* exposed);
static void PresentHandOver(DisplayRec& rec);
static void TakeBackFromSurface(DisplayRec& rec) REQUIRES(rec.SurfaceLock);

// Draws the window into its surface on a thread of its own whenever asked; asks that come while it
// draws merge into one more drawing, of the latest picture.
class DisplayPresenter {
 public:
  explicit DisplayPresenter(DisplayRec* rec) : rec_(rec), thread_([this] { Run(); }) {}
  ~DisplayPresenter() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }
  void Ask() {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      wanted_ = true;
    }
    wake_.notify_one();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return wanted_ || stop_; });
      if (stop_) return;
      wanted_ = false;
      hold.unlock();
      try {
        PresentHandOver(*rec_);
      } catch (...) {
        LogException("MedDisplay.DisplayPresenter");
      }
      hold.lock();
    }
  }

  DisplayRec* rec_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool wanted_ = false, stop_ = false;
  std::thread thread_;
};

// The display child window: paints the record and reports mouse buttons.
class VelkarnDisplayClass final : public QWidget {
 public:
  VelkarnDisplayClass(QWidget* parent, DisplayRec* rec) : QWidget(parent), rec_(rec) {
    setObjectName(QStringLiteral("VelkarnDisplayWnd"));
    // Every paint covers the whole window itself: no erasing first (no flicker between frames).
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_NoSystemBackground);
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    // A window of its own on the server, painted through the shared picture rather than the
    // toolkit's backing store. Its parent gets one too (the toolkit does not move a window of the
    // server along with a parent of its own that it moves, as a scroll box moves the panel that
    // holds the display); the windows further up stay the toolkit's.
    setAttribute(Qt::WA_DontCreateNativeAncestors);
    setAttribute(Qt::WA_NativeWindow);
    if (parent != nullptr && !parent->isWindow()) {
      parent->setAttribute(Qt::WA_DontCreateNativeAncestors);
      parent->setAttribute(Qt::WA_NativeWindow);
    }
    const auto window = static_cast<uintptr_t>(winId());
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
      DisplaySurface::MakePlainChild(x11->connection(), window);
      if (parent != nullptr && !parent->isWindow())
        DisplaySurface::MakePlainChild(x11->connection(), static_cast<uintptr_t>(parent->winId()));
    }
    std::string why;
    std::unique_ptr<DisplaySurface> surface = DisplaySurface::Open(window, why);
    if (surface == nullptr) {
      TraceWrite("MedDisplay: the toolkit paints the display window (" + why + ")");
      return;
    }
    setAttribute(Qt::WA_PaintOnScreen);
    TraceWrite("MedDisplay: the display window puts its pictures through shared memory");
    const LockGuard hold(rec_->SurfaceLock);
    rec_->Surface = surface.release();
    rec_->HasSurface.store(true);
    rec_->Presenter = new DisplayPresenter(rec_);
  }

  // The window may go with its parent before the engine destroys the display: the record then
  // forgets it and gives up its pictures, as a destroyed child window does.
  ~VelkarnDisplayClass() override {
    if (rec_ == nullptr) return;
    DropSurface();
    const LockGuard set(rec_->SetLock);
    if (ImgAssigned(rec_->Next)) ImgFree(rec_->Next);
    const LockGuard lock(rec_->Lock);
    rec_->Window = nullptr;
    if (ImgAssigned(rec_->Resized)) ImgFree(rec_->Resized);
    rec_->Source = &rec_->Image;
    rec_->Shown = &rec_->Image;
    if (ImgAssigned(rec_->Image)) ImgFree(rec_->Image);
  }

  // DisplayDestroy: the record goes its own way (and the surface, which puts on this window, goes
  // before it).
  void Detach() {
    DropSurface();
    rec_ = nullptr;
  }

  // Without a surface the toolkit's painter paints; with one, nothing of the toolkit's does.
  QPaintEngine* paintEngine() const override {
    return testAttribute(Qt::WA_PaintOnScreen) ? nullptr : QWidget::paintEngine();
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QWidget::resizeEvent(e);
    if (rec_ == nullptr) return;
    rec_->WindowWidth.store(width());
    rec_->WindowHeight.store(height());
  }

  void paintEvent(QPaintEvent* e) override {
    if (rec_ == nullptr) return;
    if (testAttribute(Qt::WA_PaintOnScreen)) {
      const QRect r = e->rect();
      const DisplayArea exposed{r.x(), r.y(), r.width(), r.height()};
      if (SurfacePaint(*rec_, &exposed)) return;
      // No shared picture for this size (the server refused the memory): the toolkit paints
      // from now on.
      TraceWrite("MedDisplay: the toolkit paints the display window (no shared picture of " +
                 std::to_string(width()) + " x " + std::to_string(height()) + ")");
      DropSurface();
      setAttribute(Qt::WA_PaintOnScreen, false);
      update();
      return;
    }
    QPainter painter(this);
    HDC dc = CreatePainterDC(&painter);
    const QRect r = e->rect();
    const DisplayArea exposed{r.x(), r.y(), r.width(), r.height()};
    try {
      DisplayPaint(rec_, dc, width(), height(), &exposed);
    } catch (...) {
      // A paint never lets an exception into the toolkit's event loop.
      LogException("MedDisplay.DisplayPaint");
    }
    if (dc != nullptr) DeleteDC(dc);
  }

  void mousePressEvent(QMouseEvent* e) override {
    if (rec_ == nullptr) return;
    uint8_t kind;
    switch (e->button()) {
      case Qt::LeftButton: kind = 0; break;
      case Qt::RightButton: kind = 1; break;
      case Qt::MiddleButton: kind = 2; break;
      default: return;
    }
    const QPoint p = e->position().toPoint();
    DisplayMouseDown(rec_, kind, p.x(), p.y());
  }

 private:
  void DropSurface() {
    if (rec_ == nullptr) return;
    // The presenter ends first, outside SurfaceLock (it may be drawing, under that lock).
    DisplayPresenter* presenter;
    {
      const LockGuard hold(rec_->SurfaceLock);
      presenter = rec_->Presenter;
      rec_->Presenter = nullptr;
    }
    delete presenter;
    const LockGuard hold(rec_->SurfaceLock);
    TakeBackFromSurface(*rec_);
    rec_->HasSurface.store(false);
    delete rec_->Surface;
    rec_->Surface = nullptr;
  }

  DisplayRec* rec_;
};

namespace {

void FreeResized(DisplayRec& rec) REQUIRES(rec.Lock) {
  if (ImgAssigned(rec.Resized)) ImgFree(rec.Resized);
  rec.Shown = rec.Source;
}

void FillBack(DisplayRec& rec, HDC dc, int32_t left, int32_t top, int32_t right, int32_t bottom) {
  if (right <= left || bottom <= top) return;
  HBRUSH brush = CreateSolidBrush(rec.BackColor);
  RECT r;
  r.left = left;
  r.top = top;
  r.right = right;
  r.bottom = bottom;
  FillRect(dc, &r, brush);
  DeleteObject(brush);
}

// n pixels of a 24-bit (B, G, R) or 32-bit picture as the painter draws them: 32-bit B, G, R, 255
// (the fourth byte of a 32-bit picture means nothing in a picture to show).
#if defined(__x86_64__) || defined(__i386__)
// Sixteen 24-bit pixels at a time, with byte shuffles (SSSE3): a 4K picture is written about twice
// as fast as four at a time from words.
__attribute__((target("ssse3"))) int64_t ConvertPixels24Wide(const uint8_t* from, uint8_t* to, int64_t n) {
  const __m128i order = _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1);
  const __m128i alpha = _mm_set1_epi32(static_cast<int32_t>(0xFF000000u));
  int64_t i = 0;
  for (; i + 16 <= n; i += 16, from += 48, to += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
    // Bytes 0-11, 12-27, 24-39 and 36-47 hold pixels 0-3, 4-7, 8-11 and 12-15.
    const __m128i p0 = _mm_shuffle_epi8(a, order);
    const __m128i p1 = _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), order);
    const __m128i p2 = _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), order);
    const __m128i p3 = _mm_shuffle_epi8(_mm_srli_si128(c, 4), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), _mm_or_si128(p0, alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), _mm_or_si128(p1, alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), _mm_or_si128(p2, alpha));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 48), _mm_or_si128(p3, alpha));
  }
  return i;
}
bool HaveSsse3() {
  static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3") != 0);
  return have;
}
#endif

void ConvertPixels(const uint8_t* from, uint8_t* to, int64_t n, int32_t bpp) {
  if (bpp == 24) {
    int64_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (HaveSsse3()) {
      i = ConvertPixels24Wide(from, to, n);
      from += 3 * i;
      to += 4 * i;
    }
#endif
    // Four pixels from three words at a time (the pictures' bytes are little-endian words).
    for (; i + 4 <= n; i += 4, from += 12, to += 16) {
      uint32_t w[3];
      std::memcpy(w, from, 12);
      const uint32_t out[4] = {
          w[0] | 0xFF000000u,
          (w[0] >> 24) | (w[1] << 8) | 0xFF000000u,
          (w[1] >> 16) | (w[2] << 16) | 0xFF000000u,
          (w[2] >> 8) | 0xFF000000u,
      };
      std::memcpy(to, out, 16);
    }
    for (; i < n; ++i, from += 3, to += 4) {
      const uint32_t v = from[0] | (uint32_t{from[1]} << 8) | (uint32_t{from[2]} << 16) | 0xFF000000u;
      std::memcpy(to, &v, 4);
    }
  } else {
    for (int64_t i = 0; i < n; ++i, from += 4, to += 4) {
      uint32_t v;
      std::memcpy(&v, from, 4);
      v |= 0xFF000000u;
      std::memcpy(to, &v, 4);
    }
  }
}

// dest := a copy of picture, in dest's own buffer when the size stays (a playing movie's frames).
// Pictures are kept as they come: the paint converts them, once, where it draws them.
void CopyForDisplay(const Qimg& src, Qimg& dest) {
  if ((src.Bpp != 24 && src.Bpp != 32) || src.Data == nullptr) {
    ImgCopy(src, dest);
    return;
  }
  const uint8_t* before = dest.Data;
  _imgalloc_(dest, src.Width, src.Height, src.Bpp, __LINE__, "MedDisplay.DisplaySetImage.next", false);
  if (dest.Data != before) AskForLargePages(dest.Data, dest.Size);
  std::memcpy(dest.Data, src.Data, static_cast<size_t>(std::min(src.Size, dest.Size)));
  dest.XRes = src.XRes;
  dest.YRes = src.YRes;
}

// Draws the part (sx, sy, sw, sh) of a 24-bit or 32-bit picture at (x, y) by converting it
// straight into the image the painter paints on (a window's backing store), which is all a movie's
// frame costs the main thread; only where that image takes the picture as it is: a raster image of
// 32-bit pixels, not shared, a painter that only moves (no scale, no clip of its own; the system's
// clip, which keeps the window's siblings, is kept to). False when it does not.
bool ConvertIntoDevice(QPainter& painter, const Qimg& pic, int32_t sx, int32_t sy, int32_t sw, int32_t sh, int32_t x,
                       int32_t y) {
  QPaintEngine* engine = painter.paintEngine();
  if (engine == nullptr || engine->type() != QPaintEngine::Raster || painter.hasClipping() ||
      painter.opacity() < 1.0)
    return false;
  QPaintDevice* device = engine->paintDevice();
  if (device == nullptr || device->devType() != QInternal::Image) return false;
  auto* image = static_cast<QImage*>(device);
  const QImage::Format format = image->format();
  // B, G, R, 255 is the same pixel in all three.
  if ((format != QImage::Format_RGB32 && format != QImage::Format_ARGB32 &&
       format != QImage::Format_ARGB32_Premultiplied) ||
      !image->isDetached() || image->devicePixelRatio() != 1.0)
    return false;
  const QTransform t = painter.deviceTransform();
  if (t.type() > QTransform::TxTranslate || t.dx() != std::floor(t.dx()) || t.dy() != std::floor(t.dy()))
    return false;
  const int32_t ox = x + static_cast<int32_t>(t.dx()), oy = y + static_cast<int32_t>(t.dy());
  const QRect target = QRect(ox, oy, sw, sh).intersected(image->rect());
  const QRegion system = engine->systemClip();
  const QRegion region = system.isEmpty() ? QRegion(target) : system.intersected(target);
  const int32_t bytes = pic.Bpp / 8;
  const int64_t line = int64_t{pic.Width} * bytes;
  uchar* bits = image->bits();  // not shared (above): no copy
  const int64_t stride = image->bytesPerLine();
  for (const QRect& r : region) {
    for (int32_t row = r.top(); row <= r.bottom(); ++row) {
      const uint8_t* from = pic.Data + (sy + row - oy) * line + int64_t{sx + r.left() - ox} * bytes;
      ConvertPixels(from, bits + row * stride + int64_t{r.left()} * 4, r.width(), pic.Bpp);
    }
  }
  return true;
}

// Draws the part (sx, sy, sw, sh) of a 24-bit or 32-bit picture at (x, y) through the painter,
// converting a few rows at a time into the record's strip buffer (any other painter).
void DrawConverted(DisplayRec& rec, QPainter& painter, const Qimg& pic, int32_t sx, int32_t sy, int32_t sw,
                   int32_t sh, int32_t x, int32_t y) {
  constexpr int64_t kStripPixels = int64_t{1} << 16;  // 256 KiB of converted rows at most
  const int32_t rows = static_cast<int32_t>(std::max<int64_t>(1, std::min<int64_t>(sh, kStripPixels / sw)));
  if (rec.Strip.size() < static_cast<size_t>(int64_t{rows} * sw)) rec.Strip.resize(static_cast<size_t>(int64_t{rows} * sw));
  const int32_t bytes = pic.Bpp / 8;
  const int64_t line = int64_t{pic.Width} * bytes;
  auto* strip = reinterpret_cast<uint8_t*>(rec.Strip.data());
  painter.save();
  painter.setCompositionMode(QPainter::CompositionMode_Source);
  for (int32_t done = 0; done < sh; done += rows) {
    const int32_t n = std::min(rows, sh - done);
    for (int32_t j = 0; j < n; ++j)
      ConvertPixels(pic.Data + (sy + done + j) * line + int64_t{sx} * bytes, strip + int64_t{j} * sw * 4, sw, pic.Bpp);
    const QImage part(strip, sw, n, static_cast<qsizetype>(sw) * 4, QImage::Format_RGB32);
    painter.drawImage(QPoint(x, y + done), part);
  }
  painter.restore();
}

bool OnGuiThread() {
  const QCoreApplication* app = QCoreApplication::instance();
  return app == nullptr || QThread::currentThread() == app->thread();
}

}  // namespace

// A picture of many megabytes is written and read whole for every frame: in pages of 4 KiB that
// is thousands of address translations each time, which some machines (virtual ones above all)
// pay dearly for. Large pages for the part of the buffer they can cover; only a request, and
// before the buffer is first written, so that its pages come large from the start.
void AskForLargePages(uint8_t* data, int64_t size) {
  constexpr uintptr_t kLarge = uintptr_t{2} << 20;
  if (data == nullptr || size < static_cast<int64_t>(2 * kLarge)) return;
  const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + kLarge - 1) & ~(kLarge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(size)) & ~(kLarge - 1);
  if (end > first) madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

DisplayRec* DisplayCreate(QWidget* parent, int32_t x, int32_t y, int32_t width, int32_t height) {
  TraceScope trace("MedDisplay.DisplayCreate");
  auto* rec = new DisplayRec;
  rec->Parent = parent;
  rec->X = x;
  rec->Y = y;
  rec->Width = width;
  rec->Height = height;
  // A child window needs a parent: without one no window is made, as the system refuses a child
  // window without a parent.
  if (parent != nullptr) {
    auto* w = new VelkarnDisplayClass(parent, rec);
    w->setGeometry(x, y, width, height);
    rec->WindowWidth.store(w->width());
    rec->WindowHeight.store(w->height());
    w->setEnabled(true);
    w->show();
    const LockGuard lock(rec->Lock);
    rec->Window = w;
  }
  return rec;
}

void DisplayDestroy(DisplayRec*& rec) {
  TraceScope trace("MedDisplay.DisplayDestroy");
  if (rec == nullptr) return;
  // The window goes first, so no paint can reach the record while it is freed.
  QWidget* window;
  {
    const LockGuard lock(rec->Lock);
    window = rec->Window;
    rec->Window = nullptr;
  }
  if (window != nullptr) {
    static_cast<VelkarnDisplayClass*>(window)->Detach();
    delete window;
  }
  {
    const LockGuard set(rec->SetLock);
    if (ImgAssigned(rec->Next)) ImgFree(rec->Next);
    const LockGuard lock(rec->Lock);
    FreeResized(*rec);
    if (ImgAssigned(rec->Image)) ImgFree(rec->Image);
  }
  delete rec;
  rec = nullptr;
}

void DisplaySetRect(DisplayRec* rec, int32_t x, int32_t y, int32_t width, int32_t height) {
  if (rec == nullptr) return;
  if (rec->X == x && rec->Y == y && rec->Width == width && rec->Height == height) return;
  rec->X = x;
  rec->Y = y;
  rec->Width = width;
  rec->Height = height;
  QWidget* window;
  {
    const LockGuard lock(rec->Lock);
    window = rec->Window;
  }
  if (window != nullptr) window->setGeometry(x, y, width, height);
  DisplayRedraw(rec);
}

void DisplaySetColor(DisplayRec* rec, int32_t colour) {
  if (rec == nullptr) return;
  const uint32_t rgb = ColorRGB(colour) & 0x00FFFFFF;
  if (rgb == rec->BackColor) return;
  {
    const LockGuard lock(rec->Lock);
    rec->BackColor = rgb;
  }
  DisplayRedraw(rec);
}

void DisplaySetResizeSmall(DisplayRec* rec, bool flag) {
  if (rec == nullptr || (rec->ResizeSmall != 0) == flag) return;
  {
    const LockGuard lock(rec->Lock);
    rec->ResizeSmall = flag ? -1 : 0;
  }
  DisplayRedraw(rec);
}

void DisplaySetResizeBig(DisplayRec* rec, bool flag) {
  if (rec == nullptr || (rec->ResizeBig != 0) == flag) return;
  {
    const LockGuard lock(rec->Lock);
    rec->ResizeBig = flag ? -1 : 0;
  }
  DisplayRedraw(rec);
}

bool DisplayGetResizeSmall(const DisplayRec* rec) { return rec != nullptr && rec->ResizeSmall != 0; }
bool DisplayGetResizeBig(const DisplayRec* rec) { return rec != nullptr && rec->ResizeBig != 0; }

static void PaintHandOver(DisplayRec* rec);

namespace {

// A worker's picture that the surface can take straight, whole and 1:1.
bool DirectFits(DisplayRec& rec, const Qimg& pic) {
  if (!rec.HasSurface.load() || OnGuiThread() || (pic.Bpp != 24 && pic.Bpp != 32) || pic.Data == nullptr ||
      pic.Width <= 0 || pic.Height <= 0)
    return false;
  const int32_t width = rec.WindowWidth.load(), height = rec.WindowHeight.load();
  if (pic.Width > width || pic.Height > height) return false;
  const LockGuard lock(rec.Lock);
  return !(rec.ResizeSmall != 0 && pic.Width < width && pic.Height < height);
}

void FillPixels(uint8_t* to, int64_t n, uint32_t pixel) {
  for (int64_t i = 0; i < n; ++i, to += 4) std::memcpy(to, &pixel, 4);
}

// Puts the frame converted into the surface, and counts it painted.
void PutHeld(DisplayRec& rec) REQUIRES(rec.SurfaceLock) {
  rec.PutOwed = false;
  int32_t width, height;
  {
    const LockGuard lock(rec.Lock);
    width = rec.HeldWindowWidth;
    height = rec.HeldWindowHeight;
    if (rec.PaintedSerial != rec.ImageSerial) {
      rec.PaintedSerial = rec.ImageSerial;
      rec.Painted.fetch_add(1);
    }
  }
  rec.Surface->Put(0, 0, width, height);
}

// Converts a worker's picture straight into the surface, laid out as the paint lays it out (in
// the middle, the background around it), for the presenter to put; the surface then holds the
// display's picture. False, with nothing changed, when the surface cannot take it. A picture
// that is not new (the one the window shows, taken over from its owner) is neither counted nor
// put; one converted ahead of its time waits for ShowConverted (the screen keeps the picture
// before until that put).
bool DirectShow(DisplayRec& rec, const Qimg& pic, bool newPicture = true, bool ahead = false)
    REQUIRES(rec.SetLock) {
  if (!DirectFits(rec, pic)) return false;
  const LockGuard hold(rec.SurfaceLock);
  DisplaySurface* surface = rec.Surface;
  if (surface == nullptr) return false;
  const int32_t width = rec.WindowWidth.load(), height = rec.WindowHeight.load();
  // The frame before reaches the screen before its pixels are written over.
  if (rec.PutOwed) PutHeld(rec);
  int64_t stride = 0;
  uint8_t* bits = surface->Begin(width, height, stride);
  if (bits == nullptr) return false;
  uint32_t back;
  {
    const LockGuard lock(rec.Lock);
    back = ColorToPixel(rec.BackColor) | 0xFF000000u;
  }
  // Converted outside Lock (the surface is SurfaceLock's): the main thread's questions about the
  // picture never wait for a conversion.
  const int32_t x0 = (width - pic.Width + 1) / 2, y0 = (height - pic.Height + 1) / 2;
  const int64_t line = int64_t{pic.Width} * (pic.Bpp / 8);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = bits + y * stride;
    if (y < y0 || y >= y0 + pic.Height) {
      FillPixels(row, width, back);
      continue;
    }
    FillPixels(row, x0, back);
    ConvertPixels(pic.Data + (y - y0) * line, row + int64_t{x0} * 4, pic.Width, pic.Bpp);
    FillPixels(row + int64_t{x0 + pic.Width} * 4, width - x0 - pic.Width, back);
  }
  rec.SurfaceReady = ahead;
  const LockGuard lock(rec.Lock);
  FreeResized(rec);
  if (ImgAssigned(rec.Image)) ImgFree(rec.Image);
  rec.Source = &rec.Image;
  rec.Shown = &rec.Image;
  rec.ClearPending = false;
  if (newPicture && !ahead) ++rec.ImageSerial;
  rec.DrawX = x0;
  rec.DrawY = y0;
  rec.SurfaceHolds = true;
  rec.HeldWidth = pic.Width;
  rec.HeldHeight = pic.Height;
  rec.HeldWindowWidth = width;
  rec.HeldWindowHeight = height;
  rec.PutOwed = newPicture && !ahead;
  return true;
}

// The picture converted ahead is due: it is counted and goes to the presenter to put. False when
// something else was drawn into the surface since.
bool ShowConverted(DisplayRec& rec) REQUIRES(rec.SetLock) {
  const LockGuard hold(rec.SurfaceLock);
  if (!rec.SurfaceReady || rec.Surface == nullptr) return false;
  rec.SurfaceReady = false;
  const LockGuard lock(rec.Lock);
  if (!rec.SurfaceHolds) return false;
  ++rec.ImageSerial;
  rec.PutOwed = true;
  return true;
}

void PrepareNext(DisplayRec& rec, const Qimg& picture) REQUIRES(rec.SetLock) {
  rec.NextReady = false;
  rec.Pending = nullptr;
  if (DirectFits(rec, picture)) {
    // Converted into the surface now, with no copy between; at its time only put. Named as well,
    // for a conversion at its time should the surface be drawn over meanwhile.
    if (ImgAssigned(rec.Next)) ImgFree(rec.Next);
    rec.Pending = &picture;
    rec.NextReady = true;
    DirectShow(rec, picture, true, true);
    return;
  }
  // Made outside the paint's lock: a paint never waits for a conversion.
  CopyForDisplay(picture, rec.Next);
  rec.NextReady = true;
}

// Shows the prepared picture; false when none waits.
bool ExchangeNext(DisplayRec& rec) REQUIRES(rec.SetLock) {
  if (!rec.NextReady) return false;
  rec.NextReady = false;
  if (rec.Pending != nullptr) {
    const Qimg& picture = *rec.Pending;
    rec.Pending = nullptr;
    if (ShowConverted(rec) || DirectShow(rec, picture)) return true;
    // The window changed meanwhile: the copy the paint converts.
    CopyForDisplay(picture, rec.Next);
  }
  {
    const LockGuard lock(rec.Lock);
    rec.SurfaceHolds = false;
    // Exchanged, not copied: the picture shown before becomes the next one's buffer.
    if (!ImgAssigned(rec.Image)) _imgalloc_(rec.Image, 1, 1, 32, __LINE__, "MedDisplay.DisplaySetImage.image", false);
    ImgXchg(rec.Image, rec.Next);
    rec.Source = &rec.Image;
    if (rec.Shown != &rec.Resized) rec.Shown = &rec.Image;
    rec.ClearPending = false;
    ++rec.ImageSerial;
  }
  // Only a playing movie hands over picture after picture: a picture set on the main thread (a
  // still, a step while paused) keeps no second buffer.
  if (OnGuiThread()) ImgFree(rec.Next);
  return true;
}

// After an exchange, outside SetLock: counts the picture and asks for its paint.
void AnnounceNext(DisplayRec* rec) {
  rec->Handed.fetch_add(1);
  if (OnGuiThread())
    DisplayRedraw(rec);
  else
    PaintHandOver(rec);
}

}  // namespace

void DisplayPrepareImage(DisplayRec* rec, const Qimg& picture) {
  if (rec == nullptr) return;
  const LockGuard set(rec->SetLock);
  PrepareNext(*rec, picture);
}

bool DisplayShowPrepared(DisplayRec* rec) {
  if (rec == nullptr) return false;
  {
    const LockGuard set(rec->SetLock);
    if (!ExchangeNext(*rec)) return false;
  }
  AnnounceNext(rec);
  return true;
}

void DisplaySetImage(DisplayRec* rec, const Qimg& picture) {
  if (rec == nullptr) return;
  {
    // Both halves under one hold of SetLock: a picture prepared on another thread meanwhile can
    // never be shown in this one's place.
    const LockGuard set(rec->SetLock);
    PrepareNext(*rec, picture);
    ExchangeNext(*rec);
  }
  AnnounceNext(rec);
}

void DisplayShowImage(DisplayRec* rec, Qimg& picture) {
  if (rec == nullptr) return;
  {
    const LockGuard set(rec->SetLock);
    {
      const LockGuard lock(rec->Lock);
      rec->SurfaceHolds = false;
      rec->Source = &picture;
      if (rec->Shown != &rec->Resized) rec->Shown = &picture;
      rec->ClearPending = false;
      ++rec->ImageSerial;
      // The picture is held once, by its owner.
      if (ImgAssigned(rec->Image)) ImgFree(rec->Image);
    }
    rec->NextReady = false;
    rec->Pending = nullptr;
    if (ImgAssigned(rec->Next)) ImgFree(rec->Next);
  }
  rec->Handed.fetch_add(1);
  DisplayRedraw(rec);
}

// Image changes only under SetLock as well as Lock: a holder of SetLock may read it (the checker
// knows one guard a field).
static const Qimg& ImageUnderSetLock(const DisplayRec* rec) REQUIRES(rec->SetLock) NO_THREAD_SAFETY_ANALYSIS {
  return rec->Image;
}

void DisplayOwnImage(DisplayRec* rec) {
  if (rec == nullptr) return;
  const LockGuard set(rec->SetLock);
  Qimg* source = rec->Source;  // changes only under SetLock
  if (source == &rec->Image) return;
  rec->NextReady = false;
  rec->Pending = nullptr;
  // A picture the surface can hold whole goes into it: no copy of its own.
  if (ImgAssigned(*source) && DirectShow(*rec, *source, false)) {
    if (ImgAssigned(rec->Next)) ImgFree(rec->Next);
    return;
  }
  bool made = false;
  try {
    // The caller's picture stays unchanged until this returns: read outside the paint's lock.
    if (ImgAssigned(*source)) {
      CopyForDisplay(*source, rec->Next);
      made = true;
    }
  } catch (...) {
    // Without memory for a copy the display shows nothing rather than a picture being changed.
    LogException("MedDisplay.DisplayOwnImage");
  }
  {
    const LockGuard lock(rec->Lock);
    if (made) {
      if (!ImgAssigned(rec->Image))
        _imgalloc_(rec->Image, 1, 1, 32, __LINE__, "MedDisplay.DisplaySetImage.image", false);
      ImgXchg(rec->Image, rec->Next);
    }
    rec->Source = &rec->Image;
    if (rec->Shown != &rec->Resized) rec->Shown = &rec->Image;
  }
  // With a surface, the worker's frames that fit go into it without a second buffer.
  if (OnGuiThread() || !made || rec->HasSurface.load()) {
    if (ImgAssigned(rec->Next)) ImgFree(rec->Next);
  } else {
    // A worker thread hands the next frames over into the second buffer: made (and its pages
    // written) now, before the run's timed frames, as a first hand-over would have made it.
    const Qimg& image = ImageUnderSetLock(rec);
    try {
      const uint8_t* before = rec->Next.Data;
      _imgalloc_(rec->Next, image.Width, image.Height, image.Bpp, __LINE__, "MedDisplay.DisplaySetImage.next",
                 false);
      if (rec->Next.Data != before) AskForLargePages(rec->Next.Data, rec->Next.Size);
      if (rec->Next.Data != nullptr && image.Data != nullptr) std::memcpy(rec->Next.Data, image.Data, image.Size);
    } catch (...) {
      // Only a preparation: the hand-over makes the buffer itself.
    }
  }
}

Qimg* DisplayGetImage(DisplayRec* rec) {
  if (rec == nullptr) return nullptr;
  const LockGuard lock(rec->Lock);
  return rec->Source;
}

bool DisplayGetImageSize(DisplayRec* rec, int32_t& width, int32_t& height) {
  width = height = 0;
  if (rec == nullptr) return false;
  const LockGuard lock(rec->Lock);
  if (rec->SurfaceHolds) {
    width = rec->HeldWidth;
    height = rec->HeldHeight;
    return true;
  }
  const Qimg& shown = *rec->Source;
  if (!ImgAssigned(shown)) return false;
  width = shown.Width;
  height = shown.Height;
  return true;
}

void DisplayClear(DisplayRec* rec) {
  if (rec == nullptr) return;
  QWidget* w;
  {
    // The picture stays for a later paint: out of the surface first, which the clear paints over.
    const LockGuard hold(rec->SurfaceLock);
    TakeBackFromSurface(*rec);
    const LockGuard lock(rec->Lock);
    rec->ClearPending = true;
    w = rec->Window;
  }
  if (w == nullptr) return;
  // At once on the main thread (the only one that can destroy the window); from a worker
  // thread the main thread does it next.
  if (QThread::currentThread() == w->thread())
    w->repaint();
  else
    DisplayRedraw(rec);
}

void DisplaySetCallback(DisplayRec* rec, DisplayMouseProc proc, void* data) {
  if (rec == nullptr) return;
  rec->MouseProc = proc;
  rec->MouseData = data;
}

void DisplayRedraw(DisplayRec* rec) {
  if (rec == nullptr) return;
  // Posted, so any thread may ask; the lock keeps the window from going while the request is
  // made, and a window that is gone by the time it arrives drops it.
  const LockGuard lock(rec->Lock);
  QWidget* w = rec->Window;
  if (w != nullptr) QMetaObject::invokeMethod(w, [w] { w->update(); }, Qt::QueuedConnection);
}

// Draws the exposed part of the window (all of it when nullptr) into the window's shared picture
// and puts it on the screen, on the calling thread; false when the window has no surface or the
// surface has no picture of the window's size.
static bool SurfacePaint(DisplayRec& rec, const DisplayArea* exposed) {
  const LockGuard hold(rec.SurfaceLock);
  DisplaySurface* surface = rec.Surface;
  if (surface == nullptr) return false;
  const int32_t width = rec.WindowWidth.load(), height = rec.WindowHeight.load();
  if (width <= 0 || height <= 0) return true;
  const DisplayArea& area = exposed != nullptr ? *exposed : DisplayArea{0, 0, width, height};
  if (rec.PutOwed) PutHeld(rec);
  {
    const LockGuard lock(rec.Lock);
    // The surface holds the picture as this window shows it: put again, nothing drawn; unless it
    // holds the next picture already, converted ahead of its time: the window keeps what it shows
    // until that picture's own put, a frame's time at most.
    if (rec.SurfaceHolds && rec.HeldWindowWidth == width && rec.HeldWindowHeight == height) {
      if (!rec.SurfaceReady) surface->Put(area.X, area.Y, area.Width, area.Height);
      return true;
    }
  }
  TakeBackFromSurface(rec);
  rec.SurfaceReady = false;
  int64_t stride = 0;
  uint8_t* bits = surface->Begin(width, height, stride);
  if (bits == nullptr) return false;
  {
    QImage image(bits, width, height, static_cast<qsizetype>(stride), QImage::Format_RGB32);
    QPainter painter(&image);
    HDC dc = CreatePainterDC(&painter);
    try {
      DisplayPaint(&rec, dc, width, height, exposed);
    } catch (...) {
      LogException("MedDisplay.DisplayPaint");
    }
    if (dc != nullptr) DeleteDC(dc);
  }
  surface->Put(area.X, area.Y, area.Width, area.Height);
  return true;
}

// The presenter's work: the put of a frame converted into the surface, or else the paint of the
// picture handed over.
static void PresentHandOver(DisplayRec& rec) {
  {
    const LockGuard hold(rec.SurfaceLock);
    if (rec.Surface == nullptr) return;
    if (rec.PutOwed) {
      PutHeld(rec);
      return;
    }
  }
  // No shared picture for the window's size: the main thread's paint hands the window over to
  // the toolkit.
  if (!SurfacePaint(rec, nullptr)) DisplayRedraw(&rec);
}

// The picture the surface holds becomes Image again (32-bit), as it stands on the screen.
static void TakeBackFromSurface(DisplayRec& rec) REQUIRES(rec.SurfaceLock) {
  rec.SurfaceReady = false;
  const LockGuard lock(rec.Lock);
  if (!rec.SurfaceHolds) return;
  rec.SurfaceHolds = false;
  int32_t width = 0, height = 0;
  const uint8_t* bits = rec.Surface != nullptr ? rec.Surface->Pixels(width, height) : nullptr;
  if (bits == nullptr || width != rec.HeldWindowWidth || height != rec.HeldWindowHeight) return;
  try {
    _imgalloc_(rec.Image, rec.HeldWidth, rec.HeldHeight, 32, __LINE__, "MedDisplay.TakeBackFromSurface.image",
               false);
  } catch (...) {
    // Without memory for it the display shows its background.
    LogException("MedDisplay.TakeBackFromSurface");
    return;
  }
  const int64_t line = int64_t{rec.HeldWidth} * 4;
  for (int32_t y = 0; y < rec.HeldHeight; ++y)
    std::memcpy(rec.Image.Data + y * line, bits + (int64_t{rec.DrawY} + y) * width * 4 + int64_t{rec.DrawX} * 4,
                static_cast<size_t>(line));
  FreeResized(rec);
}

static void PaintHandOver(DisplayRec* rec) {
  {
    const LockGuard hold(rec->SurfaceLock);
    // A frame already in the surface is put from here, at its time (a put only sends a request):
    // no other thread has to wake for it.
    if (rec->PutOwed && rec->Surface != nullptr) {
      PutHeld(*rec);
      return;
    }
    // Anything else handed over to a window with a surface is drawn by its presenter, at once.
    if (rec->Presenter != nullptr) {
      rec->Presenter->Ask();
      return;
    }
  }
  // One request waits at a time: the paint it makes shows the latest picture handed over, and a
  // picture handed over while it paints asks again.
  const LockGuard lock(rec->Lock);
  QWidget* w = rec->Window;
  if (w == nullptr || rec->HandOverPending.exchange(true)) return;
  // Painted when the main thread comes to it, not merged into its later, low-priority updates:
  // the picture reaches the screen as soon after its time as the main thread allows.
  QMetaObject::invokeMethod(
      w,
      [w, rec] {
        rec->HandOverPending.store(false);
        w->repaint();
      },
      Qt::QueuedConnection);
}

void DisplayPaint(DisplayRec* rec, HDC dc, int32_t width, int32_t height, const DisplayArea* exposed) {
  if (rec == nullptr) return;
  const ReentryGuard entry(rec->Painting);
  if (!entry || dc == nullptr) return;
  const LockGuard lock(rec->Lock);
  Qimg& img = *rec->Source;
  if (rec->ClearPending || !ImgAssigned(img) || img.Width <= 0 || img.Height <= 0) {
    rec->ClearPending = false;
    FillBack(*rec, dc, 0, 0, width, height);
    return;
  }
  if (img.Bpp == 8) PalPut(img.Palette, dc);
  TRect pic{0, 0, img.Width, img.Height};
  TRect win{0, 0, width, height};
  const int32_t cmp = PicRectCompare(pic, win);
  if ((rec->ResizeBig != 0 && cmp == 1) || (rec->ResizeSmall != 0 && cmp == -1)) {
    bool changed = false;
    PicFitSize(img.Width, img.Height, width, height, true, changed, rec->DrawX, rec->DrawY, rec->DrawWidth,
               rec->DrawHeight);
    if (changed) {
      if (!ImgAssigned(rec->Resized) || rec->Resized.Width != rec->DrawWidth ||
          rec->Resized.Height != rec->DrawHeight || rec->Resized.Bpp != img.Bpp)
        _imgalloc_(rec->Resized, rec->DrawWidth, rec->DrawHeight, img.Bpp, __LINE__,
                   "MedDisplay.DisplayAllocResizedImage_.itemP^.imgResizedP");
      ImgResize(img, rec->Resized, rec->DrawWidth, rec->DrawHeight);
      rec->Shown = &rec->Resized;
    } else {
      FreeResized(*rec);
    }
  } else {
    FreeResized(*rec);
    rec->DrawX = (width - img.Width + 1) / 2;
    rec->DrawY = (height - img.Height + 1) / 2;
  }
  Qimg& shown = *rec->Shown;
  // The part of the picture that lies in the exposed area: nothing else is read or drawn.
  int64_t left = rec->DrawX, top = rec->DrawY;
  int64_t right64 = left + shown.Width, bottom64 = top + shown.Height;
  int64_t ax = 0, ay = 0, aw = width, ah = height;
  if (exposed != nullptr) {
    ax = std::max<int64_t>(exposed->X, 0);
    ay = std::max<int64_t>(exposed->Y, 0);
    aw = std::min<int64_t>(int64_t{exposed->X} + exposed->Width, width) - ax;
    ah = std::min<int64_t>(int64_t{exposed->Y} + exposed->Height, height) - ay;
  }
  left = std::max(left, ax);
  top = std::max(top, ay);
  right64 = std::min(right64, ax + aw);
  bottom64 = std::min(bottom64, ay + ah);
  if (right64 > left && bottom64 > top) {
    const int32_t sx = static_cast<int32_t>(left - rec->DrawX), sy = static_cast<int32_t>(top - rec->DrawY);
    const int32_t sw = static_cast<int32_t>(right64 - left), sh = static_cast<int32_t>(bottom64 - top);
    // 24-bit and 32-bit pictures are converted here, once, only where the paint exposes them.
    QPainter* painter = (shown.Bpp == 32 || shown.Bpp == 24) && shown.Data != nullptr ? PainterOfDC(dc) : nullptr;
    const int32_t x = static_cast<int32_t>(left), y = static_cast<int32_t>(top);
    if (painter != nullptr) {
      if (!ConvertIntoDevice(*painter, shown, sx, sy, sw, sh, x, y)) DrawConverted(*rec, *painter, shown, sx, sy, sw, sh, x, y);
    } else {
      ImgRect part{sx, sy, sw, sh};
      ImgPutEx(shown, part, dc, x, y, 0, 0, 0);
    }
  }
  if (rec->PaintedSerial != rec->ImageSerial) {
    rec->PaintedSerial = rec->ImageSerial;
    rec->Painted.fetch_add(1);
  }
  const int32_t right = rec->DrawX + shown.Width;
  const int32_t bottom = rec->DrawY + shown.Height;
  FillBack(*rec, dc, 0, rec->DrawY, rec->DrawX, bottom);      // left
  FillBack(*rec, dc, right, rec->DrawY, width, bottom);       // right
  FillBack(*rec, dc, 0, 0, width, rec->DrawY);                // top
  FillBack(*rec, dc, 0, bottom, width, height);               // bottom
}

void DisplayMouseDown(DisplayRec* rec, uint8_t kind, int32_t x, int32_t y) {
  if (rec == nullptr || rec->MouseProc == nullptr) return;
  uint32_t colour;
  {
    const LockGuard hold(rec->SurfaceLock);
    const LockGuard lock(rec->Lock);
    if (rec->SurfaceHolds) {
      int32_t width = 0, height = 0;
      const uint8_t* bits = rec->Surface != nullptr ? rec->Surface->Pixels(width, height) : nullptr;
      if (bits == nullptr || x < 0 || x >= rec->HeldWidth || y < 0 || y >= rec->HeldHeight) return;
      const uint8_t* p = bits + (int64_t{rec->DrawY} + y) * width * 4 + (int64_t{rec->DrawX} + x) * 4;
      colour = p[2] | (p[1] << 8) | (p[0] << 16) | 0xFF000000u;
    } else {
      const Qimg* shown = rec->Shown;
      if (shown == nullptr || !ImgAssigned(*shown) || shown->Width <= 0 || shown->Height <= 0 || x < 0 ||
          x >= shown->Width || y < 0 || y >= shown->Height)
        return;
      colour = PicGetPixel(*shown, x, y);
    }
  }
  // Outside the lock: the handler may hand the display a new picture.
  rec->MouseProc(kind, x, y, colour, rec->MouseData);
}

}  // namespace tavelo
