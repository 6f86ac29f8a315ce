#include "engine/host-sqlite/store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/host-sqlite/held_sync.hpp"
#include "engine/host-sqlite/test_support.hpp"

namespace nrx_host_sqlite::store {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::rows;
using test::TempDir;

// Opens every store on the same nested path under one temporary directory, so several open() calls
// in a test share one file.
class StoreTest : public ::testing::Test {
 protected:
  // A parent directory that does not exist yet: open must create it.
  std::string db_path() const { return (dir_.path() / "nested" / "dir" / "engine.db").string(); }

  // Throws on failure so that tests can take a Store by value; the exception carries the error's
  // display text.
  Store open() {
    auto store = Store::open(db_path());
    if (!store) throw std::runtime_error(store.error().display());
    return std::move(*store);
  }

  // A second connection, so that what it sees is what was committed.
  std::vector<std::string> committed(const std::string& sql) { return committed_.query(sql); }

  // Declared before committed_, so it is initialised first and db_path() can read its path when
  // committed_ is built.
  TempDir dir_;
  // A separate connection to the same file, used by committed() to see only what the store has
  // committed.
  test::Committed committed_{db_path()};
};

// ---------------------------------------------------------------- schema

struct ColumnCase {
  std::string table;
  // The pk field is the column's position in the primary key, so effect and timer show 1 and 2 for
  // their two-column keys.
  std::vector<std::string> columns;  // name|type|notnull|pk as PRAGMA table_info gives them
};

// Compares every column of every table exactly, so an added, dropped or retyped column fails here.
TEST_F(StoreTest, TablesHaveExactlyTheirColumns) {
  const std::vector<ColumnCase> cases = {
      {"artifact", {"hash|TEXT|0|1", "body|TEXT|1|0"}},
      {"execution",
       {"id|TEXT|0|1", "artifact_hash|TEXT|1|0", "revision|INTEGER|1|0", "status|TEXT|1|0"}},
      {"checkpoint", {"execution_id|TEXT|0|1", "revision|INTEGER|1|0", "body|TEXT|1|0"}},
      {"effect",
       {"execution_id|TEXT|1|1", "key|TEXT|1|2", "idempotency_key|TEXT|1|0", "status|TEXT|1|0",
        "input|TEXT|1|0", "result|TEXT|0|0"}},
      {"wait",
       {"id|TEXT|0|1", "execution_id|TEXT|1|0", "event_name|TEXT|1|0", "status|TEXT|1|0",
        "payload|TEXT|0|0"}},
      {"event",
       {"id|INTEGER|0|1", "execution_id|TEXT|1|0", "name|TEXT|1|0", "payload|TEXT|1|0",
        "consumed|INTEGER|1|0"}},
      {"timer",
       {"execution_id|TEXT|1|1", "branch|TEXT|1|2", "wake_at_ms|INTEGER|1|0", "status|TEXT|1|0"}},
      {"child",
       {"invoke_id|TEXT|0|1", "parent_execution_id|TEXT|1|0", "child_execution_id|TEXT|1|0",
        "program_name|TEXT|1|0", "artifact_hash|TEXT|1|0", "args_json|TEXT|0|0", "status|TEXT|1|0",
        "result_json|TEXT|0|0"}},
      {"execution_args", {"execution_id|TEXT|0|1", "args_json|TEXT|1|0"}},
  };
  // A fresh open on a missing file, so the schema seen is the one open creates.
  Store store = open();
  for (const auto& c : cases) {
    // The table name is pasted into the SQL; only the fixed names above are used.
    EXPECT_EQ(rows(store.conn(),
                   "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + c.table + "')"),
              c.columns)
        << c.table;
  }
  // The rowid order of sqlite_master is creation order; sqlite_sequence is left out because SQLite
  // makes it itself for any AUTOINCREMENT table.
  EXPECT_THAT(rows(store.conn(),
                   "SELECT name FROM sqlite_master WHERE type = 'table' "
                   "AND name != 'sqlite_sequence' ORDER BY rowid"),
              ElementsAre("artifact", "execution", "checkpoint", "effect", "wait", "event", "timer",
                          "child", "execution_args"));
  // AUTOINCREMENT keeps SQLite from reusing an event id after the row holding the largest one is
  // deleted, so ids stay increasing.
  EXPECT_THAT(rows(store.conn(), "SELECT sql FROM sqlite_master WHERE name = 'event'"),
              ElementsAre(HasSubstr("id INTEGER PRIMARY KEY AUTOINCREMENT")));
}

TEST_F(StoreTest, ConnectionSettings) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA synchronous", "2"},
      {"PRAGMA foreign_keys", "1"},
      {"PRAGMA busy_timeout", "5000"},
  };
  Store store = open();
  for (const auto& [pragma, expected] : cases) {
    EXPECT_THAT(rows(store.conn(), pragma), ElementsAre(expected)) << pragma;
  }
}

// The lookups that run on every drive must not scan whole tables.
TEST_F(StoreTest, HotLookupsUseAnIndex) {
  // Each query mirrors a lookup the store runs on every drive, paired with the index its plan must
  // use.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM child WHERE child_execution_id = 'c'", "child_by_child_execution"},
      {"SELECT * FROM wait WHERE execution_id = 'e' AND status = 'pending' ORDER BY id LIMIT 1",
       "wait_by_execution"},
      {"SELECT id, payload FROM event WHERE execution_id = 'e' AND name = 'n' AND consumed = 0 "
       "ORDER BY id LIMIT 1",
       "event_by_execution_name"},
      {"SELECT * FROM timer WHERE execution_id = 'e' AND status = 'pending' ORDER BY branch "
       "LIMIT 1",
       "sqlite_autoindex_timer_1"},
  };
  Store store = open();
  for (const auto& [query, index] : cases) {
    // EXPLAIN QUERY PLAN yields one row per plan step; a single row means one indexed search with
    // no separate sort step.
    const auto plan = rows(store.conn(), "EXPLAIN QUERY PLAN " + query);
    ASSERT_EQ(plan.size(), 1U) << query;
    // The timer case relies on the primary-key autoindex on (execution_id, branch): its key order
    // gives ORDER BY branch for free.
    EXPECT_THAT(plan[0], HasSubstr("USING INDEX " + index)) << query;
    // A temporary B-tree would mean SQLite sorts the matches itself rather than reading them in
    // index order.
    EXPECT_THAT(plan[0], ::testing::Not(HasSubstr("TEMP B-TREE"))) << query;
  }
}

// The first store is dropped at the end of its block, so the second open finds an existing file
// and must leave its row untouched.
TEST_F(StoreTest, ReopeningKeepsRows) {
  {
    Store store = open();
    ASSERT_TRUE(store.create_execution("e1", "h1"));
  }
  Store store = open();
  // Read through the separate connection, so the row must have been committed to the file, not
  // just held by the dropped store.
  EXPECT_THAT(committed("SELECT * FROM execution"), ElementsAre("e1|h1|0|running"));
}

