// The desktop shell services the program calls: start a program (and wait for it), open a
// document, folder or web address with its associated program, the user's Documents folder, the
// desktop work area, copying and moving files, and the trash.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavelo::platform {

// ---- Programs.

// Splits a command line into arguments: blanks and tabs separate them, double quotes group
// blanks into one argument and are removed.
std::vector<std::string> SplitCommandLine(const std::string& commandLine);

// Starts argv[0] with the arguments argv (a name without '/' is looked up in PATH), in dir (""
// keeps the caller's folder), with the caller's environment. With wait it waits without limit
// and exitCode receives the exit status (128 + the signal number when it was killed); without,
// the child is reaped in the background. False when the program could not be started.
bool SpawnProgram(const std::vector<std::string>& argv, const std::string& dir, bool wait, int* exitCode = nullptr);

// Hands a document, folder or URL to the desktop's opener (xdg-open) without waiting.
// False when the opener could not be started. Either failure, the opener not started or ending
// with a failure later (no program for the target), is told to the failure sink.
bool DesktopOpen(const std::string& target);
// Receives (target, why) for every open that failed: from the caller's thread when the opener
// could not be started, else from the thread that saw it end. Called under a lock: it must not
// call back into the shell. Without a sink the failure goes to stderr.
using DesktopOpenFailureSink = std::function<void(const std::string& target, const std::string& why)>;
void SetDesktopOpenFailureSink(DesktopOpenFailureSink sink);
// The opener program (test seam); "" returns to xdg-open.
void SetDesktopOpener(const std::string& program);

// ---- Folders.

// The user's Documents folder without a trailing '/': $XDG_DOCUMENTS_DIR, else the entry in
// $XDG_CONFIG_HOME/user-dirs.dirs, else $HOME; a folder that does not exist is passed over.
std::string DocumentsFolder();

// ---- Desktop work area: the part of the screen not covered by panels.
struct WorkAreaRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};
// The window toolkit installs the real source; without one (headless) the area is a fixed
// 1920 x 1080 screen.
using WorkAreaProvider = bool (*)(WorkAreaRect& rect);
void SetWorkAreaProvider(WorkAreaProvider provider);
WorkAreaRect DesktopWorkArea();

// ---- Copy and move.

// The target the shell means: a dest that is an existing folder receives the source's name.
std::string CopyMoveTarget(const std::string& source, const std::string& dest);

// Copies or moves source (a file, a link or a folder) to target (the full new name). The result
// is 0 or an errno value: EEXIST when target exists and replace is false, EINVAL when source and
// target are the same file for a copy. The target only ever appears complete: data go to a
// temporary file beside it that is synced and renamed into place. A move renames where it can;
// across file systems it copies first and removes the source only after the copy is complete.
// An existing target is never destroyed unless replace is true, and then only by the finished
// copy taking its place.
int CopyMoveFile(const std::string& source, const std::string& target, bool move, bool replace);

// Replaces target whole: the new content is written under a temporary name beside it (hidden,
// named after the target; with keepExtension the target's extension stays last, for writers
// that pick the format by the name), and takes the target's name only once it is complete and
// on the disk, so a failure at any step leaves the old file as it was. The temporary name is in
// the unfinished-work journal while it may exist: what a kill in the middle leaves is removed
// at the next start (CleanUpUnfinishedWork).
class SafeSave {
 public:
  explicit SafeSave(const std::string& target, bool keepExtension = false);
  // Removes the temporary file unless it took the target's place.
  ~SafeSave();
  SafeSave(const SafeSave&) = delete;
  SafeSave& operator=(const SafeSave&) = delete;
  // The name to write the new content under (nothing is made there yet).
  const std::string& Temp() const { return temp_; }
  // Flushes the temporary file to the disk and renames it over the target (the folder flushed
  // too): 0, or the errno value of the step that failed (the old file is then untouched).
  int Commit();
  // Whether the last Commit got the data to the disk (false: it failed there, not at the rename).
  bool Synced() const { return synced_; }

 private:
  struct Work;
  std::string target_, temp_;
  std::unique_ptr<Work> work_;
  bool synced_ = false, committed_ = false;
};

// Removes what a copy, move, move to the trash or safe save that was killed half-way left behind
// (its temporary file, a .trashinfo whose file never arrived), as that process's journal names it.
// Work still running in any process is left alone. The journal is trusted no further than its
// names: a line that does not decode is skipped, an entry that is not a regular file is never
// opened for reading, and only a temporary of the program's own form (IsProgramTemporaryName, of
// the process that wrote the entry) or a .trashinfo in one of its trash folders is ever removed.
// The result tells what was left alone and why, one text each. The program calls it once as it
// starts.
std::vector<std::string> CleanUpUnfinishedWork();
// True when name (without folder) has the form of a temporary file that the program's process pid
// makes beside a file it writes (".<name>.part-<pid>-<salt>-<serial>", a safe save's with the
// target's extension after it), and so may be removed once that process is gone.
bool IsProgramTemporaryName(const std::string& name, long pid);

// ---- Trash (the freedesktop.org trash layout).

// $XDG_DATA_HOME/Trash (or ~/.local/share/Trash).
std::string HomeTrashFolder();

// Moves path into the trash: the home trash for files on its file system, else the trash at the
// top of the file's own file system, else (copying) the home trash. Writes the .trashinfo file
// first, as the freedesktop trash rules ask. Result 0 or an errno value; on success trashedFile and
// infoFile (when given) receive the paths of the two entries.
int MoveToTrash(const std::string& path, std::string* trashedFile = nullptr, std::string* infoFile = nullptr);

// The percent-encoded form of a path used in .trashinfo files ('/' and unreserved characters
// stay as they are).
std::string TrashEscapePath(const std::string& path);

}  // namespace tavelo::platform
