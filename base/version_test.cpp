/*
 * Checks that the version copies in the TypeScript and Python compiler sources equal
 * kCompilerVersion. It reads each file from NORVANE_SOURCE_DIR, or from the working directory when
 * that is unset, and finds the copies with a regular expression around each one.
 */
#include "base/version.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace nrx_base {
namespace {

std::string source_file(const std::string& path) {
  const char* root = std::getenv("NORVANE_SOURCE_DIR");
  // A file that cannot be opened reads as empty text, so the count check below is what reports it.
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/" + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every copy of the version that the source tree needs, found by its context.
TEST(Version, CopiesAgree) {
  const struct {
    const char* file;
    const char* pattern;  // the version is its first group
    int copies;
  } cases[] = {
      {"compilers/ts/package.json", R"re("version": "([^"]*)")re", 1},
      {"compilers/ts/package-lock.json", R"re("name": "norvane-ts-compiler",\s*"version": "([^"]*)")re", 2},
      {"compilers/ts/lib/compile.mjs", R"re(COMPILER_VERSION = '([^']*)')re", 1},
      {"compilers/python/nrx_engine/__init__.py", R"re(PACKAGE_VERSION = "([^"]*)")re", 1},
  };
  for (const auto& c : cases) {
    const std::string text = source_file(c.file);
    const std::regex pattern(c.pattern);
    int found = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern);
         it != std::sregex_iterator(); ++it, ++found) {
      EXPECT_EQ((*it)[1].str(), kCompilerVersion) << c.file;
    }
    // Counting the matches also catches a copy the pattern no longer finds, or an extra one. The
    // lock file is expected to hold two.
    EXPECT_EQ(found, c.copies) << c.file;
  }
}

}  // namespace
}  // namespace nrx_base
