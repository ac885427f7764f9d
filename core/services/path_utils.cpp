/*
 * Helpers for '/'-separated path strings, plus one routine that writes a whole file. Most work on
 * the text alone. SplitFileName is the base that ChangeExt and MakeNumberedName build on. Only
 * Exists, MakeNumberedName's probing and StrToFile look at the file system.
 */
#include "core/services/path_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/posix_files.h"
#include "core/services/text_utils.h"
#include "platform/shell/shell.h"
#include "platform/sysinfo/sysinfo.h"

namespace tavelo {

namespace {

// lstat does not follow links, so a symbolic link whose target is missing still counts as taken.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string GetExeDir() {
  const std::string exe = platform::ProgramFileName();
  const size_t slash = exe.rfind(kPathDelim);
  return slash == std::string::npos ? std::string() : exe.substr(0, slash + 1);
}

std::string AddBackslash(const std::string& path) {
  if (path.empty() || path.back() == kPathDelim) return path;
  return path + kPathDelim;
}

std::string DelBackslash(const std::string& path) {
  size_t n = path.size();
  while (n > 0 && path[n - 1] == kPathDelim) --n;
  return path.substr(0, n);
}

std::string GetPathRoot(const std::string& path) {
  const std::string p = TrimBlanks(path);
  return !p.empty() && p[0] == kPathDelim ? std::string(1, kPathDelim) : std::string();
}

std::string GetParentDir(const std::string& path) {
  std::string p = TrimBlanks(path);
  const std::string root = GetPathRoot(p);
  // One trailing '/' is dropped, but never the root. For example, "/a/b/" becomes "/a/b", and its
  // last '/' at index 2 gives "/a/". For "/", the rfind finds index 0, which is below the root's
  // size, so the result is "/".
  if (p.size() > root.size() && p.back() == kPathDelim) p.pop_back();
  const size_t slash = p.rfind(kPathDelim);
  if (slash != std::string::npos && slash >= root.size()) return p.substr(0, slash + 1);
  return root.empty() ? std::string(1, kPathDelim) : root;
}

std::string ExtractFilePath(const std::string& path) {
  const size_t slash = path.rfind(kPathDelim);
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

void SplitFileName(const std::string& path, std::string& dir, std::string& name, std::string& ext) {
  const size_t slash = path.rfind(kPathDelim);
  dir = ExtractFilePath(path);
  const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
  // The last dot counts, so "a.tar.gz" splits into "a.tar" and ".gz", and ".bashrc" gives an empty
  // name with ext ".bashrc".
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos) {
    name = file;
    ext.clear();
  } else {
    name = file.substr(0, dot);
    ext = file.substr(dot);
  }
}

std::string ChangeExt(const std::string& path, const std::string& ext) {
  std::string dir, name, oldExt;
  SplitFileName(path, dir, name, oldExt);
  std::string e = ext;
  // For example, "x/a.txt" with "md" gives "x/a.md".
  if (!e.empty() && e[0] != '.') e.insert(e.begin(), '.');
  return dir + name + e;
}

std::string MakeNumberedName(const std::string& path, bool probe) {
  std::string dir, name, ext;
  SplitFileName(path, dir, name, ext);
  if (!probe) return dir + name + "???" + ext;
  for (int n = 1; n <= 9999999; ++n) {
    char number[16];
    // The width is at least three digits: 1 gives "001" and 1000 gives "1000".
    std::snprintf(number, sizeof number, "%03d", n);
    const std::string candidate = dir + name + number + ext;
    if (!Exists(candidate)) return candidate;
  }
  return "";
}

void CutAtNul(std::string& s) {
  const size_t nul = s.find('\0');
  if (nul != std::string::npos) s.resize(nul);
}

bool StrToFile(const std::string& fileName, const std::string& text) {
  if (fileName.empty() || posix::NameHasNul(fileName)) return false;
  // The old file stays whole until the new one is complete (a full disk fails the save, not the
  // file). A file that was there keeps its permissions, made writable for its owner.
  struct stat st {};
  // stat follows links, so a link to a regular file passes the check below.
  const bool existed = ::stat(fileName.c_str(), &st) == 0;
  if (existed && !S_ISREG(st.st_mode)) return false;
  platform::SafeSave save(fileName);
  const int fd = ::open(save.Temp().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  if (existed) ::fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
  const bool written = posix::WriteAll(fd, text.data(), text.size());
  // close runs whether or not the write succeeded, and its errors count. Commit runs only after
  // both close and the write have succeeded.
  return ::close(fd) == 0 && written && save.Commit() == 0;
}

}  // namespace tavelo
