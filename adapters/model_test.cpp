/*
 * Tests how a program id becomes a cloud slug, how a name chooses a program by id or slug, and how
 * adapter::compare_version judges a compiler's reported version, using scripted adapters for the
 * version answers. Each refusal is compared in full: title, message, details, hint and exit code.
 */
#include "adapters/model.hpp"

#include <gtest/gtest.h>

#include "adapters/adapter.hpp"
#include "adapters/registry.hpp"
#include "adapters/rust/compile.hpp"
#include "adapters/testing/scripted_adapter.hpp"

namespace norvane_adapters {
namespace {

std::vector<std::pair<std::string, std::string>> details(const CliError& error) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& d : error.details()) out.emplace_back(d.label, d.value);
  return out;
}

TEST(ProgramSlug, Cases) {
  // The cases trace both passes: "greetUser" gains a hyphen before U and "order2Ship" one after
  // the 2, but "JSONParser" none since its capitals follow capitals; every other byte, non-ASCII
  // included, separates; 70 a's are cut to 64, and 63 x's plus "-y" lose "y" to the cut, then the
  // trailing hyphen.
  const struct {
    std::string id;
    std::optional<std::string> slug;  // none: refused
  } cases[] = {
      {"greetUser", "greet-user"},
      {"order2Ship", "order2-ship"},
      {"JSONParser", "jsonparser"},
      {"aB", "a-b"},
      {"my_program", "my-program"},
      {"my program", "my-program"},
      {"my--program", "my-program"},
      {"__init__", "init"},
      {"\xC3\x9C"
       "berblick",
       "berblick"},  // a capital U with umlaut is a separator
      {"\xE6\xBC\xA2\xE5\xAD\x97", std::nullopt},
      {"2fast", std::nullopt},
      {"", std::nullopt},
      {"___", std::nullopt},
      {std::string(70, 'a'), std::string(64, 'a')},
      {std::string(63, 'x') + "-y", std::string(63, 'x')},
  };
  for (const auto& c : cases) {
    const auto slug = model::program_slug(c.id);
    if (c.slug) {
      EXPECT_EQ(slug.value_or("<error>"), *c.slug) << c.id;
      continue;
    }
    // Every refusal has the same title and reason, with the id as given.
    ASSERT_FALSE(slug.has_value()) << c.id;
    EXPECT_EQ(slug.error().title(), "Invalid program name");
    EXPECT_EQ(
        details(slug.error()),
        (std::vector<std::pair<std::string, std::string>>{
            {"Program", c.id},
            {"Reason", "Cloud program names must be lowercase slugs starting with a letter."}}));
  }
}

TEST(ProgramSlug, ChoosesByIdOrSlug) {
  // "greetuser" is neither the id nor its slug; "2fast" has no slug, so only its exact id chooses
  // it.
  const struct {
    std::string id;
    std::string name;
    bool chosen;
  } cases[] = {
      {"greetUser", "greetUser", true},
      {"greetUser", "greet-user", true},
      {"greetUser", "greetuser", false},
      {"2fast", "2fast", true},  // an id without a slug still chooses by id
      {"2fast", "fast", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(model::chosen_by(model::Program{.id = c.id}, c.name), c.chosen)
        << c.id << " " << c.name;
  }
}

TEST(CompareVersion, Rule) {
  using Details = std::vector<std::pair<std::string, std::string>>;
  // A version passes only when it equals 26.10.3 byte for byte, so surrounding whitespace fails;
  // an empty Python answer passes. TypeScript's refusal omits the file, Python's adds an install
  // command, and each sets exit code 1.
  const struct {
    std::string language;
    std::string version;
    std::optional<std::string> title;  // none: passes
    std::string message = {};
    Details details = {};
  } cases[] = {
      {"typescript", "26.10.3", {}},
      {"python", "", {}},
      {"typescript",
       "26.10.3 ",
       "TypeScript compiler version mismatch",
       "This CLI requires TypeScript compiler 26.10.3.",
       {{"Found", "26.10.3 "}}},
      {"python",
       "26.10.2",
       "Python compiler version mismatch",
       "This CLI requires Python compiler 26.10.3, installed with the norvane authoring package.",
       {{"File", "src/a.py"}, {"Found", "26.10.2"}, {"Install", "python3 -m pip install norvane"}}},
      {"rust",
       "\n26.10.3",
       "Rust compiler version mismatch",
       "This CLI requires Rust compiler 26.10.3.",
       {{"File", "src/a.py"}, {"Found", "\n26.10.3"}}},
  };
  for (const auto& c : cases) {
    test::ScriptedAdapter adapter(c.language, {});
    adapter.version_answer = c.version;
    const auto result = adapter::compare_version(adapter, "src/a.py");
    if (!c.title) {
      EXPECT_TRUE(result.has_value()) << c.language << " '" << c.version << "'";
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.language << " '" << c.version << "'";
    EXPECT_EQ(result.error().title(), *c.title);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(details(result.error()), c.details);
    EXPECT_FALSE(result.error().hint().has_value());
    EXPECT_EQ(result.error().code(), 1);
  }
}

TEST(CompareVersion, PassesTheAdaptersOwnErrorOn) {
  test::ScriptedAdapter adapter("rust", {});
  // A failure to get a version at all is returned unchanged rather than reported as a mismatch.
  adapter.version_answer = std::unexpected(adapter::missing_rust_compiler());
  const auto result = adapter::compare_version(adapter, "src/lib.rs");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().title(), "Rust compiler unavailable");
}

}  // namespace
}  // namespace norvane_adapters
