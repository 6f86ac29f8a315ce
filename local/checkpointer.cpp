#include "checkpointer.hpp"

#include <cstdio>

#include "product_db.hpp"

namespace norvane_local {

namespace store = nrx_host_sqlite::store;

namespace {
constexpr std::chrono::milliseconds kTruncateWait{100};
}  // namespace

std::expected<std::unique_ptr<Checkpointer>, LocalError> Checkpointer::start(const std::string& path,
                                                                             Bounds bounds) {
  auto conn = store::open_connection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI);
  if (!conn) return std::unexpected(store_error(std::move(conn.error())));
  // Full syncs: the WAL may restart only once what it held is durable in
  // the database file. A truncation holds the writers of the process off
  // while it waits for readers, so it waits briefly and is tried again at
  // the next checkpoint.
  if (sqlite3_busy_timeout(conn->get(), static_cast<int>(kTruncateWait.count())) != SQLITE_OK) {
    return std::unexpected(store_error(store::last_error(conn->get())));
  }
  if (auto set = store::exec_batch(conn->get(), "PRAGMA synchronous = FULL"); !set) {
    return std::unexpected(store_error(std::move(set.error())));
  }
  std::unique_ptr<Checkpointer> checkpointer(new Checkpointer(std::move(*conn), bounds));
  checkpointer->thread_ = std::thread([self = checkpointer.get()] { self->run(); });
  return checkpointer;
}

Checkpointer::~Checkpointer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void Checkpointer::watch(sqlite3* db) { sqlite3_wal_hook(db, &Checkpointer::on_commit, this); }

int Checkpointer::on_commit(void* self, sqlite3*, const char*, int frames) {
  auto* checkpointer = static_cast<Checkpointer*>(self);
  std::lock_guard<std::mutex> lock(checkpointer->mutex_);
  checkpointer->frames_ = frames;
  if (checkpointer->due()) checkpointer->wake_.notify_one();
  return SQLITE_OK;
}

// Enough frames since the last checkpoint, or since the WAL restarted.
bool Checkpointer::due() const {
  if (frames_ < bounds_.passive) return false;
  return frames_ < checkpointed_ || frames_ - checkpointed_ >= bounds_.passive;
}

int Checkpointer::checkpoint(int mode, int& length) {
  int copied = 0;
  return sqlite3_wal_checkpoint_v2(conn_.get(), nullptr, mode, &length, &copied);
}

void Checkpointer::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || due(); });
    if (stop_) return;
    const int reported = frames_;
    lock.unlock();
    int length = 0;
    // Most of the WAL is copied while the writers go on, the rest in a turn
    // of its own among them: they would never let it catch up otherwise, and
    // only a WAL copied whole starts over (a writer then overwrites it from
    // the start, which syncs faster than growing it).
    int rc = checkpoint(SQLITE_CHECKPOINT_PASSIVE, length);
    if (rc == SQLITE_OK) {
      const int mode = length >= bounds_.truncate ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE;
      auto turn = statements_.group().run_alone(statements_, [&](store::StatementCache&) {
        rc = checkpoint(mode, length);
        return std::expected<void, store::StoreError>();
      });
      if (!turn) rc = SQLITE_BUSY;
    }
    // The WAL keeps everything a failed checkpoint did not copy, and the next
    // one tries again; another process's checkpoint in progress is no fault.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      std::fprintf(stderr, "checkpoint failed: %s\n", sqlite3_errmsg(conn_.get()));
    }
    lock.lock();
    // Counted in the lengths the commits report: only a later commit can
    // make the next checkpoint due, even when this one shortened the WAL.
    checkpointed_ = reported;
  }
}

}  // namespace norvane_local
