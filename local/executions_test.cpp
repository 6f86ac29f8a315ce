// Start, events and cancellation in-process, against a small effect server.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "json_access.hpp"
#include "testing.hpp"
#include "views.hpp"

namespace norvane_local {
namespace {

using namespace std::chrono_literals;
using testing::artifact;

// Lets a request that was started on another thread reach the lock it waits
// for; the outcome does not depend on it, only whether the race is exercised.
constexpr auto kSettle = 200ms;

// Fixture whose runtime calls effects on the local test server and serves five programs loaded
// from test artifacts; each test reads back the printed event lines and the server's recorded
// calls.
class ExecTest : public testing::RuntimeTest {
 protected:
  // The effect endpoint is set before reopen(), and the file programs are replaced only after it,
  // so every test starts from these five programs.
  void SetUp() override {
    effect_ = EffectEndpoint{server_.url(), "tok"};
    reopen();
    std::vector<FileProgram> programs;
    for (const char* name : {"three_effects", "kid", "group_parent", "engine_error", "spin"}) {
      programs.push_back({name, artifact(std::string(name) + ".json"), {name, "typescript", "", "", "", 1}});
    }
    runtime_->replace_files(std::move(programs));
  }

  // Leaves "input" out of the body when `input` is empty, so the runtime sees no member at all;
  // started("kid", "[1]") sends {"programId":"kid","input":[1]}. A failed start is recorded as a
  // test failure and yields a null Json.
  Json started(std::string_view program, std::string_view input = "") {
    const std::string body = input.empty()
                                 ? fmt::format(R"({{"programId":"{}"}})", program)
                                 : fmt::format(R"({{"programId":"{}","input":{}}})", program, input);
    auto reply = runtime_->start(*parse_json(body));
    EXPECT_TRUE(reply) << reply.error().display();
    return reply ? reply->object().at("execution") : Json();
  }
  std::expected<Json, LocalError> send(std::string_view id, std::string_view body) {
    return runtime_->send(id, *parse_json(body));
  }
  // The event lines' types, and the effect keys of effect lines.
  std::string events() const {
    std::string text;
    for (const std::string& line : lines()) {
      const Json event = *parse_json(line);
      // Entries are joined by single spaces, and the "name" field is appended in parentheses only
      // when present, so an effect line for key a reads "effect(a)".
      text += (text.empty() ? "" : " ") + json_string(event, "type");
      if (const std::string name = json_string(event, "name"); !name.empty()) text += "(" + name + ")";
    }
    return text;
  }
  // Opens its own store on the database file, apart from the runtime, and gives "none" when the
  // lookup fails or no row exists for the key.
  std::string effect_status(std::string_view id, std::string_view key) {
    auto store = Store::open(db());
    auto row = store->effect(id, key);
    return row && *row ? (*row)->status : "none";
  }

  testing::EffectServer server_;
};

// Reads "status" from an execution object as it appears in replies and listings.
std::string status_of(const Json& execution) { return json_string(execution, "status"); }

// Flattens a reply into "status code: message" so a test can compare whole errors as strings; a
// success reads "(no error)".
std::string error_of(const std::expected<Json, LocalError>& reply) {
  if (reply) return "(no error)";
  return fmt::format("{} {}: {}", reply.error().status(), reply.error().code(), reply.error().display());
}

// Each case pairs the input text with what the first effect receives: an array input shows up as
// its first element (1 from [1,2]), an empty array or no input gives null, and an object or string
// arrives whole.
TEST_F(ExecTest, StartDrivesToTheFirstWaitWithTheInputAsArguments) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "null"}, {"[1,2]", "1"}, {R"({"k":[1]})", R"({"k":[1]})"}, {"\"x\"", "\"x\""}, {"[]", "null"},
  };
  for (const auto& [input, first_input] : cases) {
    const std::size_t before = server_.calls().size();
    const Json execution = started("three_effects", input);
    EXPECT_EQ(status_of(execution), "waiting");
    EXPECT_EQ(to_text(*member(execution, "wait")), R"({"event":"go","type":"event"})");
    EXPECT_EQ(to_text(*member(execution, "input")), input.empty() ? "null" : input);
    const auto calls = server_.calls();
    // Every start makes three effect calls before it waits, and the second call receives the first
    // call's result, "a:ok".
    ASSERT_EQ(calls.size(), before + 3) << input;
    EXPECT_EQ(to_text(*member(calls[before].body(), "input")), first_input) << input;
    EXPECT_EQ(to_text(*member(calls[before + 1].body(), "input")), "\"a:ok\"") << input;
  }
  // Five starts print the same sequence five times, each ending at the wait that start is allowed
  // to print.
  EXPECT_EQ(events(),
            "started effect(a) effect(b) effect(c) waiting started effect(a) effect(b) effect(c) waiting "
            "started effect(a) effect(b) effect(c) waiting started effect(a) effect(b) effect(c) waiting "
            "started effect(a) effect(b) effect(c) waiting");
}

