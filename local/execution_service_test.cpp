// Executions through the real program: HTTP in, event lines and effect
// callbacks out, and what a killed process leaves behind.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "json_access.hpp"
#include "testing.hpp"

namespace norvane_local::testing {
namespace {

constexpr std::string_view kSecret = "s3cret";

class ExecServiceTest : public ::testing::Test {
 protected:
  void serve(std::vector<std::string> extra, std::uint16_t port = 0, const Environment& env = {}) {
    std::vector<std::string> args = {"--db", db(), "--port", std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    service_ = std::make_unique<Service>(args, 0, env);
    ASSERT_TRUE(service_->ready()) << service_->error();
  }
  void serve_with_callback(std::string url, std::uint16_t port = 0) {
    serve({"--effect-url", std::move(url), "--effect-secret", std::string(kSecret)}, port);
  }
  std::string db() const { return dir_.file("s.db"); }

  // Registers programs of the given ids and artifact files.
  void register_programs(const std::vector<std::pair<std::string, std::string>>& programs) {
    Json::Array list;
    for (const auto& [id, file] : programs) {
      list.push_back(Json(Json::Object{{"id", Json(id)},
                                       {"artifactJson", Json(artifact(file))},
                                       {"artifactHash", Json(id)},
                                       {"language", Json("typescript")}}));
    }
    const std::string body = to_text(Json(Json::Object{{"programs", Json(std::move(list))}}));
    const Reply reply = request(service_->control_port(), "POST", "/programs", body,
                                {"Authorization: Bearer " + service_->token()});
    ASSERT_EQ(reply.status, 200) << error_of(reply);
  }
  Reply post(std::string_view path, std::string_view body) {
    return request(service_->port(), "POST", path, body);
  }
  Reply start(std::string_view program, std::string_view input) {
    return post("/v1/executions", fmt::format(R"({{"programId":"{}","input":{}}})", program, input));
  }

  // The event lines once `count` of them were printed (at most 30 seconds),
  // each checked to be one JSON object.
  std::vector<Json> event_lines(std::size_t count) {
    std::vector<Json> events;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      events.clear();
      std::string text = service_->output();
      for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
        auto line = parse_json(text.substr(0, end));
        EXPECT_TRUE(line && line->is_object()) << text.substr(0, end);
        if (line) events.push_back(std::move(*line));
      }
      if (events.size() >= count || std::chrono::steady_clock::now() > deadline) return events;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The id of the execution of `program` once its started line was printed
  // (at most 30 seconds), empty without one. Found by its content: the lines
  // already printed may still be on their way to the output read here.
  std::string started_id(std::string_view program) {
    for (std::size_t count = 1;;) {
      const std::vector<Json> lines = event_lines(count);
      for (const Json& line : lines) {
        const Json& execution = line.object().at("execution");
        if (json_string(line, "type") == "started" && json_string(execution, "programId") == program) {
          return json_string(execution, "id");
        }
      }
      if (lines.size() < count) return {};
      count = lines.size() + 1;
    }
  }
  std::string event_types(std::size_t count) {
    std::string types;
    for (const Json& event : event_lines(count)) {
      types += (types.empty() ? "" : " ") + json_string(event, "type");
    }
    return types;
  }

  TempDir dir_;
  EffectServer server_;
  std::unique_ptr<Service> service_;
};

const Json& execution_of(const Reply& reply) { return reply.body.object().at("execution"); }

TEST_F(ExecServiceTest, StartEffectSendAndResult) {
  server_.reply("greet", R"({"value":"Hello, Ada!"})");
  serve_with_callback(server_.url());
  register_programs({{"greet", "examples/greet.artifact.json"}});

  const Reply started = start("greet", "\"Ada\"");
  ASSERT_EQ(started.status, 201) << error_of(started);
  const std::string id = json_string(execution_of(started), "id");
  EXPECT_EQ(id.rfind("exec_local_", 0), 0u);
  EXPECT_EQ(id.size(), 11u + 36u);
  EXPECT_EQ(json_string(execution_of(started), "status"), "waiting");
  EXPECT_EQ(to_text(*member(execution_of(started), "wait")), R"({"event":"approve","type":"event"})");
  EXPECT_EQ(event_types(3), "started effect waiting");
  const std::vector<Json> lines = event_lines(3);
  EXPECT_EQ(
      to_text(lines[1]),
      fmt::format(
          R"({{"execution":{{"id":"{}","programId":"greet","status":"running"}},"name":"greet","type":"effect"}})",
          id));
  EXPECT_EQ(to_text(lines[2].object().at("execution")), to_text(execution_of(started)));

  const auto calls = server_.calls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string body =
      fmt::format(R"({{"executionId":"{}","input":"Ada","key":"greet","programId":"greet"}})", id);
  EXPECT_EQ(calls[0].request,
            fmt::format("POST /effects HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
                        "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                        kSecret, body.size(), body));

  const std::string events_path = "/v1/executions/" + id + "/events";
  const Reply mismatch = post(events_path, R"({"name":"reject"})");
  EXPECT_EQ(mismatch.status, 409);
  EXPECT_EQ(error_of(mismatch),
            fmt::format("event_mismatch: Execution \"{}\" is waiting for event \"approve\".", id));
  EXPECT_EQ(event_lines(3).size(), 3u);

  const Reply completed = post(events_path, R"({"name":"approve","payload":{"by":"Grace"}})");
  ASSERT_EQ(completed.status, 200) << error_of(completed);
  EXPECT_EQ(json_string(execution_of(completed), "status"), "completed");
  EXPECT_EQ(to_text(*member(execution_of(completed), "result")),
            R"({"approval":{"by":"Grace"},"greeting":"Hello, Ada!"})");
  EXPECT_EQ(event_types(5), "started effect waiting resumed completed");
  EXPECT_EQ(
      to_text(request(service_->port(), "GET", "/v1/executions/" + id + "/result").body),
      R"({"result":{"error":null,"result":{"approval":{"by":"Grace"},"greeting":"Hello, Ada!"},"status":"completed"}})");

  const Reply cancel = post("/v1/executions/" + id + "/cancel", "");
  EXPECT_EQ(cancel.status, 409);
  EXPECT_EQ(error_of(cancel),
            fmt::format("execution_not_cancellable: Execution \"{}\" is already completed.", id));
  EXPECT_EQ(server_.calls().size(), 1u);
}

// An input or payload nested deeper than the engine takes is refused before
// anything is stored or driven, with the limit it passed; one at the limit runs.
TEST_F(ExecServiceTest, NestingPastTheLimitsIsNamed) {
  serve({});
  register_programs({{"wait", "engine/host-sqlite/testdata/wait.json"}});
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string input_limit = "invalid_input: `input` must not nest deeper than 499 arrays and objects.";
  const struct {
    int depth;
    std::string error;  // empty: started
  } cases[] = {
      {1000, "invalid_input: Request body must not nest deeper than 1000 arrays and objects."},
      {999, input_limit},
      {500, input_limit},
      {499, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.depth);
    const Reply started = start("wait", nested(c.depth));
    if (c.error.empty()) {
      EXPECT_EQ(started.status, 201) << error_of(started);
    } else {
      EXPECT_EQ(started.status, 400);
      EXPECT_EQ(error_of(started), c.error);
    }
  }
  const Json::Array listed = request(service_->port(), "GET", "/v1/executions").body.object().at("executions").array();
  ASSERT_EQ(listed.size(), 1u);
  const std::string events = "/v1/executions/" + json_string(listed[0], "id") + "/events";
  const Reply deep = post(events, R"({"name":"approve","payload":)" + nested(500) + "}");
  EXPECT_EQ(deep.status, 400);
  EXPECT_EQ(error_of(deep), "invalid_input: `payload` must not nest deeper than 499 arrays and objects.");
  const Reply sent = post(events, R"({"name":"approve","payload":)" + nested(499) + "}");
  EXPECT_EQ(sent.status, 200) << error_of(sent);
  EXPECT_EQ(json_string(execution_of(sent), "status"), "completed");
}

// The secret may come from the environment, which other local users cannot
// read; the service then removes it from its own.
TEST_F(ExecServiceTest, EffectSecretFromTheEnvironment) {
  const std::string variable = "NORVANE_EFFECT_SECRET=env-5ecret";
  const struct {
    std::vector<std::string> options;
    std::string bearer;
  } cases[] = {
      {{"--effect-url", server_.url()}, "env-5ecret"},
      {{"--effect-url", server_.url(), "--effect-secret", "option-5ecret"}, "option-5ecret"},
  };
  for (const auto& c : cases) {
    serve(c.options, 0, {variable});
    register_programs({{"greet", "examples/greet.artifact.json"}});
    ASSERT_EQ(start("greet", "\"Ada\"").status, 201) << c.bearer;
    const std::string request = server_.calls().back().request;
    EXPECT_NE(request.find("\r\nAuthorization: Bearer " + c.bearer + "\r\n"), std::string::npos)
        << request;
    std::ifstream file("/proc/" + std::to_string(service_->pid()) + "/environ", std::ios::binary);
    const std::string environment{std::istreambuf_iterator<char>(file), {}};
    EXPECT_NE(environment.find("NORVANE_EFFECT_SECRET="), std::string::npos);
    EXPECT_EQ(environment.find("env-5ecret"), std::string::npos);
    service_.reset();
  }
}

TEST_F(ExecServiceTest, AnEffectThatCannotBeCalledBackFailsTheStart) {
  struct Case {
    std::vector<std::string> options;
    std::string error;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {{}, "invalid_input: no effect for `greet`", "started"},
      {{"--effect-url", "https://127.0.0.1:1/effects", "--effect-secret", "x"},
       "invalid_input: effect callback URL must be http: https://127.0.0.1:1/effects",
       "started effect"},
      {{"--effect-url", "http://127.0.0.1:1/effects", "--effect-secret", "x"},
       "invalid_input: effect callback failed: Connection refused",
       "started effect"},
  };
  for (const Case& c : cases) {
    serve(c.options);
    register_programs({{"greet", "examples/greet.artifact.json"}});
    const Reply reply = start("greet", "\"Ada\"");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(error_of(reply), c.error);
    const std::size_t count = std::count(c.lines.begin(), c.lines.end(), ' ') + 1;
    EXPECT_EQ(event_types(count), c.lines);
    service_.reset();
    // Left running, the execution would be driven on at the next start.
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db() + suffix);
  }
}

// The service's connections keep a file deleted under it open; whatever they
// acknowledged after that would be gone with them.
TEST_F(ExecServiceTest, ADeletedDatabaseAcknowledgesNothing) {
  serve_with_callback(server_.url());
  register_programs({{"greet", "examples/greet.artifact.json"}});
  ASSERT_EQ(start("greet", "\"Ada\"").status, 201);
  ASSERT_TRUE(std::filesystem::remove(db()));

  const std::string refused = "invalid_input: database file was moved or deleted: " + db();
  const std::vector<Reply> replies = {
      start("greet", "\"Bo\""),
      post("/v1/projects", R"({"name":"lost"})"),
      post("/v1/programs/deploy",
           R"({"name":"calc","artifact":{"blob":"{}","hash":"h"},"effectBundle":{"language":"python"}})"),
  };
  for (const Reply& reply : replies) {
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(error_of(reply), refused);
  }
  // Nor was the start driven into a new file at the path.
  EXPECT_FALSE(std::filesystem::exists(db()));
}

std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string result = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
          *static_cast<std::string*>(out) = values[0] != nullptr ? values[0] : "";
          return 0;
        },
        &result, nullptr);
  }
  sqlite3_close(db);
  return result;
}