// The store holds effect inputs and results: a file it makes, and the log
// and index files beside it, are its user's alone; a file it finds keeps
// its mode.
TEST_F(StoreTest, AFileMadeHereIsPrivate) {
  // Masks off everything but the permission bits, so file-type bits do not affect the comparison.
  const auto mode = [](const std::string& path) {
    return fs::status(path).permissions() & fs::perms::all;
  };
  const fs::perms owner = fs::perms::owner_read | fs::perms::owner_write;
  {
    Store store = open();
    ASSERT_TRUE(store.create_execution("e1", "h1"));
    // The -wal and -shm files exist only once a WAL-mode write has happened, hence the
    // create_execution above.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      EXPECT_EQ(mode(db_path() + suffix), owner) << suffix;
    }
  }
  // An empty file made outside the store, readable by its group; SQLite treats an empty file as a
  // new database.
  const std::string found = (dir_.path() / "found.db").string();
  std::ofstream(found).close();
  fs::permissions(found, owner | fs::perms::group_read);
  ASSERT_TRUE(Store::open(found));
  // Opening a file that already exists must keep its mode, group read included.
  EXPECT_EQ(mode(found), owner | fs::perms::group_read);
}

// The first path fails while missing parents are made, because "file" is a regular file; the
// second reaches SQLite, which cannot open a directory as a database.
TEST_F(StoreTest, OpenFailures) {
  std::ofstream(dir_.path() / "file") << "x";
  fs::create_directory(dir_.path() / "dir");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {(dir_.path() / "file" / "engine.db").string(), "Not a directory"},
      {(dir_.path() / "dir").string(), "unable to open database file"},
  };
  for (const auto& [path, message] : cases) {
    auto store = Store::open(path);
    ASSERT_FALSE(store) << path;
    EXPECT_EQ(store.error().display(), message) << path;
  }
}

// ---------------------------------------------------------------- writes

using Step = std::function<std::expected<void, StoreError>(Store&)>;

// One table-driven write scenario, checked by its error text and by the rows of one query
// afterwards.
struct WriteCase {
  std::string name;
  std::vector<Step> steps;  // run in order up to the first failure
  std::string error;        // empty: every step succeeds
  // Run after the steps whether or not one failed, so a failing case also states what the failure
  // left behind.
  std::string table_query;
  // Each row is the columns joined by '|', with NULL spelled out, as test::rows returns them.
  std::vector<std::string> rows;
};

// Ordered by the effect table's two-column key, so the rows compare in a fixed order.
constexpr char kEffects[] = "SELECT * FROM effect ORDER BY execution_id, key";
constexpr char kWaits[] = "SELECT * FROM wait ORDER BY id";

// Each case runs on its own file; the rows it lists are all that its query may return.
TEST_F(StoreTest, EachWriteLeavesExactlyItsRows) {
  const Step add_wait = [](Store& s) { return s.register_wait("w1", "e1", "go"); };
  const Step add_timer = [](Store& s) {
    // Registers the group-less timer (empty branch, wake 99) and then branch "b" (wake 5); the
    // second runs only if the first succeeded, and the first failure is returned.
    auto done = s.register_timer("e1", "", 99);
    return done ? s.register_timer("e1", "b", 5) : done;
  };
  const Step create = [](Store& s) { return s.create_execution("e1", "h1"); };
  const Step create_with_args = [](Store& s) {
    return s.create_execution_with_args("e1", "h1", R"([{"t":"number","v":1}])");
  };
  const Step start_effect = [](Store& s) { return s.mark_effect_started("e1", "k", "e1:k", "1"); };
  const Step complete_effect = [](Store& s) {
    return s.write_effect("e1", "k", "e1:k", "1", EffectStatus::Completed, "2");
  };
  // Joins execution_args, so one row shows an execution together with its start arguments.
  const std::string executions = "SELECT * FROM execution JOIN execution_args ON id = execution_id";

  // Failing cases show that the earlier row survives unchanged, for example the second
  // create_execution leaves hash h1, not h2.
  const std::vector<WriteCase> cases = {
      {"create_execution", {create}, "", "SELECT * FROM execution", {"e1|h1|0|running"}},
      {"create_execution twice",
       {create, [](Store& s) { return s.create_execution("e1", "h2"); }},
       "UNIQUE constraint failed: execution.id",
       "SELECT * FROM execution",
       {"e1|h1|0|running"}},
      {"create_execution_with_args",
       {create_with_args},
       "",
       executions,
       {R"(e1|h1|0|running|e1|[{"t":"number","v":1}])"}},
      {"create_execution_with_args on an existing id",
       {create_with_args, [](Store& s) { return s.create_execution_with_args("e1", "h2", "[]"); }},
       "UNIQUE constraint failed: execution.id",
       executions,
       {R"(e1|h1|0|running|e1|[{"t":"number","v":1}])"}},
      {"start_execution stores the artifact beside the execution",
       {[](Store& s) { return s.write_artifact("h1", "old"); },
        [](Store& s) { return s.start_execution("e1", "h1", "new", "[]"); }},
       "",
       "SELECT * FROM artifact JOIN execution ON hash = artifact_hash JOIN execution_args ON id = execution_id",
       {"h1|new|e1|h1|0|running|e1|[]"}},
      {"start_execution on an existing id keeps the artifact",
       {[](Store& s) { return s.start_execution("e1", "h1", "old", "[]"); },
        [](Store& s) { return s.start_execution("e1", "h1", "new", "[]"); }},
       "UNIQUE constraint failed: execution.id",
       "SELECT * FROM artifact",
       {"h1|old"}},
      {"write_artifact replaces the body",
       {[](Store& s) { return s.write_artifact("h1", "old"); },
        [](Store& s) { return s.write_artifact("h1", "new"); }},
       "",
       "SELECT * FROM artifact",
       {"h1|new"}},
      {"mark_effect_started", {start_effect}, "", kEffects, {"e1|k|e1:k|started|1|NULL"}},
      {"mark_effect_started resets a completed effect",
       {complete_effect, [](Store& s) { return s.mark_effect_started("e1", "k", "e1:k2", "3"); }},
       "",
       kEffects,
       {"e1|k|e1:k2|started|3|NULL"}},
      {"mark_effect_started with an empty input",
       {[](Store& s) { return s.mark_effect_started("e1", "k", "e1:k", ""); }},
       "effect input_json is required",
       kEffects,
       {}},
      {"write_effect overwrites the started row",
       {start_effect,
        [](Store& s) { return s.write_effect("e1", "k", "e1:k", "1", EffectStatus::Failed, "\"failed\""); }},
       "",
       kEffects,
       {"e1|k|e1:k|failed|1|\"failed\""}},
      {"write_effect without a result",
       {[](Store& s) { return s.write_effect("e1", "k", "e1:k", "1", EffectStatus::Completed, std::nullopt); }},
       "",
       kEffects,
       {"e1|k|e1:k|completed|1|NULL"}},
      {"write_effect with an empty input leaves the row alone",
       {start_effect,
        [](Store& s) { return s.write_effect("e1", "k", "e1:k", "", EffectStatus::Completed, "2"); }},
       "effect input_json is required",
       kEffects,
       {"e1|k|e1:k|started|1|NULL"}},
      {"enqueue_event",
       {[](Store& s) { return s.enqueue_event("e1", "go", "1"); },
        [](Store& s) { return s.enqueue_event("e1", "go", "2"); }},
       "",
       "SELECT * FROM event ORDER BY id",
       {"1|e1|go|1|0", "2|e1|go|2|0"}},
      {"write_wait",
       {add_wait, [](Store& s) { return s.write_wait("w1", "\"p\""); }},
       "",
       kWaits,
       {"w1|e1|go|resolved|\"p\""}},
      {"write_wait of an unknown wait changes nothing",
       {add_wait, [](Store& s) { return s.write_wait("w2", "\"p\""); }},
       "",
       kWaits,
       {"w1|e1|go|pending|NULL"}},
      {"write_timer resolves one branch",
       {add_timer, [](Store& s) { return s.write_timer("e1", "b"); }},
       "",
       "SELECT * FROM timer ORDER BY branch",
       {"e1||99|pending", "e1|b|5|resolved"}},
      // An empty view must bind the empty text, not NULL.
      {"write_timer resolves the timer outside a group",
       {add_timer, [](Store& s) { return s.write_timer("e1", std::string_view()); }},
       "",
       "SELECT * FROM timer ORDER BY branch",
       {"e1||99|resolved", "e1|b|5|pending"}},
  };
  // A fresh directory per case keeps rows from leaking between cases.
  for (const auto& c : cases) {
    TempDir dir;
    auto store = Store::open((dir.path() / "engine.db").string());
    ASSERT_TRUE(store) << c.name;
    // A default-constructed std::expected<void> holds a value, so a case succeeds unless a step
    // returns an error.
    std::expected<void, StoreError> result;
    for (const auto& step : c.steps) {
      result = step(*store);
      // Stops at the first failure, so result holds that step's error and later steps never run.
      if (!result) break;
    }
    if (c.error.empty()) {
      // gtest evaluates the streamed message only when the check fails, so error() is read only
      // when result holds one.
      EXPECT_TRUE(result) << c.name << ": " << result.error().display();
    } else {
      // ASSERT stops here, so the row comparison below does not run for a case whose failure never
      // came.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error().display(), c.error) << c.name;
    }
    // Read on the store's own connection; the writes are single statements that commit on their
    // own.
    EXPECT_EQ(rows(store->conn(), c.table_query), c.rows) << c.name;
  }
}

