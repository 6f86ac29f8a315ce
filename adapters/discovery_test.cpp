/*
 * Each fixture test builds a fresh project tree under the system temporary directory and registers
 * two scripted adapters whose `compiled` lists record the files they were asked to compile. Tests
 * call `discover` through a wrapper that clears those lists first, so each case sees only its own
 * compiles. The cases cover glob selection and directory skipping, path and id ordering, how an
 * artifact's entry resolves to a function name, single and combined failures, the order of adapter
 * checks, and link cycles in the walk. Free tests check the glob translation, relative path text,
 * default-export detection and the shape of a compile failure.
 */
#include "adapters/discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "adapters/testing/scripted_adapter.hpp"
#include "adapters/typescript/helper.hpp"
#include "system/files.hpp"
#include "system/random.hpp"

namespace norvane_adapters::compile {
namespace {

namespace fs = std::filesystem;
using test::ScriptedAdapter;
using Details = std::vector<std::pair<std::string, std::string>>;

// Flattens an error's details into label/value pairs, so a whole list, order included, can be
// compared in one EXPECT_EQ.
Details details(const CliError& error) {
  Details out;
  for (const auto& d : error.details()) out.emplace_back(d.label, d.value);
  return out;
}

// A temporary project tree with two scripted languages: "typescript" (ts, js)
// and "python" (py). Their program id is the file stem.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random token keeps each run's root apart from other runs and from leftovers; TearDown
    // removes the whole tree.
    root_ = fs::temp_directory_path() / ("norvane-discovery-" + norvane_system::paths::random_token());
    fs::create_directories(root_);
    auto typescript =
        std::make_unique<ScriptedAdapter>("typescript", std::vector<std::string_view>{"ts", "js"});
    auto python = std::make_unique<ScriptedAdapter>("python", std::vector<std::string_view>{"py"});
    // The raw pointers are taken before ownership moves into the registry, so tests can still
    // script the adapters and read what they compiled.
    typescript_ = typescript.get();
    python_ = python.get();
    std::vector<std::unique_ptr<LanguageAdapter>> adapters;
    adapters.push_back(std::move(typescript));
    adapters.push_back(std::move(python));
    registry_ = std::make_unique<Registry>(std::move(adapters));
  }
  void TearDown() override { fs::remove_all(root_); }

  // Parent directories are created first so nested paths such as "deep/node_modules/m.ts" can be
  // written; the text becomes the program's source.
  void add(const std::string& file, const std::string& text = "source") {
    fs::create_directories((root_ / file).parent_path());
    std::ofstream(root_ / file) << text;
  }

  // Clearing both record lists makes compiled() report only this call's files.
  CliResult<std::vector<model::Program>> discover(std::vector<std::string> globs) {
    typescript_->compiled.clear();
    python_->compiled.clear();
    return compile::discover(root_, globs, *registry_);
  }

  // Every file compiled, in compile order, whatever the language.
  std::vector<std::string> compiled() const {
    // Sorting by path_less makes the result independent of which adapter compiled a file and when,
    // so cases list files in path order.
    std::vector<std::string> all = typescript_->compiled;
    all.insert(all.end(), python_->compiled.begin(), python_->compiled.end());
    std::ranges::sort(all,
                      [](const std::string& a, const std::string& b) { return path_less(a, b); });
    return all;
  }

  fs::path root_;
  ScriptedAdapter* typescript_ = nullptr;
  ScriptedAdapter* python_ = nullptr;
  std::unique_ptr<Registry> registry_;
};

