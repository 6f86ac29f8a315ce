// A test VFS over the default one whose WAL syncs are counted and can be held:
// while held, a commit waits in its sync until the test lets it through, so
// the test can look at the file from elsewhere meanwhile. Open a database
// through it with the URI of `HeldSync::uri`. Compiled into tests only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include "engine/host-sqlite/test_vfs.hpp"

namespace nrx_host_sqlite::test {

class HeldSync : public PassThroughVfs {
 public:
  // The one instance, registered with SQLite on first use.
  static HeldSync& instance() {
    static HeldSync vfs;
    return vfs;
  }

  static std::string uri(const std::string& path) { return "file:" + path + "?vfs=" + kName; }

  // From now on every WAL sync waits until let through.
  void hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = true;
    passes_ = 0;
  }
  // Lets one waiting or future sync through.
  void pass_one() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++passes_;
    changed_.notify_all();
  }
  // Lets every sync through again.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits (a minute at most) until `count` syncs wait.
  bool wait_for_waiting(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [&] { return waiting_ == count; });
  }
  // WAL syncs done since the last reset.
  std::size_t syncs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
  }
  void reset_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    syncs_ = 0;
  }

 private:
  static constexpr const char* kName = "held_sync";

  HeldSync() : PassThroughVfs(kName) {}

  int sync(File& file, int flags) override {
    if (file.wal) {
      std::unique_lock<std::mutex> lock(mutex_);
      ++waiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !holding_ || passes_ > 0; });
      if (holding_) --passes_;
      --waiting_;
      ++syncs_;
    }
    return PassThroughVfs::sync(file, flags);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::size_t passes_ = 0;
  std::size_t waiting_ = 0;
  std::size_t syncs_ = 0;
};

}  // namespace nrx_host_sqlite::test