// ---------------------------------------------------------------- reads

TEST_F(StoreTest, LookupsOfMissingRowsAreNone) {
  // value() throws if a lookup returned an error, so each line also checks that a missing row is
  // no error.
  Store store = open();
  EXPECT_FALSE(store.execution("x").value());
  EXPECT_FALSE(store.checkpoint("x").value());
  EXPECT_FALSE(store.artifact("x").value());
  EXPECT_FALSE(store.effect("x", "k").value());
  EXPECT_FALSE(store.timer("x", "").value());
  EXPECT_FALSE(store.pending_wait("x").value());
  EXPECT_FALSE(store.pending_timer("x").value());
  EXPECT_FALSE(store.execution_args("x").value());
  EXPECT_FALSE(store.wait("x").value());
  EXPECT_FALSE(store.child("x").value());
  EXPECT_FALSE(store.child_of("x").value());
  EXPECT_THAT(store.executions().value(), IsEmpty());
}

TEST_F(StoreTest, LookupsReadTheirRows) {
  Store store = open();
  // Inserted directly to set statuses the store's own writes would not produce. Text order puts
  // "e1:go::10" before "e1:go::2", and the resolved wait is skipped.
  ASSERT_TRUE(exec_batch(
      store.conn(),
      "INSERT INTO wait VALUES ('e1:go::10', 'e1', 'go', 'pending', NULL), "
      "('e1:go::2', 'e1', 'go', 'pending', NULL), ('e1:a::1', 'e1', 'a', 'resolved', '1')"));
  // Text order puts "b10" before "b2"; the negative wake time checks that a signed value comes
  // back unchanged, and resolved "a" is skipped.
  ASSERT_TRUE(exec_batch(store.conn(),
                         "INSERT INTO timer VALUES ('e1', 'b2', 7, 'pending'), "
                         "('e1', 'b10', -3, 'pending'), ('e1', 'a', 1, 'resolved')"));
  ASSERT_TRUE(store.create_execution_with_args("e1", "h1", "[]"));
  ASSERT_TRUE(store.write_effect("e1", "k", "e1:k", "1", EffectStatus::Completed, "2"));
  ASSERT_TRUE(store.write_artifact("h1", "{}"));

  const auto execution = store.execution("e1").value().value();
  EXPECT_EQ(execution.artifact_hash, "h1");
  EXPECT_EQ(execution.status, "running");
  EXPECT_EQ(store.execution_args("e1").value(), "[]");
  EXPECT_EQ(store.artifact("h1").value(), "{}");
  const auto effect = store.effect("e1", "k").value().value();
  // Joins four fields into one string, so a single comparison checks idempotency key, status,
  // input and result together.
  EXPECT_EQ(effect.idempotency_key + effect.status + effect.input + effect.result.value(),
            "e1:kcompleted12");
  // Text order of ids and branches, as the service's views show them.
  EXPECT_EQ(store.pending_wait("e1").value().value().id, "e1:go::10");
  const auto timer = store.pending_timer("e1").value().value();
  EXPECT_EQ(timer.branch, "b10");
  EXPECT_EQ(timer.wake_at_ms, -3);
  // timer() returns a row whatever its status, unlike pending_timer.
  EXPECT_EQ(store.timer("e1", "a").value().value().status, "resolved");
  // wait() returns resolved waits and their payloads as well.
  EXPECT_EQ(store.wait("e1:a::1").value().value().payload, "1");
  const auto executions = store.executions().value();
  ASSERT_EQ(executions.size(), 1u);
  // Only e1 was created as an execution; the raw wait and timer rows add no execution rows.
  EXPECT_EQ(executions[0].id + executions[0].status, "e1running");
}

TEST_F(StoreTest, MistypedStoredValueIsAnError) {
  Store store = open();
  // With INTEGER affinity, text SQLite cannot convert to a number is stored as text, so the bad
  // value reaches the read.
  ASSERT_TRUE(exec_batch(store.conn(), "INSERT INTO execution VALUES ('e1', 'h', 'one', 'running')"));
  auto row = store.execution("e1");
  ASSERT_FALSE(row);
  // The read reports the column by name rather than returning a converted number.
  EXPECT_EQ(row.error().display(), "column `revision` is not an integer");
}

