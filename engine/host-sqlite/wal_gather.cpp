#include "engine/host-sqlite/wal_gather.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace nrx_host_sqlite::store {

namespace {

// A WAL frame header: page number, then the database size in pages after a
// commit (0 in every frame but a transaction's last), salts and checksums,
// all big-endian.
constexpr int kFrameHeaderSize = 24;
constexpr int kCommitSizeAt = 4;
// A transaction larger than this reaches the file in parts of this size.
constexpr std::size_t kHeldLimit = std::size_t{4} << 20;
// The default VFS writes at most 128 KiB less a byte in one call (it masks
// the length with 0x1ffff), so a write-out is cut in runs of 31 pages.
constexpr std::size_t kWriteRun = std::size_t{31} * 4096;
constexpr const char* kDefaultName = "nrx_gather";

struct Layer;

// The bytes of a WAL not yet written: one run starting at `offset`.
struct Held {
  std::vector<unsigned char> bytes;
  sqlite3_int64 offset = 0;
  // The last bytes held are the header of a commit frame, whose page comes next.
  bool commit_header = false;
};

// Our part of an open file; the part of the VFS below follows it in memory.
struct File {
  sqlite3_file base;  // first: SQLite sees this
  Layer* layer;
  bool wal;
  // The same connection's database file for its WAL, and its WAL for the
  // database file, while both are open.
  File* partner = nullptr;
  const char* key = nullptr;  // a database file's name in the pairs
  Held held;                  // WAL only
  // A failed write-out that nobody could be told of when it happened; the
  // next operation on the WAL reports it.
  int deferred = SQLITE_OK;

  sqlite3_file* below();
};

constexpr std::size_t kBelowAt = (sizeof(File) + alignof(std::max_align_t) - 1) &
                                 ~(alignof(std::max_align_t) - 1);

sqlite3_file* File::below() {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(this) + kBelowAt);
}

File& of(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }
sqlite3_file* below(sqlite3_file* file) { return of(file).below(); }

struct Layer {
  sqlite3_vfs vfs;  // first: SQLite hands it back to xOpen
  sqlite3_vfs* below;
  sqlite3_io_methods methods;
  std::string name;
};

// Main database files by the name SQLite opened them with: a WAL's name
// leads back to it (sqlite3_filename_database), which pairs the two files of
// one connection. Opens and closes are rare; the pairs are read only by the
// connection's own thread.
struct Pairs {
  std::mutex mutex;
  std::map<const char*, File*> databases;
};

Pairs& pairs() {
  static Pairs instance;
  return instance;
}

std::uint32_t big_endian(const unsigned char* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) |
         std::uint32_t{at[3]};
}

// Writes `size` bytes at `offset` in the runs the VFS below takes.
int write_runs(sqlite3_file* real, const unsigned char* data, std::size_t size, sqlite3_int64 offset) {
  for (std::size_t done = 0; done < size;) {
    const std::size_t run = std::min(kWriteRun, size - done);
    const int rc = real->pMethods->xWrite(real, data + done, static_cast<int>(run),
                                          offset + static_cast<sqlite3_int64>(done));
    if (rc != SQLITE_OK) return rc;
    done += run;
  }
  return SQLITE_OK;
}

// Everything held, in as few writes as the VFS below allows, in order.
int write_out(File& file) {
  Held& held = file.held;
  if (held.bytes.empty()) return SQLITE_OK;
  const int rc = write_runs(file.below(), held.bytes.data(), held.bytes.size(), held.offset);
  // Written or not, SQLite now knows what happened to these bytes.
  held.bytes.clear();
  held.commit_header = false;
  return rc;
}

// Before any other use of a WAL: what is held reaches the file first, and a
// failure nobody heard of yet is reported.
int settle(File& file) {
  const int rc = write_out(file);
  const int deferred = std::exchange(file.deferred, SQLITE_OK);
  return rc != SQLITE_OK ? rc : deferred;
}

