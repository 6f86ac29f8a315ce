// The TypeScript adapter with the real compiler helper: what an effect's
// callback becomes, the helper's answers in order, and the scaffold of
// `norvane init` through discovery. The compiler's own tests, programs run
// and compared, are in compilers/ts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/discovery.hpp"
#include "adapters/registry.hpp"
#include "adapters/typescript/adapter.hpp"
#include "cli/config.hpp"
#include "compilers/testing/runner.hpp"
#include "system/files.hpp"
#include "system/process.hpp"
#include "system/tools.hpp"

namespace norvane_adapters {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nrx_host_sqlite::HostError;
using nrx_host_sqlite::SqliteHost;
using nrx_state::value::Value;

fs::path helper_script() {
  const char* script = std::getenv("NORVANE_NODE_HELPER");
  return script != nullptr ? fs::path(script) : fs::path();
}

// One compiler process for the whole file.
class TypeScriptCompiler : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    adapter_ = new TypeScriptAdapter(helper_script());
  }
  static void TearDownTestSuite() {
    adapter_->shutdown();
    delete adapter_;
  }

  static CliResult<Compiled> compile(std::string_view source, std::string_view file = "src/main.ts",
                                     std::string_view id = "main") {
    const fs::path root = "/project";
    const fs::path path = root / file;
    return adapter_->compile(CompileRequest{root, file, source, id, path});
  }

  static TypeScriptAdapter* adapter_;
};

TypeScriptAdapter* TypeScriptCompiler::adapter_ = nullptr;

constexpr std::string_view kImports =
    "import { effect, sleep, sleepUntil, waitForEvent, invoke } from '@norvane/sdk';\n";

// Each effect's callback travels as plain JavaScript that runs alone; its
// id is stable across compiles and tells callbacks apart.
TEST_F(TypeScriptCompiler, EffectEntries) {
  const std::string source =
      std::string(kImports) +
      "export default async function main() {\n"
      "  const a = await effect('a', async (input?: { n: number }): Promise<number> => {\n"
      "    const n = input!.n as number;\n"
      "    return n satisfies number;\n  });\n"
      "  const b = await effect('b', function () { return 'b'; });\n"
      "  return [a, b];\n}";
  const auto first = compile(source);
  const auto again = compile(source);
  const auto renamed = compile(source, "src/main.ts", "other");
  ASSERT_TRUE(first && again && renamed);
  ASSERT_EQ(first->effects.size(), 2u);
  EXPECT_EQ(first->effects[0].key, "a");
  EXPECT_EQ(first->effects[0].source,
            "async (input) => {\n    const n = input.n;\n    return n;\n  }");
  EXPECT_EQ(first->effects[1].source, "function () { return 'b'; }");
  EXPECT_EQ(first->effects[0].id, again->effects[0].id);
  EXPECT_NE(first->effects[0].id, first->effects[1].id);
  EXPECT_NE(first->effects[0].id, renamed->effects[0].id);
  EXPECT_EQ(first->frontend_version, "26.10.3");
  EXPECT_TRUE(first->artifact_hash.starts_with("sha256:"));
  EXPECT_EQ(first->artifact_json, again->artifact_json);

  const auto thrown =
      compile(std::string(kImports) +
              "export default async function main() {\n"
              "  return await effect('boom', () => { throw new Error('no luck'); });\n}");
  ASSERT_TRUE(thrown.has_value());
  const auto failed = adapter_->run_effect(thrown->effects[0], "boom", json::object());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().details().back().value, "no luck");
}

