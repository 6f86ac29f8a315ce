// The TypeScript adapter and its compiler process against a scripted fake
// helper: a small node script whose answers each test chooses.
#include "adapters/typescript/helper.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/registry.hpp"
#include "adapters/typescript/adapter.hpp"
#include "system/files.hpp"
#include "system/random.hpp"
#include "system/tools.hpp"

namespace norvane_adapters {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Answers from the request itself, so one process serves a whole table:
//   version  -> {"compilerVersion": $FAKE_VERSION or "26.10.3"}
//   compile  -> the request's source, written as the reply text (it may hold
//               two lines, or none); "echo" replies with the raw request line
//               as the error; "js:CODE" runs CODE instead
//   effect   -> the input's "reply" as the reply text; without one, the raw
//               request line as the value
constexpr std::string_view kFakeHelper = R"js(
let pending = '';
const reply = (text) => process.stdout.write(text + '\n');
process.stdin.on('data', (chunk) => {
  pending += chunk;
  let lf;
  while ((lf = pending.indexOf('\n')) >= 0) {
    const raw = pending.slice(0, lf + 1);
    pending = pending.slice(lf + 1);
    const req = JSON.parse(raw);
    if (req.op === 'shutdown') process.exit(0);
    if (req.op === 'version') {
      reply(JSON.stringify({ compilerVersion: process.env.FAKE_VERSION ?? '26.10.3' }));
    } else if (req.op === 'compile' && req.source === 'echo') {
      reply(JSON.stringify({ ok: false, error: raw }));
    } else if (req.op === 'compile' && req.source.startsWith('js:')) {
      eval(req.source.slice(3));
    } else if (req.op === 'compile') {
      reply(req.source);
    } else if (req.input && typeof req.input.reply === 'string') {
      reply(req.input.reply);
    } else {
      reply(JSON.stringify({ value: raw }));
    }
  }
});
process.stdin.on('end', () => process.exit(0));
)js";

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As in `norvane` itself: a write to a dead helper fails instead of killing us.
    ::signal(SIGPIPE, SIG_IGN);
    dir_ =
        fs::temp_directory_path() / ("norvane-helper-test-" + norvane_system::paths::random_token());
    fs::create_directories(dir_);
    script_ = dir_ / "fake-helper.cjs";
    std::ofstream(script_) << kFakeHelper;
  }
  void TearDown() override {
    ::unsetenv("FAKE_VERSION");
    fs::remove_all(dir_);
  }

  // A compile whose source is the reply text the fake answers with.
  static CliResult<Compiled> compile(TypeScriptAdapter& adapter, std::string_view source) {
    const fs::path root = "/project";
    const fs::path path = "/project/src/a.ts";
    return adapter.compile(CompileRequest{root, "src/a.ts", source, "a", path});
  }

  // A compile failure's refusals, else the plain error's reason.
  static std::string reason(const CliError& error) {
    if (error.message()) return *error.message();
    for (const auto& detail : error.details()) {
      if (detail.label == "Reason") return detail.value;
    }
    return "<no reason>";
  }

  fs::path dir_;
  fs::path script_;
};

// Ids count from 1 in each process; lines are compact, keys in byte order.
TEST_F(HelperTest, RequestLines) {
  TypeScriptAdapter adapter(script_);
  auto first = compile(adapter, "echo");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(reason(first.error()),
            R"({"filename":"src/a.ts","id":1,"op":"compile","programId":"a","source":"echo"})"
            "\n");
  const auto effect =
      adapter.run_effect(model::Effect{.key = "k", .id = "h1"}, "k", json{{"b", 1}, {"a", "é"}});
  ASSERT_TRUE(effect.has_value());
  EXPECT_EQ(**effect, R"({"handlerId":"h1","id":2,"input":{"a":"é","b":1},"op":"effect"})"
                      "\n");

  adapter.shutdown();
  auto again = compile(adapter, "echo");
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(reason(again.error()).find(R"("id":1,)"), std::string::npos) << reason(again.error());
  adapter.shutdown();
}

