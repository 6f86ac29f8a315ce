/*
 * Tests read_execution by rendering each view as one "status | wait | result" line. The first test
 * drives fixture programs through a host, with per-case setup such as child programs, canned
 * effect results or a stop point, and then checks where each drive left the execution. The second
 * test writes rows straight into the store's tables, with no real checkpoints, to exercise the
 * store fallbacks, unknown statuses, an undecodable checkpoint and a missing id.
 */
#include "engine/host-sqlite/view.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "engine/host-sqlite/driver.hpp"
#include "engine/host-sqlite/test_support.hpp"

namespace nrx_host_sqlite::view {
namespace {

using namespace test;

std::string fixture(const std::string& name) {
  return read_text_file(std::string(NRX_HOST_SQLITE_TESTDATA) + "/" + name + ".json");
}

// "status | wait | result" of the view of `id`.
std::string shown(store::Store& store, std::string_view id) {
  auto view = read_execution(store, id);
  if (!view) return "error: " + view.error().display();
  if (!*view) return "none";
  const ExecutionView& v = **view;
  // With no parsed status, the raw word is shown after "? ".
  std::string out = v.status ? std::string(to_string(*v.status)) : "? " + v.row.status;
  out += " | ";
  if (!v.wait) {
    out += "-";
  } else if (v.wait->kind == Wait::Kind::Event) {
    out += "event " + v.wait->event_name;
  } else if (v.wait->kind == Wait::Kind::Timer) {
    out += "timer " + std::to_string(v.wait->wake_at_ms);
  } else {
    out += "child " + v.wait->child_execution_id;
  }
  return out + " | " + (v.result ? json(*v.result) : "-");
}

struct DrivenCase {
  std::string name;
  std::string fixture;
  std::vector<Value> args;
  std::function<void(SqliteHost&)> setup;
  std::string expected;
};

// Each fixture is driven as far as it goes with the payload disarmed, then viewed.
TEST(ExecutionView, ShowsWhereADriveLeftTheExecution) {
  const auto nothing = [](SqliteHost&) {};
  const std::vector<DrivenCase> cases = {
      {"waiting for an event", "wait", {}, nothing, "suspended | event approve | -"},
      {"a group waits on its branches: the smallest pending wait", "race_events", {}, nothing,
       "suspended | event approve | -"},
      {"waiting for a child", "parent", {},
       [](SqliteHost& h) { h.child_programs["kid"] = fixture("child_wait"); },
       "suspended | child child:e1:invoke:2 | -"},
      {"stopped before its timer fired", "sleep", {Value::number(4102444800000)},
       [](SqliteHost& h) { h.crash.target = "before_timer_fired"; },
       "suspended | timer 4102444800000 | -"},
      {"stopped at a yield, a timer at time 0", "sleep", {Value::number(0)},
       [](SqliteHost& h) { h.crash.target = "before_timer_fired"; }, "running | - | -"},
      {"completed", "effect", {Value::object({{"amount", Value::number(3)}})},
       [](SqliteHost& h) { h.canned_results["charge"] = Value::array({Value::number(1)}); },
       R"(completed | - | {"t":"array","v":[{"t":"number","v":1}]})"},
      {"failed", "effect", {Value::null()},
       [](SqliteHost& h) { h.canned_results["charge"] = Value::string("__fail__"); },
       R"(failed | - | {"t":"string","v":"failed"})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    SqliteHost host = open_host(dir.file("engine.db"), "e1");
    host.payload_armed = false;
    c.setup(host);
    (void)runtime::start_execution_with_args(host, fixture(c.fixture), "e1", c.args);
    EXPECT_EQ(shown(host.store, "e1"), c.expected) << c.name;
  }
}

TEST(ExecutionView, RowsAloneAndWhatIsNotThere) {
  TempDir dir;
  store::Store store = store::Store::open(dir.file("engine.db")).value();
  // Execution 's' has pending waits 's:b' and 's:a', inserted in that order, plus a resolved one.
  // 't' has pending timers on branches 'y' at 1000 and 'x' at -5. 'n' has nothing pending. 'bad'
  // gets a checkpoint body of '{}'.
  ASSERT_TRUE(store::exec_batch(
      store.conn(),
      "INSERT INTO execution VALUES ('s', 'h', 1, 'suspended'), ('t', 'h', 1, 'suspended'), "
      "('n', 'h', 1, 'suspended'), ('x', 'h', 1, 'odd'), ('r', 'h', 0, 'running'), "
      "('bad', 'h', 1, 'completed');"
      "INSERT INTO wait VALUES ('s:b', 's', 'second', 'pending', NULL), "
      "('s:a', 's', 'first', 'pending', NULL), ('s:0', 's', 'old', 'resolved', '1');"
      "INSERT INTO timer VALUES ('s', 'a', 5, 'pending'), ('t', 'y', 1000, 'pending'), "
      "('t', 'x', -5, 'pending'), ('r', '', 9, 'pending');"
      "INSERT INTO checkpoint VALUES ('bad', 1, '{}')"));
  // 's' shows 'first', from 's:a', the smaller id. 't' takes branch 'x', clamped to 0, and stays
  // suspended because the timer comes from the store. 'r' is running, so its pending timer is
  // never looked up. 'bad' fails to decode.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s", "suspended | event first | -"},
      {"t", "suspended | timer 0 | -"},
      {"n", "suspended | - | -"},
      {"x", "? odd | - | -"},
      {"r", "running | - | -"},
      {"bad", "error: continuation encoding is invalid: missing field `execution_id`"},
      {"missing", "none"},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(shown(store, id), expected) << id;
  }
}

}  // namespace
}  // namespace nrx_host_sqlite::view
