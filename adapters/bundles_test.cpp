// Effect bundles: their exact files, Base64, and the generated workers run
// under node and python3 by shims in place of the cloud's worker runtime.
#include "adapters/bundles.hpp"
#include "adapters/python/bundle.hpp"
#include "adapters/rust/bundle.hpp"
#include "adapters/typescript/bundle.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "adapters/bundles_testing.hpp"
#include "system/testing.hpp"

namespace norvane_adapters::bundles {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using norvane_system::paths::TempDir;

// A key that JSON must escape, in the worker and in "effects.json".
constexpr const char* kOddKey = R"(say "hi" \ now)";
// The same key spelled as a JSON string literal, the way the generated handler table and the
// manifest must write it.
constexpr const char* kOddKeyJson = R"("say \"hi\" \\ now")";

// A worker as it sits in the source tree: the file a program without effects
// gets.
std::string worker_file(const std::string& path) {
  // Without the variable, the path resolves from the working directory.
  const char* source = std::getenv("NORVANE_SOURCE_DIR");
  return norvane_system::testing::read_text(fs::path(source != nullptr ? source : ".") /
                                            "adapters" / path);
}

// `text` with its one `empty` handler table replaced by `handlers`.
std::string filled(std::string text, const std::string& empty,
                   const std::string& handlers) {
  // A missing table fails the test but leaves the text unchanged, so the later comparison still
  // shows the difference.
  const std::size_t at = text.find(empty);
  EXPECT_NE(at, std::string::npos) << empty;
  if (at != std::string::npos) text.replace(at, empty.size(), handlers);
  return text;
}

// Only id, file, language and effects are set; every other field keeps its default.
model::Program program(std::string language, std::vector<model::Effect> effects) {
  return {.id = "orders",
          .file = "src/orders",
          .language = std::move(language),
          .effects = std::move(effects)};
}

// An effect without source gets the language's empty handler in the expected tables below: `() =>
// {{}}` for TypeScript and `lambda: None` for Python.
model::Effect effect(std::string key, std::optional<std::string> source = std::nullopt) {
  return {.key = std::move(key), .source = std::move(source)};
}

// The expected worker entry, spelled out with path, contents and entrypoint true without using the
// bundles helpers.
json worker(const std::string& path, const std::string& contents) {
  return {{"path", path}, {"contents", contents}, {"entrypoint", true}};
}

// `keys` is raw JSON text spliced in without spaces, to match the compact output.
json manifest(const std::string& keys) {
  return {{"path", "effects.json"}, {"contents", R"({"keys":)" + keys + "}"}};
}

// Expected worker: the source-tree file with its empty table replaced by one entry per effect.
// Keys are JSON-quoted, entries are indented two spaces and separated by commas, and the manifest
// keeps the program's effect order.
TEST(Bundles, TypeScript) {
  // Unlike the Rust bundle, this one takes no project root.
  const json bundle = typescript_effect_bundle(
      program("typescript", {effect("greet", "() => \"hello\""), effect(kOddKey)}));
  const std::string text =
      filled(worker_file("typescript/worker.js"), "const handlers = {\n\n};\n",
                    "const handlers = {\n  \"greet\": () => \"hello\",\n  " +
                        std::string(kOddKeyJson) + ": () => {{}}\n};\n");
  EXPECT_EQ(bundle, json({{"language", "typescript"},
                          {"files",
                           {worker("worker.js", text),
                            manifest(std::string(R"(["greet",)") + kOddKeyJson + "]")}}}));
}

// The Python table differs from the TypeScript one: a four-space indent, a comma after every
// entry, no semicolon, and a leading newline in the matched text.
TEST(Bundles, Python) {
  const json bundle = python_effect_bundle(
      program("python", {effect("greet", "lambda: 'hello'"), effect(kOddKey)}));
  const std::string text =
      filled(worker_file("python/worker.py"), "\nhandlers = {\n\n}\n",
                    "\nhandlers = {\n    \"greet\": lambda: 'hello',\n    " +
                        std::string(kOddKeyJson) + ": lambda: None,\n}\n");
  EXPECT_EQ(bundle, json({{"language", "python"},
                          {"files",
                           {worker("worker.py", text),
                            manifest(std::string(R"(["greet",)") + kOddKeyJson + "]")}}}));
}

// With no effects, the generated workers equal the checked-in files byte for byte, so the files'
// empty tables are where handlers get inserted.
TEST(Bundles, WorkersWithoutEffects) {
  EXPECT_THAT(javascript_worker({}), HasSubstr("const handlers = {\n\n};\n"));
  EXPECT_THAT(python_worker({}), HasSubstr("handlers = {\n\n}\n"));
  EXPECT_EQ(javascript_worker({}), worker_file("typescript/worker.js"));
  EXPECT_EQ(python_worker({}), worker_file("python/worker.py"));
}

// Without effects nothing is built: the module is empty.
TEST(Bundles, RustWithoutEffects) {
  // A fresh directory, so the check at the end proves that nothing was written under it.
  const TempDir root("bundles-test");
  const auto bundle = rust_effect_bundle(root.path(), program("rust", {}));
  ASSERT_TRUE(bundle.has_value()) << bundle.error().title();
  // The empty module is still listed, as an empty Base64 file, and the manifest has no keys.
  EXPECT_EQ(*bundle, json({{"language", "rust"},
                           {"files",
                            {worker("worker.js", worker_file("rust/worker.js")),
                             {{"path", "effects.wasm"}, {"contents", ""}, {"encoding", "base64"}},
                             manifest("[]")}}}));
  EXPECT_FALSE(fs::exists(root.path() / ".norvane"));
}