// Each case binds one parameter: too few for a two-parameter statement, more than one statement in
// one string, and a prepare error from an unknown table.
TEST_F(StoreTest, CachedStatementsAreChecked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UPDATE wait SET status = ?1 WHERE id = ?2", "statement takes 2 parameters, 1 given"},
      {"DELETE FROM wait; DELETE FROM timer",
       "not exactly one SQL statement: DELETE FROM wait; DELETE FROM timer"},
      {"UPDATE nowhere SET x = 1", "no such table: nowhere"},
  };
  Store store = open();
  // A cache on the store's connection, used directly to reach statement checking without a store
  // operation.
  StatementCache statements(store.conn());
  // One text parameter, bound in every case.
  const Param x[] = {std::string_view("x")};
  for (const auto& [sql, message] : cases) {
    // Each failure must come back as an error value, not as a partial run.
    auto done = statements.run(sql, x);
    ASSERT_FALSE(done) << sql;
    EXPECT_EQ(done.error().display(), message);
  }
}

// Proves the per-connection statement cache reuses statements rather than preparing a new one each
// call.
TEST_F(StoreTest, StatementsArePreparedOncePerConnection) {
  Store store = open();
  // sqlite3_next_stmt walks every statement the connection currently has prepared, including any
  // prepared by open.
  auto prepared = [&] {
    int count = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(store.conn(), nullptr); s != nullptr;
         s = sqlite3_next_stmt(store.conn(), s)) {
      ++count;
    }
    return count;
  };
  // Writing to wait "w", which does not exist, succeeds and changes nothing; it only has to
  // prepare the statement.
  ASSERT_TRUE(store.write_wait("w", "1"));
  ASSERT_TRUE(store.execution("e"));
  // The count after the first call of each operation is the baseline; repeats must not add to it.
  const int after_first = prepared();
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(store.write_wait("w", "1"));
    ASSERT_TRUE(store.execution("e"));
  }
  // Five more rounds of the same two operations leave the number of prepared statements unchanged.
  EXPECT_EQ(prepared(), after_first);
}

// ---------------------------------------------------------------- snapshots

Snapshot checkpoint_of(std::string execution_id, std::uint64_t revision, ExecutionStatus status) {
  // The body holds the revision as text, so a stored checkpoint shows which snapshot wrote it.
  return Snapshot{std::move(execution_id),
                  status,
                  "{\"revision\":" + std::to_string(revision) + "}",
                  std::nullopt,
                  std::nullopt,
                  revision};
}

// Parent "p", child execution "child:" plus the invoke id, program "kid" and an argument array of
// one null value; only the invoke id and artifact hash vary.
NewChild child_of(const std::string& invoke_id, std::string artifact_hash) {
  // The artifact body is fixed, so two children with different hashes still store the same body.
  return NewChild{invoke_id,
                  "p",
                  "child:" + invoke_id,
                  "kid",
                  std::move(artifact_hash),
                  "{\"artifact\":1}",
                  "[{\"t\":\"null\"}]"};
}

// The checkpoint table keeps one row per execution; a second snapshot replaces the first, not adds
// to it.
TEST_F(StoreTest, LaterCheckpointReplacesTheEarlier) {
  Store store = open();
  ASSERT_TRUE(store.create_execution("p", "h"));
  ASSERT_TRUE(store.write_snapshot(checkpoint_of("p", 1, ExecutionStatus::Running)));
  ASSERT_TRUE(store.write_snapshot(checkpoint_of("p", 2, ExecutionStatus::Suspended)));
  EXPECT_THAT(committed("SELECT * FROM checkpoint"), ElementsAre(R"(p|2|{"revision":2})"));
  // The execution row takes the snapshot's revision and status word, here 2 and suspended.
  EXPECT_THAT(committed("SELECT * FROM execution"), ElementsAre("p|h|2|suspended"));
  EXPECT_EQ(store.checkpoint("p").value().value().body, R"({"revision":2})");
}

// A new_child in a parent's snapshot adds a ready child row and stores its artifact; a
// completed_child in the child's snapshot completes that row.
TEST_F(StoreTest, SnapshotCreatesAndCompletesChildren) {
  Store store = open();
  ASSERT_TRUE(store.create_execution("p", "h"));
  Snapshot created = checkpoint_of("p", 1, ExecutionStatus::Suspended);
  created.new_child = child_of("p:invoke:3", "hk");
  // Without arguments, args_json must be stored as NULL rather than as empty text.
  created.new_child->args_json.reset();
  ASSERT_TRUE(store.write_snapshot(created));
  EXPECT_THAT(committed("SELECT * FROM child"),
              ElementsAre("p:invoke:3|p|child:p:invoke:3|kid|hk|NULL|ready|NULL"));
  EXPECT_THAT(committed("SELECT * FROM artifact"), ElementsAre(R"(hk|{"artifact":1})"));

  // The child's execution row is made separately before its own snapshot, which updates that row.
  ASSERT_TRUE(store.create_execution("child:p:invoke:3", "hk"));
  Snapshot completed = checkpoint_of("child:p:invoke:3", 1, ExecutionStatus::Completed);
  // Completing writes the status and result only; the null args_json stays as it was.
  completed.completed_child = CompletedChild{"child:p:invoke:3", "{\"t\":\"number\",\"v\":4}"};
  ASSERT_TRUE(store.write_snapshot(completed));
  const auto child = store.child_of("child:p:invoke:3");
  ASSERT_TRUE(child && *child);
  EXPECT_EQ((*child)->status, "completed");
  EXPECT_EQ((*child)->result_json, "{\"t\":\"number\",\"v\":4}");
  EXPECT_EQ((*child)->args_json, std::nullopt);
}

// One way of making the second snapshot in FailedSnapshotLeavesNothing fail, with the error it
// must report.
struct AtomicityCase {
  std::string name;
  // Empty means no trigger: the repeated invoke id alone makes the insert fail.
  std::string fault;  // test-only schema that makes one statement of the write fail
  // The display text of the error write_snapshot must return.
  std::string error;
};

// A failing snapshot must leave the checkpoint, execution, artifact and child rows exactly as the
// first snapshot wrote them.
TEST_F(StoreTest, FailedSnapshotLeavesNothing) {
  const std::vector<AtomicityCase> cases = {
      {"repeated invoke id", "", "UNIQUE constraint failed: child.invoke_id"},
      {"execution update fails last",
       "CREATE TRIGGER fault BEFORE UPDATE ON execution BEGIN SELECT RAISE(ABORT, 'disk gone'); "
       "END",
       "disk gone"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // value() throws if open fails, which fails the test rather than leaving it to run on a
    // missing store.
    Store store = Store::open((dir.path() / "engine.db").string()).value();
    ASSERT_TRUE(store.create_execution("p", "h"));
    Snapshot first = checkpoint_of("p", 1, ExecutionStatus::Suspended);
    first.new_child = child_of("p:invoke:3", "h1");
    ASSERT_TRUE(store.write_snapshot(first));
    if (!c.fault.empty()) {
      // Installed after the first snapshot, so only the second one meets the trigger.
      ASSERT_TRUE(exec_batch(store.conn(), c.fault));
    }

    Snapshot second = checkpoint_of("p", 2, ExecutionStatus::Completed);
    // The fault case uses a new invoke id, so the child insert succeeds and the trigger on the
    // execution update is what fails.
    second.new_child = child_of(c.fault.empty() ? "p:invoke:3" : "p:invoke:9", "h2");
    // Also completes the first child, which must stay ready once the snapshot is rolled back.
    second.completed_child = CompletedChild{"child:p:invoke:3", "1"};
    auto written = store.write_snapshot(second);
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().display(), c.error) << c.name;

    EXPECT_THAT(rows(store.conn(), "SELECT * FROM checkpoint"),
                ElementsAre(R"(p|1|{"revision":1})"))
        << c.name;
    EXPECT_THAT(rows(store.conn(), "SELECT * FROM execution"), ElementsAre("p|h|1|suspended"))
        << c.name;
    // Artifact h2 came with the failed snapshot's child, so its absence shows the artifact insert
    // was undone too.
    EXPECT_THAT(rows(store.conn(), "SELECT hash FROM artifact"), ElementsAre("h1")) << c.name;
    EXPECT_THAT(rows(store.conn(), "SELECT invoke_id, status FROM child"),
                ElementsAre("p:invoke:3|ready"))
        << c.name;
    // sqlite3_get_autocommit returns 1 only when no transaction is open, so a failed write must
    // not leave BEGIN pending.
    EXPECT_EQ(sqlite3_get_autocommit(store.conn()), 1) << c.name << ": transaction left open";
  }
}

