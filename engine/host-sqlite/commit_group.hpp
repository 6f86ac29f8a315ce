// The commit group: how every connection of this process writes to one
// database file. Its contract:
// - Who leads: the first writer to arrive while nobody commits; after it,
//   the oldest writer waiting, or the group's own thread when it has one
//   (dedicate) and writers wait. The leader runs every work queued by then
//   in one transaction and makes them durable with one sync. A lone writer
//   waits for nothing but its own.
// - Who waits: every writer arriving while another leads, queued in arrival
//   order. It is woken once, either when a leader committed (or failed) its
//   work or when the lead is handed to it; one that is taken by nobody
//   within its timeout gives up with "database is locked".
// - When an answer may be given: a writer returns only after the commit
//   that holds its work, that is once its writes are durable, or with the
//   failure that left nothing of them behind.
// - Nothing is visible before its sync: SQLite shows a commit to readers
//   only once its log frames are synced, so nothing is acknowledged or seen
//   that a crash could still take back.
// - Lock order: the lead (one holder at a time, handed on under the group's
//   mutex) before SQLite's write lock, which only the leader takes. The
//   group's mutex is never held while a work runs, a sync is waited for or
//   a writer is woken; the waker's mutex, the place's mutex and the registry
//   of groups are each taken alone.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/host-sqlite/sqlite.hpp"

namespace nrx_host_sqlite::store {

// A unit of writes, run inside a transaction through the statements of
// whichever connection commits it. It must not commit anything itself, and
// may run more than once: only its last run counts, so it sets what it
// returns through its captures anew on each run. Borrowed: the callable
// outlives the commit it is lent to.
class WorkRef {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, WorkRef>)
  WorkRef(F&& work)
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(work)))),
        call_([](void* object, StatementCache& statements) -> std::expected<void, StoreError> {
          return (*static_cast<std::remove_reference_t<F>*>(object))(statements);
        }) {}

  std::expected<void, StoreError> operator()(StatementCache& statements) const {
    return call_(object_, statements);
  }

 private:
  void* object_;
  std::expected<void, StoreError> (*call_)(void*, StatementCache&);
};

// The group shared by every connection of this process to the file `db` has
// open, found by the file's identity rather than its name; a group of its own
// for a temporary or in-memory database, which no other connection sees.
std::shared_ptr<CommitGroup> commit_group(sqlite3* db);

// Fails when the connection's file, or the write-ahead log that this process
// writes beside it, is no longer the one its path names (deleted, renamed or
// replaced). Writes to such a file would be lost with the connection, so a
// connection asks when it opens, and every commit before it ends (see
// CommitGroup).
std::expected<void, StoreError> check_in_place(sqlite3* db);

// Writers of one database file within this process commit together (see the
// contract above). A leader runs the queued works in one transaction, each in
// a savepoint of its own once one of them failed, so that a failing work
// rolls back alone.
// Writers in other processes meet SQLite's busy timeout on the committing connection. A group given a
// writer connection of its own runs every batch there, whoever leads: a
// connection's page cache is dropped whenever another one commits, so only
// the writer's stays warm. Such a group also has a thread of its own that
// takes the lead whenever writers wait behind the one leading, and keeps it
// from one batch to the next for as long as they keep coming: the file then
// waits for no thread to be woken between two batches. A second thread wakes
// the writers of each batch it committed, all of them one after the other,
// meanwhile: none waits for others to be woken before it.
// Each transaction looks, just before its commit, whether the file or its
// log was moved (check_in_place), and rolls back when it was. The first move
// seen is kept: every later write of the group fails with it at once. A log
// deleted or renamed is still open here, and what was committed to it is
// copied into the database file first, so that nothing acknowledged before
// the move is lost with the process.
class CommitGroup {
 public:
  CommitGroup() = default;
  // Stops the group's thread; no writer is left by then.
  ~CommitGroup();
  CommitGroup(const CommitGroup&) = delete;
  CommitGroup& operator=(const CommitGroup&) = delete;

