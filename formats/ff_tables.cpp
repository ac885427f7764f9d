/*
 * Holds the constant read and write rows, the live tables copied from them at static
 * initialization, two working copies of each table, and the map from format id to unit.
 * FFDisableFormat blanks the first matching live row and the same index in working copy 0.
 * FFEnableFormat refills that index from the constant row. Neither touches copy 1, which keeps
 * what FFInitTables copied. Both lookups run FFBeforeWriteTable before they read the write table,
 * so the Windows Media check can withdraw its rows first.
 */
#include "formats/ff_tables.h"

#include "core/services/basic.h"
#include "formats/ff_codec_libs.h"
#include "formats/ff_unit.h"
#include "formats/units/ff_avi.h"
#include "formats/units/ff_bay.h"
#include "formats/units/ff_cvr.h"
#include "formats/units/ff_flc.h"
#include "formats/units/ff_gif.h"
#include "formats/units/ff_jp2.h"
#include "formats/units/ff_jpg.h"
#include "formats/units/ff_mpg.h"
#include "formats/units/ff_ogg.h"
#include "formats/units/ff_png.h"
#include "formats/units/ff_pnm.h"
#include "formats/units/ff_ras.h"
#include "formats/units/ff_sgi.h"
#include "formats/units/ff_tga_pcx_bmp.h"
#include "formats/units/ff_tif.h"
#include "formats/units/ff_wav.h"
#include "formats/units/ff_wmv.h"
#include "formats/units/ff_xpm.h"
#include "formats/units/ff_zmv.h"