TEST_F(DiscoveryTest, Selection) {
  for (const char* file : {"src/a.ts", "src/lib/b.ts", "a.py", "x/y/c.py", ".venv/v.py",
                           "dist/main.ts", "node_modules/n.ts", "target/t.ts", ".git/g.ts",
                           ".norvane/s.ts", "deep/node_modules/m.ts", "deep/dist/d.ts", "notes.txt",
                           "src/readme.md", "lit/[x].ts", "lit/x.ts", "lit/{y}.ts", "lit/y.ts"}) {
    add(file);
  }
  const struct {
    std::vector<std::string> globs;
    std::vector<std::string> compiled;  // empty: "No programs found"
  } cases[] = {
      {{"src/*.ts"}, {"src/a.ts"}},
      {{"src/**/*.ts"}, {"src/a.ts", "src/lib/b.ts"}},
      {{"**/*.py"}, {".venv/v.py", "a.py", "x/y/c.py"}},
      {{"src/**"}, {"src/a.ts", "src/lib/b.ts"}},
      {{"**/*.ts"},
       {"lit/[x].ts", "lit/x.ts", "lit/y.ts", "lit/{y}.ts", "src/a.ts", "src/lib/b.ts"}},
      {{"./dist/main.ts"}, {"dist/main.ts"}},
      {{" ././src/a.ts\t"}, {"src/a.ts"}},
      {{"src/*.ts", "src/a.ts", "src/**/a.ts"}, {"src/a.ts"}},
      {{"lit/[x]*.ts"}, {"lit/[x].ts"}},
      {{"lit/{y}?ts"}, {"lit/{y}.ts"}},
      {{"src/?.ts", "x/*/c.py"}, {"src/a.ts", "x/y/c.py"}},
      {{"dist/missing.ts", "src/*.md", "*.ts"}, {}},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& glob : c.globs) line += "'" + glob + "' ";
    const auto programs = discover(c.globs);
    // Only the last case expects nothing, so the expected details are written for its globs,
    // listed as given and joined by ", ".
    if (c.compiled.empty()) {
      ASSERT_FALSE(programs.has_value()) << line;
      EXPECT_EQ(programs.error().title(), "No programs found");
      EXPECT_EQ(details(programs.error()),
                (Details{{"Globs", "dist/missing.ts, src/*.md, *.ts"}, {"Root", root_.string()}}));
      EXPECT_TRUE(programs.error().hint().has_value());
      continue;
    }
    ASSERT_TRUE(programs.has_value()) << line << programs.error().title();
    // Comparing compiled() checks that each selected file was compiled once and nothing else was;
    // the size check ties the returned programs to those compiles.
    EXPECT_EQ(compiled(), c.compiled) << line;
    EXPECT_EQ(programs->size(), c.compiled.size()) << line;
  }
}

// Path order compares components, so "a/b" comes before "a-b/x" although
// "-" sorts before "/" in the joined text.
TEST_F(DiscoveryTest, CompilesInPathOrderAndReturnsProgramsById) {
  add("a-b/x.ts");
  add("a/z.ts");
  add("a/y.py", "print()");
  const auto programs = discover({"**/*.ts", "**/*.py"});
  ASSERT_TRUE(programs.has_value());
  // This list is not sorted, so it shows the compile order itself: "a/z.ts" precedes "a-b/x.ts"
  // because component "a" sorts before "a-b".
  EXPECT_EQ(typescript_->compiled, (std::vector<std::string>{"a/z.ts", "a-b/x.ts"}));
  ASSERT_EQ(programs->size(), 3u);
  // In path order the files are a/y.py, a/z.ts, a-b/x.ts; the programs instead come back by id: x,
  // y, z.
  EXPECT_EQ((*programs)[0].id, "x");
  EXPECT_EQ((*programs)[1].id, "y");
  EXPECT_EQ((*programs)[2].id, "z");
  const model::Program& y = (*programs)[1];
  // File is root-relative and source is the file's text; the remaining values are what the
  // scripted adapter reports.
  EXPECT_EQ(y.entry, "main");
  EXPECT_EQ(y.file, "a/y.py");
  EXPECT_EQ(y.language, "python");
  EXPECT_EQ(y.frontend_id, "python");
  EXPECT_EQ(y.language_semantics_version, "test.v1");
  EXPECT_EQ(y.source, "print()");
  EXPECT_EQ(y.artifact_hash, "hash");
  EXPECT_EQ(y.frontend_version, "26.10.3");
}