// The snapshot revision is unsigned 64-bit while SQLite integers are signed 64-bit.
TEST_F(StoreTest, RevisionBeyondSigned64BitsIsRefused) {
  Store store = open();
  ASSERT_TRUE(store.create_execution("p", "h"));
  // 2^63 is one past the largest signed 64-bit value and must be refused with its value in the
  // message.
  auto written = store.write_snapshot(checkpoint_of("p", 9223372036854775808ULL, ExecutionStatus::Running));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().display(), "revision 9223372036854775808 does not fit");
  // 2^63 - 1 is the largest value that fits; it must be stored and read back unchanged.
  EXPECT_TRUE(store.write_snapshot(checkpoint_of("p", 9223372036854775807ULL, ExecutionStatus::Running)));
  EXPECT_EQ(store.execution("p").value().value().revision, 9223372036854775807LL);
}

// ---------------------------------------------------------------- events

struct TakeCase {
  // Label printed with each failed check.
  std::string name;
  // Execution passed to take_event_for_wait; "e2" tests that another execution's wait is not
  // resolved.
  std::string execution_id;
  // Wait passed to take_event_for_wait.
  std::string wait_id;
  // The payload take_event_for_wait must return, or none.
  std::optional<std::string> payload;
  std::vector<std::string> events;  // id|consumed afterwards
  std::vector<std::string> waits;   // id|status|payload afterwards
};

// Queued events get ids 1 to 4: e1 "go" twice, e2 "other", then e1 "done". Only the first case
// finds a pending wait of the given execution with a matching unconsumed event.
TEST_F(StoreTest, TakingAnEventResolvesItsWait) {
  const std::vector<TakeCase> cases = {
      {"oldest of its name",
       "e1",
       "w:go",
       "\"first\"",
       {"1|1", "2|0", "3|0", "4|0"},
       {"w:go|resolved|\"first\"", "w:other|pending|NULL", "w:done|resolved|old"}},
      {"another name is never taken",
       "e1",
       "w:other",
       std::nullopt,
       {"1|0", "2|0", "3|0", "4|0"},
       {"w:go|pending|NULL", "w:other|pending|NULL", "w:done|resolved|old"}},
      {"another execution's event is never taken",
       "e2",
       "w:go",
       std::nullopt,
       {"1|0", "2|0", "3|0", "4|0"},
       {"w:go|pending|NULL", "w:other|pending|NULL", "w:done|resolved|old"}},
      {"a resolved wait takes nothing",
       "e1",
       "w:done",
       std::nullopt,
       {"1|0", "2|0", "3|0", "4|0"},
       {"w:go|pending|NULL", "w:other|pending|NULL", "w:done|resolved|old"}},
      {"an unknown wait takes nothing",
       "e1",
       "w:none",
       std::nullopt,
       {"1|0", "2|0", "3|0", "4|0"},
       {"w:go|pending|NULL", "w:other|pending|NULL", "w:done|resolved|old"}},
  };
  // A fresh file per case, so every case starts with all four events unconsumed.
  for (const auto& c : cases) {
    TempDir dir;
    Store store = Store::open((dir.path() / "engine.db").string()).value();
    ASSERT_TRUE(store.enqueue_event("e1", "go", "\"first\""));
    ASSERT_TRUE(store.enqueue_event("e1", "go", "\"second\""));
    // Named like wait w:other but queued for e2, so e1's wait must not take it.
    ASSERT_TRUE(store.enqueue_event("e2", "other", "\"x\""));
    // Matches the name of w:done, which is already resolved and must stay as it is.
    ASSERT_TRUE(store.enqueue_event("e1", "done", "\"y\""));
    ASSERT_TRUE(exec_batch(store.conn(),
                           "INSERT INTO wait VALUES ('w:go', 'e1', 'go', 'pending', NULL), "
                           "('w:other', 'e1', 'other', 'pending', NULL), "
                           "('w:done', 'e1', 'done', 'resolved', 'old')"));
    // Checked for an error first; a case with nothing to take still succeeds with none.
    auto taken = store.take_event_for_wait(c.execution_id, c.wait_id);
    ASSERT_TRUE(taken) << c.name << ": " << taken.error().display();
    EXPECT_EQ(*taken, c.payload) << c.name;
    EXPECT_EQ(rows(store.conn(), "SELECT id, consumed FROM event ORDER BY id"), c.events) << c.name;
    // rowid order is the order of the insert above, so the expected lists line up with the seeded
    // waits.
    EXPECT_EQ(rows(store.conn(), "SELECT id, status, payload FROM wait ORDER BY rowid"), c.waits)
        << c.name;
  }
}

// Each take consumes the oldest unconsumed event, so waits on one name receive the events in queue
// order.
TEST_F(StoreTest, NextWaitTakesTheNextEvent) {
  Store store = open();
  ASSERT_TRUE(store.enqueue_event("e1", "go", "1"));
  ASSERT_TRUE(store.enqueue_event("e1", "go", "2"));
  ASSERT_TRUE(exec_batch(store.conn(),
                         "INSERT INTO wait VALUES ('a', 'e1', 'go', 'pending', NULL), "
                         "('b', 'e1', 'go', 'pending', NULL), ('c', 'e1', 'go', 'pending', NULL)"));
  EXPECT_EQ(store.take_event_for_wait("e1", "a").value(), "1");
  EXPECT_EQ(store.take_event_for_wait("e1", "b").value(), "2");
  // Both events are consumed, so the third wait gets none and stays pending.
  EXPECT_EQ(store.take_event_for_wait("e1", "c").value(), std::nullopt);
  EXPECT_THAT(committed("SELECT id, status, payload FROM wait ORDER BY id"),
              ElementsAre("a|resolved|1", "b|resolved|2", "c|pending|NULL"));
}