namespace tavelo {

namespace {

// Fields in FFFormatRec order: id, kinds, extensions, short, long and description names. Kinds
// combine the header's bits: 9 is still plus pictures, 26 is movie plus pictures plus sound, 20 is
// sound plus sound data, and 10 is movie plus pictures. Each id appears once, and the row order is
// the table order.
const FFFormatRec kLoadRows[kLoadFormatCount] = {
    {7, 26, ".zmv", "ZMV", "Zoned Motion Video", "ZMV, Zoned Motion Video"},
    {4, 11, ".gif.giff", "GIF", "Graphics Interchange Format", "GIF, Graphics Interchange Format"},
    {3, 9, ".bmp.dib.rle", "BMP", "Windows Device Independent Bitmap", "BMP/DIB, Windows Device Independent Bitmap"},
    {5, 10, ".flc.fli", "FLIC", "Autodesk FLIC", "FLIC/FLIC-Pro, Autodesk"},
    {14, 9, ".ras.sun.im1.rast", "RGB", "Sun Raster Image", "RAS, Sun Raster Image"},
    {13, 9, ".rgb.rgba.bw.sgi", "SGI", "Silicon Graphics Image", "RGB, Silicon Graphics Image"},
    {15, 11, ".pnm.ppm.pgm", "PNM", "Portable Image", "PNM, Portable Image"},
    {2, 9, ".pcx", "PCX", "Zsoft Paintbrush", "PCX, Zsoft Paintbrush"},
    {9, 9, ".png", "PNG", "Portable Network Graphics", "PNG, Portable Network Graphics"},
    {6, 26, ".avi.ivf.divx", "AVI", "Windows Audio Video Interleaved", "AVI, Windows Audio Video Interleaved"},
    {12, 20, ".wav", "WAV", "Windows Wave Sound", "WAV, Windows Wave Sound"},
    {8, 9, ".jpg.jpeg.jif.jfif.J.jpe", "JPEG", "Joint Photographic Experts Group", "JPEG, Joint Photographic Experts Group"},
    {10, 9, ".tif.tiff.tim", "TIFF", "Tagged Image File Format", "TIFF, Tagged Image File Format"},
    {11, 26, ".mpg.mpeg.m1v.m2v.dat.vob.mpe", "MPEG", "Moving Pictures Experts Group", "MPEG, Moving Pictures Experts Group"},
    {1, 9, ".tga.targa", "TGA", "Truevision Targa", "TGA, Truevision Targa"},
    {16, 9, ".bay.tp2", "BAY", "Bayer Image", "BAY, Bayer Image"},
    {17, 9, ".xpm.pm", "XPM", "X PixMap", "XPM, X PixMap"},
    {18, 20, ".mp3.mp2.m2a.mpa", "MPA", "MPEG Audio Layer I/II/III", "MPA, MPEG Audio Layer I/II/III"},
    {21, 20, ".ac3", "AC3", "Dolby Digital Compatible", "AC3, Dolby Digital Compatible"},
    {27, 26, ".ogv.ogg", "OGV", "Ogg Video/Audio", "OGV, Ogg Video/Audio"},
    {19, 20, ".ogg.oga", "OGA", "Ogg Audio", "OGA, Ogg Audio"},
    {20, 10, ".cin.cine", "CINE", "Vision Research Cine", "CINE, Vision Research Cine"},
    {23, 9, ".jp2.jpc.j2k.j2c", "JP2", "JPEG-2000 Image", "JP2, JPEG-2000 Image"},
    {25, 26, ".wmv.wm", "WMV", "Windows Media Video / Audio", "WMV, Windows Media Video / Audio"},
    {26, 20, ".wma", "WMA", "Windows Media Audio", "WMA, Windows Media Audio"},
};

// GIF is written as kinds 10 (a movie with pictures) but read as 11, which adds the still bit.
// Like the read rows, each index here matches the same index in FFSaveFormats.
const FFFormatRec kSaveRows[kSaveFormatCount] = {
    {21, 20, ".ac3", "AC3", "Dolby Digital Compatible", "AC3, Dolby Digital Compatible"},
    {6, 26, ".avi.divx", "AVI", "Windows Audio Video Interleaved", "AVI, Windows Audio Video Interleaved"},
    {3, 9, ".bmp.dib", "BMP", "Windows Device Independent Bitmap", "BMP/DIB, Windows Device Independent Bitmap"},
    {5, 10, ".flc", "FLIC", "Autodesk FLIC", "FLIC/FLIC-Pro, Autodesk"},
    {4, 10, ".gif", "GIF", "Graphics Interchange Format", "GIF, Graphics Interchange Format"},
    {7, 26, ".zmv", "ZMV", "Zoned Motion Video", "ZMV, Zoned Motion Video"},
    {23, 9, ".jp2.jpc", "JP2", "JPEG-2000 Image", "JP2, JPEG-2000 Image"},
    {8, 9, ".jpg.jpeg", "JPEG", "Joint Photographic Experts Group", "JPEG, Joint Photographic Experts Group"},
    {11, 26, ".mpg.mpeg.m1v.dat", "MPEG", "Moving Pictures Experts Group", "MPEG, Moving Pictures Experts Group"},
    {18, 20, ".mp2", "MPA", "MPEG Audio Layer II", "MP2, MPEG Audio Layer II"},
    {27, 26, ".ogv", "OGV", "Ogg Video/Audio", "OGV, Ogg Video/Audio"},
    {19, 20, ".ogg.oga", "OGA", "Ogg Audio", "OGA, Ogg Audio"},
    {2, 9, ".pcx", "PCX", "Zsoft Paintbrush", "PCX, Zsoft Paintbrush"},
    {9, 9, ".png", "PNG", "Portable Network Graphics", "PNG, Portable Network Graphics"},
    {15, 9, ".ppm.pnm", "PPM", "Portable PixelMap", "PPM, Portable PixelMap"},
    {14, 9, ".ras.sun.im1", "RGB", "Sun Raster Image", "RAS, Sun Raster Image"},
    {13, 9, ".rgb.sgi", "SGI", "Silicon Graphics Image", "RGB, Silicon Graphics Image"},
    {1, 9, ".tga", "TGA", "Truevision Targa", "TGA, Truevision Targa"},
    {10, 9, ".tif.tiff", "TIFF", "Tagged Image File Format", "TIFF, Tagged Image File Format"},
    {12, 20, ".wav", "WAV", "Windows Wave Sound", "WAV, Windows Wave Sound"},
    {26, 20, ".wma", "WMA", "Windows Media Audio", "WMA, Windows Media Audio"},
    {25, 26, ".wmv.wm", "WMV", "Windows Media Video / Audio", "WMV, Windows Media Video / Audio"},
    {17, 9, ".xpm", "XPM", "X PixMap", "XPM, X PixMap"},
};

// The unit that serves each format id (formats/ff_unit.h): what the dispatcher calls. Blanking a
// row above withdraws a format from lookups and filters, not its unit; ids 22 and 24 have a unit
// but no row.
struct UnitRow {
  int32_t FormatId;
  const FFUnit* Unit;
};
// FFUnitById takes the first row with the id. fidMPA and fidAC3 both lead to kMpegAudioUnit.
const UnitRow kUnitRows[] = {
    {fidTGA, &kTgaUnit},    {fidPCX, &kPcxUnit},        {fidBMP, &kBmpUnit},       {fidGIF, &kGifUnit},
    {fidFLIC, &kFlcUnit},   {fidAVI, &kAviUnit},        {fidZMV, &kZmvUnit},       {fidJPEG, &kJpegUnit},
    {fidPNG, &kPngUnit},    {fidTIFF, &kTiffUnit},      {fidMPEG, &kMpegUnit},     {fidWAV, &kWavUnit},
    {fidSGI, &kSgiUnit},    {fidRAS, &kRasUnit},        {fidPNM, &kPnmUnit},       {fidBAY, &kBayUnit},
    {fidXPM, &kXpmUnit},    {fidMPA, &kMpegAudioUnit},  {fidOGA, &kOggAudioUnit},  {fidCINE, &kCineUnit},
    {fidAC3, &kMpegAudioUnit}, {fidMP4, &kMpeg4Unit},   {fidJP2, &kJp2Unit},       {fidMPEGX, &kMpegXUnit},
    {fidWMV, &kWmvUnit},    {fidWMA, &kWmaUnit},        {fidOGV, &kOggVideoUnit},
};

// N is deduced from both arrays, so the constant and live tables must have the same length.
template <size_t N>
void CopyRows(const FFFormatRec (&from)[N], FFFormatRec (&to)[N]) {
  for (size_t i = 0; i < N; ++i) to[i] = from[i];
}

// Copy 0 follows every blanking and restoring; copy 1 only changes when FFInitTables runs again.
FFFormatRec g_loadWork[2][kLoadFormatCount];
FFFormatRec g_saveWork[2][kSaveFormatCount];

// Blanks the first row with the id in rows[0..count); returns its index or -1.
int BlankFirst(FFFormatRec* rows, int count, int32_t formatId) {
  for (int i = 0; i < count; ++i) {
    if (rows[i].FormatId == formatId) {
      // A default record has id 0, so a later search for the same id passes over it. Disabling an
      // id twice finds nothing the second time and returns -1.
      rows[i] = FFFormatRec();
      return i;
    }
  }
  return -1;
}

// Puts back the first blanked row whose constant row has the id; returns its index or -1.
template <size_t N>
int RestoreFirst(const FFFormatRec (&constant)[N], FFFormatRec (&rows)[N], int32_t formatId) {
  for (size_t i = 0; i < N; ++i) {
    // The live row must be blank. The constant row at the same index carries the id, because
    // blanking keeps positions and the live rows were copied one to one. A row that was never
    // blanked is left as it is.
    if (constant[i].FormatId == formatId && rows[i].FormatId == 0) {
      rows[i] = constant[i];
      return static_cast<int>(i);
    }
  }
  return -1;
}

}  // namespace

// kLoadRows is defined earlier in this file, so its strings are built before these copies are
// made.
FFFormatRec FFLoadFormats[kLoadFormatCount] = {
    kLoadRows[0],  kLoadRows[1],  kLoadRows[2],  kLoadRows[3],  kLoadRows[4],
    kLoadRows[5],  kLoadRows[6],  kLoadRows[7],  kLoadRows[8],  kLoadRows[9],
    kLoadRows[10], kLoadRows[11], kLoadRows[12], kLoadRows[13], kLoadRows[14],
    kLoadRows[15], kLoadRows[16], kLoadRows[17], kLoadRows[18], kLoadRows[19],
    kLoadRows[20], kLoadRows[21], kLoadRows[22], kLoadRows[23], kLoadRows[24],
};
FFFormatRec FFSaveFormats[kSaveFormatCount] = {
    kSaveRows[0],  kSaveRows[1],  kSaveRows[2],  kSaveRows[3],  kSaveRows[4],  kSaveRows[5],
    kSaveRows[6],  kSaveRows[7],  kSaveRows[8],  kSaveRows[9],  kSaveRows[10], kSaveRows[11],
    kSaveRows[12], kSaveRows[13], kSaveRows[14], kSaveRows[15], kSaveRows[16], kSaveRows[17],
    kSaveRows[18], kSaveRows[19], kSaveRows[20], kSaveRows[21], kSaveRows[22],
};

void FFInitTables() {
  // Both copies take the live tables as they stand now. Called after blanking, they start out
  // blank at those rows.
  for (int i = 0; i < kLoadFormatCount; ++i) g_loadWork[0][i] = g_loadWork[1][i] = FFLoadFormats[i];
  for (int i = 0; i < kSaveFormatCount; ++i) g_saveWork[0][i] = g_saveWork[1][i] = FFSaveFormats[i];
}

void FFTablesUnitInit() {
  CountInitPart();
  FFInitTables();
}

void FFDisableFormat(int32_t formatId, int32_t which) {
  if ((which & ffRead) != 0) {
    // Only the read table's index is mirrored into copy 0. A -1 result (no such row, or already
    // blanked) leaves the copy unchanged.
    const int i = BlankFirst(FFLoadFormats, kLoadFormatCount, formatId);
    if (i >= 0) g_loadWork[0][i] = FFFormatRec();
  }
  if ((which & ffWrite) != 0) {
    // Calling with ffBoth (3) blanks in both tables, and each table is searched on its own.
    const int i = BlankFirst(FFSaveFormats, kSaveFormatCount, formatId);
    if (i >= 0) g_saveWork[0][i] = FFFormatRec();
  }
}

void FFEnableFormat(int32_t formatId, int32_t which) {
  // Constant rows never hold an id below 1, so zero and negative ids are turned away without
  // searching.
  if (formatId < 1) return;
  if ((which & ffRead) != 0) {
    const int i = RestoreFirst(kLoadRows, FFLoadFormats, formatId);
    // The working copy is given the restored live row, so copy 0 and the live table stay equal at
    // this index.
    if (i >= 0) g_loadWork[0][i] = FFLoadFormats[i];
  }
  if ((which & ffWrite) != 0) {
    const int i = RestoreFirst(kSaveRows, FFSaveFormats, formatId);
    if (i >= 0) g_saveWork[0][i] = FFSaveFormats[i];
  }
}

const FFUnit* FFUnitById(int32_t formatId) {
  for (const UnitRow& row : kUnitRows)
    if (row.FormatId == formatId) return row.Unit;
  return nullptr;
}

// WmvCheckCanWrite runs once per load of wmcodec, so calling this before every read of the write
// table is cheap after the first call.
void FFBeforeWriteTable() { WmvCheckCanWrite(); }

bool FFGetFormatByIndex(FFFormatRec& rec, int32_t index, int32_t which) {
  // Only exactly 2 selects the write table; ffBoth (3) reads the read table. The check runs before
  // the bounds test, so even an out-of-range index can withdraw the Windows Media rows.
  if (which == ffWrite) {
    FFBeforeWriteTable();
    if (index < 0 || index >= kSaveFormatCount) return false;
    // A blanked row is copied like any other, and the caller sees id 0.
    rec = FFSaveFormats[index];
    return true;
  }
  if (index < 0 || index >= kLoadFormatCount) return false;
  rec = FFLoadFormats[index];
  return true;
}

bool FFGetFormatById(FFFormatRec& rec, int32_t formatId, int32_t which) {
  const FFFormatRec* rows = FFLoadFormats;
  int count = kLoadFormatCount;
  if (which == ffWrite) {
    // This runs first, so after the check withdraws WMV a request for fidWMV with ffWrite finds no
    // row and returns false.
    FFBeforeWriteTable();
    rows = FFSaveFormats;
    count = kSaveFormatCount;
  }
  // A blanked row has id 0; asking for id 0 must not find it.
  if (formatId < 1) return false;
  // The search is linear in table order, and the first match wins.
  for (int i = 0; i < count; ++i) {
    if (rows[i].FormatId == formatId) {
      rec = rows[i];
      return true;
    }
  }
  return false;
}

const FFFormatRec& FFWorkingRow(int32_t which, int copy, int32_t index) {
  static const FFFormatRec kEmpty;
  // A bad copy number or index returns a static empty row (id 0) instead of failing, so callers
  // always get a valid reference.
  if (copy < 0 || copy > 1) return kEmpty;
  if (which == ffWrite) return index >= 0 && index < kSaveFormatCount ? g_saveWork[copy][index] : kEmpty;
  return index >= 0 && index < kLoadFormatCount ? g_loadWork[copy][index] : kEmpty;
}

void FFRestoreTablesForTest() {
  // This puts back every blanked row in the live tables, then FFInitTables resets both working
  // copies to match.
  CopyRows(kLoadRows, FFLoadFormats);
  CopyRows(kSaveRows, FFSaveFormats);
  FFInitTables();
}

}  // namespace tavelo
