#include "player/display_surface.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

namespace tavelo {

struct DisplaySurface::Connection {
  xcb_connection_t* Conn = nullptr;
  xcb_window_t Window = 0;
  xcb_gcontext_t Gc = 0;
  uint8_t Depth = 0;
  ~Connection() {
    if (Conn == nullptr) return;
    if (Gc != 0) xcb_free_gc(Conn, Gc);
    xcb_disconnect(Conn);
  }
  // Returns once the server has handled every request sent before.
  void RoundTrip() const { std::free(xcb_get_input_focus_reply(Conn, xcb_get_input_focus(Conn), nullptr)); }
  // Errors (a put on a window that is already gone) and other events are of no use here; read so
  // that they never pile up.
  void Drain() const {
    while (xcb_generic_event_t* e = xcb_poll_for_event(Conn)) std::free(e);
  }
};

namespace {

// The window's depth, when its visual takes 32-bit words with red, green and blue in the bytes a
// little-endian B, G, R, X picture has them; 0 when it does not.
uint8_t UsableDepth(xcb_connection_t* conn, xcb_window_t window) {
  const xcb_setup_t* setup = xcb_get_setup(conn);
  if (setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) return 0;
  xcb_get_window_attributes_reply_t* attributes =
      xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr);
  if (attributes == nullptr) return 0;
  const xcb_visualid_t visual = attributes->visual;
  std::free(attributes);
  uint8_t depth = 0;
  for (xcb_screen_iterator_t s = xcb_setup_roots_iterator(setup); s.rem != 0 && depth == 0; xcb_screen_next(&s)) {
    for (xcb_depth_iterator_t d = xcb_screen_allowed_depths_iterator(s.data); d.rem != 0; xcb_depth_next(&d)) {
      for (xcb_visualtype_iterator_t v = xcb_depth_visuals_iterator(d.data); v.rem != 0; xcb_visualtype_next(&v)) {
        if (v.data->visual_id != visual) continue;
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR && v.data->red_mask == 0xFF0000u &&
            v.data->green_mask == 0xFF00u && v.data->blue_mask == 0xFFu)
          depth = d.data->depth;
      }
    }
  }
  if (depth == 0) return 0;
  for (xcb_format_iterator_t f = xcb_setup_pixmap_formats_iterator(setup); f.rem != 0; xcb_format_next(&f))
    if (f.data->depth == depth) return f.data->bits_per_pixel == 32 ? depth : 0;
  return 0;
}

}  // namespace

std::unique_ptr<DisplaySurface> DisplaySurface::Open(uintptr_t window, std::string& why) {
  auto c = std::make_unique<Connection>();
  c->Conn = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c->Conn) != 0) {
    why = "no connection to the X server";
    return nullptr;
  }
  c->Window = static_cast<xcb_window_t>(window);
  xcb_shm_query_version_reply_t* version =
      xcb_shm_query_version_reply(c->Conn, xcb_shm_query_version(c->Conn), nullptr);
  if (version == nullptr) {
    why = "the X server has no shared memory";
    return nullptr;
  }
  std::free(version);
  c->Depth = UsableDepth(c->Conn, c->Window);
  if (c->Depth == 0) {
    why = "the window's pixels are not 32-bit B, G, R words";
    return nullptr;
  }
  c->Gc = xcb_generate_id(c->Conn);
  const uint32_t noExposures = 0;
  xcb_create_gc(c->Conn, c->Gc, c->Window, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
  auto surface = std::unique_ptr<DisplaySurface>(new DisplaySurface(std::move(c)));
  // A first picture proves the server can attach memory of ours (it cannot from another machine).
  int64_t stride = 0;
  if (surface->Begin(1, 1, stride) == nullptr) {
    why = "the X server cannot attach this program's shared memory";
    return nullptr;
  }
  return surface;
}

