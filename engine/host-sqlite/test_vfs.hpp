// A test VFS over the default one: every call on an open file passes through
// to the default VFS's file, except the write and the sync, which a subclass
// may override to count, note or hold them; each knows whether its file is a
// WAL. A subclass is one static instance, registered for the program's life
// on construction. Compiled into tests only.
#pragma once

#include <sqlite3.h>

#include <stdexcept>

namespace nrx_host_sqlite::test {

class PassThroughVfs {
 public:
  PassThroughVfs(const PassThroughVfs&) = delete;
  PassThroughVfs& operator=(const PassThroughVfs&) = delete;

  sqlite3_vfs* vfs() { return &vfs_; }

 protected:
  // Our part of an open file; the default VFS's part follows it in memory.
  struct File {
    sqlite3_file base;
    PassThroughVfs* owner;
    bool wal;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  // `name` must live as long as the program.
  explicit PassThroughVfs(const char* name) {
    real_ = sqlite3_vfs_find(nullptr);
    if (real_ == nullptr) throw std::runtime_error("no default VFS");
    vfs_ = *real_;
    vfs_.zName = name;
    vfs_.pNext = nullptr;
    vfs_.pAppData = this;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &open;
    methods_ = sqlite3_io_methods{
        3,
        [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return of(f).owner->write(of(f), b, n, o); },
        [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
        [](sqlite3_file* f, int flags) { return of(f).owner->sync(of(f), flags); },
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
  // Registered until the program ends, so never destroyed through this type.
  ~PassThroughVfs() = default;

  virtual int write(File& file, const void* data, int size, sqlite3_int64 offset) {
    return file.real()->pMethods->xWrite(file.real(), data, size, offset);
  }
  virtual int sync(File& file, int flags) { return file.real()->pMethods->xSync(file.real(), flags); }

 private:
  static File& of(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }
  static sqlite3_file* real(sqlite3_file* file) { return of(file).real(); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* self = static_cast<PassThroughVfs*>(vfs->pAppData);
    File& ours = of(file);
    ours.base.pMethods = nullptr;
    ours.owner = self;
    ours.wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = self->real_->xOpen(self->real_, name, ours.real(), flags, out_flags);
    // SQLite closes only a file that has methods: ours has them only over a real one that does.
    if (rc == SQLITE_OK && ours.real()->pMethods != nullptr) ours.base.pMethods = &self->methods_;
    return rc;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
};

}  // namespace nrx_host_sqlite::test
