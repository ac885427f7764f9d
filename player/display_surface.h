// A window's own picture in memory shared with the X server (MIT-SHM): the display window draws
// into it and puts the changed part on the window from whichever thread drew, without going
// through the toolkit's backing store and the main thread. That is how a movie's frame reaches the
// screen at its time while the main thread is busy with anything else.
//
// The picture is as large as the window, 32-bit pixels (B, G, R, X), rows one after another. One
// picture only: before it is written again, Begin waits until the server has read the last put
// (at a frame's pace that put is long done). Every call may come from any thread, one at a time
// (the caller holds its own lock).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace tavelo {

class DisplaySurface {
 public:
  // The surface for the window (an X window id), or nullptr, with the reason in why, when the
  // program does not run on an X server or the server cannot share memory with it, or the
  // window's pixels are not 32-bit B, G, R words.
  static std::unique_ptr<DisplaySurface> Open(uintptr_t window, std::string& why);
  // A child window made through the toolkit's connection carries the names a top-level window
  // has (its class, process id, title, type), so that it looks like a window of its own to
  // anything that lists the program's windows: they go (through that same connection, after the
  // toolkit's own requests).
  static void MakePlainChild(void* connection, uintptr_t window);
  ~DisplaySurface();
  DisplaySurface(const DisplaySurface&) = delete;
  DisplaySurface& operator=(const DisplaySurface&) = delete;

  // The picture's pixels for a window of width x height, stride bytes a row; its content is
  // kept while the size stays. nullptr when no memory for that size could be shared with the
  // server, or the connection is gone.
  uint8_t* Begin(int32_t width, int32_t height, int64_t& stride);
  // Puts the part (x, y, width, height) of the picture at the same place in the window.
  void Put(int32_t x, int32_t y, int32_t width, int32_t height);
  // The picture as the last Begin laid it out, to read (nullptr when there is none).
  const uint8_t* Pixels(int32_t& width, int32_t& height) const {
    width = width_;
    height = height_;
    return bits_;
  }

 private:
  struct Connection;
  explicit DisplaySurface(std::unique_ptr<Connection> c);
  void Release();
  void WaitForServer();
  std::unique_ptr<Connection> c_;
  uint8_t* bits_ = nullptr;
  int64_t capacity_ = 0;
  int32_t width_ = 0, height_ = 0;
  uint32_t segment_ = 0;
  bool putPending_ = false;
};

}  // namespace tavelo