TEST(Bundles, Base64) {
  const auto bytes = [](std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
  };
  // The cases cover every padding length (none, one and two '='), a zero byte, and both symbols:
  // 0xfb 0xff 0xbf split into the 6-bit groups 62, 63, 62, 63, which encode as '+/+/'.
  const struct {
    std::vector<std::uint8_t> in;
    std::string out;
  } cases[] = {
      {{}, ""},
      {bytes("f"), "Zg=="},
      {bytes("fo"), "Zm8="},
      {bytes("foo"), "Zm9v"},
      {bytes("foob"), "Zm9vYg=="},
      {{0xfb, 0xff, 0xbf}, "+/+/"},
      {{0x00}, "AA=="},
  };
  // The expected text is streamed, so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << c.out;
  // Longer than one pass of the encoder: still one line, no breaks.
  const std::vector<std::uint8_t> zeros(3 * (1 << 20) + 1, 0);
  // 3 * 2^20 zero bytes fill one chunk and make 2^20 groups of "AAAA"; the one extra byte forms a
  // second chunk and becomes "AA==".
  std::string expected;
  for (std::size_t i = 0; i < (1 << 20); ++i) expected += "AAAA";
  EXPECT_EQ(base64(zeros), expected + "AA==");
}

// Two runs at once each see their own secret and leave none behind: the
// effect lock keeps one run's secrets from leaking into the other.
TEST(Workers, TypeScriptUnderNode) {
  ::unsetenv("TOKEN");
  const TempDir dir("bundles-test");
  // The effects cover a plain result, a secret read before and after a delay, a thrown Error, a
  // thrown number, and one with no source.
  test::write_bundle(
      dir.path(),
      typescript_effect_bundle(program(
          "typescript",
          {effect("greet", "() => \"hello\""),
           effect("token",
                  "async (input) => { const seen = process.env.TOKEN; await new Promise((r) => "
                  "setTimeout(r, 20)); return `${input.n} ${seen} ${process.env.TOKEN}`; }"),
           effect("fail", "() => { throw new Error(\"boom\"); }"),
           effect("raw", "() => { throw 7; }"), effect("empty")})));
  // Each request is sent as its JSON text.
  const auto request = [](const json& body) { return body.dump(); };
  // Four calls. The first sends a known key. The second sends a missing key and an inherited
  // object property name, both unknown. The third sends two overlapping token runs with different
  // secrets. The last sends a thrown Error, a thrown number and the empty handler.
  const std::string out = test::run_worker(
      dir.path(),
      {json::array({request({{"key", "greet"}, {"input", {}}})}),
       json::array({request({{"input", {}}}), request({{"key", "toString"}, {"input", {}}})}),
       json::array(
           {request({{"key", "token"},
                     {"input", {{"n", 1}}},
                     {"secretEnv", {{"TOKEN", "a"}, {"N", 1}}}}),
            request({{"key", "token"}, {"input", {{"n", 2}}}, {"secretEnv", {{"TOKEN", "b"}}}})}),
       json::array({request({{"key", "fail"}, {"secretEnv", {{"TOKEN", "c"}}}}),
                    request({{"key", "raw"}}), request({{"key", "empty"}})})});
  // "1 a a" shows that the token seen before and after the 20 ms wait is the same. The run with
  // the numeric secret N still succeeds. The empty handler's undefined result gives a body with no
  // result member.
  EXPECT_EQ(out,
            "200 {\"result\":\"hello\"}\nTOKEN=(unset)\n"
            "400 {\"error\":\"Unknown effect undefined\"}\n"
            "400 {\"error\":\"Unknown effect toString\"}\nTOKEN=(unset)\n"
            "200 {\"result\":\"1 a a\"}\n200 {\"result\":\"2 b b\"}\nTOKEN=(unset)\n"
            "500 {\"error\":\"boom\"}\n500 {\"error\":\"7\"}\n200 {}\nTOKEN=(unset)\n");
}

// A secret that replaced a variable already set puts its value back.
TEST(Workers, PythonUnderAsyncio) {
  ::setenv("TOKEN", "orig", 1);
  const TempDir dir("bundles-test");
  test::write_bundle(dir.path(), python_effect_bundle(program(
                                     "python", {effect("greet", "lambda: 'hello'"),
                                                effect("token", "lambda: os.environ.get('TOKEN')"),
                                                effect("fail", "lambda: 1 / 0"),
                                                effect("odd", "lambda: {1, 2}"), effect("none")})));
  // Here the requests are raw JSON text, and the token call also passes a numeric secret and a
  // null one.
  const std::string out = test::run_worker(
      dir.path(), {json::array({R"({"key":"greet","input":{}})"}), json::array({R"({"input":{}})"}),
                   json::array({R"({"key":"token","secretEnv":{"TOKEN":"a","N":1,"M":null}})"}),
                   json::array({R"({"key":"fail","secretEnv":{"TOKEN":"c"}})", R"({"key":"odd"})",
                                R"({"key":"none"})"})});
  // Python's JSON output puts a space after each colon. Errors carry the exception's message, and
  // a set result fails at serialization with status 500.
  EXPECT_EQ(out,
            "200 {\"result\": \"hello\"}\nTOKEN=orig\n"
            "400 {\"error\": \"Unknown effect None\"}\nTOKEN=orig\n"
            "200 {\"result\": \"a\"}\nTOKEN=orig\n"
            "500 {\"error\": \"division by zero\"}\n"
            "500 {\"error\": \"Object of type set is not JSON serializable\"}\n"
            "200 {\"result\": null}\nTOKEN=orig\n");
  ::unsetenv("TOKEN");
}

}  // namespace
}  // namespace norvane_adapters::bundles
