/*
 * Builds the table of the subset's built-ins and indexes it by name for the lookups the lowering
 * phases make. The rows live in one static array, and a lazily built Index sorts pointers to them
 * into four maps according to each row's `on`. Method names map to every row of that name in table
 * order, while paths, path owners and library names map to one row each. The exported lookups only
 * read these maps, and passes_on and copies pick the first method row of a name whose flag is set.
 * The pointers point into the static array, so every row a lookup returns lives as long as the
 * program.
 */
#include "compilers/rust/builtins.hpp"

#include <map>

#include "compilers/rust/lower_calls.hpp"
#include "compilers/rust/lower_collections.hpp"
#include "compilers/rust/lower_match.hpp"
#include "compilers/rust/lower_stmt.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {
namespace {

using B = ir::BuiltinName;

// The rows of one name are tried in this order: a format argument's, an
// iterator chain's, a number's, a vector's, a Result's, an Option's, any
// value's, then a String's refusals.
const Builtin kBuiltins[] = {
    {.name = ast::kFixed, .on = On::Format, .lower = lower_fixed, .gives = Gives::Text},
    {.name = ast::kPadded, .on = On::Format, .lower = lower_padded, .gives = Gives::Text},

    // An iterator chain runs as one loop (lower_collections).
    {.name = "iter", .on = On::Vec, .lower = lower_chain_value, .gives = Gives::Chain,
     .link = Link::Source, .passes_on = true},
    {.name = "into_iter", .on = On::Vec, .lower = lower_chain_value, .gives = Gives::Chain,
     .link = Link::Source, .passes_on = true},
    {.name = "map", .on = On::Iterator, .lower = lower_chain_value, .arity = 1,
     .gives = Gives::Chain, .link = Link::Adapter, .adapts = Adapts::Maps},
    {.name = "filter", .on = On::Iterator, .lower = lower_chain_value, .arity = 1,
     .gives = Gives::Chain, .link = Link::Adapter, .adapts = Adapts::Filters},
    {.name = "filter_map", .on = On::Iterator, .lower = lower_chain_value, .arity = 1,
     .gives = Gives::Chain, .link = Link::Adapter, .adapts = Adapts::MapsSome},
    {.name = "enumerate", .on = On::Iterator, .lower = lower_chain_value, .gives = Gives::Chain,
     .link = Link::Adapter, .adapts = Adapts::Indexes},
    {.name = "copied", .on = On::Iterator, .lower = lower_chain_value, .gives = Gives::Chain,
     .link = Link::Adapter, .adapts = Adapts::Copies},
    {.name = "cloned", .on = On::Iterator, .lower = lower_chain_value, .gives = Gives::Chain,
     .link = Link::Adapter, .adapts = Adapts::Copies},
    {.name = "rev", .on = On::Iterator, .lower = lower_chain_value, .gives = Gives::Chain,
     .text = msg::kRevPlace, .link = Link::Adapter, .adapts = Adapts::Reverses},
    {.name = "sum", .on = On::Iterator, .lower = lower_sum, .gives = Gives::ChainTotal,
     .link = Link::Terminal},
    {.name = "count", .on = On::Iterator, .lower = lower_count, .gives = Gives::Length,
     .link = Link::Terminal, .integer = IntegerType::Met},
    {.name = "any", .on = On::Iterator, .lower = lower_any, .arity = 1, .gives = Gives::Bool,
     .link = Link::Terminal},
    {.name = "all", .on = On::Iterator, .lower = lower_all, .arity = 1, .gives = Gives::Bool,
     .link = Link::Terminal},
    {.name = "find", .on = On::Iterator, .lower = lower_find, .arity = 1,
     .gives = Gives::ChainPick, .link = Link::Terminal},
    {.name = "position", .on = On::Iterator, .lower = lower_position, .arity = 1,
     .gives = Gives::ChainIndex, .link = Link::Terminal},
    {.name = "max", .on = On::Iterator, .lower = lower_max, .gives = Gives::ChainPick,
     .link = Link::Terminal},
    {.name = "min", .on = On::Iterator, .lower = lower_min, .gives = Gives::ChainPick,
     .link = Link::Terminal},
    {.name = "fold", .on = On::Iterator, .lower = lower_fold, .arity = 2,
     .gives = Gives::ChainFold, .link = Link::Terminal},
    {.name = "collect", .on = On::Iterator, .lower = lower_collect, .gives = Gives::ChainCollect,
     .link = Link::Terminal},
    {.name = "product", .on = On::Iterator, .lower = refuse_on_chain, .text = msg::kMethod,
     .link = Link::Terminal},

    // Numbers: the back end's helpers, and the integer types' bounds.
    {.name = "saturating_sub", .on = On::Integer, .lower = lower_saturating_sub, .arity = 1,
     .gives = Gives::Receiver, .text = msg::kSaturating, .integer = IntegerType::Receiver},
    {.name = "saturating_add", .on = On::Integer, .lower = lower_saturating_add, .arity = 1,
     .gives = Gives::Receiver, .text = msg::kSaturating, .integer = IntegerType::Receiver},
    {.name = "round", .on = On::Number, .lower = lower_float_method, .gives = Gives::Number,
     .helper = B::Round},
    {.name = "floor", .on = On::Number, .lower = lower_float_method, .gives = Gives::Number,
     .helper = B::Floor},
    {.name = "ceil", .on = On::Number, .lower = lower_float_method, .gives = Gives::Number,
     .helper = B::Ceil},
    {.name = "trunc", .on = On::Number, .lower = lower_float_method, .gives = Gives::Number,
     .helper = B::Trunc},
    {.name = "min", .on = On::Number, .lower = lower_float_method, .arity = 1,
     .gives = Gives::Number, .text = msg::kStringMinMax, .helper = B::Min,
     .integer = IntegerType::Receiver},
    {.name = "max", .on = On::Number, .lower = lower_float_method, .arity = 1,
     .gives = Gives::Number, .text = msg::kStringMinMax, .helper = B::Max,
     .integer = IntegerType::Receiver},
    {.name = "abs", .on = On::Number, .lower = lower_float_method, .gives = Gives::Number,
     .helper = B::Abs, .integer = IntegerType::Receiver},
    // Only as a sort's comparison (lower_sort).
    {.name = "partial_cmp", .on = On::Number, .arity = 1, .compares = Compares::Partially},
    {.name = "total_cmp", .on = On::Number, .arity = 1, .compares = Compares::Totally},
    {.name = "cmp", .on = On::Any, .arity = 1, .compares = Compares::Totally},

    // Vectors: an element that may be absent is an Option.
    {.name = "first", .on = On::Vec, .lower = lower_first, .gives = Gives::FirstElement},
    {.name = "last", .on = On::Vec, .lower = lower_last, .gives = Gives::FirstElement},
    {.name = "get", .on = On::Vec, .lower = lower_get, .arity = 1, .gives = Gives::FirstElement},
    {.name = "contains", .on = On::Vec, .lower = lower_contains, .arity = 1,
     .gives = Gives::Bool},
    {.name = "join", .on = On::Vec, .lower = lower_join, .arity = 1, .gives = Gives::Text},
    {.name = "push", .on = On::Vec, .statement = lower_push, .arity = 1,
     .text = msg::kStatementMethod},
    {.name = "push_str", .on = On::Text, .statement = lower_push_str, .arity = 1,
     .text = msg::kStatementMethod},
    {.name = "extend", .on = On::Vec, .statement = lower_extend, .arity = 1,
     .text = msg::kStatementMethod},
    {.name = "sort_by", .on = On::Vec, .statement = lower_sort_by, .arity = 1,
     .text = msg::kStatementMethod, .sorts = true},
    {.name = "sort_by_key", .on = On::Vec, .statement = lower_sort_by_key, .arity = 1,
     .text = msg::kStatementMethod, .sorts = true},

    // A Result is taken apart where it is made (lower_match).
    {.name = "unwrap", .on = On::Result, .lower = lower_result_unwrap, .gives = Gives::Held,
     .panics = true, .text = msg::kResultErrorType},
    {.name = "expect", .on = On::Result, .lower = lower_result_unwrap, .arity = 1,
     .gives = Gives::Held, .panics = true, .text = msg::kResultErrorType},
    {.name = "map_err", .on = On::Result, .lower = lower_map_err, .arity = 1,
     .gives = Gives::Receiver, .text = msg::kMapErr, .error = ErrorKind::Mapped},
    {.name = "is_ok", .on = On::Result, .lower = lower_is_ok, .gives = Gives::Bool},
    {.name = "is_err", .on = On::Result, .lower = lower_is_err, .gives = Gives::Bool},

    // An Option is its value, or null for None.
    {.name = "is_some", .on = On::Option, .lower = lower_is_some, .gives = Gives::Bool},
    {.name = "is_none", .on = On::Option, .lower = lower_is_none, .gives = Gives::Bool},
    {.name = "unwrap", .on = On::Option, .lower = lower_option_unwrap, .gives = Gives::Held,
     .panics = true, .text = msg::kResultBinding, .after_partial_cmp = true},
    {.name = "expect", .on = On::Option, .lower = lower_option_unwrap, .arity = 1,
     .gives = Gives::Held, .panics = true, .text = msg::kResultBinding,
     .after_partial_cmp = true},
    {.name = "unwrap_or", .on = On::Option, .lower = lower_unwrap_or, .arity = 1,
     .gives = Gives::HeldOrDefault, .text = msg::kResultUnwrapOr, .keeps_shape = true,
     .after_partial_cmp = true},
    {.name = "unwrap_or_else", .on = On::Option, .lower = lower_unwrap_or_else, .arity = 1,
     .gives = Gives::HeldOrCalled, .text = msg::kResultUnwrapOr, .keeps_shape = true},
    {.name = "ok_or", .on = On::Option, .lower = lower_ok_or, .arity = 1,
     .gives = Gives::ResultOfHeld, .error = ErrorKind::Argument},
    {.name = "ok_or_else", .on = On::Option, .lower = lower_ok_or_else, .arity = 1,
     .gives = Gives::ResultOfHeld, .error = ErrorKind::Called},
    {.name = "map", .on = On::Option, .lower = lower_option_map, .arity = 1,
     .gives = Gives::OptionMapped},

    // Any value: lengths, text, copies and views.
    {.name = "len", .on = On::Any, .lower = lower_len, .gives = Gives::Length,
     .text = msg::kUnseenLen, .integer = IntegerType::Met},
    {.name = "is_empty", .on = On::Any, .lower = lower_is_empty, .gives = Gives::Bool,
     .text = msg::kUnseenIsEmpty},
    {.name = "to_string", .on = On::Any, .lower = lower_to_string, .gives = Gives::Text},
    {.name = "clone", .on = On::Any, .lower = lower_clone, .gives = Gives::Receiver,
     .text = msg::kClone, .integer = IntegerType::Receiver, .passes_on = true, .copies = true},
    {.name = "to_owned", .on = On::Any, .lower = lower_clone, .gives = Gives::Receiver,
     .text = msg::kClone, .passes_on = true, .copies = true},
    {.name = "as_str", .on = On::Any, .lower = lower_as_str, .gives = Gives::Text},
    {.name = "into", .on = On::Any, .lower = lower_same, .gives = Gives::Receiver,
     .passes_on = true},

    // Text work, which the engine cannot do.
    {.name = "to_uppercase", .on = On::Text, .text = msg::kStringMethod},
    {.name = "to_lowercase", .on = On::Text, .text = msg::kStringMethod},
    {.name = "to_ascii_uppercase", .on = On::Text, .text = msg::kStringMethod},
    {.name = "to_ascii_lowercase", .on = On::Text, .text = msg::kStringMethod},
    {.name = "trim", .on = On::Text, .text = msg::kStringMethod},
    {.name = "trim_start", .on = On::Text, .text = msg::kStringMethod},
    {.name = "trim_end", .on = On::Text, .text = msg::kStringMethod},
    {.name = "split", .on = On::Text, .text = msg::kStringMethod},
    {.name = "split_whitespace", .on = On::Text, .text = msg::kStringMethod},
    {.name = "splitn", .on = On::Text, .text = msg::kStringMethod},
    {.name = "rsplit", .on = On::Text, .text = msg::kStringMethod},
    {.name = "lines", .on = On::Text, .text = msg::kStringMethod},
    {.name = "replace", .on = On::Text, .text = msg::kStringMethod},
    {.name = "replacen", .on = On::Text, .text = msg::kStringMethod},
    {.name = "chars", .on = On::Text, .text = msg::kStringMethod},
    {.name = "bytes", .on = On::Text, .text = msg::kStringMethod},
    {.name = "char_indices", .on = On::Text, .text = msg::kStringMethod},
    {.name = "starts_with", .on = On::Text, .text = msg::kStringMethod},
    {.name = "ends_with", .on = On::Text, .text = msg::kStringMethod},
    {.name = "strip_prefix", .on = On::Text, .text = msg::kStringMethod},
    {.name = "strip_suffix", .on = On::Text, .text = msg::kStringMethod},
    {.name = "parse", .on = On::Text, .text = msg::kStringMethod},
    {.name = "repeat", .on = On::Text, .text = msg::kStringMethod},
    {.name = "find", .on = On::Text, .text = msg::kStringMethod},

    // Paths: the few functions of Rust's library that the subset knows.
    {.name = "String::from", .on = On::Path, .lower = lower_string_from, .arity = 1,
     .gives = Gives::Text},
    {.name = "String::new", .on = On::Path, .lower = lower_string_new, .gives = Gives::Text},
    {.name = "Vec::new", .on = On::Path, .lower = lower_vec_new, .gives = Gives::Vector},
    // A duration is its milliseconds.
    {.name = "Duration::from_secs", .on = On::Path, .lower = lower_seconds, .arity = 1,
     .gives = Gives::Number},
    {.name = "Duration::from_secs_f64", .on = On::Path, .lower = lower_seconds, .arity = 1,
     .gives = Gives::Number},
    {.name = "Duration::from_millis", .on = On::Path, .lower = lower_millis, .arity = 1,
     .gives = Gives::Number},
    {.name = "f64::round", .on = On::Path, .lower = lower_float_path, .arity = 1,
     .gives = Gives::Number, .helper = B::Round},
    {.name = "f64::floor", .on = On::Path, .lower = lower_float_path, .arity = 1,
     .gives = Gives::Number, .helper = B::Floor},
    {.name = "f64::ceil", .on = On::Path, .lower = lower_float_path, .arity = 1,
     .gives = Gives::Number, .helper = B::Ceil},
    {.name = "f64::trunc", .on = On::Path, .lower = lower_float_path, .arity = 1,
     .gives = Gives::Number, .helper = B::Trunc},
    {.name = "f64::min", .on = On::Path, .lower = lower_float_path, .arity = 2,
     .gives = Gives::Number, .helper = B::Min},
    {.name = "f64::max", .on = On::Path, .lower = lower_float_path, .arity = 2,
     .gives = Gives::Number, .helper = B::Max},
    {.name = "f64::abs", .on = On::Path, .lower = lower_float_path, .arity = 1,
     .gives = Gives::Number, .helper = B::Abs},

    // Libraries whose work a replayed program cannot do: the effect that does it.
    {.name = "regex", .on = On::Library, .text = msg::kRegex},
    {.name = "Regex", .on = On::Library, .text = msg::kRegex},
    {.name = "RegexBuilder", .on = On::Library, .text = msg::kRegex},
    {.name = "chrono", .on = On::Library, .text = msg::kClock},
    {.name = "Utc", .on = On::Library, .text = msg::kClock},
    {.name = "Local", .on = On::Library, .text = msg::kClock},
    {.name = "NaiveDate", .on = On::Library, .text = msg::kClock},
    {.name = "NaiveDateTime", .on = On::Library, .text = msg::kClock},
    {.name = "DateTime", .on = On::Library, .text = msg::kClock},
    {.name = "SystemTime", .on = On::Library, .text = msg::kClock},
    {.name = "Instant", .on = On::Library, .text = msg::kClock},
    {.name = "rand", .on = On::Library, .text = msg::kRandom},
    {.name = "thread_rng", .on = On::Library, .text = msg::kRandom},
    {.name = "random", .on = On::Library, .text = msg::kRandom},
};

// The rows by name: a method's in the table's order, a path's and a
// library name's one each.
struct Index {
  // A vector, because one name may have several rows: `map` on Iterator and Option, `min` and
  // `max` on Iterator and Number, `unwrap` and `expect` on Result and Option, `find` on Iterator
  // and Text. Rows are appended during the one walk of the table, so each vector keeps the order
  // the lowering tries them in. Rows with no `lower`, such as `cmp` or the Text refusals, are
  // indexed here too.
  std::map<std::string_view, std::vector<const Builtin*>> methods;
  // Keyed by the whole `Type::function` name and matched exactly. `emplace` never replaces an
  // entry, so if two rows shared a path, the first in the table would win.
  std::map<std::string_view, const Builtin*> paths;
  // Keyed by the part of a path before `::`. Several rows share an owner, and because `emplace`
  // keeps the first, each owner holds its first row in table order: `String` gives `String::from`,
  // `Duration` gives `Duration::from_secs`, `f64` gives `f64::round` and `Vec` gives `Vec::new`.
  std::map<std::string_view, const Builtin*> owners;
  // Names such as `Regex`, `Utc` and `rand`. None of these rows has a `lower`; their `text` names
  // the refusal.
  std::map<std::string_view, const Builtin*> libraries;

