#include "app/program.h"

#include <QApplication>
#include <QImageReader>
#include <QScreen>
#include <QSocketNotifier>

#include <dlfcn.h>
#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "app/assoc_list.h"
#include "app/w_tavelo_main.h"
#include "core/services/basic.h"
#include "core/services/cmd_line.h"
#include "core/services/memory.h"
#include "core/services/monitor.h"
#include "core/services/trace.h"
#include "formats/conform.h"
#include "formats/ff_tables.h"
#include "kit/kit_utils.h"
#include "platform/shell/shell.h"
#include "platform/sysinfo/sysinfo.h"
#include "player/dx8_audio_buf.h"

namespace tavelo {

namespace {

bool g_unitsUp = false;

// The work area of the screen the toolkit calls primary.
bool ScreenWorkArea(platform::WorkAreaRect& rect) {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (screen == nullptr) return false;
  const QRect r = screen->availableGeometry();
  rect.left = r.left();
  rect.top = r.top();
  rect.right = r.left() + r.width();
  rect.bottom = r.top() + r.height();
  return true;
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// True when something accepts a connection on the socket (abstract: in the abstract namespace).
bool UnixSocketAnswers(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const size_t offset = abstract ? 1 : 0;
  if (path.size() + offset >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return ok;
}

// An X11 display name is [host]:number[.screen]; a local display listens on a socket named after
// its number, a remote one on TCP port 6000 + number.
bool X11DisplayAnswers(const std::string& display) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = display.substr(0, colon);
  const int number = std::atoi(display.c_str() + colon + 1);
  if (host.empty() || host == "unix") {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    return UnixSocketAnswers(path, true) || UnixSocketAnswers(path, false);
  }
  if (host[0] == '/') return true;  // a socket path: left to the toolkit
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &list) != 0) return false;
  bool ok = false;
  for (addrinfo* a = list; a != nullptr && !ok; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    ok = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(list);
  return ok;
}

enum class X11Answer { kAccepted, kFailed, kNoLibrary };

// The X server's own answer to a connection: a socket that accepts can still belong to a server
// that refuses the client (a cookie it does not know), and the toolkit aborts the program then.
// The X protocol library the toolkit's X11 plugin uses is asked; where it is not there, the
// toolkit has no X11 plugin to abort with either. An accepted connection is kept in hold.
X11Answer X11Connect(const std::string& display, DisplayHold& hold) {
  void* lib = ::dlopen("libxcb.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (lib == nullptr) return X11Answer::kNoLibrary;
  using ConnectFn = void* (*)(const char*, int*);
  using HasErrorFn = int (*)(void*);
  const auto connect = reinterpret_cast<ConnectFn>(::dlsym(lib, "xcb_connect"));
  const auto hasError = reinterpret_cast<HasErrorFn>(::dlsym(lib, "xcb_connection_has_error"));
  const auto disconnect = reinterpret_cast<DisplayHold::DisconnectFn>(::dlsym(lib, "xcb_disconnect"));
  if (connect == nullptr || hasError == nullptr || disconnect == nullptr) {
    ::dlclose(lib);
    return X11Answer::kNoLibrary;
  }
  // The library prints the server's refusal itself; the program's own line says it instead.
  std::fflush(stderr);
  const int savedErr = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (savedErr >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
  void* c = connect(display.c_str(), nullptr);
  const bool ok = c != nullptr && hasError(c) == 0;
  if (savedErr >= 0 && null >= 0) ::dup2(savedErr, STDERR_FILENO);
  if (savedErr >= 0) ::close(savedErr);
  if (null >= 0) ::close(null);
  hold.Keep(lib, c, disconnect);
  if (!ok) hold.Release();
  return ok ? X11Answer::kAccepted : X11Answer::kFailed;
}

// SIGTERM (the session ends), SIGINT (Ctrl+C) and SIGHUP (the terminal closed) close the main
// window as the user would, so the settings are saved. The handler only writes to a pipe that the
// event loop watches; a second signal takes its default action.
int g_signalPipe[2] = {-1, -1};
constexpr int kCloseSignals[] = {SIGTERM, SIGINT, SIGHUP};

void OnCloseSignal(int) {
  const char byte = 1;
  const ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  (void)n;
}

bool CatchCloseSignals() {
  if (::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = &OnCloseSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  for (const int sig : kCloseSignals) ::sigaction(sig, &sa, nullptr);
  return true;
}

void ReleaseCloseSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (const int sig : kCloseSignals) ::sigaction(sig, &sa, nullptr);
  for (int& fd : g_signalPipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// The end of the program after a fatal monitoring failure.
void ProgramExit(int exitCode) {
  ProgramUnitsDone();
  std::exit(exitCode);
}

// Told on stderr and in the trace log; the start goes on.
void ReportStartProblem(const std::string& text) {
  std::fprintf(stderr, "tavelo: %s\n", text.c_str());
  TraceText(text);
}

}  // namespace

void PngImageUnitInit() {
  CountInitPart();
  // The toolkit reads PNG pictures itself; the picture buttons need nothing more than that.
  if (!QImageReader::supportedImageFormats().contains("png"))
    std::fprintf(stderr, "tavelo: the window toolkit cannot read PNG pictures\n");
}

void D3D8UnitInit() {
  CountInitPart();
  // Direct3D serves no drawing here: the display window paints through the toolkit, so there is
  // no library to bind.
}

void D3D8UnitDone() {}

void ProgramUnitsInit() {
  if (g_unitsUp) return;
  g_unitsUp = true;
  PngImageUnitInit();
  FFTablesUnitInit();
  ConformUnitInit();
  D3D8UnitInit();
  DX8AudioBufUnitInit();
}

void ProgramUnitsDone() {
  if (!g_unitsUp) return;
  g_unitsUp = false;
  DX8AudioBufUnitDone();
  D3D8UnitDone();
  ConformUnitDone();
  ReportLeaks();
  TraceFinish(platform::ProgramFileName());
}

bool CheckUninstallSwitch() {
  if (!CmdLine_HasCmd("uninst")) return false;
  RestoreAssociations();
  return true;
}

void DisplayHold::Keep(void* lib, void* connection, DisconnectFn disconnect) {
  Release();
  lib_ = lib;
  connection_ = connection;
  disconnect_ = disconnect;
}

void DisplayHold::Release() {
  if (connection_ != nullptr && disconnect_ != nullptr) disconnect_(connection_);
  if (lib_ != nullptr) ::dlclose(lib_);
  lib_ = connection_ = nullptr;
  disconnect_ = nullptr;
}

bool DisplayAvailable(std::string& why, DisplayHold& hold) {
  const std::string platformName = EnvText("QT_QPA_PLATFORM");
  if (!platformName.empty()) return true;
  const std::string wayland = EnvText("WAYLAND_DISPLAY");
  if (!wayland.empty()) {
    const std::string socket = wayland[0] == '/' ? wayland : EnvText("XDG_RUNTIME_DIR") + "/" + wayland;
    if (UnixSocketAnswers(socket, false)) return true;
  }
  const std::string display = EnvText("DISPLAY");
  if (display.empty()) {
    why = "tavelo: no display to show the window on (DISPLAY is not set)";
    return false;
  }
  // The connection is tried first and kept: a server whose only client closes a connection
  // starts over, and a probe closed before the toolkit connects would bring that about. Only
  // once it failed does a bare socket probe tell a silent display from a refusing one.
  const X11Answer answer = X11Connect(display, hold);
  if (answer == X11Answer::kAccepted) return true;
  if (!X11DisplayAnswers(display)) {
    why = "tavelo: the display " + display + " does not answer";
    return false;
  }
  if (answer == X11Answer::kNoLibrary) return true;
  why = "tavelo: the display " + display + " refuses the connection (not authorized?)";
  return false;
}

int TaveloMain(int argc, char** argv) {
  CmdLine_SetArgs(argc, argv);
  ProgramUnitsInit();
  SetProgramExitHook(&ProgramExit);
  if (CheckUninstallSwitch()) {
    ProgramUnitsDone();
    return 0;
  }
  std::string why;
  DisplayHold displayHold;
  if (!DisplayAvailable(why, displayHold)) {
    std::fprintf(stderr, "%s\n", why.c_str());
    ProgramUnitsDone();
    return 1;
  }
  // A copy or a move to the trash that an earlier run was killed in leaves nothing half-made. What
  // its journal holds that is not the program's own is left alone and told; nothing there stops
  // the start.
  try {
    for (const std::string& text : platform::CleanUpUnfinishedWork()) ReportStartProblem("unfinished work: " + text);
  } catch (const std::exception& e) {
    ReportStartProblem(std::string("the clean-up of unfinished work failed: ") + e.what());
  }
  int result = 0;
  {
    QApplication app(argc, argv);
    // The toolkit holds its own connection now.
    displayHold.Release();
    platform::SetWorkAreaProvider(&ScreenWorkArea);
    KitInit();
    {
      TfrmPlayer form;
      std::unique_ptr<QSocketNotifier> closeSignals;
      if (CatchCloseSignals()) {
        closeSignals = std::make_unique<QSocketNotifier>(g_signalPipe[0], QSocketNotifier::Read);
        QObject::connect(closeSignals.get(), &QSocketNotifier::activated, &form, [&form] {
          char byte = 0;
          while (::read(g_signalPipe[0], &byte, 1) > 0) {
          }
          form.ClosedBySignal = true;
          form.close();
        });
      }
      form.show();
      result = QApplication::exec();
      form.ProgramDone();
      if (result == 0) result = form.ExitStatus;
      closeSignals.reset();
      ReleaseCloseSignals();
    }
    KitDone();
    platform::SetWorkAreaProvider(nullptr);
  }
  ProgramUnitsDone();
  return result;
}

}  // namespace tavelo
