/*
 * Tests the conversions between JSON and engine values, wake-time formatting and status mapping
 * with tables of cases, then builds whole execution views from rows written straight into the
 * engine and product tables. ViewTest works through RuntimeTest's runtime_, together with the sql,
 * listed and db helpers it uses. Its view helper expects the view to succeed and gives null JSON
 * otherwise, and wait_of returns the wait member's text or "none".
 */
#include "views.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "engine/host-sqlite/host.hpp"
#include "json_access.hpp"
#include "testing.hpp"

namespace norvane_local {
namespace {

using testing::RuntimeTest;

TEST(ValueToPlain, WritesIntegralNumbersAsIntegers) {
  // 2^63 lies just past the int64 range. The cases pin the exact text: 2^63 as the largest int64,
  // its negative as the smallest, 2^60 digit for digit, and 1e300 as a 1 followed by 300 zeros.
  const double two63 = 9223372036854775808.0;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value::number(3), "3"},
      {Value::number(1.5), "1.5"},
      {Value::number(-0.0), "0"},
      {Value::number(two63), "9223372036854775807"},
      {Value::number(-two63), "-9223372036854775808"},
      {Value::number(1152921504606846976.0), "1152921504606846976"},
      {Value::number(1e300), std::string("1") + std::string(300, '0')},
      {Value::number(nan), "null"},
      {Value::number(inf), "null"},
      {Value::number(-inf), "null"},
      {Value::undefined(), "null"},
      {Value::ref(4), "null"},
      {Value::boolean(true), "true"},
      {Value::string("é\n"), "\"é\\n\""},
      {Value::array({Value::null(), Value::undefined(), Value::number(2)}), "[null,null,2]"},
      {Value::object({{"b", Value::number(1)}, {"B", Value::number(2)}, {"a", Value::array()}}),
       R"({"B":2,"a":[],"b":1})"},
  };
  // The expected text is also streamed as the failure message, so a failing case names itself.
  for (const auto& [value, text] : cases) EXPECT_EQ(to_text(value_to_plain(value)), text) << text;
}

TEST(PlainToValue, KeepsTheShapeOfTheJson) {
  // Checks both directions at once. The text must survive JSON to Value to JSON unchanged, and the
  // canonical engine encoding pins each node's kind, with 1 and 2.5 both numbers and {} an empty
  // object.
  auto plain = parse_json(R"({"n":[1,2.5,null,true,"x"],"o":{"k":{}}})");
  ASSERT_TRUE(plain);
  const Value value = plain_to_value(*plain);
  auto encoded = nrx_host_sqlite::canonical(value);
  ASSERT_TRUE(encoded);
  EXPECT_EQ(to_text(value_to_plain(value)), to_text(*plain));
  EXPECT_EQ(*encoded,
            R"({"t":"object","v":{"n":{"t":"array","v":[{"t":"number","v":1},{"t":"number","v":2.5},)"
            R"({"t":"null"},{"t":"bool","v":true},{"t":"string","v":"x"}]},"o":{"t":"object","v":{"k":)"
            R"({"t":"object","v":{}}}}}})");
}

TEST(ArgumentVector, OneArgumentUnlessAnArray) {
  // Each argument is followed by a space in the expected text, so no arguments gives an empty
  // string. An empty input line means no input at all (a null pointer), unlike the text null,
  // which gives one null argument.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"null", "null "},
      {"[]", ""},
      {"[1,2]", "1 2 "},
      {"[[1]]", "[1] "},
      {R"({"a":1})", R"({"a":1} )"},
      {"\"s\"", "\"s\" "},
  };
  for (const auto& [input, expected] : cases) {
    std::optional<Json> json;
    if (!input.empty()) json = *parse_json(input);
    std::string args;
    for (const Value& arg : argument_vector(json ? &*json : nullptr)) {
      args += to_text(value_to_plain(arg)) + " ";
    }
    EXPECT_EQ(args, expected) << input;
  }
}