// Before the database file's shared memory tells readers about new frames.
void settle_partner(File& database) {
  File* wal = database.partner;
  if (wal == nullptr) return;
  if (const int rc = write_out(*wal); rc != SQLITE_OK && wal->deferred == SQLITE_OK) wal->deferred = rc;
}

int hold(File& file, const void* data, int amount, sqlite3_int64 offset) {
  Held& held = file.held;
  const auto size = static_cast<std::size_t>(amount);
  const bool follows =
      !held.bytes.empty() && offset == held.offset + static_cast<sqlite3_int64>(held.bytes.size());
  // The page of a commit frame ends the transaction's frames.
  const bool ends_commit = follows && held.commit_header;
  if (!held.bytes.empty() && (!follows || held.bytes.size() + size > kHeldLimit)) {
    if (const int rc = write_out(file); rc != SQLITE_OK) return rc;
  }
  if (size > kHeldLimit) return write_runs(file.below(), static_cast<const unsigned char*>(data), size, offset);
  if (held.bytes.empty()) held.offset = offset;
  const auto* bytes = static_cast<const unsigned char*>(data);
  held.bytes.insert(held.bytes.end(), bytes, bytes + size);
  held.commit_header = amount == kFrameHeaderSize && big_endian(bytes + kCommitSizeAt) != 0;
  return ends_commit ? write_out(file) : SQLITE_OK;
}

void pair(File& file, sqlite3_filename name, int flags) {
  Pairs& all = pairs();
  std::lock_guard<std::mutex> lock(all.mutex);
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) {
    file.key = name;
    all.databases[name] = &file;
  } else if (file.wal) {
    auto found = all.databases.find(sqlite3_filename_database(name));
    if (found == all.databases.end()) return;
    file.partner = found->second;
    found->second->partner = &file;
  }
}

void unpair(File& file) {
  Pairs& all = pairs();
  std::lock_guard<std::mutex> lock(all.mutex);
  if (file.partner != nullptr) file.partner->partner = nullptr;
  file.partner = nullptr;
  if (file.key != nullptr) all.databases.erase(file.key);
}

int x_close(sqlite3_file* file) {
  File& ours = of(file);
  const int settled = ours.wal ? settle(ours) : SQLITE_OK;
  unpair(ours);
  sqlite3_file* real = ours.below();
  const int rc = real->pMethods->xClose(real);
  ours.~File();
  return settled != SQLITE_OK ? settled : rc;
}

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  File& ours = of(file);
  if (ours.wal) {
    if (const int rc = settle(ours); rc != SQLITE_OK) return rc;
  }
  return below(file)->pMethods->xRead(below(file), data, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File& ours = of(file);
  if (!ours.wal) return below(file)->pMethods->xWrite(below(file), data, amount, offset);
  if (const int rc = std::exchange(ours.deferred, SQLITE_OK); rc != SQLITE_OK) return rc;
  return hold(ours, data, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File& ours = of(file);
  if (ours.wal) {
    if (const int rc = settle(ours); rc != SQLITE_OK) return rc;
  }
  return below(file)->pMethods->xTruncate(below(file), size);
}

int x_sync(sqlite3_file* file, int flags) {
  File& ours = of(file);
  if (ours.wal) {
    if (const int rc = settle(ours); rc != SQLITE_OK) return rc;
  }
  return below(file)->pMethods->xSync(below(file), flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  File& ours = of(file);
  if (ours.wal) {
    if (const int rc = settle(ours); rc != SQLITE_OK) return rc;
  }
  return below(file)->pMethods->xFileSize(below(file), size);
}

int x_lock(sqlite3_file* file, int level) { return below(file)->pMethods->xLock(below(file), level); }

int x_unlock(sqlite3_file* file, int level) {
  return below(file)->pMethods->xUnlock(below(file), level);
}

int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return below(file)->pMethods->xCheckReservedLock(below(file), out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  File& ours = of(file);
  if (ours.wal) {
    if (const int rc = settle(ours); rc != SQLITE_OK) return rc;
  }
  return below(file)->pMethods->xFileControl(below(file), op, arg);
}

int x_sector_size(sqlite3_file* file) { return below(file)->pMethods->xSectorSize(below(file)); }

int x_device_characteristics(sqlite3_file* file) {
  return below(file)->pMethods->xDeviceCharacteristics(below(file));
}

int x_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return below(file)->pMethods->xShmMap(below(file), page, size, extend, out);
}

int x_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  // Releasing the write lock lets another connection append after frames
  // that must be in the file by then.
  if ((flags & SQLITE_SHM_UNLOCK) != 0) settle_partner(of(file));
  return below(file)->pMethods->xShmLock(below(file), offset, count, flags);
}

