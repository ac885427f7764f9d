/*
 * Builds the filter strings of the open and save dialogs from the load and save format tables,
 * finds a format row by a file name's lower-cased extension, and maps a format and a bit depth to
 * the depth its writer saves. FFInit pads a picture to whole blocks and converts its depth into
 * prep.Temp; FFFree releases that copy, and FFInit calls it first, so one prep can be reused. The
 * remaining functions are guards that readers apply before making a picture a header describes,
 * saturating arithmetic for frame and rate figures, the commit step of a safe save, and
 * four-character code helpers. Every path that reads the save table calls FFBeforeWriteTable
 * first.
 */
#include "formats/ff_basic.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "base/posix_files.h"
#include "core/services/basic.h"
#include "core/services/errors.h"
#include "core/services/files.h"
#include "core/services/memory.h"
#include "core/services/trace.h"
#include "formats/ff_unit.h"

namespace tavelo {

namespace {

// The saturation ceiling shared by FFIntPart, FFMulPositive and TruncHalfDown.
constexpr int32_t kMaxInt = 0x7FFFFFFF;

// ASCII-only case mapping that ignores the C locale: bytes outside A-Z (or a-z) pass unchanged, so
// bytes above 127 are never altered.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// Name is the sort key, and Text is the finished pair that JoinEntries concatenates.
struct FilterEntry {
  std::string Name;
  std::string Text;  // name + "|" + patterns
};

// Inserts before the first entry whose name is greater, so equal names keep table order.
void InsertSorted(std::vector<FilterEntry>& list, FilterEntry entry) {
  // A linear scan, so n entries cost O(n^2) comparisons. std::string compares bytes, so upper-case
  // names sort before lower-case ones.
  auto it = list.begin();
  while (it != list.end() && !(entry.Name < it->Name)) ++it;
  list.insert(it, std::move(entry));
}

// The entries and the joined patterns of the rows that a filter lists.
void CollectRows(const FFFormatRec* rows, int count, uint32_t kindsMask, int32_t options,
                 std::vector<FilterEntry>& entries, std::string& patternsJoined) {
  for (int i = 0; i < count; ++i) {
    const FFFormatRec& row = rows[i];
    // Rows with a FormatId below 1 are skipped. A kindsMask of 0 admits every kind; any other mask
    // needs at least one bit in common with the row.
    if (row.FormatId < 1) continue;
    if (kindsMask != 0 && (row.Kinds & kindsMask) == 0) continue;
    std::string patterns, display;
    FFConvExt_(row.Extensions, patterns, display);
    std::string name = (options & ffoDescription) != 0 ? row.Description : row.ShortName;
    if ((options & ffoShowExts) != 0) name += " (" + display + ")";
    // No deduplication is done: two rows that list the same extension put its pattern into the
    // combined list twice.
    patternsJoined += patterns + ";";
    FilterEntry e;
    // For example, a row with short name "AVI" and extensions ".avi.divx", under ffoShowExts,
    // gives the Text "AVI (avi,divx)|*.avi;*.divx".
    e.Text = name + "|" + patterns;
    e.Name = std::move(name);
    InsertSorted(entries, std::move(e));
  }
  // The final ";" goes; a filter that lists nothing has none to lose.
  if (!patternsJoined.empty() && patternsJoined.back() == ';') patternsJoined.pop_back();
}

// Joins the entries in sorted order with '|' between them and no trailing bar; an empty list gives
// an empty string.
std::string JoinEntries(const std::vector<FilterEntry>& entries) {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += "|";
    out += entries[i].Text;
  }
  return out;
}

// Save depth table: FormatId, then the depth for 8, 15, 16, 24, 32 and any other depth.
const int32_t kSaveDepths[23][7] = {
    {6, 8, 15, 24, 24, 32, 24},  {3, 8, 15, 24, 24, 32, 24},  {5, 8, 8, 8, 8, 8, 8},
    {7, 8, 16, 16, 24, 32, 24},  {23, 24, 24, 24, 24, 24, 24}, {8, 24, 24, 24, 24, 24, 24},
    {2, 8, 24, 24, 24, 24, 24},  {9, 8, 24, 24, 24, 32, 24},  {1, 8, 15, 24, 24, 32, 24},
    {11, 24, 24, 24, 24, 24, 24}, {12, 0, 0, 0, 0, 0, 0},     {13, 24, 24, 24, 24, 32, 24},
    {14, 8, 24, 24, 24, 32, 24}, {15, 24, 24, 24, 24, 24, 24}, {10, 8, 24, 24, 24, 32, 24},
    {17, 24, 24, 24, 24, 24, 24}, {4, 8, 8, 8, 8, 8, 8},       {18, 0, 0, 0, 0, 0, 0},
    {19, 0, 0, 0, 0, 0, 0},      {27, 24, 24, 24, 24, 24, 24}, {21, 0, 0, 0, 0, 0, 0},
    {26, 0, 0, 0, 0, 0, 0},      {25, 24, 24, 24, 24, 24, 24},
};

// truncate(x + 0.4999) in extended precision, saturating at the int32 maximum.
int32_t TruncHalfDown(long double product) {
  // Adding 0.4999 instead of 0.5 makes an exact half round down: 2.5 becomes 2.9999 and truncates
  // to 2, while 2.6 becomes 3.0999 and truncates to 3.
  const long double sum = product + 0.4999L;
  // The negated comparison also routes NaN here, so a NaN saturates instead of reaching the
  // truncation.
  if (!(sum < 2147483648.0L)) return kMaxInt;  // also infinity
  const int64_t t = FpuTrunc(sum);
  if (t < 0) return 0;
  return static_cast<int32_t>(t);
}

}  // namespace

