// The main window's own commands: recent lists, screenshots, file operations, the current-frame
// report, the frame rate, volume, fitting, help and the caption.
#include <QAction>
#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "app/w_tavelo_input_fps.h"
#include "app/w_tavelo_main.h"
#include "app/w_tavelo_main_cmdline.h"
#include "base/posix_files.h"
#include "core/services/basic.h"
#include "core/services/errors.h"
#include "core/services/monitor.h"
#include "core/services/path_utils.h"
#include "core/services/text_utils.h"
#include "core/services/trace.h"
#include "core/services/win_utils.h"
#include "formats/conform.h"
#include "formats/ff_basic.h"
#include "kit/history.h"
#include "kit/kit_utils.h"
#include "player/med_player.h"
#include "platform/shell/shell.h"
#include "player/player_action.h"

namespace tavelo {

namespace {

// An empty path answers false before the filesystem is asked. The error_code overload makes a
// missing or unreadable path answer false instead of throwing. Only a regular file counts, so a
// folder here gives false.
bool FileExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// The same test for folders. It checks a remembered recent or screenshot folder before that folder
// is used.
bool FolderExists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && std::filesystem::is_directory(path, ec);
}

// Only the 26 ASCII capitals change; every other byte, UTF-8 included, passes through as it is.
// For example, ".MP4" gives ".mp4".
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

void TfrmPlayer::SetMainCaption(const std::string& fileName) {
  setWindowTitle(QString::fromStdString(MainCaption(fileName)));
}

// Commands that arrive after the window was closed or after ProgramDone ran are dropped. An index
// for which the player has no action does nothing.
void TfrmPlayer::RunAction(int32_t index) {
  if (closing_ || done_) return;
  if (Player != nullptr && Player->Action(index) != nullptr) Player->Action(index)->Click();
}

// A menu item tied to a player command follows that command's enabled state. It is false without a
// player or without an action at that index.
bool TfrmPlayer::ActionEnabled(int32_t index) const {
  return Player != nullptr && Player->Action(index) != nullptr && Player->Action(index)->Enabled();
}

// All three status flags must be nonzero: a file is open, it has video, and the player supports
// that video.
bool TfrmPlayer::HasPictures() const {
  if (Player == nullptr) return false;
  QMedPlayerStatus status;
  Player->GetStatus(status);
  return status.FileOpen != 0 && status.Description.Video.HasVideo != 0 && status.Description.Video.VideoSupported != 0;
}

// The full name from the player's status, or "" when no file is open.
std::string TfrmPlayer::OpenFileName() const {
  if (Player == nullptr || !Player->IsFileOpen()) return "";
  QMedPlayerStatus status;
  Player->GetStatus(status);
  return status.Description.FileName;
}

// Changing items while a menu of the menu bar is on the screen would alter the shown menu. The
// change is only marked due here, and ApplyMenuState clears the mark.
void TfrmPlayer::UpdateMenuState() {
  if (menusUp_ > 0) {
    menuStateDue_ = true;
    return;
  }
  ApplyMenuState();
}

// Items bound to a player command mirror that command. The window's own commands depend on an open
// file and on pictures: Frame Rate needs the file-info command and pictures, and both screenshot
// items need an open file with pictures.
void TfrmPlayer::ApplyMenuState() {
  menuStateDue_ = false;
  const bool open = Player != nullptr && Player->IsFileOpen();
  const bool pictures = HasPictures();
  Menu.Open->setEnabled(ActionEnabled(paOpenFile));
  Menu.FileInfo->setEnabled(ActionEnabled(paFileInfo));
  Menu.Options->setEnabled(ActionEnabled(paOptions));
  Menu.Stop->setEnabled(ActionEnabled(paStop));
  Menu.NextPicture->setEnabled(ActionEnabled(paPicFwd));
  Menu.PreviousPicture->setEnabled(ActionEnabled(paPicBack));
  Menu.FiveSecondsForward->setEnabled(ActionEnabled(paFiveSecsFwd));
  Menu.FiveSecondsBackward->setEnabled(ActionEnabled(paFiveSecsBack));
  Menu.FivePercentForward->setEnabled(ActionEnabled(paFivePercFwd));
  Menu.FivePercentBackward->setEnabled(ActionEnabled(paFivePercBack));
  Menu.GoToStart->setEnabled(ActionEnabled(paGoToStart));
  Menu.GoToEnd->setEnabled(ActionEnabled(paGoToEnd));
  Menu.Close->setEnabled(open);
  Menu.Copy->setEnabled(open);
  Menu.MoveRename->setEnabled(open);
  Menu.Delete->setEnabled(open);
  Menu.PlayPause->setEnabled(open);
  Menu.CurrentFrameInfo->setEnabled(pictures);
  Menu.FrameRate->setEnabled(ActionEnabled(paFileInfo) && pictures);
  Menu.SaveScreenshot->setEnabled(open && pictures);
  Menu.QuickScreenshot->setEnabled(open && pictures);
}

// Clearing the caption and refreshing the menu greys Close, Copy, Move and Delete until the next
// open.
void TfrmPlayer::CloseFile() {
  if (Player != nullptr) Player->CloseFile();
  SetMainCaption("");
  UpdateMenuState();
}

// The file goes on the recent files and its folder, from ExtractFilePath, on the recent folders.
void TfrmPlayer::AddToHistory(const std::string& path) {
  if (RecentFiles != nullptr) RecentFiles->Add(path);
  if (RecentFolders != nullptr) RecentFolders->Add(ExtractFilePath(path));
}

bool TfrmPlayer::OpenInPlayer(const std::string& fileName) {
  // A drop, a recent-list click or the command line can arrive while an open lets pending
  // messages run: the running open goes on and no second one starts.
  if (Player == nullptr || closing_ || done_ || fileName.empty()) return false;
  bool opened = false;
  {
    // The guard on opening_ fails while another open from this window runs. That call returns
    // false and reports nothing.
    const ReentryGuard entry(opening_);
    if (!entry) return false;
    opened = Player->OpenFile(fileName);
  }
  // Player is tested again after the open has let events run. A failure is reported only when the
  // player is not still opening.
  if (!opened && Player != nullptr && !Player->IsOpening()) ReportFailedOpen(fileName);
  return opened;
}

// The player's own error text wins; the generic sentence is used only when that text is empty.
void TfrmPlayer::ReportFailedOpen(const std::string& fileName) {
  const std::string text =
      Player->ErrorText.empty() ? "File \"" + fileName + "\" could not be opened." : Player->ErrorText;
  ReportError(text);
  // No playback will ever end to close the window.
  if (CloseFlag) QTimer::singleShot(0, this, [this] { close(); });
}

void TfrmPlayer::ReportError(const std::string& text) {
  if (!CloseFlag) {
    ShowError(text);
    return;
  }
  // Nobody is there to answer a box: the reason goes to stderr and the run counts as failed.
  std::string line;
  // Each carriage return becomes a space, and a following '\n' stays. "a\r\nb" prints as "a " and
  // "b" on two lines.
  for (char c : text) line += c == '\r' ? ' ' : c;
  std::fprintf(stderr, "tavelo: %s\n", line.c_str());
  ExitStatus = 1;
}

void TfrmPlayer::OnFileOpened() {
  if (Player == nullptr) return;
  QMedPlayerStatus status;
  Player->GetStatus(status);
  if (status.FileOpen != 0) AddToHistory(status.Description.FileName);
  UpdateMenuState();
  // Only a file with two or more frames, a rate of 0 or above 60, and the dialog enabled asks for
  // a rate. A 25 fps movie does not ask; a 120 fps one does.
  const double rate = status.Description.Video.FrameRate;
  // A single picture has no frame rate to ask for: only media with two or more frames ask.
  if (status.FileOpen != 0 && Settings.ShowFrameRateDialog && status.Description.Video.Frames >= 2 &&
      (FltSame(rate, 0.0) || rate > 60.0))
    AskFrameRate();
  // The caption shows only the last part of the path.
  SetMainCaption(status.FileOpen != 0 ? posix::NameOf(status.Description.FileName) : std::string());
}

void TfrmPlayer::OpenRecentFile(int32_t index) {
  if (RecentFiles == nullptr) return;
  // The list's clear item asks first, and only an answer of 0 empties the list.
  if (index == kHistoryClearTag) {
    if (AskQuestion("Clear the Recent Files list?", mbNo) == 0) RecentFiles->Clear();
    return;
  }
  std::string name;
  RecentFiles->GetItem(index, true, name);
  // A file removed since it was listed gives a warning here and never reaches the player.
  if (FileExists(name))
    OpenInPlayer(name);
  else
    ShowWarning("That file isn't available anymore.");
}

void TfrmPlayer::OpenRecentFolder(int32_t index) {
  if (RecentFolders == nullptr) return;
  if (index == kHistoryClearTag) {
    if (AskQuestion("Clear the Recent Folders list?", mbNo) == 0) RecentFolders->Clear();
    return;
  }
  std::string folder;
  RecentFolders->GetItem(index, true, folder);
  // The folder is not opened itself: it becomes the player's DefaultFolder, and then the player's
  // open command runs.
  if (FolderExists(folder) && Player != nullptr) {
    Player->DefaultFolder = folder;
    RunAction(paOpenFile);
  } else {
    ShowWarning("That folder can't be found anymore.");
  }
}

void TfrmPlayer::SaveScreenshot(bool withDialog) {
  if (Player == nullptr || !Player->IsFileOpen() || Player->GetEngine() == nullptr) return;
  // The picture and its frame number are taken together, before any dialog: while a movie plays
  // the video thread rewrites the engine's picture, and the name must be the saved frame's.
  Qimg picture;
  int32_t frame = 0;
  // From here on, FreePicture frees the copied picture on every return path.
  if (!Player->GetEngine()->CopyPicture(picture, frame)) return;
  struct FreePicture {
    Qimg& p;
    ~FreePicture() { ImgFree(p); }
  } freePicture{picture};
  const std::string fileName = OpenFileName();

  std::string folder = Settings.ScreenshotFolder;
  // A missing screenshot folder falls back to the file's own folder and forces the dialog. A quick
  // screenshot therefore never targets a folder that is not there.
  if (!FolderExists(folder)) {
    folder = ExtractFilePath(fileName);
    withDialog = true;
  }
  // For example, "clip.avi" at frame 41 with an empty extension gives "clip_avi_00042.jpg".
  const std::string name = ScreenshotName(fileName, frame, Settings.ScreenshotExt);

  std::string path;
  if (withDialog) {
    std::string filter;
    FFMakeSaveFilter(1, ffoDescription | ffoShowExts, filter);
    ExecSaveDialog("Save Image", &folder, name, path, &ScreenshotFilterIndex, filter);
    // An empty path means the dialog was cancelled.
    if (path.empty()) return;
  } else {
    path = AddBackslash(folder) + name;
  }
  std::string dir, base, ext;
  SplitFileName(path, dir, base, ext);
  // A name typed without an extension is saved as JPEG, and ".jpg" becomes the remembered
  // extension.
  if (ext.empty()) {
    path += ".jpg";
    ext = ".jpg";
  }
  if (FileExists(path) && AskQuestion("File \"" + path + "\" already exists. Overwrite?", mbNo) != 0) return;

  SetCursorWait();
  // MonitoredNoRaise returns nonzero when the save failed. The error message is then read for the
  // box and cleared.
  const int32_t failed = MonitoredNoRaise([&] { ImgSave(path, picture); });
  SetCursorArrow();
  // Only a saved screenshot sets where and how the next quick one is saved: a folder or an
  // extension that failed would make every later quick screenshot fail the same way.
  if (failed != 0) {
    ShowError("The screenshot could not be saved as \"" + path + "\":\r\n" + GetErrorMessage());
    ClearError();
    return;
  }
  Settings.ScreenshotFolder = dir;
  Settings.ScreenshotExt = ext;
}

void TfrmPlayer::CopyOrMoveFile(bool copy) {
  if (Player == nullptr || !Player->IsFileOpen()) return;
  const std::string source = OpenFileName();
  std::string dir, name, ext;
  SplitFileName(source, dir, name, ext);
  // For example, "Movie.MP4" gives the filter "*.mp4|*.mp4".
  const std::string pattern = "*" + LowerAscii(ext);
  const std::string filter = pattern + "|" + pattern;
  std::string folder = Settings.CopyOrMoveFolder;
  std::string target;
  ExecSaveDialog(copy ? "Copy To" : "Move/Rename To", &folder, name + ext, target, nullptr, filter);
  if (target.empty()) return;
  // The chosen folder is kept even if the copy or move that follows fails.
  Settings.CopyOrMoveFolder = folder;
  // The file is closed before the shell operation, for a copy as well, so afterwards no file is
  // open.
  CloseFile();
  // Only a file that reached its target goes on the recent lists.
  if (ShellCopyMove(source, target, copy)) AddToHistory(platform::CopyMoveTarget(source, target));
}

void TfrmPlayer::DeleteFileToRecycleBin() {
  if (Player == nullptr || !Player->IsFileOpen()) return;
  const std::string path = OpenFileName();
  // The default answer is No. The file is closed before it goes to the recycle bin, and the result
  // of ShellRecycle is ignored.
  if (AskQuestion("Are you sure you want to delete \"" + posix::NameOf(path) + "\"?", mbNo) != 0) return;
  CloseFile();
  ShellRecycle(path);
}

void TfrmPlayer::ShowCurrentFrameInfo() {
  if (Player == nullptr || !Player->IsFileOpen()) {
    ShowInfo("You need to open a file first.");
    return;
  }
  QMedPlayerStatus status;
  Player->GetStatus(status);
  const UniInfoRec& d = status.Description;
  if (d.Video.Frames < 1) {
    ShowInfo("This file contains no video");
    return;
  }
  std::string file;
  // The format layer counts a sequence's members from 1.
  UniGetFileName(d, status.CurrentFrame + 1, file);
  // A sequence reports position 1, because each member is a file of its own. For other media, a
  // rate of 25 and position 50 give 2 seconds; a rate of 0 gives 0.
  const int32_t position = d.Kind == ukSequence ? 1 : status.CurrentFrame + 1;
  const double rate = Player->GetFrameRate();
  const double time = rate > 0 ? position / rate : 0.0;
  TFileDetails details;
  // Size and date belong to the member file found above, which can differ from the opened name.
  GetFileDetails(file, details);
  const std::string crlf = "\r\n";
  ShowInfo("Current Frame Info:" + crlf + crlf + "Input file:  \"" + file + "\"" + crlf +
           "Frame position (1-based):  " + IntToStrW(static_cast<uint32_t>(position), 100) + crlf +
           "Time position:  " + DurationText(dtHours | dtMinutes | dtSeconds | dtMillis, time) + crlf + crlf +
           "File size:  " + FloatToStrW(static_cast<double>(details.Size), 100, 0) + " bytes" + crlf +
           "Last modification date:  " + DateToText(details.WriteTime) + crlf);
}

void TfrmPlayer::AskFrameRate() {
  if (Player == nullptr || !Player->IsFileOpen()) return;
  QMedPlayerStatus status;
  Player->GetStatus(status);
  if (status.Description.Video.Frames < 1) return;
  double rate = status.Description.Video.FrameRate;
  // A rate below 0.01 counts as unknown. The player's default is used, clamped to 0.01..100, so a
  // default of 240 offers 100.
  if (rate < 0.01) rate = FltClamp(Player->GetDefaultFrameRate(), 0.01, 100.0);
  bool setAsDefault = false;
  bool showDialog = Settings.ShowFrameRateDialog;
  // On cancel nothing changes, not even the dialog's show setting.
  if (!DlgEditFrameRate(rate, setAsDefault, showDialog)) return;
  Settings.ShowFrameRateDialog = showDialog;
  // Player is tested again after the modal dialog.
  if (Player == nullptr) return;
  Player->SetFrameRate(rate);
  if (setAsDefault) Player->SetDefaultFrameRate(rate);
}

void TfrmPlayer::ChangeVolume(int32_t delta) {
  // The step is relative to the current volume; SetVolume receives the sum as it is.
  if (Player != nullptr) Player->SetVolume(Player->GetVolume() + delta);
}

void TfrmPlayer::FitWindowToImage() {
  if (Player == nullptr) return;
  // With no file open, the idle picture is shown instead. Otherwise the player is sized to the
  // current picture's pixels.
  if (!Player->IsFileOpen()) {
    ShowIdlePicture();
    return;
  }
  const Qimg* picture = Player->CurrentPicture();
  if (picture != nullptr) Player->ResizeTo(picture->Width, picture->Height);
}

void TfrmPlayer::PlayPause() {
  if (Player == nullptr) return;
  // The same menu item plays or pauses, depending on the player's state.
  RunAction(Player->IsPlaying() ? paPause : paPlay);
}

void TfrmPlayer::ToggleProgramLog() {
  // The check mark has already flipped, so checked means start logging. IsTracing tells whether
  // the start worked.
  if (Menu.CreateLog->isChecked()) {
    StartProgramLog();
    if (IsTracing())
      ShowInfo("Program execution file is in your Documents folder:\r\n" + ProgramLogPath());
    else
      ShowError("ERROR: Trace file could not be created.");
  } else {
    StopProgramLog();
  }
}

void TfrmPlayer::Convert() {
  // Only an answer of 0 opens the converter page.
  if (AskQuestion("To convert a file to another format install Reelsmith.\r\nWould you like to read more about "
                  "Reelsmith?",
                  mbYes) == 0)
    ShellOpenWebUrl(kConverterUrl);
}

void TfrmPlayer::About() {
  ShowInfo(std::string(kProgramTitle) + "  (2009-05-21)\r\n\r\nTavelo is made by Velkarn, the makers of Reelsmith.");
}

// The help path is ProgramFolder followed by "doc/index.html"; no separator is added between them.
void TfrmPlayer::QuickHelp() { ShellOpen(ProgramFolder + "doc/index.html"); }

}  // namespace tavelo
