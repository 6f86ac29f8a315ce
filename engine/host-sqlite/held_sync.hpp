// A test VFS over the default one whose WAL syncs are counted and can be held:
// while held, a commit waits in its sync until the test lets it through, so
// the test can look at the file from elsewhere meanwhile. Open a database
// through it with the URI of `HeldSync::uri`. Compiled into tests only.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace nrx_host_sqlite::test {

class HeldSync {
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

  // Our part of an open file; the default VFS's part follows it in memory.
  struct File {
    sqlite3_file base;
    bool wal;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File* of(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
  static sqlite3_file* real(sqlite3_file* file) { return of(file)->real(); }

  HeldSync() {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) throw std::runtime_error("no default VFS");
    vfs_ = *real_;
    vfs_.zName = kName;
    vfs_.pNext = nullptr;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &open;
    methods_ = sqlite3_io_methods{
        3,
        [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
          return real(f)->pMethods->xWrite(real(f), b, n, o);
        },
        [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
        &sync,
        [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
        [](sqlite3_file* f, int l) { return real(f)->pMethods->xLock(real(f), l); },
        [](sqlite3_file* f, int l) { return real(f)->pMethods->xUnlock(real(f), l); },
        [](sqlite3_file* f, int* r) { return real(f)->pMethods->xCheckReservedLock(real(f), r); },
        [](sqlite3_file* f, int op, void* a) { return real(f)->pMethods->xFileControl(real(f), op, a); },
        [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int p, int s, int e, void volatile** m) {
          return real(f)->pMethods->xShmMap(real(f), p, s, e, m);
        },
        [](sqlite3_file* f, int o, int n, int l) { return real(f)->pMethods->xShmLock(real(f), o, n, l); },
        [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
        [](sqlite3_file* f, int d) { return real(f)->pMethods->xShmUnmap(real(f), d); },
        [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return real(f)->pMethods->xFetch(real(f), o, n, p); },
        [](sqlite3_file* f, sqlite3_int64 o, void* p) { return real(f)->pMethods->xUnfetch(real(f), o, p); },
    };
    if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) throw std::runtime_error("VFS not registered");
  }

  static int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags);
  static int sync(sqlite3_file* file, int flags) {
    HeldSync& self = instance();
    if (of(file)->wal) {
      std::unique_lock<std::mutex> lock(self.mutex_);
      ++self.waiting_;
      self.changed_.notify_all();
      self.changed_.wait(lock, [&] { return !self.holding_ || self.passes_ > 0; });
      if (self.holding_) --self.passes_;
      --self.waiting_;
      ++self.syncs_;
    }
    return real(file)->pMethods->xSync(real(file), flags);
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  std::size_t passes_ = 0;
  std::size_t waiting_ = 0;
  std::size_t syncs_ = 0;
};

inline int HeldSync::open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  HeldSync& self = instance();
  File* ours = of(file);
  ours->base.pMethods = nullptr;
  ours->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = self.real_->xOpen(self.real_, name, ours->real(), flags, out_flags);
  if (rc == SQLITE_OK && ours->real()->pMethods != nullptr) ours->base.pMethods = &self.methods_;
  return rc;
}

}  // namespace nrx_host_sqlite::test
