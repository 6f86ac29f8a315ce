#include "engine/host-sqlite/wal_gather.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/host-sqlite/sqlite.hpp"
#include "engine/host-sqlite/test_support.hpp"
#include "engine/host-sqlite/test_vfs.hpp"

namespace nrx_host_sqlite::store {
namespace {

using ::testing::ElementsAre;
using test::rows;
using test::TempDir;

// A VFS over the default one that notes what reaches the WAL files: each
// write's offset and length, and each sync.
class Recorder : public test::PassThroughVfs {
 public:
  struct Event {
    bool sync = false;
    std::int64_t offset = 0;
    std::int64_t size = 0;
  };

  static Recorder& instance() {
    static Recorder vfs;
    return vfs;
  }

  std::vector<Event> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  Recorder() : PassThroughVfs("gather_test_recorder") {}

  int write(File& file, const void* data, int size, sqlite3_int64 offset) override {
    if (file.wal) note(Event{false, offset, size});
    return PassThroughVfs::write(file, data, size, offset);
  }
  int sync(File& file, int flags) override {
    if (file.wal) note(Event{true, 0, 0});
    return PassThroughVfs::sync(file, flags);
  }

  void note(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }

  std::mutex mutex_;
  std::vector<Event> events_;
};

constexpr std::int64_t kPage = 4096;
constexpr std::int64_t kFrame = 24 + kPage;
// What the default VFS takes in one write, at most.
constexpr std::int64_t kRun = 31 * kPage;

class WalGatherTest : public ::testing::Test {
 protected:
  WalGatherTest() { Recorder::instance().take(); }

  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // A connection through the gathering VFS over the recorder, or through the
  // plain default VFS, with the store's journal.
  static Connection connect(const std::string& path, bool gathering, const std::string& synchronous = "FULL") {
    const char* vfs = gathering ? register_gathering_vfs("gather_test", Recorder::instance().vfs()) : nullptr;
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs);
    Connection db(raw);
    if (rc != SQLITE_OK) throw std::runtime_error(sqlite3_errstr(rc));
    exec(db.get(), "PRAGMA journal_mode = WAL; PRAGMA synchronous = " + synchronous + ";");
    return db;
  }

  static void exec(sqlite3* db, const std::string& sql) {
    if (auto done = exec_batch(db, sql); !done) throw std::runtime_error(done.error().display());
  }

  TempDir dir_;
};

// Rows of `count` pages' worth each, so that a transaction writes about that many frames.
std::string insert_pages(int first, int count) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(first) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(first + count - 1) + ") INSERT INTO t SELECT i, randomblob(3000) FROM n;";
}

// A transaction of more frames than one write takes reaches the WAL as runs
// that follow each other, all before its one sync: three writes where SQLite
// makes two a frame.
TEST_F(WalGatherTest, ATransactionReachesTheWalInRunsBeforeItsSync) {
  Connection db = connect(path("t.db"), true);
  exec(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);");
  Recorder::instance().take();

  exec(db.get(), "BEGIN;" + insert_pages(1, 60) + "COMMIT;");
  const auto events = Recorder::instance().take();
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events.back().sync);
  std::int64_t bytes = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    ASSERT_FALSE(events[i].sync) << i;
    EXPECT_LE(events[i].size, kRun) << i;
    if (i > 0) {
      EXPECT_EQ(events[i].offset, events[i - 1].offset + events[i - 1].size) << i;
    }
    bytes += events[i].size;
  }
  EXPECT_EQ(bytes % kFrame, 0);
  EXPECT_GE(bytes / kFrame, 60);
  EXPECT_EQ(static_cast<std::int64_t>(events.size()) - 1, (bytes + kRun - 1) / kRun);
}

// A commit that does not sync is in the file when COMMIT returns, so a
// reader that finds it in the WAL index reads it.
TEST_F(WalGatherTest, ACommitWithoutSyncIsReadByOthersAtOnce) {
  for (const std::string synchronous : {"OFF", "NORMAL"}) {
    const std::string file = path(synchronous + ".db");
    Connection writer = connect(file, true, synchronous);
    exec(writer.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);");
    Connection reader = connect(file, false);
    // Only the WAL's header, written once, is synced at NORMAL.
    Recorder::instance().take();
    for (int i = 1; i <= 3; ++i) {
      exec(writer.get(), insert_pages(i, 1));
      EXPECT_THAT(rows(reader.get(), "SELECT count(*), max(id) FROM t"),
                  ElementsAre(std::to_string(i) + "|" + std::to_string(i)))
          << synchronous;
    }
    for (const auto& event : Recorder::instance().take()) EXPECT_FALSE(event.sync) << synchronous;
  }
}

// Frames SQLite writes before the commit (a page cache too small for the
// transaction) and reads back, a rollback over them and a later commit: the
// file is whole and holds what was committed, for the writer and for others.
TEST_F(WalGatherTest, SpilledReadBackAndRolledBackFramesLeaveTheFileWhole) {
  const std::string file = path("spill.db");
  Connection db = connect(file, true);
  exec(db.get(), "PRAGMA cache_size = 2; CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);");
  exec(db.get(), "BEGIN;" + insert_pages(1, 40) + "SELECT sum(length(body)) FROM t; ROLLBACK;");
  exec(db.get(), "BEGIN;" + insert_pages(100, 40) + "SELECT sum(length(body)) FROM t; COMMIT;");
  exec(db.get(), insert_pages(200, 1));
  Connection other = connect(file, false);
  for (sqlite3* conn : {db.get(), other.get()}) {
    EXPECT_THAT(rows(conn, "PRAGMA integrity_check"), ElementsAre("ok"));
    EXPECT_THAT(rows(conn, "SELECT count(*), min(id), max(id), sum(length(body)) FROM t"),
                ElementsAre("41|100|200|123000"));
  }
}

std::string bytes_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The same transactions through either VFS leave the same database file
// once the WAL is copied into it.
TEST_F(WalGatherTest, TheDatabaseFileIsTheSameAsWithoutGathering) {
  std::vector<std::string> files;
  for (const bool gathering : {false, true}) {
    files.push_back(path(gathering ? "gathered.db" : "plain.db"));
    Connection db = connect(files.back(), gathering);
    exec(db.get(), "CREATE TABLE t(id INTEGER PRIMARY KEY, body BLOB);");
    for (int i = 0; i < 5; ++i) {
      exec(db.get(), "BEGIN; INSERT INTO t VALUES (" + std::to_string(i * 100) +
                         ", zeroblob(5000)); UPDATE t SET body = zeroblob(7000) WHERE id = 0; COMMIT;");
    }
    exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE);");
  }
  const std::string plain = bytes_of(files[0]);
  EXPECT_FALSE(plain.empty());
  EXPECT_EQ(bytes_of(files[1]), plain);
}

}  // namespace
}  // namespace nrx_host_sqlite::store
