// The table of built-ins against the helpers it names: each row's facts
// are what its writer writes, under every language that has it.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "compilers/backend/backend.hpp"
#include "compilers/backend/builtins.hpp"
#include "compilers/backend/helpers.hpp"

namespace nrx_backend {
namespace {

using builtins::Lang;

constexpr std::pair<Lang, const char*> kLanguages[] = {
    {Lang::Ts, "ts.subset.v1"}, {Lang::Py, "py.subset.v1"}, {Lang::Rust, "rust.subset.v1"}};

TEST(Table, EachRowSaysWhatItsHelperDoes) {
  for (const builtins::Builtin& row : builtins::all()) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(&builtins::of(row.name), &row);
    EXPECT_EQ(builtins::named(row.word), &row);
    // Only a helper that walks a list is brought into the entry as a loop.
    EXPECT_EQ(row.loops_in_entry(), row.list != builtins::ListUse::None);
    for (const auto& [lang, semantics] : kLanguages) {
      if (!row.exists.has(lang)) continue;
      SCOPED_TRACE(semantics);
      const std::string text = helpers::document(row.name, semantics);
      auto read = read_ir(text);
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->functions.front().params.size(), row.arity + (row.digits.has(lang) ? 1 : 0));
      EXPECT_EQ(text.contains(R"("k":"throw")"), row.raises.has(lang));
      // The one write a helper may make is to an element of its list.
      EXPECT_EQ(text.contains(R"("target":{"k":"index","object":{"k":"binding","binding":1})"),
                row.list == builtins::ListUse::Writes);
    }
  }
}

}  // namespace
}  // namespace nrx_backend
