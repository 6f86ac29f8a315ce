// WAL checkpoints off the request path. The service's connections no longer
// checkpoint after their own commits (SQLite would do it in the committing
// request's thread); they only report how long the WAL has grown, and this
// thread copies the WAL into the database file on a connection of its own,
// holding the writers off only for what they added while it copied.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/host-sqlite/sqlite.hpp"
#include "error.hpp"

namespace norvane_local {

class Checkpointer {
 public:
  // In WAL frames (pages).
  struct Bounds {
    // A checkpoint once this many frames were added since the last one:
    // first a passive one, which waits for no reader or writer, then one for
    // the frames added meanwhile, in a turn of its own among the writers of
    // the process (CommitGroup::run_alone). Under load the service adds
    // about a frame a commit, and each checkpoint holds the writers off for
    // its second part and syncs the database file beside the WAL: at
    // SQLite's own default of 1000 frames that came every few tens of
    // milliseconds. 4000 frames of 4 KiB pages are about 16 MiB of WAL.
    int passive = 4000;
    // Past this length, as when readers kept the WAL from starting over, the
    // second checkpoint also truncates it, waiting for readers to finish.
    int truncate = 8192;
  };

  // Starts the thread on the existing database file at `path`.
  static std::expected<std::unique_ptr<Checkpointer>, LocalError> start(const std::string& path,
                                                                        Bounds bounds);
  // Stops the thread; every watched connection must be closed first.
  ~Checkpointer();
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // Turns the connection's own checkpoints off and has its commits report here.
  void watch(sqlite3* db);

 private:
  Checkpointer(nrx_host_sqlite::store::Connection conn, Bounds bounds)
      : conn_(std::move(conn)), statements_(conn_.get()), bounds_(bounds) {}

  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  bool due() const;
  void run();
  // The checkpoint's return code; `length` is the WAL's length after it.
  int checkpoint(int mode, int& length);

  nrx_host_sqlite::store::Connection conn_;  // this thread's own
  nrx_host_sqlite::store::StatementCache statements_;  // for the file's commit group
  const Bounds bounds_;
  std::mutex mutex_;  // guards the fields below; taken alone
  std::condition_variable wake_;
  int frames_ = 0;        // the WAL's length after the last commit
  int checkpointed_ = 0;  // `frames_` when the last checkpoint began
  bool stop_ = false;
  std::thread thread_;  // last: started once the rest is in place
};

}  // namespace norvane_local
