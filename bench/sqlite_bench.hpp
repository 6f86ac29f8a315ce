// What the SQLite benchmarks share: a scratch directory for their database
// files and the synchronous level they compare.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace nrx_bench {

// A fresh directory under the system temporary directory, removed with
// everything in it; `ok()` is false when none could be made.
class TempDir {
 public:
  // `prefix` names the directory: prefix followed by six random characters.
  explicit TempDir(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const char* name) const { return (path_ / name).string(); }
  bool ok() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

inline const char* sync_pragma(bool full) {
  return full ? "PRAGMA synchronous = FULL" : "PRAGMA synchronous = OFF";
}

}  // namespace nrx_bench
