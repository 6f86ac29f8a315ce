// For the tests of the command-line modules: whole files in one call, and a
// scratch directory that goes away with its owner.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "cli/paths.hpp"
#include "cli/text.hpp"

namespace norvane_cli::testing {

// The whole file; empty when it cannot be read (a log no run wrote yet).
inline std::string read_text(const std::filesystem::path& path) {
  return text::read_file(path).value_or("");
}

// Creates or replaces the file, and the directories above it; a failure
// throws, which fails the test.
inline void write_text(const std::filesystem::path& path, std::string_view contents) {
  std::filesystem::create_directories(path.parent_path());
  if (auto written = text::write_file(path, contents); !written) {
    throw std::system_error(written.error(), path.string());
  }
}

// A fresh directory "norvane-{label}-{token}" in the system's temporary
// directory, removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view label)
      : path_(std::filesystem::temp_directory_path() /
              ("norvane-" + std::string(label) + "-" + paths::random_token())) {
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace norvane_cli::testing