TEST_F(ExecTest, SendAndCancelCheckTheStateTheyFind) {
  const std::string id = json_string(started("three_effects", "\"x\""), "id");
  // The rejected sends below fail before any drive, so they print nothing, which the events check
  // after them confirms.
  EXPECT_EQ(error_of(send(id, "{}")), "400 invalid_input: `name` is required.");
  EXPECT_EQ(error_of(send(id, R"({"name":"stop"})")),
            fmt::format("409 event_mismatch: Execution \"{}\" is waiting for event \"go\".", id));
  EXPECT_EQ(error_of(send("nope", R"({"name":"go"})")),
            "404 execution_not_found: Execution \"nope\" was not found.");
  EXPECT_EQ(events(), "started effect(a) effect(b) effect(c) waiting");

  auto completed = send(id, R"({"name":"go"})");
  ASSERT_TRUE(completed) << completed.error().display();
  const Json& execution = completed->object().at("execution");
  EXPECT_EQ(status_of(execution), "completed");
  EXPECT_EQ(to_text(*member(execution, "result")), "\"c:ok\"");
  EXPECT_EQ(error_of(send(id, R"({"name":"go"})")),
            fmt::format("409 execution_not_waiting: Execution \"{}\" is not waiting for an event.", id));
  EXPECT_EQ(error_of(runtime_->cancel(id)),
            fmt::format("409 execution_not_cancellable: Execution \"{}\" is already completed.", id));
  EXPECT_EQ(events(), "started effect(a) effect(b) effect(c) waiting resumed completed");

  const std::string waiting = json_string(started("three_effects", "\"y\""), "id");
  // A second cancel of a cancelled execution is not an error: it returns the stored execution with
  // the same status.
  EXPECT_EQ(status_of(runtime_->cancel(waiting)->object().at("execution")), "cancelled");
  EXPECT_EQ(status_of(runtime_->cancel(waiting)->object().at("execution")), "cancelled");
  EXPECT_EQ(error_of(send(waiting, R"({"name":"go"})")),
            fmt::format("409 execution_not_waiting: Execution \"{}\" is not waiting for an event.", waiting));
  EXPECT_TRUE(events().ends_with("waiting cancelled")) << events();
}

// The server answers b with an error, so the start fails as a request while the stored execution
// stays running, with a marked completed and b left only started.
TEST_F(ExecTest, AFailedCallbackLeavesTheEffectToBeCalledAgain) {
  server_.reply("b", R"({"error":"card declined"})");
  EXPECT_EQ(error_of(runtime_->start(*parse_json(R"({"programId":"three_effects","input":"x"})"))),
            "500 invalid_input: card declined");
  const Json listed = this->listed().at(0);
  const std::string id = json_string(listed, "id");
  EXPECT_EQ(status_of(listed), "running");
  EXPECT_EQ(effect_status(id, "a"), "completed");
  EXPECT_EQ(effect_status(id, "b"), "started");
  EXPECT_EQ(events(), "started effect(a) effect(b)");

  // The cancel drives it on from its last checkpoint until it suspends.
  server_.reply("b", R"({"value":"b:again"})");
  auto cancelled = runtime_->cancel(id);
  ASSERT_TRUE(cancelled) << cancelled.error().display();
  EXPECT_EQ(status_of(cancelled->object().at("execution")), "cancelled");
  // b is called a second time because its row was never completed; the cancel's drive resumes from
  // the checkpoint after a and runs on to c before the cancel applies.
  EXPECT_EQ(server_.keys(), "a b b c");
  EXPECT_EQ(events(), "started effect(a) effect(b) effect(b) effect(c) cancelled");
}