// A failure after the event was marked consumed must give the event back.
TEST_F(StoreTest, FailedTakeKeepsTheEvent) {
  // The trigger makes the wait update fail after the event was marked consumed within the same
  // transaction.
  Store store = open();
  ASSERT_TRUE(store.enqueue_event("e1", "go", "1"));
  ASSERT_TRUE(store.register_wait("a", "e1", "go"));
  ASSERT_TRUE(exec_batch(store.conn(),
                         "CREATE TRIGGER fault BEFORE UPDATE ON wait "
                         "BEGIN SELECT RAISE(ABORT, 'disk gone'); END"));
  auto taken = store.take_event_for_wait("e1", "a");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().display(), "disk gone");
  // The rollback must undo the event's consumed flag, as seen from a separate connection.
  EXPECT_THAT(committed("SELECT id, consumed FROM event"), ElementsAre("1|0"));
  EXPECT_THAT(committed("SELECT status FROM wait"), ElementsAre("pending"));
  // No transaction may stay open after the failure.
  EXPECT_EQ(sqlite3_get_autocommit(store.conn()), 1);
}

// ---------------------------------------------------------------- two connections

TEST_F(StoreTest, TwoConnectionsOnOneFile) {
  // Two stores on one file, each its own connection.
  Store first = open();
  Store second = open();
  ASSERT_TRUE(first.create_execution("e1", "h"));
  // A row committed by one connection is visible to the other at once.
  EXPECT_EQ(second.execution("e1").value().value().status, "running");

  // Concurrent writers are serialised by the busy timeout, not refused.
  auto write_effects = [](Store& store, std::string execution_id) {
    // Twenty effects per execution, keyed "0" to "19"; returns the first error's text, or empty
    // text when all succeed.
    for (int i = 0; i < 20; ++i) {
      auto done = store.write_effect(execution_id, std::to_string(i), "k", "1", EffectStatus::Completed, "2");
      if (!done) return done.error().display();
    }
    return std::string();
  };
  std::string first_error;
  // Each store is used by one thread only, as the store requires; the two write concurrently.
  std::thread other([&] { first_error = write_effects(first, "e1"); });
  const std::string second_error = write_effects(second, "e2");
  other.join();
  EXPECT_THAT(first_error, IsEmpty());
  EXPECT_THAT(second_error, IsEmpty());
  // Both executions must end with all 20 effects, none lost to the contention.
  EXPECT_THAT(committed("SELECT execution_id, count(*) FROM effect GROUP BY execution_id"),
              ElementsAre("e1|20", "e2|20"));
}

// The rows a restart finds when the process that wrote `path` died: those in
// the database file itself, read from a copy made without its log.
std::vector<std::string> rows_without_log(const fs::path& path, const std::string& sql) {
  // Copies only the main database file, so frames still in the log are absent from what the copy
  // shows.
  TempDir dir;
  const fs::path copy = dir.path() / "copy.db";
  fs::copy_file(path, copy);
  sqlite3* raw = nullptr;
  // EXPECT rather than ASSERT, because gtest's ASSERT can only be used in functions returning
  // void.
  EXPECT_EQ(sqlite3_open(copy.c_str(), &raw), SQLITE_OK);
  // Connection takes ownership of the handle and closes it when this function returns.
  store::Connection db(raw);
  return rows(db.get(), sql);
}

// A connection keeps its file and its write-ahead log open after the path
// stops naming them; what it wrote there would be gone with the connection.
// A log moved away is still open, and what it held is in the database file
// once a write has been refused, unless a log with frames of its own took its
// place: the next start replays that one.
TEST_F(StoreTest, AFileMovedOrDeletedTakesNoWrite) {
  // One way the path can stop naming the open file, and whether what the moved log held must then
  // be found in the main file.
  struct Move {
    std::string how;
    std::function<void(const fs::path&)> move;
    bool log_copied;  // what a moved log held is in the database file
  };
  // Builds the new file beside the path and renames it over the path, so the path names another
  // file while the store keeps the old one open.
  const auto replace_with = [](const fs::path& path, const std::function<void(const fs::path&)>& make) {
    make(path.string() + ".new");
    fs::rename(path.string() + ".new", path);
  };
  // The copy case puts a log with frames of its own in place of the old one, so the next start
  // replays that one and the main file gains nothing.
  const std::vector<Move> moves = {
      {"deleted", [](const fs::path& path) { fs::remove(path); }, true},
      {"renamed", [](const fs::path& path) { fs::rename(path, path.string() + ".old"); }, true},
      {"replaced by an empty file",
       [&](const fs::path& path) { replace_with(path, [](const fs::path& to) { std::ofstream(to) << ""; }); },
       true},
      {"replaced by a copy",
       [&](const fs::path& path) { replace_with(path, [&](const fs::path& to) { fs::copy_file(path, to); }); },
       false},
  };
  // Every move is applied first to the main file and then to the log.
  for (const std::string suffix : {"", "-wal"}) {
    for (const Move& m : moves) {
      const std::string name = "engine.db" + suffix + " " + m.how;
      TempDir dir;
      const fs::path path = dir.path() / "engine.db";
      // One store per case on a fresh directory, so a moved file never leaks into the next case.
      Store store = Store::open(path.string()).value();
      ASSERT_TRUE(store.create_execution("p", "h")) << name;
      // The file being moved: the database itself, or its -wal log.
      const fs::path moved = path.string() + suffix;
      ASSERT_TRUE(fs::exists(moved)) << name;
      m.move(moved);
      // The refusal names the path that moved, the main file or the log.
      const std::string refused = "database file was moved or deleted: " + moved.string();
      // A single-statement write, a snapshot transaction and an effect write must all be refused
      // with the same message.
      EXPECT_EQ(store.create_execution("q", "h").error().display(), refused) << name;
      EXPECT_EQ(store.write_snapshot(checkpoint_of("p", 1, ExecutionStatus::Running)).error().display(),
                refused)
          << name;
      EXPECT_EQ(store.write_effect("p", "k", "k", "1", EffectStatus::Completed, "2").error().display(),
                refused)
          << name;
      // Read on the store's own connection: the only row is p at revision 0, so none of the
      // refused writes landed.
      EXPECT_THAT(rows(store.conn(), "SELECT id, revision FROM execution"), ElementsAre("p|0")) << name;
      // A refused write must not leave a transaction open on the connection.
      EXPECT_EQ(sqlite3_get_autocommit(store.conn()), 1) << name << ": transaction left open";
      // Only a moved log raises the question of whether its frames reached the main file.
      if (suffix == "-wal") {
        // The execution table exists in the main file only if the moved log's contents were copied
        // into it.
        EXPECT_THAT(rows_without_log(path, "SELECT count(*) FROM sqlite_master WHERE name = 'execution'"),
                    ElementsAre(m.log_copied ? "1" : "0"))
            << name;
        if (m.log_copied) {
          // Where copied, the row written before the move must be there too, at the revision it
          // had.
          EXPECT_THAT(rows_without_log(path, "SELECT id, revision FROM execution"), ElementsAre("p|0")) << name;
        }
      }
    }
  }
}

