/*
 * Checks every registered scaffold against golden files under the source tree, located through
 * NORVANE_SOURCE_DIR. For each language it scaffolds "demo-app" with and without the example. It
 * compares file paths and contents in order, and checks that the first three files do not change
 * with the flag.
 */
#include "adapters/scaffold.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "adapters/registry.hpp"

namespace norvane_adapters {
namespace {

namespace fs = std::filesystem;

// Reads the file's bytes unchanged; a missing file records a failure and yields empty text, so the
// comparison that follows fails as well.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.good()) << file;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The golden files hold each language's project named "demo-app".
TEST(Scaffold, MatchesGoldenFiles) {
  const char* source = std::getenv("NORVANE_SOURCE_DIR");
  ASSERT_NE(source, nullptr);
  const fs::path golden = fs::path(source) / "adapters/testdata/scaffold";
  const Registry registry{norvane_system::paths::Tools{}};
  const struct {
    std::string_view language;
    std::vector<std::string_view> paths;
  } cases[] = {
      {"typescript", {"norvane.toml", "package.json", ".env.example", "src/program.ts"}},
      {"python", {"norvane.toml", "pyproject.toml", ".env.example", "src/program.py"}},
      {"rust", {"norvane.toml", "Cargo.toml", ".env.example", "src/lib.rs"}},
  };
  for (const auto& c : cases) {
    const LanguageAdapter* adapter = registry.find(c.language);
    ASSERT_NE(adapter, nullptr);
    const auto with = adapter->scaffold("demo-app", true);
    const auto without = adapter->scaffold("demo-app", false);
    // A nullopt from either call stops the test before any dereference.
    ASSERT_TRUE(with && without);
    ASSERT_EQ(with->size(), 4u) << c.language;
    ASSERT_EQ(without->size(), 3u) << c.language;
    // Paths are checked by position, so the order builders emit files in is part of what is
    // tested.
    for (std::size_t i = 0; i < with->size(); ++i) {
      const ScaffoldFile& file = (*with)[i];
      EXPECT_EQ(file.path, c.paths[i]);
      EXPECT_EQ(file.contents, read(golden / c.language / file.path))
          << c.language << " " << file.path;
      // The example is the fourth file, so only the first three are compared across the two calls.
      if (i < 3) {
        EXPECT_EQ(file.contents, (*without)[i].contents);
      }
    }
  }
  // One .env.example for all.
  EXPECT_EQ(read(golden / "typescript/.env.example"), read(golden / "python/.env.example"));
  // With the line above, this requires all three golden .env.example files to be identical,
  // matching the single constant the builder uses.
  EXPECT_EQ(read(golden / "typescript/.env.example"), read(golden / "rust/.env.example"));
}

}  // namespace
}  // namespace norvane_adapters
