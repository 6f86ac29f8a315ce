/*
 * Reads whole files, as raw bytes or only when they are valid UTF-8, writes files by truncating
 * them, and creates temporary files and directories under TMPDIR, or /tmp when it is unset or
 * empty. Each temporary name carries a random token. temp_file creates its file exclusively with
 * owner-only access, and TempFile and TempDir remove their entry when destroyed.
 */
#include "system/files.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/utf8.hpp"
#include "system/fd.hpp"
#include "system/random.hpp"

namespace norvane_system::paths {
namespace {

namespace fs = std::filesystem;

// The placeholders are filled in a different order: a file takes the token then the name, a
// directory takes the label then the token.
constexpr std::string_view kTempFileTemplate = "norvane-{}-{}";
constexpr std::string_view kTempDirTemplate = "norvane-{}-{}";
constexpr std::string_view kDefaultTempDir = "/tmp";

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return std::unexpected(last_error());
  return read_to_end(fd.get());
}

std::optional<std::string> read_utf8_file(const fs::path& file) {
  std::error_code ec;
  // A missing path, a directory or another non-regular entry gives none, as do unreadable bytes
  // and invalid UTF-8; the error_code keeps the check from throwing.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !nrx_base::utf8::is_valid(bytes)) return std::nullopt;
  return bytes;
}

std::expected<void, std::error_code> write_file(const fs::path& path, std::string_view contents) {
  // Existing contents are replaced, and the umask trims the 0666 mode.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.open()) return std::unexpected(last_error());
  auto written = write_all(fd.get(), contents);
  // The descriptor is gone after close, whatever it reported; a failed write
  // is the error worth telling.
  if (::close(fd.release()) != 0 && written) return std::unexpected(last_error());
  return written;
}

fs::path temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir != '\0' ? fs::path(tmpdir) : fs::path(kDefaultTempDir);
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // The file this object held goes into a temporary, which removes it at the end of the block.
    TempFile dropped(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  // A moved-from object has an empty path and removes nothing.
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove(path_, ignored);
}

std::expected<TempFile, std::error_code> temp_file(std::string_view name,
                                                   std::string_view contents) {
  const fs::path path = temp_dir() / fmt::format(kTempFileTemplate, random_token(), name);

  std::error_code ec;
  // This creates the temporary directory itself when TMPDIR names one that does not exist yet.
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec);
  // The directory is shared with other users: never follow or reuse an
  // existing entry, and keep the user's source private.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.open()) return std::unexpected(last_error());
  // The owner is made before writing, so a failed write or close removes the partial file.
  TempFile file(path);
  if (auto written = write_all(fd.get(), contents); !written) {
    return std::unexpected(written.error());
  }
  // The descriptor is gone after close, whatever it reported.
  if (::close(fd.release()) != 0) return std::unexpected(last_error());
  return file;
}

TempDir::TempDir(std::string_view label)
    : path_(temp_dir() / fmt::format(kTempDirTemplate, label, random_token())) {
  // mkdir fails when the name already exists or the parent is missing, and the error carries the
  // path.
  if (::mkdir(path_.c_str(), 0700) != 0) throw std::system_error(last_error(), path_.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Errors are ignored so that the destructor never throws.
  fs::remove_all(path_, ignored);
}

}  // namespace norvane_system::paths