  std::expected<void, StoreError> commit(StatementCache& own, WorkRef work,
                                         std::chrono::milliseconds timeout = busy_timeout);
  // Waits for a turn of its own, in arrival order like a writer, and runs
  // `work` on `own`'s connection outside any transaction while no writer of
  // this process commits: for what must not meet them at SQLite's locks,
  // such as a checkpoint that resets the WAL.
  std::expected<void, StoreError> run_alone(StatementCache& own, WorkRef work,
                                            std::chrono::milliseconds timeout = busy_timeout);
  // How many writers wait for a leader to take their work.
  std::size_t waiting() const;
  // From the next batch on, every batch runs on `writer`, a connection to the
  // group's file with the store's settings, kept until the group ends; the
  // group's own thread starts.
  void dedicate(Connection writer);
  // check_in_place for `db`, a connection to the group's file. A failure is
  // kept, and the log's identity is noted the first time it is seen.
  std::expected<void, StoreError> check_in_place(sqlite3* db);

 private:
  struct Writer;
  std::expected<void, StoreError> take_turn(StatementCache& own, Writer& self,
                                            std::chrono::milliseconds timeout);
  // Waits, queued, until a leader runs the writer's work or hands it the
  // lead; false, out of the queue, when neither came within `timeout`.
  bool await_turn(Writer& self, std::chrono::milliseconds timeout);
  // Moves the queued writers up to the first that runs alone into `batch`,
  // in arrival order. Under the group's lock.
  void take_queued(std::vector<Writer*>& batch);
  // Passes the lead on from a holder done with it, under the group's lock,
  // which it releases: to the group's thread while writers wait behind the
  // one leading, to the oldest writer when it runs alone or the group has no
  // thread, else to nobody.
  void hand_on(std::unique_lock<std::mutex>& group);
  // The group's thread: sleeps until handed the lead, then commits batch
  // after batch while writers wait.
  void commit_batches();
  // The group's second thread: wakes the writers of each committed batch.
  void wake_batches();
  // Hands a committed batch's writers to the second thread, or wakes them.
  void hand_to_waker(std::span<Writer* const> batch);
  // Where the group's file and its log stand: the log's identity as first
  // seen, and the first move seen of either.
  class Place {
   public:
    // check_in_place for `db`; a failure is kept.
    std::expected<void, StoreError> check(sqlite3* db);
    // The move kept, if any. A log left behind is copied into the database
    // file first, through `db`, the leader's connection, which has had it
    // open since before it moved; until that succeeds, each refusal tries
    // again.
    std::expected<void, StoreError> refuse_if_moved(sqlite3* db);

   private:
    // Set once a move was seen, for the look before each batch, which then
    // takes the lock.
    std::atomic<bool> moved_seen_{false};
    std::mutex mutex_;  // guards the three below; taken alone
    std::optional<std::pair<dev_t, ino_t>> log_;  // none until the log exists
    std::optional<StoreError> moved_;             // the first move seen
    bool log_left_behind_ = false;                // its frames not yet in the file
  };

  // Runs the batch's works in one transaction on `statements`' connection
  // and sets each writer's result.
  static void run_batch(StatementCache& statements, std::span<Writer* const> batch, Place& place);
  // One attempt of it, each work in a savepoint of its own or not; false,
  // with nothing kept, when a work failed without one among others that are
  // to be kept.
  static bool run_transaction(StatementCache& statements, std::span<Writer* const> batch,
                              bool savepoints, Place& place);
  // The writers of a finished batch are woken as a binary tree, each waking
  // two more once it is done: every wake is a system call, and the last of a
  // large batch would otherwise wait for all the others' on one thread.
  // `plan_wakes` sets each writer's two and returns the two its waker wakes.
  static std::array<Writer*, 2> plan_wakes(std::span<Writer* const> woken);
  static void wake_all(const std::array<Writer*, 2>& wakes);
  static void wake_done(Writer& writer);

  mutable std::mutex mutex_;  // guards everything below but the thread's turn
  std::deque<Writer*> queue_;  // arrival order, none taken yet
  bool leading_ = false;
  bool stopping_ = false;
  // Used by the leader alone. The connection before its statements, which
  // are finalised first.
  Connection writer_;
  std::unique_ptr<StatementCache> writer_statements_;
  // 1 when the lead was handed to the group's thread, which sleeps on it.
  std::atomic<std::uint32_t> committer_turn_{0};
  // Writers of committed batches for the second thread, which sleeps on its
  // turn until there are some.
  std::mutex done_mutex_;  // guards done_ and waker_stopping_; taken alone
  std::vector<Writer*> done_;
  bool waker_stopping_ = false;
  std::atomic<std::uint32_t> waker_turn_{0};
  Place place_;  // used by leaders and by connections as they open
  // Last: started once the rest is in place.
  std::thread waker_;
  std::thread committer_;
};

}  // namespace nrx_host_sqlite::store