  // Built in one pass over the table. The keys are string_views into the rows' names, which are
  // string literals, so they stay valid for as long as the maps do.
  Index() {
    for (const Builtin& row : kBuiltins) {
      // A row goes to exactly one kind of map: libraries, paths (together with owners), or
      // methods. Format, Iterator, Integer, Number, Vec, Result, Option, Any and Text rows all
      // count as methods.
      if (row.on == On::Library) {
        libraries.emplace(row.name, &row);
      } else if (row.on == On::Path) {
        paths.emplace(row.name, &row);
        // For `Duration::from_millis`, find gives 8, so the key is `Duration`. A path with no `::`
        // would give npos, and substr would then keep the whole name as the owner.
        owners.emplace(row.name.substr(0, row.name.find("::")), &row);
      } else {
        // The first row of a name creates its empty vector through `operator[]`; later rows of the
        // same name append to it.
        methods[row.name].push_back(&row);
      }
    }
  }
};

// A function-local static: built on the first lookup (initialisation is thread-safe since C++11)
// and shared by every later one. The table is never walked again.
const Index& index() {
  static const Index kIndex;
  return kIndex;
}

// Returns the mapped value, or a value-initialised one when the name is absent. For the pointer
// maps that is nullptr, which is what path_row, owner_row and library_row return for an unknown
// name.
template <class Map>
auto found_in(const Map& map, std::string_view name) -> typename Map::mapped_type {
  // The maps are keyed by string_view, so the lookup builds no std::string.
  const auto found = map.find(name);
  // Only the single-row maps use this helper. method_rows returns a reference and so needs its own
  // lookup with a lasting empty vector.
  return found == map.end() ? typename Map::mapped_type{} : found->second;
}

}  // namespace