TEST(WakeAt, WritesUtcWithMilliseconds) {
  // Covers the epoch, a time one millisecond before it, the last millisecond with a four-digit
  // year, and values past that or at the int64 extremes, which all come out as the epoch.
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1000, "1970-01-01T00:00:01.000Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
      {1740830405250, "2025-03-01T12:00:05.250Z"},
      {253402300799999, "9999-12-31T23:59:59.999Z"},
      {253402300800000, "1970-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00.000Z"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(wake_at(ms), text) << ms;
}

TEST(ApiStatus, MapsEngineWords) {
  // Only exact lowercase engine words map; a capitalised or empty word falls back to running.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"suspended", "waiting"}, {"completed", "completed"},
      {"failed", "failed"},     {"cancelled", "cancelled"},
      {"runnable", "running"},  {"running", "running"},
      {"Suspended", "running"}, {"", "running"},
  };
  for (const auto& [engine, api] : cases) EXPECT_EQ(api_status_of(engine), api) << engine;
}

// Executions written straight into the engine's tables, without checkpoints:
// what the view derives from rows alone.
class ViewTest : public RuntimeTest {
 protected:
  // A failed view fails the test through EXPECT_TRUE with the error text, and then returns null so
  // later checks can still run.
  Json view(std::string_view id) {
    auto view = runtime_->execution_json(id);
    EXPECT_TRUE(view) << view.error().display();
    return view ? *view : Json();
  }
  std::string wait_of(std::string_view id) {
    const Json execution = view(id);
    const Json* wait = member(execution, "wait");
    return wait != nullptr ? to_text(*wait) : "none";
  }
};

TEST_F(ViewTest, WaitsComeFromTheSmallestPendingRow) {
  sql("INSERT INTO execution VALUES ('e', 'h', 1, 'suspended'), ('t', '', 1, 'suspended'), "
      "('n', 'h', 1, 'suspended'), ('r', 'h', 0, 'runnable')");
  // Execution e has two pending event waits and one resolved wait. The expected wait is the
  // pending row with the smallest key, e:a with event "first", and the resolved row plays no part.
  sql("INSERT INTO wait VALUES ('e:b', 'e', 'second', 'pending', NULL), ('e:a', 'e', 'first', 'pending', "
      "NULL), "
      "('e:0', 'e', 'done', 'resolved', NULL)");
  sql("INSERT INTO timer VALUES ('t', 'y', 1000, 'pending'), ('t', 'x', -5, 'pending'), ('e', 'a', 7, "
      "'pending')");
  EXPECT_EQ(wait_of("e"), R"({"event":"first","type":"event"})");
  EXPECT_EQ(wait_of("t"), R"({"type":"timer","wakeAt":"1970-01-01T00:00:00.000Z"})");
  // n is suspended but has no pending wait or timer row, so no wait member appears.
  EXPECT_EQ(wait_of("n"), "none");
  // r is runnable, which shows as running, and a non-waiting execution never gets a wait member.
  EXPECT_EQ(json_string(view("r"), "status"), "running");
  EXPECT_EQ(wait_of("r"), "none");

  // No record: a child, or an id never started here.
  const Json orphan = view("t");
  // t has no product record, so both program fields read unknown. programVersionId falls back to
  // the id because the hash is empty, createdAt is the current time as 24 characters of timestamp
  // text, and input is null.
  EXPECT_EQ(json_string(orphan, "programId"), "unknown");
  EXPECT_EQ(json_string(orphan, "programName"), "unknown");
  EXPECT_EQ(json_string(orphan, "programVersionId"), "t");
  EXPECT_EQ(json_string(orphan, "createdAt").size(), 24u);
  EXPECT_TRUE(member(orphan, "input")->is_null());

  // An id absent from the engine store is a 404 with a readable message.
  EXPECT_EQ(runtime_->execution_json("zzz").error().display(), "Execution \"zzz\" was not found.");
  EXPECT_EQ(runtime_->execution_json("zzz").error().status(), 404);
}

