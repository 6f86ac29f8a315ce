#include "compilers/backend/helpers.hpp"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "compilers/backend/helper_text.hpp"
#include "compilers/backend/list_helpers.hpp"

namespace nrx_backend::helpers {
namespace {

using namespace text;
using ir::BuiltinName;

// The bounds within which the formatting and rounding helpers are exact:
// integers below 2^53 are exact doubles, and 10^11 has few enough
// significant bits for the error-free product below.
constexpr double kTwo52 = 4503599627370496.0;
constexpr double kTwo53 = 9007199254740992.0;
constexpr int kMaxDigits = 11;

// Bindings of a helper: its parameters, then its locals.
enum B : int {
  X = 1, Y, A, F, I, PW, P, C, Table, FH, Q, T, G, N, S, M, Z, K,
  W, Sep, Plus, Fill, Before, SignFirst, Suffix, L, H, Pad, Sign, Room, Pads, Align
};

Text minus_zero() { return R"({"k":"number","v":"-0"})"; }

// |x|; a zero is x itself.
Text magnitude() { return cond(lt(v(X), n(0)), sub(n(0), v(X)), v(X)); }

// The text in s, after a minus sign when x is negative.
Text signed_text() { return cond(lt(v(X), n(0)), add(str("-"), v(S)), v(S)); }

// Returns x itself when it is NaN, infinite or already an integer (every
// double of magnitude 2^52 or more is), or a zero of either sign.
std::vector<Text> integral_passes() {
  return {if_(not_(both(lt(v(X), n(kTwo52)), gt(v(X), n(-kTwo52)))), {ret(v(X))}),
          if_(eq(v(X), n(0)), {ret(v(X))})};
}

// Python raises where an integer result cannot be: NaN and the infinities.
std::vector<Text> python_integer_check() {
  return {if_(ne(v(X), v(X)), {raise(str("ValueError: cannot convert float NaN to integer"))}),
          if_(ne(sub(v(X), v(X)), n(0)), {raise(str("OverflowError: cannot convert float infinity to integer"))})};
}

// floor, ceil, trunc and round under JavaScript's arithmetic (TypeScript
// and Rust): f = x % 1 keeps x's sign and is exact, so t = x - f is x's
// integer part, exactly.
std::vector<Text> js_rounding(BuiltinName name, Lang lang) {
  std::vector<Text> body = declares({F, T}) + integral_passes() + std::vector<Text>{
      set(F, rem(v(X), n(1))), set(T, sub(v(X), v(F)))};
  // x - x is +0: a result of zero for a negative x is -0.
  Text negative_zero = if_(both(eq(v(T), n(0)), lt(v(X), n(0))), {ret(minus_zero())});
  switch (name) {
    case BuiltinName::Floor: body.push_back(if_(lt(v(F), n(0)), {ret(sub(v(T), n(1)))})); break;
    case BuiltinName::Ceil:
      body.push_back(if_(gt(v(F), n(0)), {ret(add(v(T), n(1)))}));
      body.push_back(negative_zero);
      break;
    case BuiltinName::Trunc: body.push_back(negative_zero); break;
    default:
      // Round: ties toward +Infinity (JavaScript) or away from zero (Rust).
      body.push_back(if_(gt(v(X), n(0)), {if_(ge(v(F), n(0.5)), {ret(add(v(T), n(1)))}), ret(v(T))}));
      body.push_back(if_(lang == Lang::Ts ? lt(v(F), n(-0.5)) : le(v(F), n(-0.5)), {ret(sub(v(T), n(1)))}));
      body.push_back(negative_zero);
      break;
  }
  body.push_back(ret(v(T)));
  return body;
}

// Python's floor, ceil, trunc and round give integers: x // 1 is exact, and
// 0 - y and y + 0 turn -0 (of -0.0 // 1, say) into 0.
std::vector<Text> py_rounding(BuiltinName name) {
  std::vector<Text> body = python_integer_check();
  Text floor_x = add(op("floor_div", v(X), n(1)), n(0));
  Text ceil_x = sub(n(0), op("floor_div", sub(n(0), v(X)), n(1)));
  switch (name) {
    case BuiltinName::Floor: body.push_back(ret(floor_x)); break;
    case BuiltinName::Ceil: body.push_back(ret(ceil_x)); break;
    case BuiltinName::Trunc: body.push_back(if_(lt(v(X), n(0)), {ret(ceil_x)}, {ret(floor_x)})); break;
    default:
      // Ties to even, on the magnitude: f is exact for a >= 0.
      body = body + declares({A, F, T}) + std::vector<Text>{
          set(A, magnitude()),
          set(F, rem(v(A), n(1))),
          set(T, sub(v(A), v(F))),
          if_(gt(v(F), n(0.5)), {set(T, add(v(T), n(1)))},
              {if_(eq(v(F), n(0.5)), {set(T, add(v(T), rem(v(T), n(2))))})}),
          // t + 0: -0.0 gives -0 - +0 above, and Python's round of it is 0.
          ret(cond(lt(v(X), n(0)), sub(n(0), v(T)), add(v(T), n(0))))};
      break;
  }
  return body;
}

std::vector<Text> min_max(BuiltinName name, Lang lang) {
  bool min = name == BuiltinName::Min;
  if (lang == Lang::Py) {
    // The first of equals, as Python's min and max keep it.
    return {ret(cond(min ? lt(v(Y), v(X)) : gt(v(Y), v(X)), v(Y), v(X)))};
  }
  std::vector<Text> body;
  if (lang == Lang::Ts) {
    body = {if_(ne(v(X), v(X)), {ret(v(X))}), if_(ne(v(Y), v(Y)), {ret(v(Y))})};
  } else {
    body = {if_(ne(v(X), v(X)), {ret(v(Y))}), if_(ne(v(Y), v(Y)), {ret(v(X))})};
  }
  body = body + std::vector<Text>{
      if_(lt(v(X), v(Y)), {ret(min ? v(X) : v(Y))}),
      if_(lt(v(Y), v(X)), {ret(min ? v(Y) : v(X))})};
  if (lang == Lang::Ts) {
    // Two zeros: -0 is the smaller. Rust's build keeps the first of equals.
    Text x_wins_zero = min ? lt(op("div", n(1), v(X)), n(0)) : gt(op("div", n(1), v(X)), n(0));
    body.push_back(if_(eq(v(X), n(0)), {ret(cond(x_wins_zero, v(X), v(Y)))}));
  }
  body.push_back(ret(v(X)));
  return body;
}

std::vector<Text> absolute() {
  return {if_(lt(v(X), n(0)), {ret(un("neg", v(X)))}), if_(eq(v(X), n(0)), {ret(n(0))}), ret(v(X))};
}

enum class Tie { Larger, Even };

// From a = |x| (finite, below 2^53) and pw = 10^d (d from 0 to 11): the
// integer part i and the d fraction digits N of a rounded to d digits, the
// decision taken on the exact value. f = a % 1 is exact, and so is q, the
// fraction of p = f * pw, since p < 2^53; N is t = p - q or t + 1. p is off
// from f * pw by e, |e| <= ulp(p) / 2 < 2^-16: outside that distance of a
// tie q decides alone. Near one, f * pw = p + e exactly (Veltkamp's split of
// f, Dekker's product: pw has at most 26 significant bits), and the sign of
// (q - 0.5) + e, which rounding cannot change, decides.
std::vector<Text> fixed_digits(Tie tie) {
  Text on_tie = tie == Tie::Larger ? set(N, add(v(T), n(1)))
                                   // The parity of the whole rounded number: of i when d is 0.
                                   : set(N, add(v(T), rem(cond(eq(v(PW), n(1)), v(I), v(T)), n(2))));
  constexpr double kClear = 1.0 / 8192;
  return {set(F, rem(v(A), n(1))),
          set(I, sub(v(A), v(F))),
          set(P, mul(v(F), v(PW))),
          set(Q, rem(v(P), n(1))),
          set(T, sub(v(P), v(Q))),
          set(G, sub(v(Q), n(0.5))),
          set(N, v(T)),
          if_(gt(v(G), n(kClear)), {set(N, add(v(T), n(1)))},
              {if_(not_(lt(v(G), n(-kClear))),
                   {set(C, mul(v(F), n(134217729))),
                    set(FH, sub(v(C), sub(v(C), v(F)))),
                    // e = (fh * pw - p) + fl * pw, fl = f - fh
                    set(G, add(v(G), add(sub(mul(v(FH), v(PW)), v(P)), mul(sub(v(F), v(FH)), v(PW))))),
                    if_(gt(v(G), n(0)), {set(N, add(v(T), n(1)))}, {if_(eq(v(G), n(0)), {on_tie})})})}),
          if_(eq(v(N), v(PW)), {set(I, add(v(I), n(1))), set(N, n(0))})};
}

// The digits are an integer and a whole number of digits at most kMaxDigits.
Text digits_out_of_bound(int digits) {
  return not_(both(both(ge(v(digits), n(0)), le(v(digits), n(kMaxDigits))), eq(rem(v(digits), n(1)), n(0))));
}

std::vector<Text> local_declares() { return declares({A, F, I, PW, P, C, FH, Q, T, G, N, S, M, Z, K}); }

// Prepends the decimal digits of the integer in `from` (consumed) to s,
// through the table (Python's `+` joins strings only), two a round. Without
// `leading_one`, at least one digit ("0" for 0); with it, `from` carries a
// leading 1 above its digits, which is left out.
std::vector<Text> prepend_digits(int from, bool leading_one) {
  auto digit = [&](Text position) { return index(v(Table), std::move(position)); };
  Text tens = digit(op("floor_div", rem(v(from), n(100)), n(10)));
  Text pair = set(S, add(add(tens, digit(rem(v(from), n(10)))), v(S)));
  std::vector<Text> out = {while_(ge(v(from), n(100)), {pair, assign(v(from), n(100), "floor_div")})};
  if (leading_one) {
    out.push_back(if_(ge(v(from), n(10)), {set(S, add(digit(rem(v(from), n(10))), v(S)))}));
  } else {
    out.push_back(if_(ge(v(from), n(10)), {pair}, {set(S, add(digit(v(from)), v(S)))}));
  }
  return out;
}

// s = i "." N under JavaScript's arithmetic, where "" + n writes an integer
// below 2^53 exactly; N padded with zeros to d digits.
std::vector<Text> js_fixed_text() {
  return {set(S, add(str(""), v(I))),
          if_(gt(v(Y), n(0)),
              {set(Z, add(str(""), v(N))), set(K, op("div", v(PW), n(10))),
               while_(both(gt(v(K), v(N)), gt(v(K), n(1))), {set(Z, add(str("0"), v(Z))), set(K, op("div", v(K), n(10)))}),
               set(S, add(add(v(S), str(".")), v(Z)))})};
}

// Number.prototype.toFixed. The digit count is truncated, NaN counting as
// 0, before its range is checked, as JavaScript converts it.
std::vector<Text> to_fixed() {
  const char* bound = "toFixed() is exact here only for numbers below 2^53 in magnitude and at most 11 digits";
  const char* exponent = "toFixed() of a number of 1e21 or more in magnitude is not supported here: "
                         "JavaScript writes it with an exponent, which the engine's text of a number lacks";
  return local_declares() + std::vector<Text>{
      if_(not_(both(gt(v(Y), n(-1)), lt(v(Y), n(101)))),
          {if_(eq(v(Y), v(Y)), {raise(str("RangeError: toFixed() digits argument must be between 0 and 100"))}),
           set(Y, n(0))}),
      set(Y, sub(v(Y), rem(v(Y), n(1)))),
      if_(ne(v(X), v(X)), {ret(str("NaN"))}),
      set(A, cond(lt(v(X), n(0)), un("neg", v(X)), v(X))),
      // Only the infinities, of all numbers from 1e21 up, are written here.
      if_(not_(lt(v(A), n(1e21))), {if_(gt(v(A), n(std::numeric_limits<double>::max())), {ret(add(str(""), v(X)))}),
                                    raise(str(exponent))}),
      // y is a whole number from 0 here.
      if_(logic("or", not_(lt(v(A), n(kTwo53))), gt(v(Y), n(kMaxDigits))), {raise(str(bound))}),
      set(PW, op("pow", n(10), v(Y)))} +
      fixed_digits(Tie::Larger) + js_fixed_text() + std::vector<Text>{
      ret(signed_text())};
}

// Python's f"{x:.{d}f}" and Rust's format!("{:.d$}", x): the exact value,
// ties to even.
std::vector<Text> format_fixed(Lang lang) {
  const char* bound =
      "fixed-point formatting is exact here only for numbers below 2^53 in magnitude and at most 11 digits";
  bool py = lang == Lang::Py;
  // NaN and the infinities fail the bound check first.
  std::vector<Text> body = local_declares() + std::vector<Text>{
      set(A, magnitude()),
      if_(logic("or", not_(lt(v(A), n(kTwo53))), digits_out_of_bound(Y)),
          {if_(ne(v(X), v(X)), {ret(str(py ? "nan" : "NaN"))}),
           if_(gt(v(A), n(std::numeric_limits<double>::max())), {ret(cond(gt(v(X), n(0)), str("inf"), str("-inf")))}),
           raise(str(bound))}),
      set(PW, op("pow", n(10), v(Y)))} + fixed_digits(Tie::Even);
  if (py) {
    // The fraction digits come from N + 10^d, whose leading 1 stays behind.
    body = body + std::vector<Text>{
        set(S, str("")),
        if_(gt(v(Y), n(0)), std::vector<Text>{set(M, add(v(N), v(PW)))} + prepend_digits(M, true) +
                                std::vector<Text>{set(S, add(str("."), v(S)))})} +
        prepend_digits(I, false) + std::vector<Text>{
        ret(signed_text())};
  } else {
    Text negative = logic("or", lt(v(X), n(0)), both(eq(v(X), n(0)), lt(op("div", n(1), v(X)), n(0))));
    body = body + js_fixed_text() + std::vector<Text>{ret(cond(negative, add(str("-"), v(S)), v(S)))};
  }
  return body;
}

// toFixed's digits: an integer from 0 to 100 once the fraction is cut off,
// NaN counting as 0; anything else is a RangeError.
std::vector<Text> to_fixed_digits() {
  return {if_(both(not_(both(gt(v(Y), n(-1)), lt(v(Y), n(101)))), eq(v(Y), v(Y))),
              {raise(str("RangeError: toFixed() digits argument must be between 0 and 100"))}),
          if_(ne(v(Y), v(Y)), {set(Y, n(0))}),
          set(Y, sub(v(Y), rem(v(Y), n(1))))};
}

// Python's round(x, n) and JavaScript's Number(x.toFixed(n)): the exact
// value rounded to n digits, ties to even (Python) or to the larger
// magnitude (toFixed); the result is that decimal's nearest double, one
// correctly rounded division of an exact integer by 10^n. When |x| * 10^n
// reaches 2^53 the spacing of doubles near x is at least 10^-n, so that
// double is x itself. toFixed writes -0 as "0", read back as +0.
std::vector<Text> round_digits(Lang lang) {
  const bool ts = lang == Lang::Ts;
  const char* bound = ts ? "Number(x.toFixed(n)) is exact here only for n from 0 to 11"
                         : "round(x, n) is exact here only for n from 0 to 11";
  return local_declares() + (ts ? to_fixed_digits() : std::vector<Text>{}) + std::vector<Text>{
      if_(ne(sub(v(X), v(X)), n(0)), {ret(v(X))}),
      if_(eq(v(X), n(0)), {ret(ts ? n(0) : v(X))}),
      if_(digits_out_of_bound(Y), {raise(str(bound))}),
      set(A, magnitude()),
      if_(not_(lt(v(A), n(kTwo52))), {ret(v(X))}),
      set(PW, op("pow", n(10), v(Y)))} +
      fixed_digits(ts ? Tie::Larger : Tie::Even) + std::vector<Text>{
      set(M, add(mul(v(I), v(PW)), v(N))),
      if_(not_(lt(v(M), n(kTwo53))), {ret(v(X))}),
      set(M, op("div", v(M), v(PW))),
      ret(cond(lt(v(X), n(0)), un("neg", v(M)), v(M)))};
}

std::vector<Text> int_to_string(Lang lang) {
  const char* bound = "an integer is turned into text exactly here only below 2^53 in magnitude";
  Text out_of_bound = not_(both(le(v(X), n(kTwo53)), ge(v(X), n(-kTwo53))));
  if (lang == Lang::Ts) {
    // The engine writes every number without an exponent; JavaScript uses
    // one from 1e21 and below 1e-6. NaN and the infinities are written alike.
    Text a = cond(lt(v(X), n(0)), un("neg", v(X)), v(X));
    return {if_(both(ne(v(X), n(0)), not_(both(lt(a, n(1e21)), ge(a, n(1e-6))))),
                {if_(eq(sub(v(X), v(X)), n(0)), {raise(str("String() of a number written with an exponent is not supported here"))})}),
            ret(add(str(""), v(X)))};
  }
  if (lang == Lang::Rust) return {if_(out_of_bound, {raise(str(bound))}), ret(add(str(""), v(X)))};
  // Python writes a float's shortest digits, which this helper does not.
  const char* fraction = "a number with a fraction becomes text here only with a fixed number of decimals, f\"{x:.2f}\"";
  return declares({A, S}) + std::vector<Text>{
      if_(out_of_bound, {raise(str(bound))}),
      if_(ne(rem(v(X), n(1)), n(0)), {raise(str(fraction))}),
      set(A, magnitude()),
      set(S, str(""))} + prepend_digits(A, false) + std::vector<Text>{
      ret(signed_text())};
}

// Python's format(x, fmt) for the fixed-point and integer types: x (times
// 100 for '%'), y digits after the point (-1: an integer, 'd'), the width w
// less what the format string fixes (the suffix, the point and fraction digits, the
// sign plus), the thousands separator sep ("" or one character), the sign
// plus of a number that is not negative ("", "+" or " "), the fill as a list
// of its runs by length (fill[k] is k of it, up to w; read only when w > 0),
// the share of the padding before the text (0 for '<', 1/2 for '^', 1),
// whether the sign goes before the padding ('='), and the suffix ("%" or
// ""). The front end refuses a separator with '0' padding under '=', which
// Python would group as digits.
//
// A loop of two rounds, the rounding and then the writing, so that the
// back end's check of the budget counts the dearer of the two rather than
// their sum, which a call never takes: each is near a stretch's worth at
// its worst, and the engine counts the real run.
std::vector<Text> format_number() {
  const char* bound =
      "fixed-point formatting is exact here only for numbers below 2^53 in magnitude and at most 11 digits";
  const char* fraction = "ValueError: Unknown format code 'd' for object of type 'float'";
  auto digit = [&](Text position) { return index(v(Table), std::move(position)); };
  auto three = [&](int from) {
    return add(add(digit(op("floor_div", v(from), n(100))), digit(rem(op("floor_div", v(from), n(10)), n(10)))),
               digit(rem(v(from), n(10))));
  };
  Text two = add(digit(op("floor_div", v(I), n(10))), digit(rem(v(I), n(10))));
  // s: the text from the right; l: the characters of the integer part.
  // Two fraction digits, as money has, are written at once.
  Text cents = add(add(str("."), digit(op("floor_div", v(N), n(10)))), digit(rem(v(N), n(10))));
  std::vector<Text> writing = {
      if_(eq(v(Y), n(2)), {set(S, add(cents, v(S)))},
          {if_(gt(v(Y), n(0)), std::vector<Text>{set(M, add(v(N), v(PW)))} + prepend_digits(M, true) +
                                   std::vector<Text>{set(S, add(str("."), v(S)))})}),
      if_(ge(v(I), n(1000)),
          {set(K, cond(eq(v(Sep), str("")), n(3), n(4))),
           while_(ge(v(I), n(1000)), {set(G, rem(v(I), n(1000))), set(I, op("floor_div", v(I), n(1000))),
                                      set(S, add(add(v(Sep), three(G)), v(S))), set(L, add(v(L), v(K)))})}),
      if_(ge(v(I), n(100)), {set(S, add(three(I), v(S))), set(L, add(v(L), n(3)))},
          {if_(ge(v(I), n(10)), {set(S, add(two, v(S))), set(L, add(v(L), n(2)))},
               {set(S, add(digit(v(I)), v(S))), set(L, add(v(L), n(1)))})}),
      brk()};
  std::vector<Text> rounding = {
      // The width leaves room for a point and fraction these words lack.
      if_(not_(lt(v(A), n(kTwo53))),
          {if_(ne(v(X), v(X)), {set(S, add(str("nan"), v(S)))},
               {if_(gt(v(A), n(std::numeric_limits<double>::max())), {set(S, add(str("inf"), v(S)))},
                    {raise(str(bound))})}),
           set(L, sub(n(3), cond(gt(v(Y), n(0)), add(v(Y), n(1)), n(0)))), brk()}),
      set(H, boolean(true)),
      if_(lt(v(Y), n(0)), {if_(ne(rem(v(X), n(1)), n(0)), {raise(str(fraction))}), set(I, v(A)), set(Y, n(0)),
                           cont()}),
      if_(gt(v(Y), n(kMaxDigits)), {raise(str(bound))}),
      set(PW, op("pow", n(10), v(Y)))};
  // pad of the fill, k of it before the text and the rest after.
  std::vector<Text> fill = {
      set(Pad, sub(v(W), v(L))),
      if_(gt(v(Pad), n(0)),
          {set(K, op("floor_div", mul(v(Pad), v(Before)), n(1))),
           set(C, index(v(Fill), v(K))),
           ret(add(add(cond(v(SignFirst), add(v(Sign), v(C)), add(v(C), v(Sign))), v(S)),
                   index(v(Fill), sub(v(Pad), v(K)))))})};
  return local_declares() + declares({L, H, Pad, Sign}) + std::vector<Text>{
      set(A, magnitude()), set(S, v(Suffix)), set(L, n(0)), set(H, boolean(false)),
      while_(boolean(true), std::vector<Text>{if_(v(H), writing)} + rounding + fixed_digits(Tie::Even)),
      set(Sign, v(Plus)),
      // A minus sign takes the place of the plus, or one of its own.
      if_(lt(v(X), n(0)), {set(Sign, str("-")), if_(eq(v(Plus), str("")), {set(L, add(v(L), n(1)))})}),
      if_(gt(v(W), n(0)), fill),
      ret(add(v(Sign), v(S)))};
}

// Rust's `format!("{:>w$.d$}", x)` and its kin: x written as `{:.d$}`
// does (as `{}` does with d = -1, for an integer), with its sign, padded to
// w characters. `room` is w less the d + 1 characters of a fraction: what
// is left for the sign and the integer digits. `align` is the share of the
// padding before the text: 1 (">"), 0 ("<") or 0.5 ("^", the odd one
// after); 2 puts all of it between the sign and the digits (the `0` flag).
// The engine cannot count a string's characters, so the length comes from
// the digits, and the padding is read from `pads`, whose element k is k
// fill characters (the front end builds it once per execution).

// The number of decimal digits of the integer in i, 0 <= i < 10^16: a
// binary search over the powers of ten, four comparisons.
Text digit_count(int i, int low = 1, int high = 16) {
  if (low == high) return n(low);
  int mid = (low + high) / 2;
  return cond(lt(v(i), n(std::pow(10.0, mid))), digit_count(i, low, mid), digit_count(i, mid + 1, high));
}

std::vector<Text> pad_number() {
  const char* fixed_bound =
      "fixed-point formatting is exact here only for numbers below 2^53 in magnitude and at most 11 digits";
  const char* int_bound = "an integer is turned into text exactly here only below 2^53 in magnitude";
  const char* fraction = "a number with a fraction is padded here only with a precision, as in `{:>8.2}`";
  Text negative = logic("or", lt(v(X), n(0)), both(eq(v(X), n(0)), lt(op("div", n(1), v(X)), n(0))));
  Text integer = lt(v(Y), n(0));
  // NaN and the infinities have no fraction to leave room for; the rest
  // is written exactly nowhere.
  std::vector<Text> special = {
      if_(ne(v(X), v(X)), {set(S, str("NaN")), set(Sign, str(""))},
          {if_(gt(v(A), n(std::numeric_limits<double>::max())),
               {set(S, str("inf")), set(Sign, cond(lt(v(X), n(0)), str("-"), str("")))},
               {if_(integer, {if_(lt(v(A), n(kTwo53)), {raise(str(fraction))}), raise(str(int_bound))}),
                raise(str(fixed_bound))})}),
      set(Pad, sub(sub(add(v(Room), cond(gt(v(Y), n(0)), v(Y), n(-1))), n(2)),
                   cond(eq(v(Sign), str("")), n(0), n(1))))};
  std::vector<Text> digits = {
      if_(integer, {set(I, v(A)), set(S, add(str(""), v(A)))},
          std::vector<Text>{set(PW, op("pow", n(10), v(Y)))} + fixed_digits(Tie::Even) + js_fixed_text()),
      set(Pad, sub(v(Pad), digit_count(I)))};
  // The front end asks for at most kMaxDigits digits.
  Text out_of_bound = logic("or", not_(lt(v(A), n(kTwo53))), both(integer, ne(rem(v(A), n(1)), n(0))));
  // K fill characters go before the text, Pad - K after it.
  Text share = mul(v(Pad), v(Align));
  Text before = cond(gt(v(Align), n(1)), v(Pad), sub(share, rem(share, n(1))));
  Text head = index(v(Pads), v(K));
  return declares({A, F, I, PW, P, C, FH, Q, T, G, N, S, Z, K, Pad, Sign}) + std::vector<Text>{
      if_(negative, {set(Sign, str("-")), set(Pad, sub(v(Room), n(1)))}, {set(Sign, str("")), set(Pad, v(Room))}),
      set(A, magnitude()),
      if_(out_of_bound, special, digits),
      if_(lt(v(Pad), n(0)), {set(Pad, n(0))}),
      set(K, before),
      ret(add(add(cond(gt(v(Align), n(1)), add(v(Sign), head), add(head, v(Sign))), v(S)),
              index(v(Pads), sub(v(Pad), v(K)))))};
}

std::vector<Text> body_of(BuiltinName name, Lang lang) {
  switch (name) {
    case BuiltinName::Floor:
    case BuiltinName::Ceil:
    case BuiltinName::Trunc:
    case BuiltinName::Round: return lang == Lang::Py ? py_rounding(name) : js_rounding(name, lang);
    case BuiltinName::Min:
    case BuiltinName::Max: return min_max(name, lang);
    case BuiltinName::Abs: return absolute();
    case BuiltinName::ToFixed: return to_fixed();
    case BuiltinName::FormatFixed: return format_fixed(lang);
    case BuiltinName::RoundDigits: return round_digits(lang);
    case BuiltinName::IntToString: return int_to_string(lang);
    case BuiltinName::FormatNumber: return format_number();
    case BuiltinName::PadNumber: return pad_number();
    default: return list_body(name, lang);
  }
}

}  // namespace

std::string_view name_of(BuiltinName name) { return ir::kBuiltinNames[static_cast<std::size_t>(name)]; }

bool exists(BuiltinName name, std::string_view semantics) {
  Lang lang = lang_of(semantics);
  if (walks_a_list(name)) return list_exists(name, lang);
  switch (name) {
    case BuiltinName::RoundDigits: return lang != Lang::Rust;
    case BuiltinName::PadNumber: return lang == Lang::Rust;
    case BuiltinName::ToFixed: return lang == Lang::Ts;
    case BuiltinName::FormatFixed: return lang != Lang::Ts;
    case BuiltinName::FormatNumber: return lang == Lang::Py;
    default: return true;
  }
}

std::size_t arity(BuiltinName name) {
  if (walks_a_list(name)) return list_arity(name);
  switch (name) {
    case BuiltinName::PadNumber: return 5;
    case BuiltinName::RoundDigits:
    case BuiltinName::Min:
    case BuiltinName::Max:
    case BuiltinName::ToFixed:
    case BuiltinName::FormatFixed: return 2;
    case BuiltinName::FormatNumber: return 9;
    default: return 1;
  }
}

bool needs_digits(BuiltinName name, std::string_view semantics) {
  return lang_of(semantics) == Lang::Py &&
         (name == BuiltinName::IntToString || name == BuiltinName::FormatFixed || name == BuiltinName::FormatNumber);
}

std::string document(BuiltinName name, std::string_view semantics) {
  std::vector<int> params;
  if (needs_digits(name, semantics)) params.push_back(Table);
  if (name == BuiltinName::FormatNumber) {
    params.insert(params.end(), {X, Y, W, Sep, Plus, Fill, Before, SignFirst, Suffix});
  } else if (name == BuiltinName::PadNumber) {
    params.insert(params.end(), {X, Y, Room, Pads, Align});
  } else {
    const int in_order[] = {X, Y, A};
    for (std::size_t i = 0; i < arity(name); ++i) params.push_back(in_order[i]);
  }
  return ir_text::document({function(0, std::string(name_of(name)), params, body_of(name, lang_of(semantics)), true)},
                           semantics);
}

}  // namespace nrx_backend::helpers