const std::vector<const Builtin*>& method_rows(std::string_view name) {
  // Static so that the reference returned for an unknown name outlives the call. Because it is
  // empty, method_row finds no row and returns null.
  static const std::vector<const Builtin*> kNone;
  const auto& methods = index().methods;
  const auto found = methods.find(name);
  // Returns the index's own vector, in table order. For `unwrap`, for example, the Result row
  // comes before the Option row.
  return found == methods.end() ? kNone : found->second;
}

// An exact match only. `Vec::with_capacity` has no row and gives null, even though
// owner_row("Vec") finds `Vec::new`.
const Builtin* path_row(std::string_view path) { return found_in(index().paths, path); }

// Gives the owner's first path row, so a caller can tell that a type is known even when the
// function called on it is not.
const Builtin* owner_row(std::string_view owner) { return found_in(index().owners, owner); }

// Null for a name outside the table: such a name is not refused as a library.
const Builtin* library_row(std::string_view name) { return found_in(index().libraries, name); }

// Looks only at method rows, so a path never passes its receiver on. The rows with the flag are
// `iter`, `into_iter`, `clone`, `to_owned` and `into`; any other name, and an unknown one, gives
// false.
bool passes_on(std::string_view name) {
  // It is enough that one row of the name has the flag; the rows' `on` is not consulted.
  return method_row(name, [](const Builtin& row) { return row.passes_on; }) != nullptr;
}

// True only for `clone` and `to_owned`, the rows with `copies` set. Other names, and names the
// subset does not know, give false.
bool copies(std::string_view name) {
  return method_row(name, [](const Builtin& row) { return row.copies; }) != nullptr;
}

}  // namespace nrx_rust::lowering