// The database's write-ahead log deleted under load: a start sent after that
// is refused, and every start acknowledged, before or after, survives a kill
// as it was acknowledged, completed or waiting; the service still has the
// deleted log open, and copies it into the database file before it refuses
// the first write.
TEST_F(ExecServiceTest, ADeletedLogLosesNothingAcknowledged) {
  serve_with_callback(server_.url());
  register_programs({{"waiter", "engine/host-sqlite/testdata/wait.json"},
                     {"two", "engine/host-sqlite/testdata/two_effects.json"}});
  const std::uint16_t port = service_->port();
  std::atomic<bool> deleted = false;
  std::atomic<bool> stop = false;
  std::atomic<int> answered = 0;
  std::mutex mutex;  // guards the three lists
  std::map<std::string, std::string> acknowledged;  // id to the status answered
  std::vector<std::string> acknowledged_after;
  std::vector<std::string> refused;
  std::vector<std::thread> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&, c] {
      const std::string body = c % 2 == 0 ? R"({"programId":"waiter"})" : R"({"programId":"two"})";
      while (!stop) {
        const bool after = deleted;
        const Reply started = request(port, "POST", "/v1/executions", body);
        if (started.status == 0) return;  // the service is gone
        ++answered;
        std::lock_guard<std::mutex> lock(mutex);
        if (started.status != 201) {
          refused.push_back(error_of(started));
          continue;
        }
        const std::string id = json_string(execution_of(started), "id");
        acknowledged[id] = json_string(execution_of(started), "status");
        if (after) acknowledged_after.push_back(id);
      }
    });
  }
  const auto wait_for_answers = [&](int count) {
    for (int tries = 0; answered < count && tries < 6000; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  wait_for_answers(200);
  ASSERT_TRUE(std::filesystem::remove(db() + "-wal"));
  deleted = true;
  wait_for_answers(answered + 400);
  service_->kill();
  stop = true;
  for (std::thread& client : clients) client.join();

  serve_with_callback(server_.url(), port);
  EXPECT_EQ(integrity(db()), "ok");
  ASSERT_GE(acknowledged.size(), 200u);
  EXPECT_TRUE(std::ranges::any_of(acknowledged, [](const auto& entry) { return entry.second == "completed"; }));
  int lost = 0;
  for (const auto& [id, status] : acknowledged) {
    const Reply shown = request(port, "GET", "/v1/executions/" + id);
    if (shown.status != 200 || json_string(execution_of(shown), "status") != status) ++lost;
  }
  EXPECT_EQ(lost, 0) << "of " << acknowledged.size() << " acknowledged, " << acknowledged_after.size()
                     << " after the deletion";
  ASSERT_FALSE(refused.empty());
  for (const std::string& refusal : refused) {
    EXPECT_EQ(refusal, "invalid_input: database file was moved or deleted: " + db() + "-wal");
  }
}

TEST_F(ExecServiceTest, AKilledServiceResumesFromItsJournal) {
  serve_with_callback(server_.url());
  register_programs({{"three", "three_effects.json"}});
  ASSERT_EQ(start("three", "\"w\"").status, 201);

  // Killed while the effect "b" of a second execution is being called back.
  server_.hold("b");
  auto in_flight = std::async(std::launch::async, [&] { return start("three", "\"x\""); });
  ASSERT_TRUE(server_.wait_for("b", 2));
  const std::uint16_t port = service_->port();
  service_->kill();
  EXPECT_EQ(in_flight.get().status, 0);
  server_.release("b");

  serve_with_callback(server_.url(), port);
  EXPECT_EQ(service_->port(), port);
  EXPECT_EQ(json_string(*parse_json(service_->ready_line()), "type"), "ready");
  EXPECT_EQ(parse_json(service_->ready_line())->object().at("restored").number(), 1);
  EXPECT_EQ(integrity(db()), "ok");

  std::string killed;
  const Reply list = request(port, "GET", "/v1/executions");
  for (const Json& e : list.body.object().at("executions").array()) {
    if (json_string(e, "status") == "running") killed = json_string(e, "id");
  }
  ASSERT_FALSE(killed.empty());
  const Reply cancelled = post("/v1/executions/" + killed + "/cancel", "");
  ASSERT_EQ(cancelled.status, 200) << error_of(cancelled);
  EXPECT_EQ(json_string(execution_of(cancelled), "status"), "cancelled");
  // "a" of the killed execution completed before the kill and is answered
  // from the journal; only the "b" in flight is called again.
  EXPECT_EQ(server_.keys(), "a b c a b b c");
  EXPECT_EQ(event_types(3), "effect effect cancelled");
}

// The execution once it waits for an event (at most two minutes), else as last seen.
Json once_waiting_for_event(std::uint16_t port, const std::string& id) {
  Json execution;
  for (int tries = 0; tries < 1200; ++tries) {
    execution = request(port, "GET", "/v1/executions/" + id).body.object().at("execution");
    const Json* wait = member(execution, "wait");
    if (json_string(execution, "status") == "waiting" && wait != nullptr && json_string(*wait, "type") == "event") {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return execution;
}

// Ended in the middle of a long drive: the restarted service drives the
// execution on by itself, once its program is in the catalog again (at once
// for a deployed one, at the registration for one the development session
// registers): to where it waits for its event, or on without end until a
// cancel stops it.
TEST_F(ExecServiceTest, AnExecutionEndedMidDriveGoesOnAfterTheRestart) {
  const struct {
    std::string name;
    std::string program;  // "sleeps": 50 sleeps, the effect "mid", 50 more, the event "go"
    bool deployed;
    bool killed;  // SIGKILL, else SIGTERM
  } rows[] = {
      {"sleeps, SIGKILL at the effect", "sleeps", false, true},
      {"sleeps, SIGTERM at the effect", "sleeps", false, false},
      {"sleeps, deployed, SIGKILL at the effect", "sleeps", true, true},
      {"sleeps without end, SIGKILL", "endless", false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool ends = row.program == "sleeps";
    const std::string file = ends ? "sleeps_around_effect.json" : "engine/host-sqlite/testdata/sleep_loop.json";
    const std::string deploy = to_text(Json(Json::Object{
        {"name", Json("sleeper")},
        {"artifact", Json(Json::Object{{"blob", Json(artifact(file))}, {"hash", Json(row.program)}})},
        {"effectBundle", Json(Json::Object{{"language", Json("typescript")}})}}));
    const auto make_available = [&] {
      if (row.deployed) {
        ASSERT_EQ(post("/v1/programs/deploy", deploy).status, 201);
      } else {
        register_programs({{"sleeper", file}});
      }
    };
    const std::size_t calls_before = server_.calls().size();
    serve_with_callback(server_.url());
    make_available();
    if (ends) server_.hold("mid");
    auto held = std::async(std::launch::async, [&] { return start("sleeper", ends ? "50" : "[]"); });
    const std::string id = started_id("sleeper");
    ASSERT_FALSE(id.empty());
    if (ends) {
      ASSERT_TRUE(server_.wait_for("mid", calls_before + 1));
    } else {
      for (int tries = 0; request(service_->port(), "GET", "/v1/executions/" + id).status != 200; ++tries) {
        ASSERT_LT(tries, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const std::uint16_t port = service_->port();
    row.killed ? service_->kill() : service_->stop();
    EXPECT_EQ(held.get().status, 0);
    server_.release("mid");

    serve_with_callback(server_.url(), port);
    if (!row.deployed) {
      // Not before its program is registered: it may invoke others.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(service_->output(), "");
      make_available();
    }
    ASSERT_FALSE(event_lines(1).empty());
    EXPECT_EQ(to_text(event_lines(1)[0]),
              R"({"execution":{"id":")" + id + R"(","programId":"sleeper","status":"running"},"type":"resumed"})");
    if (ends) {
      const Json waiting = once_waiting_for_event(port, id);
      EXPECT_EQ(to_text(*member(waiting, "wait")), R"({"event":"go","type":"event"})");
      EXPECT_EQ(event_types(3), "resumed effect waiting");
      // The effect cut off by the end of the service ran again; nothing else did.
      const auto calls = server_.calls();
      ASSERT_EQ(calls.size(), calls_before + 2);
      EXPECT_EQ(calls.back().key, "mid");
      const Reply sent = post("/v1/executions/" + id + "/events", R"({"name":"go"})");
      ASSERT_EQ(sent.status, 200) << error_of(sent);
      EXPECT_EQ(json_string(execution_of(sent), "status"), "completed");
      EXPECT_EQ(to_text(*member(execution_of(sent), "result")), "100");
    } else {
      const Reply cancelled = post("/v1/executions/" + id + "/cancel", "");
      ASSERT_EQ(cancelled.status, 200) << error_of(cancelled);
      EXPECT_EQ(json_string(execution_of(cancelled), "status"), "cancelled");
      EXPECT_EQ(event_types(2), "resumed cancelled");
    }
    service_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db() + suffix);
  }
}

// Killed while many executions commit together: whatever the service
// acknowledged (a start, an effect's result, an event) survives, and no effect
// that completed runs again.
TEST_F(ExecServiceTest, AKillAmidConcurrentCommitsLosesNothingAcknowledged) {
  serve_with_callback(server_.url());
  register_programs({{"three", "three_effects.json"}});
  const std::uint16_t port = service_->port();

  std::mutex mutex;  // guards the three sets
  std::set<std::string> started;    // answered 201, waiting after three effects
  std::set<std::string> sending;    // its event sent, no answer yet
  std::set<std::string> completed;  // the event's answer said completed
  std::vector<std::thread> clients;
  for (int c = 0; c < 32; ++c) {
    clients.emplace_back([&] {
      // Until the service is gone.
      for (;;) {
        const Reply start = request(port, "POST", "/v1/executions", R"({"programId":"three","input":"x"})");
        if (start.status != 201) return;
        const std::string id = json_string(execution_of(start), "id");
        {
          std::lock_guard<std::mutex> lock(mutex);
          started.insert(id);
          sending.insert(id);
        }
        const Reply sent = request(port, "POST", "/v1/executions/" + id + "/events", R"({"name":"go"})");
        if (sent.status != 200 || json_string(execution_of(sent), "status") != "completed") return;
        std::lock_guard<std::mutex> lock(mutex);
        sending.erase(id);
        completed.insert(id);
      }
    });
  }
  ASSERT_TRUE(server_.wait_for("c", 100));
  service_->kill();
  for (std::thread& client : clients) client.join();
  const std::size_t calls_before = server_.calls().size();

  // An effect completed when the execution called the next one, or when its
  // start was answered.
  std::map<std::string, std::vector<std::string>> keys_before;
  for (const auto& call : server_.calls()) keys_before[json_string(call.body(), "executionId")].push_back(call.key);
  std::map<std::string, std::set<std::string>> done;
  for (const auto& [id, keys] : keys_before) {
    done[id].insert(keys.begin(), keys.end() - (started.contains(id) ? 0 : 1));
  }

  serve_with_callback(server_.url(), port);
  EXPECT_EQ(integrity(db()), "ok");
  std::size_t in_flight = 0;
  const Reply listed = request(port, "GET", "/v1/executions");
  for (const Json& e : listed.body.object().at("executions").array()) {
    const std::string id = json_string(e, "id");
    const std::string status = json_string(e, "status");
    // An event in flight may have moved it on, or not.
    if (completed.contains(id)) {
      EXPECT_EQ(status, "completed") << id;
    } else if (started.contains(id) && !sending.contains(id)) {
      EXPECT_EQ(status, "waiting") << id;
    }
    // Drive what was cut off to its end: a waiting one takes its event, a
    // running one runs its remaining effects and is cancelled once it waits.
    if (status == "running") {
      ++in_flight;
      EXPECT_EQ(post("/v1/executions/" + id + "/cancel", "").status, 200) << id;
    } else if (status == "waiting") {
      EXPECT_EQ(post("/v1/executions/" + id + "/events", R"({"name":"go"})").status, 200) << id;
    }
  }
  EXPECT_GT(in_flight, 0u);
  const auto calls = server_.calls();
  for (std::size_t i = calls_before; i < calls.size(); ++i) {
    const std::string id = json_string(calls[i].body(), "executionId");
    EXPECT_FALSE(done[id].contains(calls[i].key)) << id << " ran " << calls[i].key << " again";
  }
}

// An engine error, an exhausted budget and a result that cannot be kept end
// the execution "failed" with the engine's message: the start answers 201
// with it, prints its "failed" line, and a restarted service shows it so.
TEST_F(ExecServiceTest, AnEngineErrorEndsTheExecutionFailed) {
  serve_with_callback(server_.url());
  register_programs({{"engine_error", "engine_error.json"},
                     {"spin", "spin.json"},
                     {"cyclic", "engine/host-sqlite/testdata/cyclic_result.json"}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"engine_error", "SetProp requires an object"},
      {"spin", "instruction budget exhausted"},
      {"cyclic", "cyclic collection cannot cross a host boundary"},
  };
  std::vector<std::string> ids;
  for (const auto& [program, error] : cases) {
    const Reply started = start(program, "null");
    ASSERT_EQ(started.status, 201) << error_of(started);
    EXPECT_EQ(json_string(execution_of(started), "status"), "failed");
    EXPECT_EQ(to_text(*member(execution_of(started), "error")),
              fmt::format(R"({{"message":"{}","name":"Error"}})", error));
    ids.push_back(json_string(execution_of(started), "id"));
  }
  EXPECT_EQ(event_types(7), "started failed started failed started effect failed");
  EXPECT_EQ(server_.keys(), "first");

  const std::uint16_t port = service_->port();
  service_.reset();
  serve_with_callback(server_.url(), port);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const Reply result = request(port, "GET", "/v1/executions/" + ids[i] + "/result");
    EXPECT_EQ(to_text(result.body),
              fmt::format(R"({{"result":{{"error":{{"message":"{}","name":"Error"}},"result":null,"status":"failed"}}}})",
                          cases[i].second));
    EXPECT_EQ(post("/v1/executions/" + ids[i] + "/cancel", "").status, 409);
  }
}

// A cancel ends an execution whose pending effect keeps failing, or whose
// effect server is gone, where it last stood; with no checkpoint yet too.
TEST_F(ExecServiceTest, ACancelAlwaysEndsTheExecution) {
  server_.reply("b", R"({"error":"card declined"})");
  server_.reply("greet", R"({"error":"card declined"})");
  const std::vector<std::string> urls = {server_.url(), "http://127.0.0.1:1/effects"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    serve_with_callback(url);
    register_programs({{"three", "three_effects.json"}, {"greet", "examples/greet.artifact.json"}});
    for (const std::string program : {"three", "greet"}) {
      const Reply started = start(program, "\"x\"");
      ASSERT_EQ(started.status, 500);
      // The newest of the program's executions comes first.
      std::string id;
      const Reply listed = request(service_->port(), "GET", "/v1/executions");
      for (const Json& e : listed.body.object().at("executions").array()) {
        if (json_string(e, "programId") == program && id.empty()) id = json_string(e, "id");
      }
      ASSERT_FALSE(id.empty());
      const Reply cancelled = post("/v1/executions/" + id + "/cancel", "");
      ASSERT_EQ(cancelled.status, 200) << error_of(cancelled);
      EXPECT_EQ(json_string(execution_of(cancelled), "status"), "cancelled");
      EXPECT_EQ(json_string(request(service_->port(), "GET", "/v1/executions/" + id).body.object().at("execution"),
                            "status"),
                "cancelled");
    }
    service_->stop();
    std::size_t cancelled_lines = 0;
    for (const Json& line : event_lines(0)) cancelled_lines += json_string(line, "type") == "cancelled";
    EXPECT_EQ(cancelled_lines, 2u);
    service_.reset();
  }
}

// A child's effect is called back as the child: its own id and the program it
// was invoked as; the parent gets the child's result.
TEST_F(ExecServiceTest, AChildsEffectReachesTheChildsHandler) {
  server_.reply("kid-effect", R"({"value":42})");
  serve_with_callback(server_.url());
  register_programs({{"parent", "engine/host-sqlite/testdata/parent.json"},
                     {"kid", "engine/host-sqlite/testdata/child_effect.json"}});
  const Reply started = start("parent", "21");
  ASSERT_EQ(started.status, 201) << error_of(started);
  const std::string id = json_string(execution_of(started), "id");
  EXPECT_EQ(json_string(execution_of(started), "status"), "completed");
  EXPECT_EQ(to_text(*member(execution_of(started), "result")), "42");
  const std::string child = "child:" + id + ":invoke:2";
  ASSERT_EQ(server_.calls().size(), 1u);
  EXPECT_EQ(to_text(server_.calls()[0].body()),
            fmt::format(R"({{"executionId":"{}","input":21,"key":"kid-effect","programId":"kid"}})", child));
  EXPECT_EQ(to_text(event_lines(3).at(1)),
            fmt::format(R"({{"execution":{{"id":"{}","programId":"kid","status":"running"}},)"
                        R"("name":"kid-effect","type":"effect"}})",
                        child));
}

// A program that never waits holds its start request; a cancel asked
// meanwhile is seen by that drive at its next durable boundary, the start
// answers with the cancelled execution, and the cancel with it as it stands.
TEST_F(ExecServiceTest, ACancelReachesADriveInProgress) {
  serve_with_callback(server_.url());
  register_programs({{"sleeper", "engine/host-sqlite/testdata/sleep_loop.json"},
                     {"ticker", "engine/host-sqlite/testdata/effect_loop.json"}});
  for (const std::string program : {"sleeper", "ticker"}) {
    SCOPED_TRACE(program);
    auto held = std::async(std::launch::async, [&] { return start(program, "null"); });
    const std::string id = started_id(program);
    ASSERT_FALSE(id.empty());
    // The started line comes before the drive makes the execution.
    for (int tries = 0; request(service_->port(), "GET", "/v1/executions/" + id).status != 200; ++tries) {
      ASSERT_LT(tries, 3000);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

    const Reply cancelled = post("/v1/executions/" + id + "/cancel", "");
    ASSERT_EQ(cancelled.status, 200) << error_of(cancelled);
    EXPECT_EQ(json_string(execution_of(cancelled), "status"), "cancelled");
    const Reply answered = held.get();
    ASSERT_EQ(answered.status, 201) << error_of(answered);
    EXPECT_EQ(json_string(execution_of(answered), "status"), "cancelled");
  }
  EXPECT_EQ(event_types(5), "started cancelled started effect cancelled");
  EXPECT_EQ(server_.keys(), "tick");
}

// Killed while a drive that never ends runs: the restarted service cancels
// it from where its last checkpoint left it.
TEST_F(ExecServiceTest, AKilledNeverEndingDriveIsCancelledAfterTheRestart) {
  serve_with_callback(server_.url());
  register_programs({{"ticker", "engine/host-sqlite/testdata/effect_loop.json"}});
  auto held = std::async(std::launch::async, [&] { return start("ticker", "null"); });
  ASSERT_TRUE(server_.wait_for("tick", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::uint16_t port = service_->port();
  service_->kill();
  EXPECT_EQ(held.get().status, 0);

  serve_with_callback(server_.url(), port);
  EXPECT_EQ(integrity(db()), "ok");
  const Json listed = request(port, "GET", "/v1/executions").body.object().at("executions").array().at(0);
  EXPECT_EQ(json_string(listed, "status"), "running");
  const std::string id = json_string(listed, "id");
  // A cancel of its own drives it until it suspends, which it never does: a
  // second cancel ends that drive at its next boundary.
  auto first = std::async(std::launch::async, [&] { return post("/v1/executions/" + id + "/cancel", ""); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Reply second = post("/v1/executions/" + id + "/cancel", "");
  EXPECT_EQ(second.status, 200) << error_of(second);
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(json_string(execution_of(second), "status"), "cancelled");
  EXPECT_EQ(server_.keys(), "tick");
}

}  // namespace
}  // namespace norvane_local::testing