void DisplaySurface::MakePlainChild(void* connection, uintptr_t window) {
  auto* conn = static_cast<xcb_connection_t*>(connection);
  if (conn == nullptr || xcb_connection_has_error(conn) != 0) return;
  static const char* const kNames[] = {"WM_NAME",         "WM_CLASS",         "WM_CLIENT_MACHINE", "WM_PROTOCOLS",
                                       "WM_HINTS",        "WM_NORMAL_HINTS",  "_NET_WM_NAME",      "_NET_WM_PID",
                                       "_NET_WM_WINDOW_TYPE", "WM_CLIENT_LEADER", "_NET_WM_SYNC_REQUEST_COUNTER"};
  xcb_intern_atom_cookie_t cookies[std::size(kNames)];
  for (size_t i = 0; i < std::size(kNames); ++i)
    cookies[i] = xcb_intern_atom(conn, 1, static_cast<uint16_t>(std::strlen(kNames[i])), kNames[i]);
  for (xcb_intern_atom_cookie_t cookie : cookies) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(conn, cookie, nullptr);
    if (reply == nullptr) continue;
    if (reply->atom != XCB_ATOM_NONE) xcb_delete_property(conn, static_cast<xcb_window_t>(window), reply->atom);
    std::free(reply);
  }
  xcb_flush(conn);
}

DisplaySurface::DisplaySurface(std::unique_ptr<Connection> c) : c_(std::move(c)) {}

DisplaySurface::~DisplaySurface() { Release(); }

void DisplaySurface::WaitForServer() {
  if (!putPending_) return;
  putPending_ = false;
  // The server copies a put's pixels while it handles the request: once a later request has its
  // answer, the picture is free to be written.
  c_->RoundTrip();
  c_->Drain();
}

void DisplaySurface::Release() {
  if (bits_ == nullptr) return;
  WaitForServer();
  xcb_shm_detach(c_->Conn, segment_);
  // The detach is handled before the answer to the request after it: then the memory may go.
  c_->RoundTrip();
  shmdt(bits_);
  bits_ = nullptr;
  capacity_ = 0;
}

uint8_t* DisplaySurface::Begin(int32_t width, int32_t height, int64_t& stride) {
  stride = int64_t{width} * 4;
  // The protocol counts a put's sizes in 16 bits.
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767 || xcb_connection_has_error(c_->Conn) != 0)
    return nullptr;
  const int64_t size = stride * height;
  WaitForServer();
  if (size > capacity_) {
    Release();
    const int id = shmget(IPC_PRIVATE, static_cast<size_t>(size), IPC_CREAT | 0600);
    if (id < 0) return nullptr;
    void* bits = shmat(id, nullptr, 0);
    const uint32_t segment = xcb_generate_id(c_->Conn);
    xcb_generic_error_t* error =
        bits == reinterpret_cast<void*>(-1) ? nullptr
                                            : xcb_request_check(c_->Conn, xcb_shm_attach_checked(c_->Conn, segment, id, 0));
    // Marked for removal at once: the memory goes with the last of the two that hold it.
    shmctl(id, IPC_RMID, nullptr);
    if (bits == reinterpret_cast<void*>(-1)) return nullptr;
    if (error != nullptr) {
      std::free(error);
      shmdt(bits);
      return nullptr;
    }
    bits_ = static_cast<uint8_t*>(bits);
    capacity_ = size;
    segment_ = segment;
  }
  width_ = width;
  height_ = height;
  return bits_;
}

void DisplaySurface::Put(int32_t x, int32_t y, int32_t width, int32_t height) {
  if (bits_ == nullptr) return;
  if (x < 0) width += x, x = 0;
  if (y < 0) height += y, y = 0;
  if (x + width > width_) width = width_ - x;
  if (y + height > height_) height = height_ - y;
  if (width <= 0 || height <= 0) return;
  xcb_shm_put_image(c_->Conn, c_->Window, c_->Gc, static_cast<uint16_t>(width_), static_cast<uint16_t>(height_),
                    static_cast<uint16_t>(x), static_cast<uint16_t>(y), static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height), static_cast<int16_t>(x), static_cast<int16_t>(y), c_->Depth,
                    XCB_IMAGE_FORMAT_Z_PIXMAP, 0, segment_, 0);
  xcb_flush(c_->Conn);
  putPending_ = true;
  c_->Drain();
}

}  // namespace tavelo
