/*
 * Tests of the adapter registry, each built from an empty set of located tools so no helper
 * program is needed. They check four things: the fixed order and constants of the three adapters,
 * and lookup by name with trimming and exact case. They also check which adapter claims a file
 * first and the watch paths of a mix of programs. Last, they check how availability follows the
 * located helper paths, including the wording of each adapter's error.
 */
#include "adapters/registry.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "system/files.hpp"
#include "system/random.hpp"
#include "system/tools.hpp"

namespace norvane_adapters {
namespace {

namespace fs = std::filesystem;

// The order checked here is relied on below: Availability reads index 0 as TypeScript and index 2
// as Rust, so reordering the registry breaks that test too.
TEST(Registry, OrderAndConstants) {
  const Registry registry{norvane_system::paths::Tools{}};
  const struct {
    std::string_view id;
    std::vector<std::string_view> aliases;
    std::string_view semantics;
  } expected[] = {
      {"typescript", {"typescript", "ts"}, "ts.subset.v1"},
      {"python", {"python", "py"}, "py.subset.v1"},
      {"rust", {"rust", "rs"}, "rust.subset.v1"},
  };
  ASSERT_EQ(registry.adapters().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const LanguageAdapter& adapter = *registry.adapters()[i];
    EXPECT_EQ(adapter.language_id(), expected[i].id);
    // For every built-in adapter the id, the language name and the frontend id are one and the
    // same string.
    EXPECT_EQ(adapter.language(), expected[i].id);
    EXPECT_EQ(adapter.frontend_id(), expected[i].id);
    EXPECT_TRUE(std::ranges::equal(adapter.aliases(), expected[i].aliases)) << expected[i].id;
    EXPECT_EQ(adapter.semantics_version(), expected[i].semantics);
  }
}

// Surrounding white space is trimmed, a Unicode space and a tab included. A change of case is
// never matched. An unknown name and the empty string find nothing.
TEST(Registry, LanguageLookup) {
  const Registry registry{norvane_system::paths::Tools{}};
  const struct {
    std::string name;
    std::optional<std::string_view> found;
  } cases[] = {
      {" ts ", "typescript"}, {"\u3000typescript\t", "typescript"},
      {"TS", std::nullopt},   {"Typescript", std::nullopt},
      {"py", "python"},       {"rs", "rust"},
      {"rust", "rust"},       {"go", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const LanguageAdapter* adapter = registry.find(c.name);
    EXPECT_EQ(adapter ? std::optional(adapter->language_id()) : std::nullopt, c.found)
        << "'" << c.name << "'";
  }
  // An unknown language is a success with nothing in it, not an error: the outer result holds a
  // value and the inner optional is empty.
  const auto effect = registry.run_effect("go", model::Effect{.key = "k"}, "k", nullptr);
  ASSERT_TRUE(effect.has_value());
  EXPECT_FALSE(effect->has_value());
}

// Each file goes to the first adapter, in registry order, whose match accepts it. The expectations
// fix the rules: the extension's case must match exactly, and the final name is what counts, so
// "my.rs/file" and "src.v2/a" match nothing. A bare "ts" still goes to TypeScript.
TEST(Registry, Matches) {
  const Registry registry{norvane_system::paths::Tools{}};
  const struct {
    std::string_view file;
    std::optional<std::string_view> adapter;  // the first that matches
  } cases[] = {
      {"a.ts", "typescript"},     {"a.d.ts", "typescript"}, {"a.mjs", "typescript"},
      {"a.mts", "typescript"},    {"a.js", "typescript"},   {"a.tsx", std::nullopt},
      {"ts", "typescript"},       {"a.py", "python"},       {"a.pyi", std::nullopt},
      {"src/lib.rs", "rust"},     {"a.RS", std::nullopt},   {"my.rs/file", std::nullopt},
      {"src.v2/a", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> matched;
    for (const auto& adapter : registry.adapters()) {
      if (adapter->matches(c.file)) {
        matched = adapter->language_id();
        break;
      }
    }
    EXPECT_EQ(matched, c.adapter) << c.file;
  }
}

TEST(Registry, WatchPaths) {
  const Registry registry{norvane_system::paths::Tools{}};
  const fs::path root = "/project";
  const std::vector<model::Program> typescript = {{.id = "a", .language = "typescript"}};
  EXPECT_TRUE(registry.watch_paths(root, typescript).empty());
  const std::vector<model::Program> mixed = {{.id = "a", .language = "typescript"},
                                             {.id = "b", .language = "rust"},
                                             {.id = "c", .language = "python"}};
  EXPECT_EQ(registry.watch_paths(root, mixed),
            (std::vector<fs::path>{"/project/Cargo.toml", "/project/Cargo.lock"}));
}

// Availability of TypeScript and Rust is told from the located paths alone.
TEST(Registry, Availability) {
  // A random token keeps concurrent runs from sharing one directory.
  const fs::path dir =
      fs::temp_directory_path() / ("norvane-registry-" + norvane_system::paths::random_token());
  fs::create_directories(dir);
  std::ofstream(dir / "tool") << "x";
  const struct {
    std::optional<fs::path> path;
    bool available;
  } cases[] = {{std::nullopt, false}, {dir / "missing", false}, {dir, false}, {dir / "tool", true}};
  for (const auto& c : cases) {
    // Both helper slots get the same path, so one expectation checks both adapters.
    Registry registry{norvane_system::paths::Tools{
        .local_runtime = {}, .node_helper = c.path, .rust_compiler = c.path}};
    const auto typescript = registry.adapters()[0]->available();
    const auto rust = registry.adapters()[2]->available();
    EXPECT_EQ(typescript.has_value(), c.available) << c.path.value_or("none");
    EXPECT_EQ(rust.has_value(), c.available) << c.path.value_or("none");
    if (c.available) continue;
    // The two adapters word a missing helper differently. TypeScript uses a generic title with the
    // reason in its first detail; Rust uses its own title, a reason detail and an install hint.
    EXPECT_EQ(typescript.error().title(), "Command failed");
    EXPECT_EQ(
        typescript.error().details().at(0).value,
        "The TypeScript compiler is missing. Reinstall the CLI with `npm install -g norvane`.");
    EXPECT_EQ(rust.error().title(), "Rust compiler unavailable");
    EXPECT_EQ(rust.error().details().at(0).value, "The Rust compiler binary was not found.");
    EXPECT_EQ(rust.error().hint(),
              "Reinstall the CLI with `npm install -g norvane`. The Rust compiler is included.");
  }
  // Nothing was started, so there is nothing to stop, however often asked.
  Registry registry{norvane_system::paths::Tools{}};
  // Calling shutdown twice on a registry that started nothing must be harmless.
  registry.shutdown();
  registry.shutdown();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvane_adapters
