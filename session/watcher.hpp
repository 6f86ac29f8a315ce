// Watching files and directories for changes, on inotify, from a thread of
// its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "system/fd.hpp"

namespace norvane_session {

namespace paths = norvane_system::paths;

class FileWatcher {
 public:
  // Called on the watcher's thread once per reported change.
  using Notify = std::function<void()>;

  static std::expected<std::unique_ptr<FileWatcher>, std::error_code> start(Notify notify);
  // Stops the thread; no change is reported after this returns.
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Watches `path` from now on: a file for changes of its contents,
  // attributes and name; a directory for its own entries only. A file that
  // is replaced (an editor saving by renaming a new file over it, or
  // deleting and creating it) is watched again under its name.
  std::expected<void, std::error_code> watch(const std::filesystem::path& path);

 private:
  // One inotify watch: of an inode that is itself a watched path, of the
  // directory of watched files, or both.
  struct Watch {
    int paths = 0;                // watched paths that name this inode
    std::filesystem::path dir;    // when it is the directory of watched files
    std::set<std::string> names;  // those files' names in it
  };

  FileWatcher(paths::UniqueFd inotify, paths::UniqueFd wake, Notify notify);
  void run();
  // Whether one event is a change to report; re-arms a replaced file.
  bool reportable(int wd, std::uint32_t mask, const std::string& name);
  std::expected<int, std::error_code> add_path(const std::filesystem::path& path);

  paths::UniqueFd inotify_;
  paths::UniqueFd wake_;  // an eventfd that ends the thread
  Notify notify_;
  std::mutex mutex_;  // guards the two maps
  std::map<int, Watch> watches_;
  std::map<std::filesystem::path, int> by_path_;  // each watched path's current watch
  std::thread thread_;
};

}  // namespace norvane_session