TEST_F(HelperTest, CompileReplies) {
  TypeScriptAdapter adapter(script_);
  using Effects = std::vector<model::Effect>;
  const struct {
    std::string reply;
    std::optional<std::string> failure;  // the compile-failure reason
    std::string artifact;
    Effects effects;
  } cases[] = {
      {R"({"ok":true,"artifactJson":"A","artifactHash":"H","compilerVersion":"V","effects":[{"key":"k","id":"h","source":"() => 1"}]})",
       std::nullopt, "A", Effects{{.key = "k", .id = "h", .source = "() => 1"}}},
      {R"({"ok":"false"})", std::nullopt, "", {}},
      {R"({"ok":null,"artifactJson":7})", std::nullopt, "", {}},
      {R"([1,2])", std::nullopt, "", {}},
      {R"({"effects":{"key":"k"}})", std::nullopt, "", {}},
      {R"({"effects":[{"id":"h"},{"key":"k","source":3},5]})", std::nullopt, "",
       Effects{{.key = "", .id = "h"}, {.key = "k"}, {.key = ""}}},
      {R"({"ok":false,"error":"src/a.ts:1:2: nope"})", "src/a.ts:1:2: nope", "", {}},
      {R"({"ok":false,"error":5})", "Compilation failed.", "", {}},
      {R"({"ok":false})", "Compilation failed.", "", {}},
  };
  for (const auto& c : cases) {
    const auto result = compile(adapter, c.reply);
    if (c.failure) {
      ASSERT_FALSE(result.has_value()) << c.reply;
      EXPECT_EQ(result.error().title(), "Compilation failed") << c.reply;
      EXPECT_EQ(result.error().message(), c.failure) << c.reply;
      EXPECT_EQ(result.error().details().front().value, "src/a.ts") << c.reply;
      continue;
    }
    ASSERT_TRUE(result.has_value()) << c.reply << ": " << reason(result.error());
    EXPECT_EQ(result->artifact_json, c.artifact) << c.reply;
    ASSERT_EQ(result->effects.size(), c.effects.size()) << c.reply;
    for (std::size_t i = 0; i < c.effects.size(); ++i) {
      EXPECT_EQ(result->effects[i].key, c.effects[i].key) << c.reply;
      EXPECT_EQ(result->effects[i].id, c.effects[i].id) << c.reply;
      EXPECT_EQ(result->effects[i].source, c.effects[i].source) << c.reply;
    }
  }
  const auto full = compile(adapter, cases[0].reply);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->artifact_hash, "H");
  EXPECT_EQ(full->frontend_version, "V");
  adapter.shutdown();
}

TEST_F(HelperTest, EffectReplies) {
  TypeScriptAdapter adapter(script_);
  const struct {
    std::string reply;
    CliResult<json> expected;
  } cases[] = {
      {R"({"ok":true,"value":{"a":[1,null]}})", json{{"a", {1, nullptr}}}},
      {R"({"ok":true})", json(nullptr)},
      {R"({"ok":"no","value":"v"})", json("v")},
      {R"({"ok":false,"error":"bad input"})", std::unexpected(CliError::plain("bad input"))},
      {R"({"ok":false,"value":1})", std::unexpected(CliError::plain("effect failed"))},
  };
  for (const auto& c : cases) {
    const auto result =
        adapter.run_effect(model::Effect{.key = "k", .id = "h"}, "k", json{{"reply", c.reply}});
    ASSERT_EQ(result.has_value(), c.expected.has_value()) << c.reply;
    if (c.expected) {
      EXPECT_EQ(**result, *c.expected) << c.reply;
    } else {
      EXPECT_EQ(reason(result.error()), reason(c.expected.error())) << c.reply;
    }
  }
  // Without a handler id nothing is sent: the next request is still number 6.
  const auto none = adapter.run_effect(model::Effect{.key = "k"}, "k", json::object());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  const auto echoed = adapter.run_effect(model::Effect{.key = "k", .id = "h"}, "k", 1);
  ASSERT_TRUE(echoed.has_value());
  EXPECT_NE((*echoed)->get<std::string>().find(R"("id":6,)"), std::string::npos);
  adapter.shutdown();
}

// A reply per line, matched by order alone: a second line answers the next request.
TEST_F(HelperTest, TwoLinesForOneRequest) {
  TypeScriptAdapter adapter(script_);
  const auto first =
      compile(adapter, "{\"ok\":false,\"error\":\"one\"}\n{\"ok\":false,\"error\":\"two\"}");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(reason(first.error()), "one");
  const auto second = compile(adapter, R"({"ok":false,"error":"three"})");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(reason(second.error()), "two");
  adapter.shutdown();
}

// A reply line longer than the 8 KiB buffer is read whole.
TEST_F(HelperTest, LongReply) {
  TypeScriptAdapter adapter(script_);
  const std::string artifact(3 << 20, 'a');
  const auto result = compile(adapter, json{{"artifactJson", artifact}}.dump());
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->artifact_json, artifact);
  adapter.shutdown();
}

