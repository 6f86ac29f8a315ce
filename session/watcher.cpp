#include "session/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

namespace norvane_session {
namespace {

namespace fs = std::filesystem;

// Changes only: opening and reading are left out, or compiling the watched
// files would itself count as a change.
constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;
// A new file under a watched name.
constexpr std::uint32_t kReplaced = IN_CREATE | IN_MOVED_TO;

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<std::unique_ptr<FileWatcher>, std::error_code> FileWatcher::start(Notify notify) {
  paths::UniqueFd inotify(::inotify_init1(IN_CLOEXEC));
  if (!inotify.open()) return std::unexpected(last_error());
  paths::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake.open()) return std::unexpected(last_error());
  std::unique_ptr<FileWatcher> watcher(
      new FileWatcher(std::move(inotify), std::move(wake), std::move(notify)));
  watcher->thread_ = std::thread([w = watcher.get()] { w->run(); });
  return watcher;
}

FileWatcher::FileWatcher(paths::UniqueFd inotify, paths::UniqueFd wake, Notify notify)
    : inotify_(std::move(inotify)), wake_(std::move(wake)), notify_(std::move(notify)) {}

FileWatcher::~FileWatcher() {
  const std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
}

// Under the lock.
std::expected<int, std::error_code> FileWatcher::add_path(const fs::path& path) {
  const int wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kMask);
  if (wd < 0) return std::unexpected(last_error());
  const auto previous = by_path_.find(path);
  if (previous != by_path_.end() && previous->second == wd) return wd;
  if (previous != by_path_.end()) {
    // The path names another inode now; the old one is no longer watched
    // for it, or an editor's backup copy would keep reporting changes.
    const auto old = watches_.find(previous->second);
    if (old != watches_.end() && --old->second.paths == 0 && old->second.names.empty()) {
      ::inotify_rm_watch(inotify_.get(), old->first);
    }
  }
  by_path_[path] = wd;
  ++watches_[wd].paths;
  return wd;
}

std::expected<void, std::error_code> FileWatcher::watch(const fs::path& path) {
  std::lock_guard lock(mutex_);
  // Watched already, unless the kernel dropped the watch with its inode.
  const auto known = by_path_.find(path);
  if (known != by_path_.end() && watches_.contains(known->second)) return {};
  const auto wd = add_path(path);
  if (!wd) return std::unexpected(wd.error());
  std::error_code ec;
  if (fs::is_directory(path, ec)) return {};
  // The directory sees a new file arrive under the name; the watch on the
  // file itself would end with the old inode.
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int dir_wd = ::inotify_add_watch(inotify_.get(), dir.c_str(), kMask);
  if (dir_wd < 0) return {};
  Watch& watch = watches_[dir_wd];
  watch.dir = dir;
  watch.names.insert(path.filename().string());
  return {};
}

bool FileWatcher::reportable(int wd, std::uint32_t mask, const std::string& name) {
  std::lock_guard lock(mutex_);
  const auto found = watches_.find(wd);
  if (found == watches_.end()) return false;
  if ((mask & IN_IGNORED) != 0) {
    // The kernel dropped the watch (its inode is gone); paths still pointing
    // at it are re-armed when a file arrives under their name.
    watches_.erase(found);
    return false;
  }
  Watch& watch = found->second;
  // About the watched inode itself.
  if (name.empty()) return watch.paths > 0;
  // About an entry of a directory: every entry of a watched directory
  // counts, else only the watched names.
  const bool listed = watch.names.contains(name);
  if (listed && (mask & kReplaced) != 0) (void)add_path(watch.dir / name);
  return watch.paths > 0 || listed;
}

void FileWatcher::run() {
  // Large enough for many events, aligned for inotify_event.
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  for (;;) {
    std::array<pollfd, 2> fds = {{{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const ssize_t n = ::read(inotify_.get(), buffer.data(), buffer.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      // Events were lost: something changed.
      const bool overflow = (event->mask & IN_Q_OVERFLOW) != 0;
      const std::string name = event->len > 0 ? std::string(event->name) : std::string();
      if (overflow || reportable(event->wd, event->mask, name)) notify_();
    }
  }
}

}  // namespace norvane_session
