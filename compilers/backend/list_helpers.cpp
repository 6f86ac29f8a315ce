#include "compilers/backend/list_helpers.hpp"

#include <functional>
#include <string_view>
#include <utility>

namespace nrx_backend::helpers {
namespace {

using namespace text;

// The list, then the arguments after it, by what each helper takes there.
enum : int { List = 1, Sought = 2, Test = 2, Separator = 2, Start = 2, End = 3, Key = 2, Total = 2, Order = 2 };
// The locals. The numbers are the helpers' local slots: renumbering them
// changes every artifact that calls one.
enum : int {
  Item = 20,       // the element of the walk
  OtherItem = 21,  // the element of a second walk
  At = 22,         // the element's place
  Size = 23,       // the list's length, as it was at the start
  Result = 24,     // what the walk builds
  Before = 25,     // join: what goes before the next item
  Fraction = 26,   // slice: a bound's fraction, cut off
  Best = 27,       // the item (or key) that wins so far
  BestKey = 28,    // its key
  Empty = 29,      // no item seen yet
  Value = 30,      // the item's key, or the item
};

Text infinity(bool negative) { return negative ? R"({"k":"number","v":"-Infinity"})" : R"({"k":"number","v":"Infinity"})"; }

// A walk of the list, each element in `item`, that returns `found` at the
// first element `test` picks.
Text first_where(int item, Text test, Text found) {
  return for_each(item, true, v(List), {if_(std::move(test), {ret(std::move(found))})});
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

// A walk of the list, `visit` given the binding of each item and its key:
// the item itself when the key function is null. The key is tested once,
// not each round.
using Visit = std::function<std::vector<Text>(int, Text)>;
std::vector<Text> keyed_walk(const Visit& visit) {
  return {if_(eq(v(Key), null()), {for_each(Item, true, v(List), visit(Item, v(Item)))},
              {for_each(OtherItem, true, v(List), visit(OtherItem, call_value(v(Key), {v(OtherItem)})))})};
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

Helper extreme(bool least, Lang lang) {
  return {{List, Key}, lang == Lang::Ts ? ts_extreme(least) : item_extreme(least, lang)};
}

// The sort's bindings, after the list and the order.
enum : int {
  Source = 3,    // the runs merged from: a copy of the list, then each pass's output
  LeftAt = 5,    // the next element of the left run
  Low = 7,       // the left run is [Low, Middle), the right one [Middle, High)
  RightAt = 12,  // the next element of the right run
  High = 13,
  Count = 14,    // the list's length
  Merged = 15,   // the pass's output
  Middle = 16,
  Position = 17,  // the place in the pass's output, or in the copies
  RunWidth = 18,  // the length of the runs this pass merges
};

// One pass's merge of the next element: from the left run, the right one,
// or the one the order puts first.
Text merge_one() {
  auto take = [](int side) {
    return std::vector<Text>{push(v(Merged), index(v(Source), v(side))), step(side)};
  };
  // The comparator's call is a statement's test of its own, so that the
  // back end can bring a known comparator's body in there.
  return if_(not_(lt(v(LeftAt), v(Middle))), take(RightAt),
             {if_(not_(lt(v(RightAt), v(High))), take(LeftAt),
                  {if_(gt(call_value(v(Order), {index(v(Source), v(LeftAt)), index(v(Source), v(RightAt))}), n(0)),
                       take(RightAt), take(LeftAt))})});
}

}  // namespace

// `list.includes(x)` (SameValueZero: NaN finds NaN), `x in list`,
// `list.contains(&x)`.
Helper contains(Lang lang) {
  std::vector<Text> body;
  if (lang == Lang::Ts) {
    body.push_back(if_(ne(v(Sought), v(Sought)),
                       {first_where(OtherItem, ne(v(OtherItem), v(OtherItem)), boolean(true)), ret(boolean(false))}));
  }
  body.push_back(first_where(Item, eq(v(Item), v(Sought)), boolean(true)));
  body.push_back(ret(boolean(false)));
  return {{List, Sought}, body};
}

// `list.indexOf(x)`, -1 when absent; `iter().position(|y| *y == x)`, null.
Helper index_of(Lang lang) {
  return {{List, Sought},
          {declare(At, n(0)), for_each(Item, true, v(List), {if_(eq(v(Item), v(Sought)), {ret(v(At))}), step(At)}),
           ret(lang == Lang::Ts ? n(-1) : null())}};
}

// `list.findIndex(test)`, -1 when none; `iter().position(test)`, null.
Helper find_index(Lang lang) {
  if (lang == Lang::Ts) {
    // JavaScript walks the length the list had at the start and reads each
    // element when it gets there: the test may change the list.
    return {{List, Test},
            {declare(Size, length(v(List))), declare(At, n(0)),
             while_(lt(v(At), v(Size)),
                    {if_(call_value(v(Test), {index(v(List), v(At)), v(At), v(List)}), {ret(v(At))}), step(At)}),
             ret(n(-1))}};
  }
  return {{List, Test},
          {declare(At, n(0)),
           for_each(Item, true, v(List), {if_(call_value(v(Test), {v(Item)}), {ret(v(At))}), step(At)}),
           ret(null())}};
}

// `list.join(separator)`: undefined and null add nothing, an undefined
// separator is a comma. `separator.join(list)`, `list.join(separator)`:
// the items are strings.
Helper join(Lang lang) {
  Text item = v(Item);
  std::vector<Text> body = {declare(Result, str("")), declare(Before, str(""))};
  if (lang == Lang::Ts) {
    body.push_back(if_(eq(v(Separator), undef()), {set(Separator, str(","))}));
    item = logic("nullish", v(Item), str(""));
  }
  body.push_back(for_each(Item, true, v(List),
                          {set(Result, add(add(v(Result), v(Before)), std::move(item))), set(Before, v(Separator))}));
  body.push_back(ret(v(Result)));
  return {{List, Separator}, body};
}

// `list.slice(start, end)`, `list[start:end]`, `list[start..end].to_vec()`:
// a new list.
Helper slice(Lang lang) {
  std::vector<Text> body = {declare(Size, length(v(List))), declare(Fraction), declare(Result, arr({}))};
  switch (lang) {
    case Lang::Ts: body = body + ts_bound(Start, n(0)) + ts_bound(End, v(Size)); break;
    case Lang::Py: body = body + py_bound(Start, n(0)) + py_bound(End, v(Size)); break;
    case Lang::Rust: body = body + rust_bounds(Start, End); break;
  }
  body.push_back(while_(lt(v(Start), v(End)), {push(v(Result), index(v(List), v(Start))), step(Start)}));
  body.push_back(ret(v(Result)));
  return {{List, Start, End}, body};
}

Helper min_of(Lang lang) { return extreme(true, lang); }
Helper max_of(Lang lang) { return extreme(false, lang); }

// `start` plus each item in turn, by the language's `+`.
Helper sum(Lang) {
  return {{List, Total}, {for_each(Item, true, v(List), {assign(v(Total), v(Item), "add")}), ret(v(Total))}};
}

// A stable sort of the list in place, by the closure order: order(a, b) > 0
// puts b before a (a JavaScript comparator; the front ends build one for a
// key or an ordering of their language). Bottom-up merges between fresh
// arrays, each pass one flat loop over the output (a loop per merge would
// cost the entry's yields a chunk each), then the result copied back: n log
// n calls of order. Returns the list.
Helper sort(Lang) {
  auto smaller = [](Text a, Text b) { return cond(lt(a, b), a, b); };
  // The next pair of runs.
  std::vector<Text> runs = {set(Middle, smaller(add(v(Low), v(RunWidth)), v(Count))),
                            set(High, smaller(add(v(Low), mul(v(RunWidth), n(2))), v(Count))), set(LeftAt, v(Low)),
                            set(RightAt, v(Middle))};
  std::vector<Text> locals = declares({Count, RunWidth, Source, Merged, Low, Middle, High, LeftAt, RightAt, Position});
  return {{List, Order}, locals + std::vector<Text>{
      set(Count, length(v(List))),
      set(Source, arr({})),
      set(Position, n(0)),
      while_(lt(v(Position), v(Count)), {push(v(Source), index(v(List), v(Position))), step(Position)}),
      set(RunWidth, n(1)),
      while_(lt(v(RunWidth), v(Count)),
             std::vector<Text>{set(Merged, arr({})), set(Low, n(0))} + runs + std::vector<Text>{
                 set(Position, n(0)),
                 while_(lt(v(Position), v(Count)),
                        {if_(eq(v(Position), v(High)), std::vector<Text>{set(Low, v(High))} + runs),
                         merge_one(), step(Position)}),
                 set(Source, v(Merged)), assign(v(RunWidth), n(2), "mul")}),
      set(Position, n(0)),
      while_(lt(v(Position), v(Count)),
             {assign(index(v(List), v(Position)), index(v(Source), v(Position))), step(Position)}),
      ret(v(List))}};
}

}  // namespace nrx_backend::helpers