// A process that ends stays in the slot: that request and each later one
// fail with how it ended and its last words, until shutdown.
TEST_F(HelperTest, ProcessThatExits) {
  const struct {
    std::string code;
    std::string error;
  } cases[] = {
      {"process.stderr.write('dying words\\n'); process.exit(3)",
       "The TypeScript compiler stopped before it replied (exit status 3).\ndying words"},
      {"process.kill(process.pid, 'SIGKILL')",
       "The TypeScript compiler stopped before it replied (killed by SIGKILL)."},
  };
  for (const auto& c : cases) {
    TypeScriptAdapter adapter(script_);
    for (int i = 0; i < 3; ++i) {
      const auto died = compile(adapter, i == 0 ? "js:" + c.code : R"({"ok":true})");
      ASSERT_FALSE(died.has_value());
      EXPECT_EQ(reason(died.error()), c.error) << i;
    }
    adapter.shutdown();
    EXPECT_TRUE(compile(adapter, R"({"ok":true})").has_value());
    adapter.shutdown();
  }
}

// A reply that is no JSON names the reader's error, and the standard-error
// tail only when there is one.
TEST_F(HelperTest, InvalidReply) {
  TypeScriptAdapter adapter(script_);
  const auto garbled = compile(adapter, "not json");
  ASSERT_FALSE(garbled.has_value());
  const std::string text = reason(garbled.error());
  EXPECT_TRUE(text.starts_with("The TypeScript compiler returned invalid JSON: ")) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  const auto empty = compile(adapter, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(reason(empty.error()).starts_with("The TypeScript compiler returned invalid JSON: "));
  adapter.shutdown();
}

// The tail keeps the last 4000 bytes; a two-byte character cut by that
// limit is dropped whole.
TEST_F(HelperTest, StandardErrorTail) {
  const struct {
    std::string flood;  // a JavaScript expression, written with a line feed
    std::size_t size;
  } cases[] = {
      {"'xé'.repeat(1700)", 4000},  // 5101 bytes: the cut falls between characters
      {"'é'.repeat(2500)", 3999},   // 5001 bytes: the cut falls inside an 'é'
  };
  for (const auto& c : cases) {
    TypeScriptAdapter adapter(script_);
    const auto died =
        compile(adapter, "js:process.stderr.write(" + c.flood + " + '\\n'); process.exit(1)");
    ASSERT_FALSE(died.has_value());
    auto slot = adapter.helper();
    ASSERT_TRUE(slot.has_value());
    const std::string tail = slot->helper.stderr_tail();
    EXPECT_EQ(tail.size(), c.size) << c.flood;
    EXPECT_NE(static_cast<unsigned char>(tail.front()) & 0xC0, 0x80) << c.flood;
    EXPECT_EQ(tail.back(), '\n');
    slot->lock.unlock();
    adapter.shutdown();
  }
}

// The version is asked once; an empty one is kept and passes the version rule.
TEST_F(HelperTest, VersionCache) {
  ::setenv("FAKE_VERSION", "", 1);
  TypeScriptAdapter adapter(script_);
  EXPECT_EQ(adapter.version(), std::string());
  EXPECT_TRUE(adapter::compare_version(adapter, "src/a.ts").has_value());
  adapter.shutdown();
  fs::remove(script_);
  EXPECT_EQ(adapter.version(), std::string());
  EXPECT_FALSE(adapter.available().has_value());
}

TEST_F(HelperTest, MissingCompiler) {
  const std::string missing =
      "The TypeScript compiler is missing. Reinstall the CLI with `npm install -g norvane`.";
  for (const auto& script :
       {std::optional<fs::path>(), std::optional(dir_ / "none.mjs"), std::optional(dir_)}) {
    TypeScriptAdapter adapter(script);
    EXPECT_EQ(reason(adapter.available().error()), missing);
    EXPECT_EQ(reason(adapter.version().error()), missing);
    EXPECT_EQ(reason(compile(adapter, "{}").error()), missing);
    EXPECT_EQ(reason(adapter.run_effect(model::Effect{.key = "k", .id = "h"}, "k", 1).error()),
              missing);
    adapter.shutdown();
    adapter.shutdown();
  }

  // The script is there but node is not.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", dir_.c_str(), 1);
  TypeScriptAdapter adapter(script_);
  EXPECT_TRUE(adapter.available().has_value());
  const auto version = adapter.version();
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(reason(version.error()), missing + " No such file or directory");
}

// Threads share one process; each gets the reply to its own request.
TEST_F(HelperTest, ConcurrentCallers) {
  TypeScriptAdapter adapter(script_);
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string reply = json{{"value", t * 100 + i}}.dump();
        const auto result =
            adapter.run_effect(model::Effect{.key = "k", .id = "h"}, "k", json{{"reply", reply}});
        if (!result || **result != t * 100 + i) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
  adapter.shutdown();
}

}  // namespace
}  // namespace norvane_adapters
