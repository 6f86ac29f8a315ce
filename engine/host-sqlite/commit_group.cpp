#include "engine/host-sqlite/commit_group.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

namespace nrx_host_sqlite::store {

std::shared_ptr<CommitGroup> commit_group(sqlite3* db) {
  const char* file = sqlite3_db_filename(db, "main");
  struct stat identity {};
  // A file that cannot be found again is shared with nobody either.
  if (file == nullptr || *file == '\0' || ::stat(file, &identity) != 0) {
    return std::make_shared<CommitGroup>();
  }
  // By device and inode: two names of one file share a group, and a file
  // made anew at a moved file's path gets a group of its own.
  using Key = std::pair<dev_t, ino_t>;
  static std::mutex mutex;
  static std::map<Key, std::weak_ptr<CommitGroup>> groups;
  const Key key{identity.st_dev, identity.st_ino};
  std::lock_guard<std::mutex> lock(mutex);
  if (auto group = groups[key].lock()) return group;
  std::erase_if(groups, [](const auto& entry) { return entry.second.expired(); });
  auto group = std::make_shared<CommitGroup>();
  groups[key] = group;
  return group;
}

std::expected<void, StoreError> check_in_place(sqlite3* db) { return commit_group(db)->check_in_place(db); }

namespace {

// A futex word: what a thread sleeps on until another changes it. The
// kernel's own wait and wake, without a mutex beside it, so that a wake is
// one system call that never blocks its caller.
using Word = std::atomic<std::uint32_t>;
static_assert(sizeof(Word) == sizeof(std::uint32_t) && Word::is_always_lock_free);

std::uint32_t* address(Word& word) { return reinterpret_cast<std::uint32_t*>(&word); }

// Sleeps while `word` holds `value`, for `timeout` at most when one is given.
// May return early; callers look at the word again.
void sleep_while(Word& word, std::uint32_t value, const timespec* timeout = nullptr) {
  ::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, value, timeout, nullptr, 0);
}

// Wakes one thread sleeping on `word`. The word may belong to a thread that
// has returned meanwhile: a wake of an address nobody sleeps on does nothing,
// and a sleeper that took the address over looks at its word again.
void wake_one(Word& word) { ::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

// Sets `turn` and wakes the thread that sleeps on it, unless the turn was
// set already and not yet taken: that thread then finds it without a wake.
void give_turn(Word& turn) {
  if (turn.exchange(1, std::memory_order_acq_rel) == 0) wake_one(turn);
}

// Sleeps until the turn is set, and takes it.
void wait_for_turn(Word& turn) {
  while (turn.exchange(0, std::memory_order_acq_rel) == 0) sleep_while(turn, 0);
}

// Copies every frame of the log that `db` has open into the database file,
// and syncs the file: the log may be one that only this process still
// reaches. Another connection's checkpoint in progress is waited for, as long
// as a writer would wait for the file.
bool copy_log_into_file(sqlite3* db) {
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
  for (;;) {
    int frames = 0;
    int copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_FULL, &frames, &copied);
    if (rc == SQLITE_OK) return copied == frames;
    if (rc != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

timespec to_timespec(std::chrono::nanoseconds span) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

}  // namespace

struct CommitGroup::Writer {
  Writer(WorkRef w, bool a) : work(w), alone(a) {}

  enum State : std::uint32_t { Queued, Taken, Leading, Done };
  WorkRef work;
  bool alone;  // runs on its own, outside a transaction
  // The writer sleeps on it. Set under the group's lock while queued; Done
  // is stored last by whoever ran the work, after the result and the wakes.
  Word state{Queued};
  std::expected<void, StoreError> result;
  // Writers of the same batch this one wakes once done, set before anyone of
  // the batch is woken.
  std::array<Writer*, 2> wakes{};
};

// A writer that sees Done may return at once, so nothing of it but its
// word's address is used after the store.
void CommitGroup::wake_done(Writer& writer) {
  writer.state.store(Writer::Done, std::memory_order_release);
  wake_one(writer.state);
}

// The writers to wake as a binary heap under their waker: it wakes writers
// 0 and 1, and writer i wakes writers 2i + 2 and 2i + 3.
std::array<CommitGroup::Writer*, 2> CommitGroup::plan_wakes(std::span<Writer* const> woken) {
  const auto at = [&](std::size_t i) { return i < woken.size() ? woken[i] : nullptr; };
  for (std::size_t i = 0; i < woken.size(); ++i) woken[i]->wakes = {at(2 * i + 2), at(2 * i + 3)};
  return {at(0), at(1)};
}

void CommitGroup::wake_all(const std::array<Writer*, 2>& wakes) {
  for (Writer* writer : wakes) {
    if (writer != nullptr) wake_done(*writer);
  }
}

CommitGroup::~CommitGroup() {
  // The committing thread first: it may still hand a batch to the waking one.
  if (committer_.joinable()) {
    {
      std::lock_guard<std::mutex> group(mutex_);
      stopping_ = true;
    }
    give_turn(committer_turn_);
    committer_.join();
  }
  if (waker_.joinable()) {
    {
      std::lock_guard<std::mutex> done(done_mutex_);
      waker_stopping_ = true;
    }
    give_turn(waker_turn_);
    waker_.join();
  }
}

std::expected<void, StoreError> CommitGroup::commit(StatementCache& own, WorkRef work,
                                                    std::chrono::milliseconds timeout) {
  Writer self(work, false);
  return take_turn(own, self, timeout);
}

std::expected<void, StoreError> CommitGroup::run_alone(StatementCache& own, WorkRef work,
                                                       std::chrono::milliseconds timeout) {
  Writer self(work, true);
  return take_turn(own, self, timeout);
}

std::expected<void, StoreError> CommitGroup::take_turn(StatementCache& own, Writer& self,
                                                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> group(mutex_);
  if (leading_) {
    queue_.push_back(&self);
    group.unlock();
    if (!await_turn(self, timeout)) return std::unexpected(StoreError{std::string(database_locked)});
    if (self.state.load(std::memory_order_acquire) == Writer::Done) {
      wake_all(self.wakes);
      return std::move(self.result);
    }
    group.lock();
  }
  leading_ = true;
  if (self.alone) {
    group.unlock();
    self.result = self.work(own);
    group.lock();
    hand_on(group);
    return std::move(self.result);
  }
  std::vector<Writer*> batch{&self};
  take_queued(batch);
  StatementCache& statements = writer_statements_ ? *writer_statements_ : own;
  group.unlock();
  run_batch(statements, batch, place_);
  group.lock();
  // The next leader first: the file waits for nothing else than its waking.
  hand_on(group);
  wake_all(plan_wakes(std::span<Writer* const>(batch).subspan(1)));
  return std::move(self.result);
}

void CommitGroup::take_queued(std::vector<Writer*>& batch) {
  while (!queue_.empty() && !queue_.front()->alone) {
    Writer* writer = queue_.front();
    queue_.pop_front();
    writer->state.store(Writer::Taken, std::memory_order_relaxed);
    batch.push_back(writer);
  }
}

void CommitGroup::hand_on(std::unique_lock<std::mutex>& group) {
  if (queue_.empty()) {
    leading_ = false;
    group.unlock();
    return;
  }
  if (committer_.joinable() && !queue_.front()->alone) {
    group.unlock();
    give_turn(committer_turn_);
    return;
  }
  Writer* next = queue_.front();
  queue_.pop_front();
  next->state.store(Writer::Leading, std::memory_order_release);
  group.unlock();
  wake_one(next->state);
}

void CommitGroup::commit_batches() {
  (void)pthread_setname_np(pthread_self(), "nrx-commit");
  std::vector<Writer*> batch;
  for (;;) {
    wait_for_turn(committer_turn_);
    std::unique_lock<std::mutex> group(mutex_);
    if (stopping_) return;
    // Batch after batch while writers wait.
    for (;;) {
      batch.clear();
      take_queued(batch);
      if (batch.empty()) break;
      group.unlock();
      run_batch(*writer_statements_, batch, place_);
      hand_to_waker(batch);
      group.lock();
    }
    hand_on(group);
  }
}

void CommitGroup::hand_to_waker(std::span<Writer* const> batch) {
  // A lone writer costs one wake either way, and is woken sooner directly.
  if (!waker_.joinable() || batch.size() == 1) {
    wake_all(plan_wakes(batch));
    return;
  }
  {
    std::lock_guard<std::mutex> done(done_mutex_);
    done_.insert(done_.end(), batch.begin(), batch.end());
  }
  give_turn(waker_turn_);
}

void CommitGroup::wake_batches() {
  (void)pthread_setname_np(pthread_self(), "nrx-wake");
  std::vector<Writer*> woken;
  for (;;) {
    wait_for_turn(waker_turn_);
    bool stop = false;
    {
      std::lock_guard<std::mutex> done(done_mutex_);
      woken.swap(done_);
      stop = waker_stopping_;
    }
    for (Writer* writer : woken) wake_done(*writer);
    woken.clear();
    if (stop) return;
  }
}

bool CommitGroup::await_turn(Writer& self, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const std::uint32_t state = self.state.load(std::memory_order_acquire);
    if (state == Writer::Done || state == Writer::Leading) return true;
    if (state == Writer::Taken) {
      // A leader runs the work now and must find the writer here after it.
      sleep_while(self.state, state);
      continue;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) {
      // Under the group's lock, a writer is either still queued or taken.
      std::lock_guard<std::mutex> group(mutex_);
      if (self.state.load(std::memory_order_relaxed) == Writer::Queued) {
        std::erase(queue_, &self);
        return false;
      }
      continue;
    }
    const timespec wait = to_timespec(left);
    sleep_while(self.state, state, &wait);
  }
}

void CommitGroup::dedicate(Connection writer) {
  auto statements = std::make_unique<StatementCache>(writer.get(), StatementCache::Ungrouped{});
  std::lock_guard<std::mutex> lock(mutex_);
  // A leader may be using the previous writer: the group keeps its first.
  if (writer_statements_) return;
  writer_ = std::move(writer);
  writer_statements_ = std::move(statements);
  // Without threads of its own the group hands the lead from writer to
  // writer, and each batch wakes itself.
  try {
    waker_ = std::thread([this] { wake_batches(); });
    committer_ = std::thread([this] { commit_batches(); });
  } catch (const std::system_error&) {
  }
}

std::expected<void, StoreError> CommitGroup::check_in_place(sqlite3* db) { return place_.check(db); }

std::expected<void, StoreError> CommitGroup::Place::check(sqlite3* db) {
  const sqlite3_filename file = sqlite3_db_filename(db, "main");
  // A temporary or in-memory database has no path to lose, nor a log of its own.
  if (file == nullptr || *file == '\0') return {};
  std::optional<StoreError> moved;
  bool log_moved = false;
  int file_moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &file_moved) == SQLITE_OK && file_moved != 0) {
    moved.emplace(fmt::format(message::file_moved, file));
  }
  // SQLite writes the log through descriptors it opened once, so a log
  // deleted or replaced at its path takes whatever is committed afterwards
  // with it, and a connection opened after that would start a second log
  // beside the first. So the log is known by the identity it had when first
  // seen, for as long as the group lives, which is as long as a connection
  // of this process has the file open; and while one has, SQLite never
  // removes the log itself.
  // The look asks for no time: a file whose times were read takes a
  // fine-grained time at its next write, which dirties its inode, and a sync
  // of the log then writes the inode too, one more disk write per commit.
  const char* log = sqlite3_filename_wal(file);
  struct statx found {};
  const bool exists = !moved && log != nullptr && *log != '\0' &&
                      ::statx(AT_FDCWD, log, 0, STATX_INO | STATX_SIZE, &found) == 0;
  std::lock_guard<std::mutex> lock(mutex_);
  if (moved_) return std::unexpected(*moved_);
  if (!moved && log != nullptr && *log != '\0') {
    const std::pair identity(makedev(found.stx_dev_major, found.stx_dev_minor),
                             static_cast<ino_t>(found.stx_ino));
    if (!log_) {
      if (exists) log_ = identity;
    } else if (!exists || *log_ != identity) {
      moved.emplace(fmt::format(message::file_moved, log));
      // Copied into the file only when nothing took its place but an empty
      // file (as a connection opening the log anew makes): a log found at
      // the path is replayed over the file at the next start, and one with
      // frames of its own would mix its pages with the copied ones.
      log_moved = !exists || found.stx_size == 0;
    }
  }
  if (!moved) return {};
  moved_ = moved;
  log_left_behind_ = log_moved;
  moved_seen_.store(true, std::memory_order_release);
  return std::unexpected(std::move(*moved));
}