// Engine errors end the execution instead of failing the request: start returns the failed
// execution with its error, and cancel then refuses it as already failed.
TEST_F(ExecTest, AnEngineErrorFailsTheExecution) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"engine_error", "SetProp requires an object"},
      {"spin", "instruction budget exhausted"},
  };
  for (const auto& [program, error] : cases) {
    const Json execution = started(program);
    const std::string id = json_string(execution, "id");
    EXPECT_EQ(status_of(execution), "failed");
    EXPECT_EQ(to_text(*member(execution, "error")), fmt::format(R"({{"message":"{}","name":"Error"}})", error));
    EXPECT_EQ(error_of(runtime_->cancel(id)),
              fmt::format("409 execution_not_cancellable: Execution \"{}\" is already failed.", id));
  }
  EXPECT_EQ(events(), "started failed started failed");
}

// A parent waiting on a group of its child, which waits for "go", and of the
// event "x"; the child's drive after "go" is held in its effect "work".
class TreeTest : public ExecTest {
 protected:
  // Holding "work" keeps the child's "go" drive inside its drive lock until finish_child_drive
  // releases it; the child is found as the listed execution whose program id is "unknown".
  void SetUp() override {
    ExecTest::SetUp();
    const Json parent = started("group_parent");
    parent_id_ = json_string(parent, "id");
    EXPECT_EQ(to_text(*member(parent, "wait")), R"({"event":"x","type":"event"})");
    for (const Json& e : listed()) {
      if (json_string(e, "programId") == "unknown") child_id_ = json_string(e, "id");
    }
    const Json child = *runtime_->execution_json(child_id_);
    EXPECT_EQ(to_text(*member(child, "wait")), R"({"event":"go","type":"event"})");
    EXPECT_TRUE(member(child, "input")->is_null());
    server_.hold("work");
    // The async task captures the fixture by reference and is kept in child_drive_, so it must be
    // collected before the fixture goes away.
    child_drive_ = std::async(std::launch::async, [&] { return send(child_id_, R"({"name":"go"})"); });
    ASSERT_TRUE(server_.wait_for("work", 1));
  }
  // The pause only gives other sends time to queue on the lock; the child's send must then
  // complete once "work" is answered.
  void finish_child_drive() {
    std::this_thread::sleep_for(kSettle);
    server_.release("work");
    EXPECT_EQ(status_of(child_drive_.get()->object().at("execution")), "completed");
  }
  std::future<std::expected<Json, LocalError>> send_to_parent() {
    return std::async(std::launch::async, [&] { return send(parent_id_, R"({"name":"x","payload":7})"); });
  }

  std::string parent_id_;
  std::string child_id_;
  std::future<std::expected<Json, LocalError>> child_drive_;
};

// most_at_once() of 1 shows no two effect calls overlapped, and the single "work" key shows the
// parent's drive did not call the child's effect again.
TEST_F(TreeTest, AChildIsNeverDrivenBesideItsParent) {
  // The parent's drive runs its child too, so it must wait for the child's.
  auto to_parent = send_to_parent();
  finish_child_drive();
  auto completed = to_parent.get();
  ASSERT_TRUE(completed) << completed.error().display();
  EXPECT_EQ(status_of(completed->object().at("execution")), "completed");
  EXPECT_EQ(to_text(*member(completed->object().at("execution"), "result")), R"(["work:ok",7])");
  EXPECT_EQ(server_.most_at_once(), 1u);
  EXPECT_EQ(server_.keys(), "work");
  // "go" was sent without a payload: the child received an empty object.
  EXPECT_EQ(to_text(*member(server_.calls().at(0).body(), "input")), "{}");
}

// Both sends pass the first check, but only the one holding the lock first resumes the parent; the
// other re-reads the state under the lock, finds it no longer waiting, and prints no resumed line.
TEST_F(TreeTest, ASendThatWaitedForTheLockLooksAgain) {
  // Both sends find the parent waiting for "x" before they wait for the lock.
  auto first = send_to_parent();
  auto second = send_to_parent();
  finish_child_drive();
  std::vector<std::string> outcomes = {error_of(first.get()), error_of(second.get())};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes[0], "(no error)");
  EXPECT_EQ(
      outcomes[1],
      fmt::format("409 execution_not_waiting: Execution \"{}\" is not waiting for an event.", parent_id_));
  const std::string parent_resumed = fmt::format(
      R"({{"execution":{{"id":"{}","programId":"group_parent","status":"running"}},"type":"resumed"}})",
      parent_id_);
  // Exactly one resumed line for the parent proves the losing send stopped before emitting.
  const std::vector<std::string> printed = lines();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), parent_resumed), 1);
}

}  // namespace
}  // namespace norvane_local