TEST_F(DiscoveryTest, EntryResolution) {
  // The cases show the rule: an entry equal to some function's "id" (exact JSON equality, so 1
  // differs from 1.0 and 1e0, and [0] from [0.0]) picks that function; otherwise a non-negative
  // integer entry indexes the array. A fractional, negative or out-of-range entry, an empty or
  // non-string name, an object of functions, a missing entry or a non-object artifact are all
  // refused.
  const struct {
    std::string artifact;
    std::optional<std::string> entry;  // none: "program.entry does not name a function."
  } cases[] = {
      {R"({"program":{"entry":0,"functions":[{"name":"first"},{"name":"second"}]}})", "first"},
      {R"({"program":{"entry":"two","functions":[{"id":"one","name":"a"},{"id":"two","name":"b"}]}})",
       "b"},
      {R"({"program":{"entry":1,"functions":[{"id":1.0,"name":"fraction"},{"id":1,"name":"integer"}]}})",
       "integer"},
      {R"({"program":{"entry":1,"functions":[{"id":1e0,"name":"exponent"},{"name":"by index"}]}})",
       "by index"},
      {R"({"program":{"entry":[0],"functions":[{"id":[0.0],"name":"a"},{"id":[0],"name":"b"}]}})",
       "b"},
      {R"({"program":{"entry":1.0,"functions":[{"id":1,"name":"a"},{"name":"b"}]}})", std::nullopt},
      {R"({"program":{"entry":-1,"functions":[{"name":"a"}]}})", std::nullopt},
      {R"({"program":{"entry":2,"functions":[{"name":"a"},{"name":"b"}]}})", std::nullopt},
      {R"({"program":{"entry":0,"functions":[{"name":""}]}})", std::nullopt},
      {R"({"program":{"entry":0,"functions":[{"name":7}]}})", std::nullopt},
      {R"({"program":{"entry":0,"functions":{"0":{"name":"a"}}}})", std::nullopt},
      {R"({"program":{"functions":[{"name":"a"}]}})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  add("src/p.ts");
  for (const auto& c : cases) {
    // One file serves every case: its scripted answer is replaced and discovery rerun each round.
    typescript_->artifacts["src/p.ts"] = c.artifact;
    const auto programs = discover({"src/p.ts"});
    if (c.entry) {
      ASSERT_TRUE(programs.has_value()) << c.artifact;
      EXPECT_EQ(programs->at(0).entry, *c.entry) << c.artifact;
      // The artifact text is kept exactly as the compiler returned it.
      EXPECT_EQ(programs->at(0).artifact_json, c.artifact);
      continue;
    }
    ASSERT_FALSE(programs.has_value()) << c.artifact;
    EXPECT_EQ(programs.error().title(), "Invalid program artifact");
    EXPECT_EQ(
        details(programs.error()),
        (Details{{"File", "src/p.ts"}, {"Reason", "program.entry does not name a function."}}));
  }
  typescript_->artifacts["src/p.ts"] = "not json";
  const auto programs = discover({"src/p.ts"});
  ASSERT_FALSE(programs.has_value());
  EXPECT_EQ(details(programs.error()),
            (Details{{"File", "src/p.ts"}, {"Reason", "The compiler did not return JSON."}}));
}

TEST_F(DiscoveryTest, Failures) {
  // The two greet.py files give one id twice, and "First" is the earlier in path order; notes.txt
  // is selected by name though no adapter matches it; bad.ts holds a lone 0xff byte, which is not
  // valid UTF-8.
  add("src/a/greet.py");
  add("src/b/greet.py");
  add("notes.txt");
  add("bad.ts", "\xff");
  const struct {
    std::string glob;
    std::string title;
    Details details;
  } cases[] = {
      {"src/**/*.py",
       "Duplicate program id",
       {{"Program", "greet"}, {"First", "src/a/greet.py"}, {"Second", "src/b/greet.py"}}},
      {"notes.txt", "No adapter for program", {{"File", "notes.txt"}}},
      {"bad.ts", "Command failed", {{"Reason", "file is not valid UTF-8"}}},
  };
  for (const auto& c : cases) {
    const auto programs = discover({c.glob});
    ASSERT_FALSE(programs.has_value()) << c.glob;
    EXPECT_EQ(programs.error().title(), c.title) << c.glob;
    EXPECT_EQ(details(programs.error()), c.details) << c.glob;
  }
}

// Every selected file is compiled; several failing ones make one error that
// lists each, in path order, with all its error says but its file.
TEST_F(DiscoveryTest, EveryFailingFileAtOnce) {
  add("src/a/greet.py");
  add("src/b/greet.py");
  add("notes.txt");
  add("bad.ts", "\xff");
  add("src/c.ts");
  add("src/ok.ts");
  typescript_->artifacts["src/c.ts"] = "not json";
  const auto programs = discover({"src/**/*.py", "notes.txt", "bad.ts", "src/*.ts"});
  ASSERT_FALSE(programs.has_value());
  EXPECT_EQ(compiled(), (std::vector<std::string>{"src/a/greet.py", "src/b/greet.py", "src/c.ts",
                                                  "src/ok.ts"}));
  // Four files fail, and the blocks follow path order, "bad.ts" < "notes.txt" < "src/b/greet.py" <
  // "src/c.ts"; each block keeps its error's details but File, then its hint.
  EXPECT_EQ(programs.error().title(), "Compilation failed in 4 files");
  EXPECT_EQ(programs.error().message().value_or(""),
            "bad.ts: Command failed\n"
            "Reason: file is not valid UTF-8\n\n"
            "notes.txt: No adapter for program\n"
            "Install the toolchain for this language, or point `[project].programs` at files an "
            "installed adapter understands.\n\n"
            "src/b/greet.py: Duplicate program id\n"
            "Program: greet\nFirst: src/a/greet.py\nSecond: src/b/greet.py\n"
            "Use a unique default-export function name or file name for each program.\n\n"
            "src/c.ts: Invalid program artifact\n"
            "Reason: The compiler did not return JSON.");
  // Everything goes into the combined message, so the error has no details or hint of its own.
  EXPECT_TRUE(programs.error().details().empty());
  EXPECT_FALSE(programs.error().hint().has_value());

  // A compile failure's refusals come once, a line each, empty lines dropped.
  const CliError several = every_failure({
      {"src/a.ts",
       compile_failure("Compilation failed", "src/a.ts", "src/a.ts:1:1: no\n\nsrc/a.ts:2:1: no")},
      {"src/b.ts", compile_failure("Compilation failed", "src/b.ts", "src/b.ts:3:1: no")},
  });
  // The empty line inside src/a.ts's reason is dropped, and neither block repeats its File detail
  // because each starts with the file.
  EXPECT_EQ(several.message().value_or(""),
            "src/a.ts: Compilation failed\nsrc/a.ts:1:1: no\nsrc/a.ts:2:1: no\n\n"
            "src/b.ts: Compilation failed\nsrc/b.ts:3:1: no");
}

// The toolchain and version checks come before the file is read or compiled,
// and their errors pass through unchanged.
TEST_F(DiscoveryTest, AdapterChecksComeFirst) {
  add("src/a.ts");
  // An unavailable toolchain's error is passed through as the adapter gave it.
  typescript_->available_answer = std::unexpected(CliError("Toolchain missing"));
  auto programs = discover({"src/a.ts"});
  ASSERT_FALSE(programs.has_value());
  EXPECT_EQ(programs.error().title(), "Toolchain missing");

  typescript_->available_answer = {};
  // The trailing space makes the answer differ from "26.10.3", so the version check refuses and
  // nothing is compiled.
  typescript_->version_answer = "26.10.3 ";
  programs = discover({"src/a.ts"});
  ASSERT_FALSE(programs.has_value());
  EXPECT_EQ(programs.error().title(), "TypeScript compiler version mismatch");
  EXPECT_TRUE(typescript_->compiled.empty());
}

// A link back up the tree would recurse for ever; a link elsewhere is walked.
TEST_F(DiscoveryTest, WalkSurvivesLinkCycles) {
  add("a.ts");
  add("sub/b.ts");
  add("sibling/c.ts");
  // Under sub, an absolute link to the root, "..", and "." all lead to ancestors of themselves,
  // "side" leads to a sibling, and a dangling link sits at the root.
  fs::create_directory_symlink(root_, root_ / "sub/up");
  fs::create_directory_symlink("..", root_ / "sub/parent");
  fs::create_directory_symlink(".", root_ / "sub/self");
  fs::create_directory_symlink("../sibling", root_ / "sub/side");
  fs::create_directory_symlink("missing", root_ / "dangling");
  std::vector<fs::path> files;
  walk(root_, files, *registry_);
  std::vector<std::string> found;
  for (const auto& file : files) found.push_back(path_relative(root_, file));
  std::ranges::sort(found);
  // c.ts is found twice, directly and through "side", because sibling is not an ancestor of sub;
  // the dangling link adds nothing.
  EXPECT_EQ(found, (std::vector<std::string>{"a.ts", "sibling/c.ts", "sub/b.ts", "sub/side/c.ts"}));
}

TEST(Compile, GlobPattern) {
  const struct {
    std::string_view glob;
    std::string_view pattern;
  } cases[] = {
      {"src/*.ts", R"(^src/[^/]*\.ts$)"},
      {"src/**/*.ts", R"(^src/(?:.*/)?[^/]*\.ts$)"},
      {"src/**", R"(^src/.*$)"},
      {"***/a", R"(^.*[^/]*/a$)"},
      {"a?", R"(^a[^/]$)"},
      {"{a,b} [c](d)|e+f^g$h\\i", R"(^\{a,b\}\ \[c\]\(d\)\|e\+f\^g\$h\\i$)"},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_pattern(c.glob), c.pattern) << c.glob;
}

TEST(Compile, PathRelative) {
  const struct {
    fs::path root;
    fs::path path;
    std::string_view relative;
  } cases[] = {
      {"/r", "/r/src/a.ts", "src/a.ts"},         {"/r/", "/r/src/a.ts", "src/a.ts"},
      {"/r", "/rs/a.ts", "//rs/a.ts"},           {"/r", "rel/../a.ts", "rel/../a.ts"},
      {"/r", "/r/a\xff.ts", "a\xEF\xBF\xBD.ts"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_relative(c.root, c.path), c.relative) << c.path;
}

TEST(Compile, DefaultExport) {
  const struct {
    std::string_view source;
    std::string_view name;
  } cases[] = {
      {"export default async function greet(input) {}", "greet"},
      {"const a = 1;\r\n   export default async function $run_2() {}\r\n", "$run_2"},
      {"export default function greet() {}", "default"},
      {"export default async function  greet() {}", "default"},
      {"export default async function (x) {}\nexport default async function late() {}", "late"},
      {"// export default async function commented() {}", "default"},
      {"", "default"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_export(c.source), c.name) << c.source;
}

TEST(Compile, CompileFailure) {
  // The reason is the message and the file the only detail; an empty file adds no File detail.
  const CliError with_file = compile_failure("Compilation failed", "src/a.rs", "line 3: nope");
  EXPECT_EQ(with_file.title(), "Compilation failed");
  EXPECT_EQ(with_file.message(), "line 3: nope");
  EXPECT_EQ(details(with_file), (Details{{"File", "src/a.rs"}}));
  EXPECT_FALSE(with_file.hint().has_value());
  const CliError without_file = compile_failure("T", "", "why");
  EXPECT_EQ(without_file.message(), "why");
  EXPECT_TRUE(details(without_file).empty());
}

}  // namespace
}  // namespace norvane_adapters::compile
