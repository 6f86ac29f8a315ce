// The real norvane-local killed with SIGKILL at random moments while
// executions run a loop that the back end cut with yields, one program per
// language from its real compiler: after the restarts every execution
// completes with the language's answer, and no effect that had completed is
// called again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "adapters/registry.hpp"
#include "base/test_sizes.hpp"
#include "local/json_access.hpp"
#include "local/testing.hpp"
#include "session/testing.hpp"
#include "system/tools.hpp"

namespace norvane_session {
namespace {

namespace fs = std::filesystem;
using norvane_local::Json;
using norvane_local::json_string;
using norvane_local::to_text;
using norvane_local::testing::EffectServer;
using norvane_local::testing::Service;

// How many numbers each execution sums (about 180 yields), how many kills
// each language takes (the sanitizer build runs slower and kills fewer), and
// every how many kills a new execution starts: the others fall on the drives
// that each restart makes of what the kill before cut off.
constexpr int kNumbers = 2000;
constexpr int kKills = nrx_base::test::sized(10, 4);
constexpr int kKillsPerStart = 5;
// A kill falls at a random moment within this long after the service is up,
// or after a new execution is stored.
constexpr int kWindowMs = 700;
constexpr const char* kSecret = "kill-secret";

// An effect, a loop over the numbers it is given, another effect: the effect
// server answers "<key>:ok" to each.
struct Language {
  std::string id;
  std::string file;
  std::string source;
  std::string input;  // "{}" stands for the numbers
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.id; }

const Language kLanguages[] = {
    {"typescript", "count.ts",
     "import { effect } from '@norvane/sdk';\n\n"
     "export default async function count(input: { values: number[] }) {\n"
     "  const first = await effect('before', (n: number) => n, input.values.length);\n"
     "  let total = 0;\n"
     "  for (const v of input.values) {\n"
     "    total = total + v;\n"
     "  }\n"
     "  const last = await effect('after', (t: number) => t, total);\n"
     "  return { first, last, total };\n"
     "}\n",
     R"({"values":{}})"},
    {"python", "count.py",
     "from norvane import effect, program\n\n"
     "@program\n"
     "async def count(input):\n"
     "    first = await effect(\"before\", lambda: 0, {\"n\": len(input[\"values\"])})\n"
     "    total = 0\n"
     "    for v in input[\"values\"]:\n"
     "        total = total + v\n"
     "    last = await effect(\"after\", lambda: 0, {\"total\": total})\n"
     "    return {\"first\": first, \"last\": last, \"total\": total}\n",
     R"({"values":{}})"},
    {"rust", "count.rs",
     "use norvane::effect;\n"
     "use serde_json::{json, Value};\n\n"
     "pub async fn main(values: Vec<f64>) -> Result<Value, String> {\n"
     "    let first: String = effect(\"before\", || String::from(\"x\")).await?;\n"
     "    let mut total = 0.0;\n"
     "    for v in values.iter() {\n"
     "        total = total + v;\n"
     "    }\n"
     "    let last: String = effect(\"after\", || String::from(\"y\")).await?;\n"
     "    Ok(json!({\"first\": first, \"last\": last, \"total\": total}))\n"
     "}\n",
     "[{}]"},
};

struct Artifact {
  std::string json;
  std::string missing;  // why this build cannot compile the language
};

// The program compiled by the language's real compiler. Rust's is run
// directly: its adapter would also build the effect harness, which the
// effect server here stands in for.
Artifact compile(const Language& language, const fs::path& root) {
  const fs::path path = root / language.file;
  std::ofstream(path) << language.source;
  if (language.id == "rust") {
    const std::string compiler = testing::built("nrx-rust-compile");
    if (!fs::exists(compiler)) return {"", "no " + compiler};
    const std::string args[] = {path.string()};
    auto run = norvane_system::paths::command_output(compiler, args, {});
    if (!run || !run->status.success()) {
      ADD_FAILURE() << (run ? run->standard_error : run.error().message());
      return {};
    }
    return {run->standard_output, ""};
  }
  const auto tools = norvane_system::paths::tools_for(testing::built("norvane"));
  if (!tools) return {"", tools.error()};
  const norvane_adapters::Registry registry(*tools);
  auto* adapter = registry.find(language.id);
  Artifact artifact;
  if (auto usable = adapter->available(); !usable) {
    artifact.missing = usable.error().title();
  } else {
    const norvane_adapters::CompileRequest request{root, language.file, language.source, "count", path};
    auto compiled = adapter->compile(request);
    if (compiled) {
      artifact.json = std::move(compiled->artifact_json);
    } else {
      ADD_FAILURE() << compiled.error().title() << ": " << compiled.error().reason().value_or("");
    }
  }
  registry.shutdown();
  return artifact;
}

// (execution id, effect key) of every effect row left "started": a kill cut
// it off before its result was stored, so it may be called once more.
std::vector<std::pair<std::string, std::string>> cut_off_effects(const std::string& db) {
  std::vector<std::pair<std::string, std::string>> rows;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT execution_id, key FROM effect WHERE status = 'started'", -1,
                           &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)),
                          reinterpret_cast<const char*>(sqlite3_column_text(statement, 1)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(conn);
  return rows;
}

// The executions the service lists.
Json::Array listed(std::uint16_t port) {
  const auto reply = norvane_local::testing::request(port, "GET", "/v1/executions");
  if (reply.status != 200) return {};
  return reply.body.object().at("executions").array();
}

// Waits until the service lists `count` executions: a kill that fell before
// a start was stored would leave nothing to look at afterwards.
void await_stored(std::uint16_t port, std::size_t count) {
  for (int tries = 0; tries < 600; ++tries) {
    if (listed(port).size() >= count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  FAIL() << "execution " << count << " was not stored";
}

class KillTest : public ::testing::TestWithParam<Language> {};

TEST_P(KillTest, AYieldingLoopSurvivesKillsAtRandomMoments) {
  const Language& language = GetParam();
  norvane_system::paths::TempDir dir("kill");
  const Artifact artifact = compile(language, dir.path());
  if (!artifact.missing.empty()) GTEST_SKIP() << "no " << language.id << " compiler: " << artifact.missing;
  ASSERT_FALSE(artifact.json.empty());

  std::string numbers = "[";
  for (int i = 1; i <= kNumbers; ++i) numbers += (i > 1 ? "," : "") + std::to_string(i);
  numbers += "]";
  std::string input = language.input;
  input.replace(input.find("{}"), 2, numbers);
  const std::string start_body = to_text(
      Json(Json::Object{{"programId", Json("count")}, {"input", *norvane_local::parse_json(input)}}));
  const std::string registration = to_text(Json(Json::Object{
      {"programs", Json(Json::Array{Json(Json::Object{{"id", Json("count")},
                                                      {"artifactJson", Json(artifact.json)},
                                                      {"artifactHash", Json("count")},
                                                      {"language", Json(language.id)}})})}}));

  EffectServer server;
  const std::string db = dir.file("s.db");
  std::unique_ptr<Service> service;
  // Starting the service, then registering its program, drives on whatever
  // the last kill cut off.
  const auto serve = [&] {
    service = std::make_unique<Service>(std::vector<std::string>{"--db", db, "--port", "0", "--effect-url",
                                                                 server.url(), "--effect-secret", kSecret});
    ASSERT_TRUE(service->ready()) << service->error();
    const auto registered = norvane_local::testing::request(service->control_port(), "POST", "/programs",
                                                            registration, {"Authorization: Bearer " + service->token()});
    ASSERT_EQ(registered.status, 200) << norvane_local::testing::error_of(registered);
  };

  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(0, kWindowMs);
  std::map<std::pair<std::string, std::string>, int> allowed;  // calls of each effect
  for (int kill = 0; kill < kKills; ++kill) {
    ASSERT_NO_FATAL_FAILURE(serve());
    const std::uint16_t port = service->port();
    std::future<norvane_local::testing::Reply> started;
    if (kill % kKillsPerStart == 0) {
      started = std::async(std::launch::async,
                           [&] { return norvane_local::testing::request(port, "POST", "/v1/executions", start_body); });
      ASSERT_NO_FATAL_FAILURE(await_stored(port, static_cast<std::size_t>(kill / kKillsPerStart + 1)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    service->kill();
    if (started.valid()) started.get();
    for (auto& row : cut_off_effects(db)) ++allowed[row];
  }
  ASSERT_NO_FATAL_FAILURE(serve());

  const std::string expected =
      R"({"first":"before:ok","last":"after:ok","total":)" + std::to_string(kNumbers * (kNumbers + 1) / 2) + "}";
  Json::Array executions;
  for (int tries = 0;; ++tries) {
    executions = listed(service->port());
    const bool done = std::ranges::all_of(executions, [](const Json& e) { return json_string(e, "status") == "completed"; });
    if (done || tries == 1200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(executions.empty());
  for (const Json& execution : executions) {
    const std::string id = json_string(execution, "id");
    EXPECT_EQ(json_string(execution, "status"), "completed") << id;
    const Json* result = norvane_local::member(execution, "result");
    EXPECT_EQ(result != nullptr ? to_text(*result) : "", expected) << id;
    for (const char* key : {"before", "after"}) ++allowed[{id, key}];
  }

  // Each effect ran once, and once more for each kill that cut it off.
  std::map<std::pair<std::string, std::string>, int> calls;
  for (const auto& call : server.calls()) {
    ++calls[{json_string(call.body(), "executionId"), json_string(call.body(), "key")}];
  }
  for (const auto& [effect, count] : calls) {
    EXPECT_LE(count, allowed[effect]) << effect.first << " " << effect.second;
  }
  for (const Json& execution : executions) {
    for (const char* key : {"before", "after"}) {
      const std::pair<std::string, std::string> effect(json_string(execution, "id"), key);
      EXPECT_GE(calls[effect], 1) << effect.first << " " << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, KillTest, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return info.param.id; });

}  // namespace
}  // namespace norvane_session