void x_shm_barrier(sqlite3_file* file) {
  // SQLite passes the barrier before it publishes a new index header, which
  // tells readers that the frames up to it are in the WAL.
  settle_partner(of(file));
  below(file)->pMethods->xShmBarrier(below(file));
}

int x_shm_unmap(sqlite3_file* file, int remove) {
  settle_partner(of(file));
  return below(file)->pMethods->xShmUnmap(below(file), remove);
}

int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return below(file)->pMethods->xFetch(below(file), offset, amount, out);
}

int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  return below(file)->pMethods->xUnfetch(below(file), offset, page);
}

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  Layer& layer = *reinterpret_cast<Layer*>(vfs);
  File* ours = new (file) File{};
  ours->base.pMethods = nullptr;
  ours->layer = &layer;
  ours->wal = (flags & SQLITE_OPEN_WAL) != 0;
  sqlite3_file* real = ours->below();
  const int rc = layer.below->xOpen(layer.below, name, real, flags, out_flags);
  if (rc != SQLITE_OK || real->pMethods == nullptr) {
    // SQLite closes nothing whose open failed, nor a file without methods.
    if (real->pMethods != nullptr) real->pMethods->xClose(real);
    ours->~File();
    reinterpret_cast<sqlite3_file*>(file)->pMethods = nullptr;
    return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
  }
  ours->base.pMethods = &layer.methods;
  if (name != nullptr) pair(*ours, name, flags);
  return SQLITE_OK;
}

std::unique_ptr<Layer> make_layer(const char* name, sqlite3_vfs* below) {
  auto layer = std::make_unique<Layer>();
  layer->name = name;
  layer->below = below;
  layer->vfs = *below;
  layer->vfs.zName = layer->name.c_str();
  layer->vfs.pNext = nullptr;
  layer->vfs.szOsFile = static_cast<int>(kBelowAt) + below->szOsFile;
  layer->vfs.xOpen = &x_open;
  layer->methods = sqlite3_io_methods{
      3,           &x_close,      &x_read,      &x_write,    &x_truncate,     &x_sync,
      &x_file_size, &x_lock,      &x_unlock,    &x_check_reserved_lock,       &x_file_control,
      &x_sector_size, &x_device_characteristics, &x_shm_map, &x_shm_lock,     &x_shm_barrier,
      &x_shm_unmap, &x_fetch,     &x_unfetch,
  };
  return layer;
}

}  // namespace

const char* register_gathering_vfs(const char* name, sqlite3_vfs* below) {
  // Registered VFSs live as long as the process: SQLite keeps pointers to them.
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<Layer>, std::less<>> layers;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = layers.find(name);
  if (found == layers.end()) {
    auto layer = make_layer(name, below);
    if (sqlite3_vfs_register(&layer->vfs, 0) != SQLITE_OK) return nullptr;
    found = layers.emplace(name, std::move(layer)).first;
  }
  return found->second->name.c_str();
}

const char* gathering_vfs() {
  static const char* const name = [] {
    (void)sqlite3_initialize();
    return register_gathering_vfs(kDefaultName, sqlite3_vfs_find(nullptr));
  }();
  return name;
}

}  // namespace nrx_host_sqlite::store