int64_t FFIntPart(double v) {
  if (std::isnan(v)) return 0;
  // The bounds are tested before the cast so that values beyond int32 saturate: 1e10 gives
  // 2147483647.
  if (v >= 2147483647.0) return kMaxInt;
  if (v <= -2147483648.0) return INT32_MIN;
  // Inside the range the cast truncates toward zero, so -2.7 gives -2.
  return static_cast<int64_t>(v);
}

void FFConvExt_(const std::string& exts, std::string& patterns, std::string& display) {
  patterns.clear();
  // Each '.' starts one extension, which runs to the next '.' or to the end; any text before the
  // first '.' is ignored.
  size_t pos = exts.find('.');
  while (pos != std::string::npos) {
    const size_t next = exts.find('.', pos + 1);
    const std::string ext = exts.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
    patterns += "*." + ext + ";";
    pos = next;
  }
  // Drops the trailing ';'. An input without a point leaves patterns empty.
  if (!patterns.empty()) patterns.pop_back();
  display = exts;
  for (char& c : display)
    if (c == '.') c = ',';
  // Removes the first character, which for a list that starts with a point is the leading comma.
  if (!display.empty()) display.erase(0, 1);
}

void FFMakeLoadFilter(uint32_t kindsMask, int32_t options, std::string& allPart, std::string& formatsPart) {
  allPart = (options & ffoAllFiles) != 0 ? "All Files (*.*)|*.*|" : "";
  // Only the first matching kind names the group, in this order: fkHasPictures, fkMovie,
  // fkHasSound, fkSound, fkStill. For example, a mask holding both fkMovie and fkStill gives "All
  // Movies".
  if ((kindsMask & fkHasPictures) != 0)
    allPart += "All Video Formats|";
  else if ((kindsMask & fkMovie) != 0)
    allPart += "All Movies|";
  else if ((kindsMask & fkHasSound) != 0)
    allPart += "All Audio Formats|";
  else if ((kindsMask & fkSound) != 0)
    allPart += "All Sounds|";
  else if ((kindsMask & fkStill) != 0)
    allPart += "All Images|";
  else
    allPart += "All Supported Formats|";
  std::vector<FilterEntry> entries;
  std::string patterns;
  // allPart ends with the joined patterns of every listed row, so the group entry matches every
  // format in formatsPart. When no row is listed, allPart ends in '|' with nothing after it.
  CollectRows(FFLoadFormats, kLoadFormatCount, kindsMask, options, entries, patterns);
  allPart += patterns;
  formatsPart = JoinEntries(entries);
}

void FFMakeSaveFilter(uint32_t kindsMask, int32_t options, std::string& filter) {
  FFBeforeWriteTable();
  // With ffoAllFiles, the caller's incoming filter text is kept as a prefix; without it, that text
  // is dropped, because filter is overwritten at the end.
  std::string out = (options & ffoAllFiles) != 0 ? filter + "All Files (*.*)|*.*|" : "";
  out += "All Supported Formats|";
  std::vector<FilterEntry> entries;
  std::string patterns;
  CollectRows(FFSaveFormats, kSaveFormatCount, kindsMask, options, entries, patterns);
  // Unlike the load filter, the group entry and the per-format entries are returned in a single
  // string.
  out += patterns + "|" + JoinEntries(entries);
  filter = out;
}

