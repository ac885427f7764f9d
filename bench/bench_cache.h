// Where the benchmarks keep the media they make on first run: $TAVELO_BENCH_CACHE, else
// $XDG_CACHE_HOME/tavelo-bench, else ~/.cache/tavelo-bench.
#pragma once
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace tavelo::bench {

inline std::string CacheFolder() {
  if (const char* dir = std::getenv("TAVELO_BENCH_CACHE")) return dir;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/tavelo-bench";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "/tmp") + "/.cache/tavelo-bench";
}

// A file made whole earlier (not empty).
inline bool FileMade(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace tavelo::bench