// A connection opened after the log was deleted would start a log of its own
// beside the one the others still write (or fail to read the file with a
// bare I/O error): it is refused, and the others stay refused.
TEST_F(StoreTest, NoConnectionOpensAfterTheLogWasDeleted) {
  // Uses its own directory rather than the fixture's file.
  TempDir dir;
  const fs::path path = dir.path() / "engine.db";
  Store store = Store::open(path.string()).value();
  ASSERT_TRUE(store.create_execution("p", "h"));
  // Emptied first: a later connection could then read the file as it is.
  ASSERT_EQ(sqlite3_exec(store.conn(), "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr), SQLITE_OK);
  // Removed while the first store keeps it open.
  ASSERT_TRUE(fs::remove(path.string() + "-wal"));
  const std::string refused = "database file was moved or deleted: " + path.string() + "-wal";
  // A connection opened now would start a second log of its own beside the one still open; open
  // must refuse instead.
  auto later = Store::open(path.string());
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().display(), refused);
  // The existing store is refused as well, with the same message naming the log.
  EXPECT_EQ(store.create_execution("r", "h").error().display(), refused);
}

// ---------------------------------------------------------------- commits of many writers

// Stores on one file whose WAL syncs the test holds, and a plain connection
// that reads what other connections can see.
class CommitGroupTest : public StoreTest {
 protected:
  // Lets any held sync pass, so no writer stays blocked in it while the fixture is torn down.
  ~CommitGroupTest() override { sync_.release(); }

  // Opens through the HeldSync URI, so this connection's syncs wait whenever the test holds them.
  Store held() {
    auto store = Store::open(test::HeldSync::uri(db_path()));
    if (!store) throw std::runtime_error(store.error().display());
    return std::move(*store);
  }
  // Read on the separate connection, ordered by rowid, so it shows committed rows in insertion
  // order.
  std::vector<std::string> visible() { return committed("SELECT id FROM execution ORDER BY rowid"); }
  // Writers queued behind the one committing.
  std::size_t waiting() { return commit_group(file_.conn())->waiting(); }
  // Spins until the commit group reports at least count writers queued behind the one committing.
  void wait_until_queued(std::size_t count) {
    while (waiting() < count) std::this_thread::yield();
  }

  // Opened before any held store, so the file and its directory exist; its connection also reaches
  // the commit group the tests count.
  Store file_ = open();  // creates the file and its directory
  // The process-wide sync holder shared by every held connection.
  test::HeldSync& sync_ = test::HeldSync::instance();
};

using Written = std::future<std::expected<void, StoreError>>;

// Runs the write on a new thread; the store is captured by reference, so the caller must keep it
// alive until the future is consumed.
Written create_later(Store& store, std::string id) {
  return std::async(std::launch::async, [&store, id] { return store.create_execution(id, "h"); });
}

// Syncs held from now on, and a first write waiting in its sync.
Written caught_in_sync(test::HeldSync& sync, Store& store, std::string id) {
  // Held before the write starts, so the write's own sync is the one caught.
  sync.hold();
  Written written = create_later(store, std::move(id));
  // Returns only once one write is blocked in a sync, so later writers find a commit in progress.
  EXPECT_TRUE(sync.wait_for_waiting(1));
  return written;
}

// Whoever writes, nothing is acknowledged to it, nor seen by anyone else,
// before the sync that makes it durable.
TEST_F(CommitGroupTest, AWriteIsNeitherSeenNorAcknowledgedBeforeItsSync) {
  // Two connections, both with held syncs.
  Store first = held();
  Store second = held();
  Written a = caught_in_sync(sync_, first, "a");
  // Starts while a is in its sync, so it must queue rather than commit.
  Written b = create_later(second, "b");
  wait_until_queued(1);
  // Neither write is visible while a's sync is held, not even a's own.
  EXPECT_THAT(visible(), IsEmpty());
  // a is not acknowledged either: its future is still pending after 20 ms.
  EXPECT_EQ(a.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  // a's sync is done: a is acknowledged and seen; b now waits for its own.
  sync_.pass_one();
  // Acknowledged only after the one sync it needed was let through.
  ASSERT_TRUE(a.get());
  // b reaches a sync of its own, separate from a's.
  ASSERT_TRUE(sync_.wait_for_waiting(1));
  EXPECT_THAT(visible(), ElementsAre("a"));
  // b still waits, since its own sync is held.
  EXPECT_EQ(b.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);

  sync_.release();
  ASSERT_TRUE(b.get());
  EXPECT_THAT(visible(), ElementsAre("a", "b"));
}

// Writers that queue while another commits are committed together, by one
// sync, in arrival order; one that fails rolls back alone.
TEST_F(CommitGroupTest, WritersReadyTogetherShareOneSyncAndFailAlone) {
  // Commits "taken" before any sync is held, so a later writer of the same id fails.
  Store leader = held();
  // Also proves a lone write commits at once while no sync is held.
  ASSERT_TRUE(leader.create_execution("taken", "h"));
  // first now sits in a held sync and leads while the others queue.
  Written first = caught_in_sync(sync_, leader, "first");

  // Queued in this order; the second repeats an existing id and must fail alone.
  const std::vector<std::string> ids = {"q1", "taken", "q2", "q3"};
  std::vector<Store> stores;
  for (std::size_t i = 0; i < ids.size(); ++i) stores.push_back(held());
  std::vector<Written> queued;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    queued.push_back(create_later(stores[i], ids[i]));
    // Waits for each writer to be queued before starting the next, so arrival order is fixed.
    wait_until_queued(i + 1);
  }
  // Counts only the syncs made after the queue is full.
  sync_.reset_count();
  sync_.release();
  ASSERT_TRUE(first.get());
  std::vector<std::string> outcomes;
  for (Written& done : queued) {
    const auto result = done.get();
    outcomes.push_back(result ? "ok" : result.error().display());
  }
  // One failed writer leaves the others' results unchanged.
  EXPECT_THAT(outcomes, ElementsAre("ok", "UNIQUE constraint failed: execution.id", "ok", "ok"));
  // Two syncs: one for first, one shared by the batch of four queued writers.
  EXPECT_EQ(sync_.syncs(), 2u);
  // The failed duplicate adds nothing, and q1, q2 and q3 appear in arrival order.
  EXPECT_THAT(visible(), ElementsAre("taken", "first", "q1", "q2", "q3"));
}

// A writer waiting for its turn goes before the writer that just committed
// and comes back; one that waits past its timeout leaves the queue.
TEST_F(CommitGroupTest, WritersAreServedInArrivalOrderWithinTheirTimeout) {
  // holder will commit twice, with waiter arriving in between.
  Store holder = held();
  Store waiter = held();
  Written first = caught_in_sync(sync_, holder, "holder-1");

  // A cache on the plain connection, so it can call the commit group with its own timeout.
  StatementCache impatient(file_.conn());
  auto write = [](StatementCache& c) {
    return c.run("INSERT INTO execution(id, artifact_hash, revision, status) "
                 "VALUES ('impatient', 'h', 0, 'running')",
                 {});
  };
  // With holder stuck in its sync, a 10 ms timeout expires in the queue.
  auto gave_up = impatient.group().commit(impatient, write, std::chrono::milliseconds(10));
  ASSERT_FALSE(gave_up);
  // Giving up reports the same text SQLite uses for a lock held too long.
  EXPECT_EQ(gave_up.error().display(), "database is locked");
  // The writer that gave up is no longer counted as queued.
  EXPECT_EQ(waiting(), 0u);

  Written second = create_later(waiter, "waiter");
  wait_until_queued(1);
  sync_.release();
  // holder-1 is acknowledged once its sync passes.
  ASSERT_TRUE(first.get());
  // holder comes back for a second write while waiter is still queued.
  ASSERT_TRUE(holder.create_execution("holder-2", "h"));
  ASSERT_TRUE(second.get());
  // waiter, which arrived first, is committed before holder's second write.
  EXPECT_THAT(visible(), ElementsAre("holder-1", "waiter", "holder-2"));
}

// Given a writer of its own, the group runs every work there, a lone
// writer's as well as a batch's, whoever leads.
TEST_F(CommitGroupTest, AGroupWithAWriterOfItsOwnCommitsThere) {
  // A separate connection to the file, opened with held syncs like the stores.
  auto writer = Store::open_writer(test::HeldSync::uri(db_path()));
  ASSERT_TRUE(writer) << writer.error().display();
  // Kept to compare with the connections the works ran on.
  sqlite3* const dedicated = writer->get();
  // The group takes ownership of the writer and from then on runs commits there.
  commit_group(file_.conn())->dedicate(std::move(*writer));

  // Guards the set, since works run on several threads.
  std::mutex mutex;
  std::set<sqlite3*> used;
  // Each work records the connection it was given and then inserts its id through that connection.
  const auto insert = [&](std::string id) {
    return [&, id](StatementCache& c) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        used.insert(c.db());
      }
      return c.run("INSERT INTO execution(id, artifact_hash, revision, status) VALUES (?1, 'h', 0, 'running')",
                   {std::string_view(id)});
    };
  };
  Store first = held();
  Store second = held();
  // Caches on two ordinary connections, each with its own thread below.
  StatementCache lone(first.conn());
  StatementCache queued(second.conn());
  sync_.hold();
  // a commits alone while its sync is held.
  auto a = std::async(std::launch::async, [&] { return lone.commit(insert("a")); });
  ASSERT_TRUE(sync_.wait_for_waiting(1));
  // b queues behind a, so it is committed as part of a batch.
  auto b = std::async(std::launch::async, [&] { return queued.commit(insert("b")); });
  wait_until_queued(1);
  sync_.release();
  ASSERT_TRUE(a.get());
  ASSERT_TRUE(b.get());
  EXPECT_THAT(visible(), ElementsAre("a", "b"));
  // Both works, the lone one and the queued one, ran on the dedicated connection only.
  EXPECT_THAT(used, ElementsAre(dedicated));
}