std::string FFFileExt_(const std::string& fileName) {
  const size_t dot = fileName.rfind('.');
  const size_t slash = fileName.rfind('/');
  // A point before the last '/' belongs to a folder name, so "/a.b/c" gives "". Only '/' counts as
  // a separator. A name ending in '.' gives ".".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
  return fileName.substr(dot);
}

void FFFindFormatByExt_(const std::string& fileName, const FFFormatRec* readTable, int32_t readCount,
                        const FFFormatRec* writeTable, int32_t writeCount, int32_t which, FFFormatRec& rec) {
  rec = FFFormatRec();
  rec.FormatId = kNoFormat;
  std::string ext = FFFileExt_(fileName);
  for (char& c : ext) c = LowerAscii(c);
  // A bare "." is no extension either.
  if (ext.size() < 2) return;
  const FFFormatRec* rows = which == ffWrite ? writeTable : readTable;
  const int32_t count = which == ffWrite ? writeCount : readCount;
  // Appending '.' to both the key and the list makes only whole extensions match: ".jp" becomes
  // ".jp." and is not found inside ".jpg.jpeg.".
  const std::string key = ext + ".";
  for (int32_t i = 0; i < count; ++i) {
    if (rows[i].FormatId < 1) continue;
    // The first qualifying row in table order wins, even when later rows share the extension.
    if ((rows[i].Extensions + ".").find(key) != std::string::npos) {
      rec = rows[i];
      return;
    }
  }
}

void FFGetFormat(const std::string& fileName, FFFormatRec& rec, int32_t which) {
  if (which == ffWrite) FFBeforeWriteTable();
  FFFindFormatByExt_(fileName, FFLoadFormats, kLoadFormatCount, FFSaveFormats, kSaveFormatCount, which, rec);
}

int32_t FFGetFormatId(const std::string& fileName, int32_t which) {
  FFFormatRec rec;
  FFGetFormat(fileName, rec, which);
  return rec.FormatId;
}

// True only when FFGetFormatById finds a save row for formatId; the record it fills is discarded.
bool FFCanSave(int32_t formatId) {
  FFFormatRec rec;
  return FFGetFormatById(rec, formatId, ffWrite);
}

int32_t FFSaveDepthRow_(int32_t formatId) {
  // Returns the row index, not the format id: the first row whose first column equals formatId.
  for (int32_t i = 0; i < 23; ++i)
    if (kSaveDepths[i][0] == formatId) return i;
  return kNoFormat;
}

int32_t FFSaveDepth(int32_t formatId, int32_t bpp) {
  FFBeforeWriteTable();
  const int32_t row = FFSaveDepthRow_(formatId);
  if (row == kNoFormat) return kNoFormat;
  // Column 6 takes any depth not listed. For the row {9, 8, 24, 24, 24, 32, 24}, bpp 4 gives 24
  // and bpp 32 gives 32.
  int col = 6;
  switch (bpp) {
    case 8: col = 1; break;
    case 15: col = 2; break;
    case 16: col = 3; break;
    case 24: col = 4; break;
    case 32: col = 5; break;
    default: break;
  }
  return kSaveDepths[row][col];
}

namespace {

// The nearest multiple of block, but never less than one block: a picture smaller than half a
// block is still written, at one block.
int32_t RoundToBlock(int32_t side, int32_t block) {
  // Adding half a block before truncating makes halves round up. Side 10 with block 4 gives (10 +
  // 2) / 4 * 4 = 12. Side 1 with block 4 gives 0, which is raised to 4.
  const int64_t n = (static_cast<int64_t>(side) + block / 2) / block * block;
  // A result above the int32 maximum is stepped back by one block so that it fits.
  return static_cast<int32_t>(n < block ? block : (n > 0x7FFFFFFF ? n - block : n));
}

}  // namespace