std::expected<void, StoreError> CommitGroup::Place::refuse_if_moved(sqlite3* db) {
  if (!moved_seen_.load(std::memory_order_acquire)) return {};
  std::unique_lock<std::mutex> lock(mutex_);
  StoreError moved = *moved_;
  if (log_left_behind_) {
    // Not under the lock: the copy waits for readers, and only the leader
    // copies.
    lock.unlock();
    const bool copied = copy_log_into_file(db);
    lock.lock();
    if (copied) log_left_behind_ = false;
  }
  return std::unexpected(std::move(moved));
}

std::size_t CommitGroup::waiting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.size();
}

void CommitGroup::run_batch(StatementCache& statements, std::span<Writer* const> batch, Place& place) {
  // Savepoints cost two statements a work, and works seldom fail: a batch
  // runs without them first, and again with them only after a failure.
  if (!run_transaction(statements, batch, false, place)) run_transaction(statements, batch, true, place);
}

bool CommitGroup::run_transaction(StatementCache& statements, std::span<Writer* const> batch,
                                  bool savepoints, Place& place) {
  sqlite3* db = statements.db();
  const auto fail_all = [&](const StoreError& error) {
    for (Writer* writer : batch) writer->result = std::unexpected(error);
    return true;
  };
  const auto roll_back = [&] {
    // Some errors (a full disk, an I/O error) already rolled the transaction back.
    if (sqlite3_get_autocommit(db) == 0) (void)statements.run("ROLLBACK", {});
  };
  const auto run = [&](std::string_view sql) {
    auto done = statements.run(sql, {});
    if (!done) roll_back();
    return done;
  };
  if (auto refused = place.refuse_if_moved(db); !refused) return fail_all(refused.error());
  // The write lock first: the busy timeout then covers writers of other
  // processes, and no read of a work can be overtaken by another's write.
  if (auto begun = statements.run("BEGIN IMMEDIATE", {}); !begun) return fail_all(begun.error());

  for (Writer* writer : batch) {
    if (savepoints) {
      if (auto saved = run("SAVEPOINT work"); !saved) return fail_all(saved.error());
    }
    writer->result = writer->work(statements);
    if (!writer->result) {
      const StoreError error = writer->result.error();
      // Gone with the transaction: every work before this one too.
      if (sqlite3_get_autocommit(db) != 0) return fail_all(error);
      if (!savepoints) {
        roll_back();
        return batch.size() == 1;
      }
      if (auto undone = run("ROLLBACK TO work"); !undone) return fail_all(undone.error());
    }
    if (savepoints) {
      if (auto released = run("RELEASE work"); !released) return fail_all(released.error());
    }
  }
  // The last look before the commit: a batch committed to a file or log
  // that has moved would be gone with the process, and one rolled back
  // leaves nothing for anyone to see. A move during the commit itself goes
  // unseen until the next batch; a log moved then is copied into the file
  // by that batch, with this one in it.
  if (auto placed = place.check(db); !placed) {
    roll_back();
    (void)place.refuse_if_moved(db);
    return fail_all(placed.error());
  }
  if (auto committed = statements.run("COMMIT", {}); !committed) {
    roll_back();
    for (Writer* writer : batch) {
      if (writer->result) writer->result = std::unexpected(committed.error());
    }
  }
  return true;
}

}  // namespace nrx_host_sqlite::store