TEST_F(ViewTest, FailedWithoutCheckpointAndCompletedWithoutResult) {
  sql("INSERT INTO execution VALUES ('f', 'h', 1, 'failed'), ('c', 'h', 1, 'completed')");
  sql("INSERT INTO norvane_records VALUES ('c', 'p', '{\"b\":1,\"a\":[2]}', '2024-01-01T00:00:00.000Z', "
      "'2024-01-02T00:00:00.000Z'), ('f', 'p', 'not json', '2024-01-01T00:00:00.000Z', "
      "'2024-01-01T00:00:00.000Z')");
  // f's stored input is not JSON, yet the view succeeds with null input. With no result, the error
  // message is the stock text.
  EXPECT_EQ(to_text(*member(view("f"), "error")), R"({"message":"Execution failed.","name":"Error"})");
  EXPECT_TRUE(member(view("f"), "input")->is_null());
  // c's stored input comes back as JSON with its keys in byte order. Completed without a result, c
  // has no result member.
  EXPECT_EQ(
      to_text(view("c")),
      R"({"artifactHash":"h","attempt":1,"createdAt":"2024-01-01T00:00:00.000Z","engineFormatVersion":1,)"
      R"("id":"c","input":{"a":[2],"b":1},"programId":"p","programName":"p","programVersionId":"h",)"
      R"("projectId":"default","status":"completed","updatedAt":"2024-01-02T00:00:00.000Z"})");
  // result() fills all three keys even when error and result are absent.
  EXPECT_EQ(to_text(*runtime_->result("c")),
            R"({"result":{"error":null,"result":null,"status":"completed"}})");

  // Newest first; without a record the time of the request, which is newer.
  sql("INSERT INTO execution VALUES ('x', 'h', 0, 'running')");
  std::string order;
  for (const Json& e : listed()) {
    order += json_string(e, "id");
  }
  // x has no record, so its updatedAt is the current time and it leads. c's later stored updatedAt
  // puts it ahead of f.
  EXPECT_EQ(order, "xcf");

  // touch moves f's updatedAt to the current time, past the stored ones. Touching an id with no
  // record still succeeds.
  ASSERT_TRUE(runtime_->touch("f"));
  EXPECT_GT(json_string(view("f"), "updatedAt"), "2024-01-02");
  EXPECT_TRUE(runtime_->touch("no-record"));
}

// An unreadable record is an error: shown as missing, the execution would
// read as program "unknown" started now.
TEST_F(ViewTest, AnUnreadableRecordFailsTheView) {
  sql("INSERT INTO execution VALUES ('c', 'h', 1, 'completed')");
  sql("INSERT INTO norvane_records VALUES ('c', 'p', 'null', '2024-01-01T00:00:00.000Z', "
      "'2024-01-01T00:00:00.000Z')");
  // With the table present, the record's program shows. Renaming the table away then makes every
  // record lookup fail.
  ASSERT_EQ(json_string(view("c"), "programId"), "p");
  sql("ALTER TABLE norvane_records RENAME TO gone");
  const auto failed = runtime_->execution_json("c");
  ASSERT_FALSE(failed);
  // The lookup error becomes a 500 carrying SQLite's message. The list leaves that execution out
  // instead of failing as a whole.
  EXPECT_EQ(failed.error().status(), 500);
  EXPECT_EQ(failed.error().display(), "no such table: norvane_records");
  EXPECT_TRUE(listed().empty());
}

// Leaving every execution out would answer an empty list as if all went well.
TEST_F(ViewTest, AListFailsWhenTheEngineStoreCannotBeOpened) {
  sql("INSERT INTO execution VALUES ('c', 'h', 1, 'completed')");
  // Every kept connection taken, and a directory where the engine's file should be.
  auto taken = runtime_->stores.take();
  ASSERT_TRUE(taken);
  std::filesystem::rename(db(), db() + ".away");
  std::filesystem::create_directory(db());
  // The failed open makes the whole list a 500, not an empty list.
  const auto listed = runtime_->list_executions();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().status(), 500);
}

}  // namespace
}  // namespace norvane_local