void FFInit(int32_t formatId, FFSavePrep& prep, const Qimg& img, int32_t block) {
  TraceScope trace("FFBasic.FFInit");
  ClearError();
  // Releases whatever an earlier call left in prep, so Temp and Picture start empty.
  FFFree(prep);
  if (!ImgAssigned(img)) SetError(ecMovie2, 1, __LINE__);
  if (block < 1) block = 1;
  // The operations take their source by reference; none of them changes it.
  Qimg& src = const_cast<Qimg&>(img);
  const Qimg* current = &img;
  // Padding is needed only when a side is not a whole number of blocks. The copy is zero-filled,
  // the source is inserted at the top-left corner, and its palette and resolution are carried
  // over.
  if (img.Width % block != 0 || img.Height % block != 0) {
    _imgalloc_(prep.Temp, RoundToBlock(img.Width, block), RoundToBlock(img.Height, block), img.Bpp, __LINE__,
               "FFBasic.FFInit.ffi.temp_img");
    FillMem(prep.Temp.Data, prep.Temp.Size, 0);
    ImgInsert(src, prep.Temp, 0, 0);
    ImgCopyPalette(img, prep.Temp);
    prep.Temp.XRes = img.XRes;
    prep.Temp.YRes = img.YRes;
    prep.Owned = -1;
    current = &prep.Temp;
  }
  // The depth is looked up from the source's Bpp, which padding leaves unchanged.
  const int32_t depth = FFSaveDepth(formatId, img.Bpp);
  if (depth == kNoFormat) SetError(ecMovie2, 1, __LINE__);
  // The conversion reads the padded copy when there is one, so both steps can apply. When the
  // depth already matches, nothing is converted, and Picture may stay the caller's img.
  if (depth != img.Bpp) {
    ImgConvBpp(const_cast<Qimg&>(*current), prep.Temp, depth);
    prep.Temp.XRes = img.XRes;
    prep.Temp.YRes = img.YRes;
    prep.Owned = -1;
    current = &prep.Temp;
  }
  // When no step ran, Picture points at the caller's img, so that img must stay alive for as long
  // as prep is used.
  prep.Picture = current;
}

void FFFree(FFSavePrep& prep) {
  // A nonzero Owned marks Temp as allocated by FFInit. Picture is cleared either way, so no
  // pointer to the caller's picture is kept.
  if (prep.Owned != 0) ImgFree(prep.Temp);
  prep.Owned = 0;
  prep.Picture = nullptr;
}

void FFVideoInit(FFVideoOpts& opts, int32_t formatId) {
  // Releases the Data of any earlier options before the new format's defaults fill the record.
  FFVideoFree(opts);
  opts.FormatId = formatId;
  // A format without defaults of its own has no valid options.
  const FFUnit* unit = FFUnitById(formatId);
  const bool valid = unit != nullptr && unit->SaveDefaults != nullptr;
  if (valid) unit->SaveDefaults(opts);
  opts.Valid = valid ? -1 : 0;
  // The name is computed after the defaults so that it reflects them. It is "N/A" unless the unit
  // supplies a CodecName callback.
  FFVideoGetCodecName(opts, opts.CodecName);
}

void FFVideoFree(FFVideoOpts& opts) {
  // Returns every field to its default-constructed value, so a freed record equals a new one.
  MemFree(opts.Data);
  opts.Data = nullptr;
  opts.FormatId = 0;
  opts.Codec = 0;
  opts.Quality = 0;
  opts.XRes = 0;
  opts.YRes = 0;
  opts.Valid = 0;
  opts.CodecName.clear();
}

void FFAudioFree(FFAudioOpts& opts) {
  MemFree(opts.Data);
  opts.Data = nullptr;
}

void FFVideoGetCodecName(const FFVideoOpts& opts, std::string& name) {
  std::string out = "N/A";
  const FFUnit* unit = FFUnitById(opts.FormatId);
  if (unit != nullptr && unit->CodecName != nullptr) unit->CodecName(opts, out);
  // Cuts the name to 255 with CutUtf8, the length the CodecName field is stated to keep.
  name = CutUtf8(out, 255);
}

double FFFramesToSeconds(int32_t count, double rate) {
  // A NaN rate fails rate > 0 and gives 0. For example, 25 frames at a rate of 25.0 give 1.0.
  if (count > 0 && rate > 0) return count / rate;
  return 0;
}

namespace {
constexpr int64_t kMaxPictureBytes = 2000000000;
// 0 means no limit. It is atomic so that a test can set it while reader threads check it; no other
// data is ordered by it.
std::atomic<int32_t> g_pictureSideLimit{0};
}  // namespace

bool FFPictureFits(int64_t width, int64_t height, int64_t bytesPP) {
  if (width < 0 || height < 0 || bytesPP < 0) return false;
  const int32_t side = g_pictureSideLimit.load(std::memory_order_relaxed);
  if (side > 0 && (width > side || height > side)) return false;
  // A zero side or depth fits, because the byte count is 0.
  if (width == 0 || height == 0 || bytesPP == 0) return true;
  // Divisions instead of the product: sides from 32-bit fields would overflow it.
  if (width > kMaxPictureBytes / height) return false;
  // The byte count is checked by dividing the limit: 20000 x 20000 at 4 bytes is 4e8 pixels
  // against 2e9 / 4 = 5e8, so it fits.
  return width * height <= kMaxPictureBytes / bytesPP;
}

