/*
 * Keeps one static record per codec library, built on first use with its file name, its export
 * names and the format rows to withdraw when it is unusable, and loads the library on demand.
 * FFLoadCodecLib loads at once. FFDeferCodecLib first checks the file's exports and, when they are
 * complete, postpones the load until FFCodecProc or FFCodecLibLoadNumber first needs it. A failed
 * or incomplete load withdraws its formats and clears its addresses; FFFreeCodecLib unloads and
 * restores them. g_loadLock serializes loading, while per-library atomics let readers see a
 * finished deferral without taking it.
 */
#include "formats/ff_codec_libs.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "core/services/trace.h"
#include "formats/ff_tables.h"
#include "platform/fpu/fpu.h"

namespace tavelo {

namespace {

// A name's position in its list is the export index that FFCodecProc takes, since Procs is filled
// in this order.
const char* const kDShowExports[] = {"dsw_video_open", "dsw_video_info", "dsw_video_read", "dsw_audio_open",
                                     "dsw_audio_info", "dsw_audio_read", "dsw_close"};

const char* const kMpegExports[] = {
    "mpg_video_set_error_func", "mpg_video_open", "mpg_video_close", "mpg_video_info", "mpg_video_read",
    "mpg_video_seek", "mpg_video_read_first_frame", "mpg_video_read_first_frame_free", "mpg_get_type",
    "mpg_audio_open", "mpg_audio_close", "mpg_audio_seek", "mpg_audio_read", "mpg_audio_info", "mpg_mplex",
    "mpg_demux", "bbmpeg_create", "bbmpeg_write", "bbmpeg_close", "bbmpeg_set_resolution", "bbmpeg_set_bitrate",
    "bbmpeg_set_aspect_ratio", "bbmpeg_set_closed_gop", "ffmpeg_create", "ffmpeg_close", "ffmpeg_video_write_bgr24",
    "ffmpeg_video_set_resolution", "ffmpeg_video_set_bitrate", "ffmpeg_video_set_aspect_ratio",
    "ffmpeg_video_set_closed_gop", "ffmpeg_audio_write", "ffmpeg_audio_set_bitrate"};

const char* const kGifExports[] = {"EGifOpenFileName",     "EGifPutScreenDesc",     "EGifPutImageDesc",
                                   "EGifPutLine",          "EGifCloseFile",         "EGifSetGifVersion",
                                   "EGifPutExtension",     "EGifPutExtensionFirst", "EGifPutExtensionNext",
                                   "EGifPutExtensionLast"};

const char* const kZmvExports[] = {"zmv_handle_alloc", "zmv_open", "zmv_video_get_format", "zmv_audio_get_format",
                                   "zmv_video_seek", "zmv_video_read", "zmv_video_get_palette", "zmv_audio_seek",
                                   "zmv_audio_read", "zmv_close", "zmv_handle_free", "zmv_decode", "zmv_create",
                                   "zmv_video_set_format", "zmv_audio_set_format", "zmv_video_write_ex",
                                   "zmv_video_write", "zmv_audio_write_ex", "zmv_audio_write", "zmv_encode"};

const char* const kOggExports[] = {"ogg_open", "ogg_video_get_info", "ogg_video_seek", "ogg_video_read",
                                   "ogg_video_find_keyframe", "ogg_audio_get_info", "ogg_audio_seek",
                                   "ogg_audio_read", "ogg_close", "ogg_create", "ogg_video_write",
                                   "ogg_audio_write"};

const char* const kCineExports[] = {"cvr_open", "cvr_read", "cvr_seek", "cvr_close", "cvr_info"};

const char* const kWmExports[] = {"wmv_open", "wmv_video_info", "wmv_video_seek", "wmv_video_read",
                                  "wmv_audio_info", "wmv_audio_seek", "wmv_audio_read", "wmv_close",
                                  "wmv_can_write9", "wmv_create", "wmv_video_write", "wmv_audio_write"};

const char* const kJpegExports[] = {"jpg_read_file", "jpg_info_file", "jpg_write_file"};

const char* const kJp2Exports[] = {"jp2_info", "jp2_read", "jp2_write"};

// png_get_io_ptr: the PNG unit's callbacks find the state of their own call through libpng's io pointer;
// the last three limit what a chunk length or a header can make libpng allocate.
const char* const kPngExports[] = {
    "png_build_grayscale_palette", "png_create_info_struct", "png_create_read_struct", "png_create_write_struct",
    "png_destroy_read_struct", "png_destroy_write_struct", "png_get_IHDR", "png_get_PLTE", "png_get_channels",
    "png_sig_cmp", "png_set_read_fn", "png_read_info", "png_set_strip_16", "png_set_packing", "png_set_bgr",
    "png_read_update_info", "png_get_rowbytes", "png_read_image", "png_read_end", "png_set_compression_level",
    "png_set_write_fn", "png_set_IHDR", "png_set_PLTE", "png_write_info", "png_write_image", "png_write_end",
    "png_get_pHYs", "png_set_pHYs", "png_get_io_ptr", "png_set_user_limits", "png_set_chunk_malloc_max",
    "png_set_keep_unknown_chunks"};

const char* const kTiffExports[] = {"TIFFOpen", "TIFFClose", "TIFFGetField", "TIFFGetFieldDefaulted",
                                    "TIFFScanlineSize", "TIFFReadScanline", "TIFFReadRGBAImage", "TIFFReadTile",
                                    "TIFFTileSize", "TIFFSetField",
                                    "TIFFDefaultStripSize", "TIFFWriteScanline", "TIFFClientOpen", "ExternErrorSet",
                                    "ExternWarningSet"};

const char* const kXpmExports[] = {"ReadXpm", "WriteXpm"};

// The array length at compile time, so ExportCount follows any edit to a list.
template <size_t N>
constexpr int32_t CountOf(const char* const (&)[N]) {
  return static_cast<int32_t>(N);
}

// Withdraw ids are stored in list order. which names the table, or both tables, they are withdrawn
// from.
FFCodecLib MakeLib(const char* file, const char* unit, const char* const* exports, int32_t count,
                   std::initializer_list<int32_t> withdraw, int32_t which) {
  FFCodecLib lib;
  lib.FileName = file;
  lib.Unit = unit;
  lib.Exports = exports;
  lib.ExportCount = count;
  for (int32_t id : withdraw) lib.Withdraw[lib.WithdrawCount++] = id;
  lib.WithdrawWhich = which;
  return lib;
}

FFCodecLib* Libraries() {
  // Built once, on the first call. Each entry's position is its index, as clMpeg and clWm below
  // address it. The first entry has an empty withdraw list, so its failure withdraws nothing.
  static FFCodecLib libs[clCount] = {
      MakeLib("dshowcodec.dll", "DSW", kDShowExports, CountOf(kDShowExports), {}, 0),
      MakeLib("mpegcodec.dll", "MPG", kMpegExports, CountOf(kMpegExports), {11, 22, 18, 21, 24}, ffBoth),
      MakeLib("gifcodec.dll", "GIF", kGifExports, CountOf(kGifExports), {4}, ffWrite),
      MakeLib("zmvcodec.dll", "ZMV", kZmvExports, CountOf(kZmvExports), {7}, ffBoth),
      MakeLib("oggcodec.dll", "OGG", kOggExports, CountOf(kOggExports), {27, 19}, ffBoth),
      MakeLib("cinecodec.dll", "CVR", kCineExports, CountOf(kCineExports), {20}, ffBoth),
      MakeLib("wmcodec.dll", "WMV", kWmExports, CountOf(kWmExports), {25, 26}, ffBoth),
      MakeLib("jpegcodec.dll", "JPG", kJpegExports, CountOf(kJpegExports), {8}, ffBoth),
      MakeLib("jp2codec.dll", "JP2", kJp2Exports, CountOf(kJp2Exports), {23}, ffBoth),
      MakeLib("pngcodec.dll", "PNG", kPngExports, CountOf(kPngExports), {9}, ffBoth),
      MakeLib("tiffcodec.dll", "TIF", kTiffExports, CountOf(kTiffExports), {10}, ffBoth),
      MakeLib("xpmcodec.dll", "XPM", kXpmExports, CountOf(kXpmExports), {17}, ffBoth),
  };
  // Runs once, after the array exists, to set the fields that MakeLib takes no argument for.
  static bool particulars = [] {
    libs[clMpeg].LoadFailedTrace = "LoadLibrary: MPEGCODEC failed";
    libs[clMpeg].WithdrawTrace = "DLL load failed: MPG";
    // The Windows Media unit gives its library back at once when it cannot use it.
    libs[clWm].ReleaseIncomplete = true;
    return true;
  }();
  (void)particulars;
  return libs;
}

// Taken before g_loadLock where both are held.
std::mutex g_wmvCheckLock;
// True once the write test has run for the current load; FFFreeCodecLib clears it.
bool g_wmvChecked = false;
bool g_wmvWithdrew = false;  // the check took the Windows Media rows out of the write table

// Deferred libraries are loaded under this lock; g_pending[i] is true while library i is deferred
// and its loader has not run. Decoding threads read it without the lock: once it reads false, the
// library's record is complete.
std::mutex g_loadLock;
std::atomic<bool> g_pending[clCount];
// Library i's load number (0 while it is not loaded completely), drawn from g_loads.
std::atomic<uint32_t> g_loadNumber[clCount];
// Advanced only under g_loadLock, since RunLoader_ runs only while that lock is held. Each
// complete load draws the next number.
uint32_t g_loads = 0;

void RunLoader_(int index) {
  TraceScope trace("ConForm.FFLoadCodecLib");
  FFCodecLib& lib = Libraries()[index];
  // Loaded is set before the attempt, so a failed load also counts as loaded, and FFLoadCodecLib
  // does not retry it until FFFreeCodecLib runs.
  lib.Loaded = true;
  bool allFound = true;
  lib.Module = platform::LoadLibrary(lib.FileName);
  if (lib.Module == nullptr && lib.LoadFailedTrace != nullptr) TraceText(lib.LoadFailedTrace);
  // Every export is looked up even after one is missing; i < kMaxCodecExports keeps the writes
  // inside Procs.
  for (int32_t i = 0; i < lib.ExportCount && i < kMaxCodecExports; ++i)
    lib.Procs[i] = FFGetProc(lib.Module, allFound, lib.Exports[i]);
  // A library is complete only when its module loaded and every export resolved.
  lib.AllFound = lib.Module != nullptr && allFound;
  if (!lib.AllFound) {
    for (int32_t i = 0; i < lib.WithdrawCount; ++i) FFDisableFormat(lib.Withdraw[i], lib.WithdrawWhich);
    lib.Withdrew = lib.WithdrawCount > 0;
    if (lib.WithdrawCount > 0 && lib.WithdrawTrace != nullptr) TraceText(lib.WithdrawTrace);
    // Addresses of an incomplete library are never handed out.
    for (void*& p : lib.Procs) p = nullptr;
    // Other incomplete libraries keep their module loaded until FFFreeCodecLib.
    if (lib.ReleaseIncomplete && lib.Module != nullptr) {
      platform::FreeLibrary(lib.Module);
      lib.Module = nullptr;
    }
  }
  // The release store publishes the record's fields to threads that read the number with acquire.
  // An incomplete library gets 0.
  g_loadNumber[index].store(lib.AllFound ? ++g_loads : 0, std::memory_order_release);
}

// Runs a deferred library's loader when no thread has yet.
void LoadDeferred_(int index) {
  // The unlocked test is the fast path once the deferral has ended. The second test, under the
  // lock, stops a thread that waited while another thread ran the loader.
  if (!g_pending[index].load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> lock(g_loadLock);
  if (!g_pending[index].load(std::memory_order_relaxed)) return;
  Libraries()[index].Deferred = false;
  RunLoader_(index);
  // g_pending turns false only after RunLoader_ has finished, with release order, so a reader that
  // sees false also sees the complete record.
  g_pending[index].store(false, std::memory_order_release);
}

}  // namespace

void* FFGetProc(platform::HMODULE module, bool& allFound, const char* name) {
  void* p = platform::GetProcAddress(module, name);
  // allFound only ever changes from true to false, so one flag carried across many calls reports
  // whether every name resolved.
  allFound = allFound && p != nullptr;
  return p;
}

FFCodecLib& FFCodecLibrary(int index) {
  // An index out of range gets this default record instead of an access outside the array.
  static FFCodecLib none;
  if (index < 0 || index >= clCount) return none;
  return Libraries()[index];
}

void FFLoadCodecLib(int index) {
  if (index < 0 || index >= clCount) return;
  std::lock_guard<std::mutex> lock(g_loadLock);
  const FFCodecLib& lib = Libraries()[index];
  // A deferred library is left to LoadDeferred_. A library that has been loaded, complete or not,
  // is not loaded again.
  if (lib.Loaded || lib.Deferred) return;
  RunLoader_(index);
}

void FFDeferCodecLib(int index) {
  if (index < 0 || index >= clCount) return;
  {
    std::lock_guard<std::mutex> lock(g_loadLock);
    FFCodecLib& lib = Libraries()[index];
    if (lib.Loaded || lib.Deferred) return;
    // A library the file alone shows complete keeps its formats without being loaded; every
    // other outcome (rows withdrawn, trace lines, a module kept until shut-down) needs the loader.
    if (platform::CheckLibraryExports(lib.FileName, lib.Exports, lib.ExportCount) ==
        platform::LibraryCheck::kComplete) {
      lib.Deferred = true;
      g_pending[index].store(true, std::memory_order_release);
      return;
    }
  }
  // Called after the lock is released, because FFLoadCodecLib takes the non-recursive g_loadLock
  // itself. Another thread may load the library in between, and the Loaded test there covers that.
  FFLoadCodecLib(index);
}

void FFFreeCodecLib(int index) {
  if (index < 0 || index >= clCount) return;
  if (index == clWm) {
    // The write check belongs to this load of the library: the next load asks again.
    std::lock_guard<std::mutex> check(g_wmvCheckLock);
    if (g_wmvWithdrew) {
      FFEnableFormat(fidWMV, ffWrite);
      FFEnableFormat(fidWMA, ffWrite);
    }
    g_wmvWithdrew = false;
    g_wmvChecked = false;
  }
  std::lock_guard<std::mutex> lock(g_loadLock);
  // A library that is still deferred is dropped without ever being loaded.
  g_pending[index].store(false, std::memory_order_relaxed);
  g_loadNumber[index].store(0, std::memory_order_relaxed);
  FFCodecLib& lib = Libraries()[index];
  lib.Deferred = false;
  if (lib.Module != nullptr) platform::FreeLibrary(lib.Module);
  lib.Module = nullptr;
  lib.AllFound = false;
  lib.Loaded = false;
  // Together with AllFound being false, this makes FFCodecProc return null until the next load.
  for (void*& p : lib.Procs) p = nullptr;
  // A format withdrawn because this load found the library missing or short comes back: the
  // loader decides again when it runs.
  if (lib.Withdrew)
    for (int32_t i = 0; i < lib.WithdrawCount; ++i) FFEnableFormat(lib.Withdraw[i], lib.WithdrawWhich);
  lib.Withdrew = false;
}

void* FFCodecProc(int index, int32_t exportIndex) {
  if (index < 0 || index >= clCount) return nullptr;
  // A deferred library is loaded here on its first use, from whichever thread asks.
  LoadDeferred_(index);
  const FFCodecLib& lib = Libraries()[index];
  // Null for an incomplete library or for an index outside its export list.
  if (!lib.AllFound || exportIndex < 0 || exportIndex >= lib.ExportCount) return nullptr;
  return lib.Procs[exportIndex];
}

// A linear search by name. It goes through FFCodecProc, so it also loads a deferred library; an
// unknown name gives null.
void* FFCodecProcByName_(int index, const char* name) {
  const FFCodecLib& lib = FFCodecLibrary(index);
  for (int32_t i = 0; i < lib.ExportCount; ++i)
    if (std::strcmp(lib.Exports[i], name) == 0) return FFCodecProc(index, i);
  return nullptr;
}

uint32_t FFCodecLibLoadNumber(int index) {
  if (index < 0 || index >= clCount) return 0;
  LoadDeferred_(index);
  // 0 means the library is not completely loaded. A nonzero value that differs from one read
  // earlier means the library was loaded again since then.
  return g_loadNumber[index].load(std::memory_order_acquire);
}

bool FFCodecLibReady(int index) {
  if (index < 0 || index >= clCount) return false;
  // A deferred library counts as ready without being loaded, because its file passed the export
  // check.
  if (g_pending[index].load(std::memory_order_acquire)) return true;
  return Libraries()[index].AllFound;
}


void WmvCheckCanWrite() {
  std::lock_guard<std::mutex> lock(g_wmvCheckLock);
  // The test counts only once the loader has run: asked earlier, it would be spent on nothing.
  if (g_wmvChecked || !(Libraries()[clWm].Loaded || g_pending[clWm].load(std::memory_order_acquire))) return;
  g_wmvChecked = true;
  using CanWrite = int32_t (*)();
  // This lookup can load a deferred library, which takes g_loadLock while g_wmvCheckLock is held,
  // the permitted order.
  auto canWrite = reinterpret_cast<CanWrite>(FFCodecProcByName_(clWm, "wmv_can_write9"));
  // For an incomplete library the lookup gives null, and the check is spent without withdrawing
  // anything.
  if (canWrite == nullptr) return;
  // A result of 0 withdraws WMV and WMA writing, and g_wmvWithdrew lets FFFreeCodecLib enable them
  // again.
  if (platform::FpuGuarded(canWrite) == 0) {
    FFDisableFormat(fidWMV, ffWrite);
    FFDisableFormat(fidWMA, ffWrite);
    g_wmvWithdrew = true;
  }
}

void FFResetCodecLibsForTest() {
  // Unloads every library, which re-enables the withdrawn formats and resets the Windows Media
  // check.
  for (int i = 0; i < clCount; ++i) FFFreeCodecLib(i);
}

}  // namespace tavelo