// Lines that arrive while an effect awaits wait their turn; what an effect
// leaves failing behind it never ends the helper; the end of input does.
TEST(TypeScriptHelper, RequestsInOrder) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args = {helper_script().string()};
  auto helper = norvane_system::paths::spawn("node", args);
  ASSERT_TRUE(helper.has_value());
  std::string pending;
  const auto send = [&](const std::string& lines) {
    ASSERT_EQ(::write(helper->input.get(), lines.data(), lines.size()),
              static_cast<ssize_t>(lines.size()));
  };
  const auto reply = [&]() -> json {
    char buffer[4096];
    std::size_t lf;
    while ((lf = pending.find('\n')) == std::string::npos) {
      const ssize_t n = ::read(helper->output.get(), buffer, sizeof buffer);
      if (n <= 0) return "<end of output>";
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    json parsed = json::parse(pending.substr(0, lf));
    pending.erase(0, lf + 1);
    return parsed;
  };

  const std::string source = std::string(kImports) +
                             "export default async function main() {\n"
                             "  const slow = await effect('slow', () => new Promise((done) => "
                             "setTimeout(() => done('slow'), 50)));\n"
                             "  const fast = await effect('fast', () => 'fast');\n"
                             "  const messy = await effect('messy', () => {\n"
                             "    Promise.reject(new Error('nobody waits for this'));\n"
                             "    setTimeout(() => { throw new Error('thrown later'); }, 0);\n"
                             "    return 'messy';\n  });\n"
                             "  return [slow, fast, messy];\n}";
  send(json{{"id", 1},
            {"op", "compile"},
            {"source", source},
            {"filename", "src/main.ts"},
            {"programId", "main"}}
           .dump() +
       "\n");
  const json compiled = reply();
  ASSERT_EQ(compiled.value("ok", false), true) << compiled.dump();
  const json& effects = compiled["effects"];
  const auto effect_line = [&](int id, int index) {
    return json{{"id", id},
                {"op", "effect"},
                {"handlerId", effects[index]["id"]},
                {"input", nullptr}}
               .dump() +
           "\n";
  };
  send(effect_line(2, 0) + effect_line(3, 1));
  EXPECT_EQ(reply(), json::parse(R"({"id":2,"ok":true,"value":"slow"})"));
  EXPECT_EQ(reply(), json::parse(R"({"id":3,"ok":true,"value":"fast"})"));
  send(effect_line(4, 2));
  EXPECT_EQ(reply(), json::parse(R"({"id":4,"ok":true,"value":"messy"})"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  send(effect_line(5, 1));
  EXPECT_EQ(reply(), json::parse(R"({"id":5,"ok":true,"value":"fast"})"));

  helper->input.reset();
  EXPECT_EQ(reply(), "<end of output>");
  const auto status = helper->process.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

// The scaffold of `norvane init`, through discovery and the real programs.
TEST(TypeScriptProject, Scaffold) {
  ::signal(SIGPIPE, SIG_IGN);
  norvane_system::paths::TempDir dir;
  const char* build = std::getenv("NORVANE_BUILD_DIR");
  const std::vector<std::string> args = {
      "-C", dir.path().string(),
      (fs::path(build != nullptr ? build : ".") / "bin" / "norvane").string(), "init"};
  const auto init = norvane_system::paths::command_output("env", args, {});
  ASSERT_TRUE(init && init->status.success()) << (init ? init->standard_error : "");

  auto config = norvane_cli::config::load_config(dir.path());
  ASSERT_TRUE(config.has_value());
  const Registry registry(norvane_system::paths::Tools{
      .local_runtime = {}, .node_helper = helper_script(), .rust_compiler = std::nullopt});
  auto programs = compile::discover(dir.path(), config->programs, registry);
  ASSERT_TRUE(programs.has_value()) << programs.error().details().back().value;
  ASSERT_EQ(programs->size(), 1u);
  const model::Program& program = programs->front();
  EXPECT_EQ(program.id, "program");
  EXPECT_EQ(program.entry, "program");
  EXPECT_EQ(program.file, "src/program.ts");
  ASSERT_EQ(program.effects.size(), 1u);
  EXPECT_EQ(program.effects[0].key, "greet");

  const auto greeting =
      registry.run_effect("typescript", program.effects[0], "greet", json::object());
  ASSERT_TRUE(greeting.has_value());
  EXPECT_EQ(**greeting, "hello");

  // Run with its effects' callbacks in the registry's compiler process.
  const auto live = [&](SqliteHost& host) {
    host.set_effect_provider([&](std::string_view key, const Value& input,
                                 const nrx_host_sqlite::EffectCaller&) -> std::expected<Value, HostError> {
      for (const model::Effect& effect : program.effects) {
        if (effect.key != key) continue;
        auto value = registry.run_effect("typescript", effect, key, nrx_compiler_testing::to_json(input));
        if (!value) return std::unexpected(HostError{value.error().details().back().value});
        if (!*value) return std::unexpected(HostError{"no local handler"});
        return nrx_compiler_testing::to_value(**value);
      }
      return std::unexpected(HostError{"no effect " + std::string(key)});
    });
  };
  const auto outcome = nrx_compiler_testing::run(program.artifact_json, json::array(), live);
  EXPECT_EQ(outcome.status, "completed") << outcome.error;
  EXPECT_EQ(outcome.value, json::parse(R"({"from":"ok","greeting":"hello"})"));

  registry.shutdown();
  // No node process of ours is left, running or unreaped.
  int children = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line;
    std::string name;
    while (std::getline(status, line)) {
      if (line.starts_with("Name:")) name = line.substr(6);
      if (line.starts_with("PPid:") && std::stoi(line.substr(5)) == ::getpid() && name == "node")
        ++children;
    }
  }
  EXPECT_EQ(children, 0);
}

}  // namespace
}  // namespace norvane_adapters