namespace {
// FFmpeg's av_image_check_size: (w + 128) x (h + 128) < INT_MAX / 8.
constexpr int64_t kMaxPicturePixels = 0x7FFFFFFF / 8;
// Pictures up to this many pixels are made whatever their data (4096 x 4096).
constexpr int64_t kFreePicturePixels = int64_t{4096} * 4096;
// The most pixels one byte of data may give beyond that.
constexpr int64_t kMaxPixelsPerDataByte = 512;
}  // namespace

std::string FFPictureDataRefusal(int64_t width, int64_t height, int64_t dataBytes) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  // Negative sides are rejected first, with their own message.
  if (width < 0 || height < 0) return "Image header invalid.";
  // Sides below 2^31 keep every product here within 64 bits.
  if (width >= 0x80000000LL || height >= 0x80000000LL ||
      (width + 128) * (height + 128) >= kMaxPicturePixels)
    return "Picture too large: " + size + ".";
  const int64_t pixels = width * height;
  // A negative data size counts as 0.
  const int64_t data = std::max<int64_t>(dataBytes, 0);
  // Both tests must hold for a refusal. For 5000 x 5000 = 25,000,000 pixels, the data must be at
  // least 25,000,000 / 512 = 48,828 bytes, so 40,000 bytes is refused.
  if (pixels > kFreePicturePixels && pixels / kMaxPixelsPerDataByte > data)
    return "Picture too large for its data: " + size + " from " + std::to_string(data) + " bytes.";
  return std::string();
}

bool FFPictureFitsData(int64_t width, int64_t height, int64_t dataBytes) {
  return FFPictureDataRefusal(width, height, dataBytes).empty();
}

void FFCheckPictureData(int64_t width, int64_t height, int64_t dataBytes, int32_t line) {
  const std::string refusal = FFPictureDataRefusal(width, height, dataBytes);
  // Sets the text error only when a refusal message exists.
  if (!refusal.empty()) SetErrorText(ecText, refusal, line);
}

void FFSetPictureSideLimitForTest(int32_t maxSide) {
  // Any maxSide of 0 or below is stored as 0.
  g_pictureSideLimit.store(maxSide > 0 ? maxSide : 0, std::memory_order_relaxed);
}

int32_t FFMulPositive(int32_t a, int32_t b) {
  // a must be at least 1 and b positive; any other input gives 0.
  if (a < 1 || b <= 0) return 0;
  // The 64-bit product of two int32 values cannot overflow: 70000 x 70000 = 4.9e9 and saturates to
  // 2147483647.
  const int64_t p = static_cast<int64_t>(a) * b;
  return p > kMaxInt ? kMaxInt : static_cast<int32_t>(p);
}

int32_t FFRoundProduct(double a, double b) {
  if (!(a > 0) || !(b > 0)) return 0;
  // The product is formed in long double. For example, 29.97 x 10 = 299.7, plus 0.4999 is
  // 300.1999, which truncates to 300.
  return TruncHalfDown(static_cast<long double>(a) * b);
}

int32_t FFRoundProduct3(int32_t n, double a, double b) {
  if (!(a > 0) || !(b > 0) || n < 1) return 0;
  return TruncHalfDown(static_cast<long double>(a) * b * n);
}

void FFSaveCommit_(platform::SafeSave& save) {
  // A Commit result of 0 is success. On failure, the temporary name becomes the last file name for
  // the error, and Synced being true means the data reached the disk, so the rename is what
  // failed.
  if (save.Commit() == 0) return;
  LastFileName() = save.Temp();
  SetError(ecFile, save.Synced() ? 10 : 4, __LINE__);
}

void FourCCToStr(uint32_t code, std::string& s) {
  s.assign(4, '\0');
  // Lowest byte first: FFMakeRGBA('a','b','c','d') gives "abcd". Zero bytes are copied as they
  // are, so s always holds four characters.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((code >> (8 * i)) & 0xFF);
}

bool FourCCSame(uint32_t a, uint32_t b) {
  for (int i = 0; i < 4; ++i) {
    // Compares byte by byte with ASCII letters folded to upper case, so "avc1" and "AVC1" are the
    // same.
    const char ca = UpperAscii(static_cast<char>((a >> (8 * i)) & 0xFF));
    const char cb = UpperAscii(static_cast<char>((b >> (8 * i)) & 0xFF));
    if (ca != cb) return false;
  }
  return true;
}

}  // namespace tavelo
