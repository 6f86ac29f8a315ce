/*
 * Holds the table of built-in rows and answers lookups against it. Each row sits at the index
 * equal to its ir::BuiltinName value, and a compile-time check enforces that. Because of that
 * order, `of` is a plain array index, `all` hands out the whole table and `named` searches it by
 * the IR word. `lang_of` maps a document's semantics string to the language whose columns are
 * read.
 */
#include "compilers/backend/builtins.hpp"

#include <algorithm>
#include <iterator>

#include "compilers/backend/helpers.hpp"
#include "compilers/backend/list_helpers.hpp"

namespace nrx_backend::builtins {
namespace {

using ir::BuiltinName;
using enum BuiltinName;
using enum Lang;
using enum Lowering;
using enum Gives;
using enum ListUse;

// kEvery is the set of all three languages and kNone is the empty set; the exists, raises and
// digits columns use one of these or list their languages inline.
constexpr Langs kEvery{Ts, Py, Rust}, kNone{};

// One row per built-in, in the order of ir::BuiltinName, so that `of` is an
// index. The columns are Builtin's: name, word, arity, writer, lowering,
// gives, exists, raises, list, digits.
constexpr Builtin kBuiltins[] = {
    {Floor,        "floor",         1, helpers::floor,         Call,        Number,  kEvery,     {Py},       None,   kNone},
    {Ceil,         "ceil",          1, helpers::ceil,          Call,        Number,  kEvery,     {Py},       None,   kNone},
    {Trunc,        "trunc",         1, helpers::trunc,         Call,        Number,  kEvery,     {Py},       None,   kNone},
    {Round,        "round",         1, helpers::round,         Call,        Number,  kEvery,     {Py},       None,   kNone},
    {RoundDigits,  "round_digits",  2, helpers::round_digits,  Call,        Number,  {Ts, Py},   {Ts, Py},   None,   kNone},
    {Min,          "min",           2, helpers::min,           Call,        Number,  kEvery,     kNone,      None,   kNone},
    {Max,          "max",           2, helpers::max,           Call,        Number,  kEvery,     kNone,      None,   kNone},
    {Abs,          "abs",           1, helpers::abs,           Call,        Number,  kEvery,     kNone,      None,   kNone},
    {ToFixed,      "to_fixed",      2, helpers::to_fixed,      Call,        Text,    {Ts},       {Ts},       None,   kNone},
    {FormatFixed,  "format_fixed",  2, helpers::format_fixed,  Call,        Text,    {Py, Rust}, {Py, Rust}, None,   {Py}},
    {IntToString,  "int_to_string", 1, helpers::int_to_string, Call,        Text,    kEvery,     kEvery,     None,   {Py}},
    {FormatNumber, "format_number", 9, helpers::format_number, Call,        Text,    {Py},       {Py},       None,   {Py}},
    {Sort,         "sort",          2, helpers::sort,          LoopInEntry, List,    kEvery,     kNone,      Writes, kNone},
    {Contains,     "contains",      2, helpers::contains,      LoopInEntry, Boolean, kEvery,     kNone,      Reads,  kNone},
    {IndexOf,      "index_of",      2, helpers::index_of,      LoopInEntry, Index,   {Ts, Rust}, kNone,      Reads,  kNone},
    {FindIndex,    "find_index",    2, helpers::find_index,    LoopInEntry, Index,   {Ts, Rust}, kNone,      Reads,  kNone},
    {Join,         "join",          2, helpers::join,          LoopInEntry, Text,    kEvery,     kNone,      Reads,  kNone},
    {Slice,        "slice",         3, helpers::slice,         LoopInEntry, List,    kEvery,     {Py, Rust}, Reads,  kNone},
    {MinOf,        "min_of",        2, helpers::min_of,        LoopInEntry, Item,    kEvery,     {Py},       Reads,  kNone},
    {MaxOf,        "max_of",        2, helpers::max_of,        LoopInEntry, Item,    kEvery,     {Py},       Reads,  kNone},
    {Sum,          "sum",           2, helpers::sum,           LoopInEntry, Item,    kEvery,     kNone,      Reads,  kNone},
    {PadNumber,    "pad_number",    5, helpers::pad_number,    Call,        Text,    {Rust},     {Rust},     None,   kNone},
};

// A row's place is its name's value: `of` is an index.
constexpr bool in_name_order() {
  // Walks every row and compares its name's numeric value with its position, so a row that is
  // moved, missing or duplicated before the end makes the check false.
  for (std::size_t i = 0; i < std::size(kBuiltins); ++i) {
    if (static_cast<std::size_t>(kBuiltins[i].name) != i) return false;
  }
  return true;
}
// Evaluated at compile time, so a table out of name order stops the build instead of letting `of`
// return the wrong row.
static_assert(in_name_order(), "the rows of kBuiltins follow ir::BuiltinName, one each");

}  // namespace

// Only the two exact strings select Py or Rust; any other semantics, empty or unknown, falls to
// Ts.
Lang lang_of(std::string_view semantics) {
  if (semantics == "py.subset.v1") return Py;
  if (semantics == "rust.subset.v1") return Rust;
  return Ts;
}

// Floor's row is at index 0 and its name passes the check, so Floor has value 0 and of(Floor)
// returns kBuiltins[0].
const Builtin& of(BuiltinName name) { return kBuiltins[static_cast<std::size_t>(name)]; }

std::span<const Builtin> all() { return kBuiltins; }

const Builtin* named(std::string_view word) {
  // A linear search that compares the word column exactly and returns the first match. For
  // example, "min_of" finds the MinOf row, never Min; a word with no row gives the end iterator
  // and so null.
  auto found = std::ranges::find(kBuiltins, word, &Builtin::word);
  return found == std::end(kBuiltins) ? nullptr : &*found;
}

}  // namespace nrx_backend::builtins
