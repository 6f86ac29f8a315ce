// Whole files in one call, temporary files and directories.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace norvane_system::paths {

// The whole contents of the file at `path`, or the system's error.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);
// The whole contents of a regular file that is valid UTF-8; none on any failure.
std::optional<std::string> read_utf8_file(const std::filesystem::path& file);
// Creates or replaces the file at `path` with `contents`, or the system's error.
std::expected<void, std::error_code> write_file(const std::filesystem::path& path,
                                                std::string_view contents);

// The system temporary directory: TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// A file created for one use and removed when its owner goes away.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(TempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `contents` to a new file "norvane-{token}-{name}" in the system
// temporary directory, readable by this user only.
std::expected<TempFile, std::error_code> temp_file(std::string_view name,
                                                   std::string_view contents);

// A fresh directory "norvane-{label}-{token}" in the system temporary
// directory, for this user only, removed with everything in it when dropped.
// Failing to make it throws std::system_error: its users are tests and
// benchmarks, which stop there.
class TempDir {
 public:
  explicit TempDir(std::string_view label = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside it, as text.
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace norvane_system::paths