// With a writer of its own, the group commits whatever waits behind the one
// leading on a thread of its own, and keeps that thread on it from batch to
// batch while writers keep coming; a lone writer still commits on its own
// thread.
TEST_F(CommitGroupTest, AGroupWithAWriterOfItsOwnCommitsWaitingWritersOnItsThread) {
  // Same dedicated writer as the test above, this time tracking threads.
  auto writer = Store::open_writer(test::HeldSync::uri(db_path()));
  ASSERT_TRUE(writer) << writer.error().display();
  commit_group(file_.conn())->dedicate(std::move(*writer));

  // Guards ran_on, since works run on several threads.
  std::mutex mutex;
  std::map<std::string, std::thread::id> ran_on;
  // Each work records the thread that ran it before inserting.
  const auto insert = [&](std::string id) {
    return [&, id](StatementCache& c) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ran_on[id] = std::this_thread::get_id();
      }
      return c.run("INSERT INTO execution(id, artifact_hash, revision, status) VALUES (?1, 'h', 0, 'running')",
                   {std::string_view(id)});
    };
  };
  // Stores, caches and futures kept alive until the end of the test, since the async tasks use
  // them.
  std::vector<Store> stores;
  std::vector<std::unique_ptr<StatementCache>> caches;
  std::map<std::string, std::future<std::thread::id>> callers;
  std::vector<std::future<std::expected<void, StoreError>>> results;
  // Starts one writer on its own connection and thread, recording that thread before it calls
  // commit.
  const auto write_later = [&](const std::string& id) {
    stores.push_back(held());
    auto cache = std::make_unique<StatementCache>(stores.back().conn());
    // Stays valid after the unique_ptr moves into caches, since the cache object itself does not
    // move.
    StatementCache* raw = cache.get();
    caches.push_back(std::move(cache));
    // Shared so the async task can set it while callers holds the future.
    auto called = std::make_shared<std::promise<std::thread::id>>();
    callers[id] = called->get_future();
    results.push_back(std::async(std::launch::async, [raw, called, work = insert(id)]() mutable {
      called->set_value(std::this_thread::get_id());
      return raw->commit(work);
    }));
  };

  sync_.hold();
  // Lone writer, caught in a held sync.
  write_later("lone");
  ASSERT_TRUE(sync_.wait_for_waiting(1));
  // b and c then queue behind it, in that order.
  write_later("b");
  wait_until_queued(1);
  write_later("c");
  wait_until_queued(2);
  // The lone writer's sync passes; b and c are then committed together,
  // and d queues while their sync waits.
  sync_.pass_one();
  while (waiting() != 0) std::this_thread::yield();
  // Once the queue has drained, b and c are being committed together and their sync is held.
  ASSERT_TRUE(sync_.wait_for_waiting(1));
  // d arrives while that sync waits, so it forms the next batch.
  write_later("d");
  wait_until_queued(1);
  // Lets every remaining sync through.
  sync_.release();
  for (auto& result : results) ASSERT_TRUE(result.get());
  // All four commits land in arrival order.
  EXPECT_THAT(visible(), ElementsAre("lone", "b", "c", "d"));

  std::map<std::string, std::thread::id> caller_of;
  for (auto& [id, caller] : callers) caller_of[id] = caller.get();
  // The lone writer's work ran on the thread that called commit.
  EXPECT_EQ(ran_on.at("lone"), caller_of.at("lone"));
  // b, the first queued writer, shows which thread the group used.
  const std::thread::id group_thread = ran_on.at("b");
  // That thread is none of the callers' threads.
  for (const auto& [id, caller] : caller_of) EXPECT_NE(caller, group_thread) << id;
  // c, in the same batch as b, ran on that thread.
  EXPECT_EQ(ran_on.at("c"), group_thread);
  // d, from the following batch, ran on the same thread, so the group kept it from batch to batch.
  EXPECT_EQ(ran_on.at("d"), group_thread);
}

}  // namespace
}  // namespace nrx_host_sqlite::store
