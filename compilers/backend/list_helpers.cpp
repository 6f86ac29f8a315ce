#include "compilers/backend/list_helpers.hpp"

#include <functional>
#include <string_view>
#include <utility>

#include "compilers/backend/helpers.hpp"

namespace nrx_backend::helpers {
namespace {

using namespace text;
using ir::BuiltinName;

// The list and the arguments after it, then the locals.
enum : int { List = 1, Second = 2, Third = 3 };
enum : int { Item = 20, OtherItem, At, Size, Result, Before, Fraction, Best, BestKey, Empty, Value };

Text infinity(bool negative) { return negative ? R"({"k":"number","v":"-Infinity"})" : R"({"k":"number","v":"Infinity"})"; }

// A walk of the list, each element in `item`, that returns `found` at the
// first element `test` picks.
Text first_where(int item, Text test, Text found) {
  return for_each(item, true, v(List), {if_(std::move(test), {ret(std::move(found))})});
}

// `list.includes(x)` (SameValueZero: NaN finds NaN), `x in list`,
// `list.contains(&x)`.
std::vector<Text> contains(Lang lang) {
  const int sought = Second;
  std::vector<Text> body;
  if (lang == Lang::Ts) {
    body.push_back(if_(ne(v(sought), v(sought)),
                       {first_where(OtherItem, ne(v(OtherItem), v(OtherItem)), boolean(true)), ret(boolean(false))}));
  }
  body.push_back(first_where(Item, eq(v(Item), v(sought)), boolean(true)));
  body.push_back(ret(boolean(false)));
  return body;
}

// `list.indexOf(x)`, -1 when absent; `iter().position(|y| *y == x)`, null.
std::vector<Text> index_of(Lang lang) {
  return {declare(At, n(0)),
          for_each(Item, true, v(List), {if_(eq(v(Item), v(Second)), {ret(v(At))}), step(At)}),
          ret(lang == Lang::Ts ? n(-1) : null())};
}

// `list.findIndex(test)`, -1 when none; `iter().position(test)`, null.
std::vector<Text> find_index(Lang lang) {
  const int test = Second;
  if (lang == Lang::Ts) {
    // JavaScript walks the length the list had at the start and reads each
    // element when it gets there: the test may change the list.
    return {declare(Size, length(v(List))), declare(At, n(0)),
            while_(lt(v(At), v(Size)),
                   {if_(call_value(v(test), {index(v(List), v(At)), v(At), v(List)}), {ret(v(At))}), step(At)}),
            ret(n(-1))};
  }
  return {declare(At, n(0)),
          for_each(Item, true, v(List), {if_(call_value(v(test), {v(Item)}), {ret(v(At))}), step(At)}),
          ret(null())};
}

// `list.join(separator)`: undefined and null add nothing, an undefined
// separator is a comma. `separator.join(list)`, `list.join(separator)`:
// the items are strings.
std::vector<Text> join(Lang lang) {
  const int separator = Second;
  Text item = v(Item);
  std::vector<Text> body = {declare(Result, str("")), declare(Before, str(""))};
  if (lang == Lang::Ts) {
    body.push_back(if_(eq(v(separator), undef()), {set(separator, str(","))}));
    item = logic("nullish", v(Item), str(""));
  }
  body.push_back(for_each(Item, true, v(List),
                          {set(Result, add(add(v(Result), v(Before)), std::move(item))), set(Before, v(separator))}));
  body.push_back(ret(v(Result)));
  return body;
}

// A bound from 0 to the length: negative counts from the end.
Text clamped(int bound) {
  return if_(lt(v(bound), n(0)), {set(bound, add(v(bound), v(Size))), if_(lt(v(bound), n(0)), {set(bound, n(0))})},
             {if_(gt(v(bound), v(Size)), {set(bound, v(Size))})});
}

// JavaScript: undefined is the default, a fraction is cut toward 0, NaN is
// 0, the infinities clamp.
std::vector<Text> ts_bound(int bound, Text missing) {
  return {if_(eq(v(bound), undef()), {set(bound, std::move(missing))},
              {set(Fraction, rem(v(bound), n(1))),
               if_(eq(v(Fraction), v(Fraction)), {set(bound, sub(v(bound), v(Fraction)))}),
               if_(ne(v(bound), v(bound)), {set(bound, n(0))})}),
          clamped(bound)};
}

// Python: None is the default; a bound must be an integer (a bool counts
// as one).
std::vector<Text> py_bound(int bound, Text missing) {
  return {if_(eq(v(bound), null()), {set(bound, std::move(missing))},
              {if_(ne(rem(v(bound), n(1)), n(0)),
                   {raise(str("TypeError: slice indices must be integers or None or have an __index__ method"))}),
               set(bound, add(v(bound), n(0))), clamped(bound)})};
}

// Rust: null leaves a side open; a range that does not fit panics, with
// the message of the rustc the engine targets (Debian 12's).
std::vector<Text> rust_bounds(int start, int end) {
  auto out_of_range = [](std::string_view which, int bound) {
    return raise(add(add(add(str(which), v(bound)), str(" out of range for slice of length ")), v(Size)));
  };
  return {if_(eq(v(start), null()), {set(start, n(0))}),
          if_(eq(v(end), null()),
              {if_(gt(v(start), v(Size)), {out_of_range("range start index ", start)}), set(end, v(Size))},
              {if_(gt(v(start), v(end)),
                   {raise(add(add(add(str("slice index starts at "), v(start)), str(" but ends at ")), v(end)))}),
               if_(gt(v(end), v(Size)), {out_of_range("range end index ", end)})})};
}

// `list.slice(start, end)`, `list[start:end]`, `list[start..end].to_vec()`:
// a new list.
std::vector<Text> slice(Lang lang) {
  const int start = Second, end = Third;
  std::vector<Text> body = {declare(Size, length(v(List))), declare(Fraction), declare(Result, arr({}))};
  switch (lang) {
    case Lang::Ts: body = body + ts_bound(start, n(0)) + ts_bound(end, v(Size)); break;
    case Lang::Py: body = body + py_bound(start, n(0)) + py_bound(end, v(Size)); break;
    case Lang::Rust: body = body + rust_bounds(start, end); break;
  }
  body.push_back(while_(lt(v(start), v(end)), {push(v(Result), index(v(List), v(start))), step(start)}));
  body.push_back(ret(v(Result)));
  return body;
}

// A walk of the list, `visit` given the binding of each item and its key:
// the item itself when the key function is null. The key is tested once,
// not each round.
using Visit = std::function<std::vector<Text>(int, Text)>;
std::vector<Text> keyed_walk(const Visit& visit) {
  const int key = Second;
  return {if_(eq(v(key), null()), {for_each(Item, true, v(List), visit(Item, v(Item)))},
              {for_each(OtherItem, true, v(List), visit(OtherItem, call_value(v(key), {v(OtherItem)})))})};
}

// `Math.min(...list)`, `Math.max(...list)`, of the keys when a key function
// is given: NaN wins, -0 is below +0, and an empty list gives an infinity.
std::vector<Text> ts_extreme(bool least) {
  Text beats = least ? lt(v(Value), v(Best)) : gt(v(Value), v(Best));
  Text reciprocal = op("div", n(1), v(Value));
  Text zero_beats = both(both(eq(v(Value), n(0)), eq(v(Best), n(0))),
                         least ? lt(reciprocal, n(0)) : gt(reciprocal, n(0)));
  auto visit = [&](int, Text value) {
    return std::vector<Text>{set(Value, std::move(value)),
                             if_(either(either(ne(v(Value), v(Value)), beats), zero_beats), {set(Best, v(Value))})};
  };
  return std::vector<Text>{declare(Best, infinity(!least)), declare(Value)} + keyed_walk(visit) +
         std::vector<Text>{ret(v(Best))};
}

// Python's `min(list, key=...)`: the first item no later one beats, an
// empty list an error. Rust's `iter().min()`, `min_by_key(...)`: the first
// of equals for min, the last for max, null for an empty list.
std::vector<Text> item_extreme(bool least, Lang lang) {
  bool last_of_equals = lang == Lang::Rust && !least;
  Text beats = least ? lt(v(Value), v(BestKey)) : last_of_equals ? ge(v(Value), v(BestKey)) : gt(v(Value), v(BestKey));
  auto visit = [&](int item, Text value) {
    return std::vector<Text>{
        set(Value, std::move(value)),
        if_(either(v(Empty), beats), {set(Best, v(item)), set(BestKey, v(Value)), set(Empty, boolean(false))})};
  };
  std::vector<Text> body = std::vector<Text>{declare(Best, null()), declare(BestKey), declare(Empty, boolean(true)),
                                             declare(Value)} + keyed_walk(visit);
  if (lang == Lang::Py) {
    body.push_back(if_(v(Empty), {raise(str(least ? "ValueError: min() arg is an empty sequence"
                                                  : "ValueError: max() arg is an empty sequence"))}));
  }
  body.push_back(ret(v(Best)));
  return body;
}

// `start` plus each item in turn, by the language's `+`.
std::vector<Text> sum() {
  const int total = Second;
  return {for_each(Item, true, v(List), {assign(v(total), v(Item), "add")}), ret(v(total))};
}

// A stable sort of the list in place, by the closure order: order(a, b) > 0
// puts b before a (a JavaScript comparator; the front ends build one for a
// key or an ordering of their language). Bottom-up merges between fresh
// arrays, each pass one flat loop over the output (a loop per merge would
// cost the entry's yields a chunk each), then the result copied back: n log
// n calls of order. Returns the list.
std::vector<Text> sort() {
  enum : int { Order = 2, From = 3, Left = 5, Lo = 7, Right = 12, Hi = 13, Size = 14, Into = 15, Mid = 16, Out = 17,
               Width = 18 };
  auto at = [](int list, int position) { return index(v(list), v(position)); };
  auto smaller = [](Text a, Text b) { return cond(lt(a, b), a, b); };
  auto take = [&](int side) { return std::vector<Text>{push(v(Into), at(From, side)), step(side)}; };
  // The next pair of runs: [lo, mid) and [mid, hi).
  std::vector<Text> runs = {set(Mid, smaller(add(v(Lo), v(Width)), v(Size))),
                            set(Hi, smaller(add(v(Lo), mul(v(Width), n(2))), v(Size))), set(Left, v(Lo)),
                            set(Right, v(Mid))};
  // The comparator's call is a statement's test of its own, so that the
  // back end can bring a known comparator's body in there.
  Text merge_one = if_(not_(lt(v(Left), v(Mid))), take(Right),
                       {if_(not_(lt(v(Right), v(Hi))), take(Left),
                            {if_(gt(call_value(v(Order), {at(From, Left), at(From, Right)}), n(0)), take(Right),
                                 take(Left))})});
  return declares({Size, Width, From, Into, Lo, Mid, Hi, Left, Right, Out}) + std::vector<Text>{
      set(Size, length(v(List))),
      set(From, arr({})),
      set(Out, n(0)),
      while_(lt(v(Out), v(Size)), {push(v(From), at(List, Out)), step(Out)}),
      set(Width, n(1)),
      while_(lt(v(Width), v(Size)),
             std::vector<Text>{set(Into, arr({})), set(Lo, n(0))} + runs + std::vector<Text>{
                 set(Out, n(0)),
                 while_(lt(v(Out), v(Size)),
                        {if_(eq(v(Out), v(Hi)), std::vector<Text>{set(Lo, v(Hi))} + runs),
                         merge_one, step(Out)}),
                 set(From, v(Into)), assign(v(Width), n(2), "mul")}),
      set(Out, n(0)),
      while_(lt(v(Out), v(Size)), {assign(at(List, Out), at(From, Out)), step(Out)}),
      ret(v(List))};
}

}  // namespace

bool walks_a_list(BuiltinName name) {
  switch (name) {
    case BuiltinName::Sort:
    case BuiltinName::Contains:
    case BuiltinName::IndexOf:
    case BuiltinName::FindIndex:
    case BuiltinName::Join:
    case BuiltinName::Slice:
    case BuiltinName::MinOf:
    case BuiltinName::MaxOf:
    case BuiltinName::Sum: return true;
    default: return false;
  }
}

bool list_exists(BuiltinName name, Lang lang) {
  return lang != Lang::Py || (name != BuiltinName::IndexOf && name != BuiltinName::FindIndex);
}

std::size_t list_arity(BuiltinName name) { return name == BuiltinName::Slice ? 3 : 2; }

std::vector<Text> list_body(BuiltinName name, Lang lang) {
  switch (name) {
    case BuiltinName::Contains: return contains(lang);
    case BuiltinName::IndexOf: return index_of(lang);
    case BuiltinName::FindIndex: return find_index(lang);
    case BuiltinName::Join: return join(lang);
    case BuiltinName::Slice: return slice(lang);
    case BuiltinName::MinOf:
    case BuiltinName::MaxOf: {
      bool least = name == BuiltinName::MinOf;
      return lang == Lang::Ts ? ts_extreme(least) : item_extreme(least, lang);
    }
    case BuiltinName::Sum: return sum();
    default: return sort();
  }
}

}  // namespace nrx_backend::helpers
