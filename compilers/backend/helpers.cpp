#include "compilers/backend/helpers.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "compilers/backend/helper_text.hpp"

namespace nrx_backend::helpers {
namespace {

using namespace text;

// The bounds within which the formatting and rounding helpers are exact:
// integers below 2^53 are exact doubles, and 10^11 has few enough
// significant bits for the error-free product below.
constexpr double kTwo52 = 4503599627370496.0;
constexpr double kTwo53 = 9007199254740992.0;
constexpr int kMaxDigits = 11;

// The bindings of the helpers below: parameters, then locals. The
// formatting helpers share the rounding's locals (fixed_digits), so one
// numbering serves every helper; a name given as another's is a second use
// of that binding, once the first is over. The numbers are the helpers'
// local slots: renumbering them changes every artifact that calls one.
enum Binding : int {
  Value = 1,            // x, the number
  Digits = 2,           // the digits after the point (-1: an integer)
  Other = Digits,       // the second number of min and max
  Magnitude = 3,        // |x|
  Fraction = 4,         // |x| % 1, exact; x % 1 where x is rounded to an integer
  Whole = 5,            // the integer part of |x| rounded to the digits
  Scale = 6,            // 10^digits
  Scaled = 7,           // fraction * scale, rounded to a double: p
  Split = 8,            // fraction * (2^27 + 1), for Veltkamp's split of fraction
  FillBefore = Split,   // format_number: the fill before the text
  DigitTable = 9,       // Python: the ten digit strings, a hidden first argument
  FractionHigh = 10,    // the upper half of fraction's bits
  ScaledFraction = 11,  // scaled % 1: q
  ScaledWhole = 12,     // scaled - q: t
  Truncated = ScaledWhole,  // x without its fraction, in the integer roundings
  FromTie = 13,         // q - 1/2, then with p's rounding error added
  Group = FromTie,      // format_number: the three digits after a separator
  FractionDigits = 14,  // the digits after the point, as one integer: N
  Written = 15,         // the text so far, written from the right
  LeadingOne = 16,      // N + scale: the fraction digits behind a 1 that keeps their zeros
  Rounded = LeadingOne,  // round_digits: the rounded number
  FractionText = 17,    // N as text, with its leading zeros
  Tens = 18,            // a power of ten, falling to N's first digit
  GroupWidth = Tens,    // format_number: a group's characters, separator and all
  PadBefore = Tens,     // format_number, pad_number: the fill characters before the text
  Width = 19,           // format_number's parameters, from here (helpers.hpp)
  Separator = 20,
  PlusSign = 21,
  FillRuns = 22,
  ShareBefore = 23,
  SignFirst = 24,
  Suffix = 25,
  Length = 26,          // the characters written that the width counts
  Writing = 27,         // format_number's loop: rounded, now writing
  Padding = 28,         // the fill characters the width leaves
  Sign = 29,            // "-", the plus sign, or nothing
  Room = 30,            // pad_number's parameters (helpers.hpp)
  PadRuns = 31,
  Align = 32,
};

Text minus_zero() { return R"({"k":"number","v":"-0"})"; }

// |x|; a zero is x itself.
Text magnitude() { return cond(lt(v(Value), n(0)), sub(n(0), v(Value)), v(Value)); }

// The text written, after a minus sign when x is negative.
Text signed_text() { return cond(lt(v(Value), n(0)), add(str("-"), v(Written)), v(Written)); }

// Returns x itself when it is NaN, infinite or already an integer (every
// double of magnitude 2^52 or more is), or a zero of either sign.
std::vector<Text> integral_passes() {
  return {if_(not_(both(lt(v(Value), n(kTwo52)), gt(v(Value), n(-kTwo52)))), {ret(v(Value))}),
          if_(eq(v(Value), n(0)), {ret(v(Value))})};
}

// Python raises where an integer result cannot be: NaN and the infinities.
std::vector<Text> python_integer_check() {
  return {if_(ne(v(Value), v(Value)), {raise(str("ValueError: cannot convert float NaN to integer"))}),
          if_(ne(sub(v(Value), v(Value)), n(0)), {raise(str("OverflowError: cannot convert float infinity to integer"))})};
}

enum class Toward { Floor, Ceil, Zero, Nearest };

// floor, ceil, trunc and round under JavaScript's arithmetic (TypeScript
// and Rust): f = x % 1 keeps x's sign and is exact, so t = x - f is x's
// integer part, exactly.
std::vector<Text> js_rounding(Toward toward, Lang lang) {
  std::vector<Text> body = declares({Fraction, Truncated}) + integral_passes() + std::vector<Text>{
      set(Fraction, rem(v(Value), n(1))), set(Truncated, sub(v(Value), v(Fraction)))};
  // x - x is +0: a result of zero for a negative x is -0.
  Text negative_zero = if_(both(eq(v(Truncated), n(0)), lt(v(Value), n(0))), {ret(minus_zero())});
  switch (toward) {
    case Toward::Floor: body.push_back(if_(lt(v(Fraction), n(0)), {ret(sub(v(Truncated), n(1)))})); break;
    case Toward::Ceil:
      body.push_back(if_(gt(v(Fraction), n(0)), {ret(add(v(Truncated), n(1)))}));
      body.push_back(negative_zero);
      break;
    case Toward::Zero: body.push_back(negative_zero); break;
    case Toward::Nearest:
      // Ties toward +Infinity (JavaScript) or away from zero (Rust).
      body.push_back(if_(gt(v(Value), n(0)),
                         {if_(ge(v(Fraction), n(0.5)), {ret(add(v(Truncated), n(1)))}), ret(v(Truncated))}));
      body.push_back(if_(lang == Lang::Ts ? lt(v(Fraction), n(-0.5)) : le(v(Fraction), n(-0.5)),
                         {ret(sub(v(Truncated), n(1)))}));
      body.push_back(negative_zero);
      break;
  }
  body.push_back(ret(v(Truncated)));
  return body;
}

// Python's floor, ceil, trunc and round give integers: x // 1 is exact, and
// 0 - y and y + 0 turn -0 (of -0.0 // 1, say) into 0.
std::vector<Text> py_rounding(Toward toward) {
  std::vector<Text> body = python_integer_check();
  Text floor_x = add(op("floor_div", v(Value), n(1)), n(0));
  Text ceil_x = sub(n(0), op("floor_div", sub(n(0), v(Value)), n(1)));
  switch (toward) {
    case Toward::Floor: body.push_back(ret(floor_x)); break;
    case Toward::Ceil: body.push_back(ret(ceil_x)); break;
    case Toward::Zero: body.push_back(if_(lt(v(Value), n(0)), {ret(ceil_x)}, {ret(floor_x)})); break;
    case Toward::Nearest:
      // Ties to even, on the magnitude: the fraction is exact for |x|.
      body = body + declares({Magnitude, Fraction, Truncated}) + std::vector<Text>{
          set(Magnitude, magnitude()),
          set(Fraction, rem(v(Magnitude), n(1))),
          set(Truncated, sub(v(Magnitude), v(Fraction))),
          if_(gt(v(Fraction), n(0.5)), {set(Truncated, add(v(Truncated), n(1)))},
              {if_(eq(v(Fraction), n(0.5)), {set(Truncated, add(v(Truncated), rem(v(Truncated), n(2))))})}),
          // t + 0: -0.0 gives -0 - +0 above, and Python's round of it is 0.
          ret(cond(lt(v(Value), n(0)), sub(n(0), v(Truncated)), add(v(Truncated), n(0))))};
      break;
  }
  return body;
}

Helper rounding(Toward toward, Lang lang) {
  return {{Value}, lang == Lang::Py ? py_rounding(toward) : js_rounding(toward, lang)};
}

std::vector<Text> min_max(bool min, Lang lang) {
  if (lang == Lang::Py) {
    // The first of equals, as Python's min and max keep it.
    return {ret(cond(min ? lt(v(Other), v(Value)) : gt(v(Other), v(Value)), v(Other), v(Value)))};
  }
  std::vector<Text> body;
  if (lang == Lang::Ts) {
    body = {if_(ne(v(Value), v(Value)), {ret(v(Value))}), if_(ne(v(Other), v(Other)), {ret(v(Other))})};
  } else {
    body = {if_(ne(v(Value), v(Value)), {ret(v(Other))}), if_(ne(v(Other), v(Other)), {ret(v(Value))})};
  }
  body = body + std::vector<Text>{
      if_(lt(v(Value), v(Other)), {ret(min ? v(Value) : v(Other))}),
      if_(lt(v(Other), v(Value)), {ret(min ? v(Other) : v(Value))})};
  if (lang == Lang::Ts) {
    // Two zeros: -0 is the smaller. Rust's build keeps the first of equals.
    Text x_wins_zero = min ? lt(op("div", n(1), v(Value)), n(0)) : gt(op("div", n(1), v(Value)), n(0));
    body.push_back(if_(eq(v(Value), n(0)), {ret(cond(x_wins_zero, v(Value), v(Other)))}));
  }
  body.push_back(ret(v(Value)));
  return body;
}

enum class Tie { Larger, Even };

// From the magnitude a = |x| (finite, below 2^53) and the scale pw = 10^d
// (d from 0 to 11): the integer part i (Whole) and the d fraction digits N
// (FractionDigits) of a rounded to d digits, the decision taken on the
// exact value. f = a % 1 is exact, and so is q, the fraction of p = f * pw,
// since p < 2^53; N is t = p - q or t + 1. p is off from f * pw by e, |e| <=
// ulp(p) / 2 < 2^-16: outside that distance of a tie q decides alone. Near
// one, f * pw = p + e exactly (Veltkamp's split of f, Dekker's product: pw
// has at most 26 significant bits), and the sign of (q - 0.5) + e, which
// rounding cannot change, decides.
std::vector<Text> fixed_digits(Tie tie) {
  // Under ties to even, the parity of the whole rounded number: of i when d is 0.
  Text parity = rem(cond(eq(v(Scale), n(1)), v(Whole), v(ScaledWhole)), n(2));
  Text on_tie = set(FractionDigits, add(v(ScaledWhole), tie == Tie::Larger ? n(1) : parity));
  constexpr double kClear = 1.0 / 8192;
  return {set(Fraction, rem(v(Magnitude), n(1))),
          set(Whole, sub(v(Magnitude), v(Fraction))),
          set(Scaled, mul(v(Fraction), v(Scale))),
          set(ScaledFraction, rem(v(Scaled), n(1))),
          set(ScaledWhole, sub(v(Scaled), v(ScaledFraction))),
          set(FromTie, sub(v(ScaledFraction), n(0.5))),
          set(FractionDigits, v(ScaledWhole)),
          if_(gt(v(FromTie), n(kClear)), {set(FractionDigits, add(v(ScaledWhole), n(1)))},
              {if_(not_(lt(v(FromTie), n(-kClear))),
                   {set(Split, mul(v(Fraction), n(134217729))),
                    set(FractionHigh, sub(v(Split), sub(v(Split), v(Fraction)))),
                    // e = (fh * pw - p) + fl * pw, fl = f - fh
                    set(FromTie, add(v(FromTie), add(sub(mul(v(FractionHigh), v(Scale)), v(Scaled)),
                                                     mul(sub(v(Fraction), v(FractionHigh)), v(Scale))))),
                    if_(gt(v(FromTie), n(0)), {set(FractionDigits, add(v(ScaledWhole), n(1)))},
                        {if_(eq(v(FromTie), n(0)), {on_tie})})})}),
          if_(eq(v(FractionDigits), v(Scale)), {set(Whole, add(v(Whole), n(1))), set(FractionDigits, n(0))})};
}

// The digits are an integer and a whole number of digits at most kMaxDigits.
Text digits_out_of_bound(int digits) {
  return not_(both(both(ge(v(digits), n(0)), le(v(digits), n(kMaxDigits))), eq(rem(v(digits), n(1)), n(0))));
}

std::vector<Text> local_declares() {
  return declares({Magnitude, Fraction, Whole, Scale, Scaled, Split, FractionHigh, ScaledFraction, ScaledWhole, FromTie,
                   FractionDigits, Written, LeadingOne, FractionText, Tens});
}

// Prepends the decimal digits of the integer in `from` (consumed) to the
// text written, through the digit table (Python's `+` joins strings only),
// two a round. Without `leading_one`, at least one digit ("0" for 0); with
// it, `from` carries a leading 1 above its digits, which is left out.
std::vector<Text> prepend_digits(int from, bool leading_one) {
  auto digit = [&](Text position) { return index(v(DigitTable), std::move(position)); };
  Text tens = digit(op("floor_div", rem(v(from), n(100)), n(10)));
  Text pair = set(Written, add(add(tens, digit(rem(v(from), n(10)))), v(Written)));
  std::vector<Text> out = {while_(ge(v(from), n(100)), {pair, assign(v(from), n(100), "floor_div")})};
  if (leading_one) {
    out.push_back(if_(ge(v(from), n(10)), {set(Written, add(digit(rem(v(from), n(10))), v(Written)))}));
  } else {
    out.push_back(if_(ge(v(from), n(10)), {pair}, {set(Written, add(digit(v(from)), v(Written)))}));
  }
  return out;
}

// Writes i "." N under JavaScript's arithmetic, where "" + n writes an
// integer below 2^53 exactly; N padded with zeros to d digits.
std::vector<Text> js_fixed_text() {
  return {set(Written, add(str(""), v(Whole))),
          if_(gt(v(Digits), n(0)),
              {set(FractionText, add(str(""), v(FractionDigits))), set(Tens, op("div", v(Scale), n(10))),
               while_(both(gt(v(Tens), v(FractionDigits)), gt(v(Tens), n(1))),
                      {set(FractionText, add(str("0"), v(FractionText))), set(Tens, op("div", v(Tens), n(10)))}),
               set(Written, add(add(v(Written), str(".")), v(FractionText)))})};
}

// Number.prototype.toFixed. The digit count is truncated, NaN counting as
// 0, before its range is checked, as JavaScript converts it.
std::vector<Text> to_fixed_text() {
  const char* bound = "toFixed() is exact here only for numbers below 2^53 in magnitude and at most 11 digits";
  const char* exponent = "toFixed() of a number of 1e21 or more in magnitude is not supported here: "
                         "JavaScript writes it with an exponent, which the engine's text of a number lacks";
  return local_declares() + std::vector<Text>{
      if_(not_(both(gt(v(Digits), n(-1)), lt(v(Digits), n(101)))),
          {if_(eq(v(Digits), v(Digits)), {raise(str("RangeError: toFixed() digits argument must be between 0 and 100"))}),
           set(Digits, n(0))}),
      set(Digits, sub(v(Digits), rem(v(Digits), n(1)))),
      if_(ne(v(Value), v(Value)), {ret(str("NaN"))}),
      set(Magnitude, cond(lt(v(Value), n(0)), un("neg", v(Value)), v(Value))),
      // Only the infinities, of all numbers from 1e21 up, are written here.
      if_(not_(lt(v(Magnitude), n(1e21))),
          {if_(gt(v(Magnitude), n(std::numeric_limits<double>::max())), {ret(add(str(""), v(Value)))}),
           raise(str(exponent))}),
      // The digits are a whole number from 0 here.
      if_(logic("or", not_(lt(v(Magnitude), n(kTwo53))), gt(v(Digits), n(kMaxDigits))), {raise(str(bound))}),
      set(Scale, op("pow", n(10), v(Digits)))} +
      fixed_digits(Tie::Larger) + js_fixed_text() + std::vector<Text>{
      ret(signed_text())};
}

// Python's f"{x:.{d}f}" and Rust's format!("{:.d$}", x): the exact value,
// ties to even.
std::vector<Text> format_fixed_text(Lang lang) {
  const char* bound =
      "fixed-point formatting is exact here only for numbers below 2^53 in magnitude and at most 11 digits";
  bool py = lang == Lang::Py;
  // NaN and the infinities fail the bound check first.
  std::vector<Text> body = local_declares() + std::vector<Text>{
      set(Magnitude, magnitude()),
      if_(logic("or", not_(lt(v(Magnitude), n(kTwo53))), digits_out_of_bound(Digits)),
          {if_(ne(v(Value), v(Value)), {ret(str(py ? "nan" : "NaN"))}),
           if_(gt(v(Magnitude), n(std::numeric_limits<double>::max())),
               {ret(cond(gt(v(Value), n(0)), str("inf"), str("-inf")))}),
           raise(str(bound))}),
      set(Scale, op("pow", n(10), v(Digits)))} + fixed_digits(Tie::Even);
  if (py) {
    // The fraction digits come from N + 10^d, whose leading 1 stays behind.
    body = body + std::vector<Text>{
        set(Written, str("")),
        if_(gt(v(Digits), n(0)), std::vector<Text>{set(LeadingOne, add(v(FractionDigits), v(Scale)))} +
                                     prepend_digits(LeadingOne, true) +
                                     std::vector<Text>{set(Written, add(str("."), v(Written)))})} +
        prepend_digits(Whole, false) + std::vector<Text>{
        ret(signed_text())};
  } else {
    Text negative = logic("or", lt(v(Value), n(0)), both(eq(v(Value), n(0)), lt(op("div", n(1), v(Value)), n(0))));
    body = body + js_fixed_text() + std::vector<Text>{ret(cond(negative, add(str("-"), v(Written)), v(Written)))};
  }
  return body;
}

// toFixed's digits: an integer from 0 to 100 once the fraction is cut off,
// NaN counting as 0; anything else is a RangeError.
std::vector<Text> to_fixed_digits() {
  return {if_(both(not_(both(gt(v(Digits), n(-1)), lt(v(Digits), n(101)))), eq(v(Digits), v(Digits))),
              {raise(str("RangeError: toFixed() digits argument must be between 0 and 100"))}),
          if_(ne(v(Digits), v(Digits)), {set(Digits, n(0))}),
          set(Digits, sub(v(Digits), rem(v(Digits), n(1))))};
}

// Python's round(x, n) and JavaScript's Number(x.toFixed(n)): the exact
// value rounded to n digits, ties to even (Python) or to the larger
// magnitude (toFixed); the result is that decimal's nearest double, one
// correctly rounded division of an exact integer by 10^n. When |x| * 10^n
// reaches 2^53 the spacing of doubles near x is at least 10^-n, so that
// double is x itself. toFixed writes -0 as "0", read back as +0.
std::vector<Text> round_digits_text(Lang lang) {
  const bool ts = lang == Lang::Ts;
  const char* bound = ts ? "Number(x.toFixed(n)) is exact here only for n from 0 to 11"
                         : "round(x, n) is exact here only for n from 0 to 11";
  return local_declares() + (ts ? to_fixed_digits() : std::vector<Text>{}) + std::vector<Text>{
      if_(ne(sub(v(Value), v(Value)), n(0)), {ret(v(Value))}),
      if_(eq(v(Value), n(0)), {ret(ts ? n(0) : v(Value))}),
      if_(digits_out_of_bound(Digits), {raise(str(bound))}),
      set(Magnitude, magnitude()),
      if_(not_(lt(v(Magnitude), n(kTwo52))), {ret(v(Value))}),
      set(Scale, op("pow", n(10), v(Digits)))} +
      fixed_digits(ts ? Tie::Larger : Tie::Even) + std::vector<Text>{
      set(Rounded, add(mul(v(Whole), v(Scale)), v(FractionDigits))),
      if_(not_(lt(v(Rounded), n(kTwo53))), {ret(v(Value))}),
      set(Rounded, op("div", v(Rounded), v(Scale))),
      ret(cond(lt(v(Value), n(0)), un("neg", v(Rounded)), v(Rounded)))};
}

std::vector<Text> int_to_string_text(Lang lang) {
  const char* bound = "an integer is turned into text exactly here only below 2^53 in magnitude";
  Text out_of_bound = not_(both(le(v(Value), n(kTwo53)), ge(v(Value), n(-kTwo53))));
  if (lang == Lang::Ts) {
    // The engine writes every number without an exponent; JavaScript uses
    // one from 1e21 and below 1e-6. NaN and the infinities are written alike.
    Text a = cond(lt(v(Value), n(0)), un("neg", v(Value)), v(Value));
    return {if_(both(ne(v(Value), n(0)), not_(both(lt(a, n(1e21)), ge(a, n(1e-6))))),
                {if_(eq(sub(v(Value), v(Value)), n(0)),
                     {raise(str("String() of a number written with an exponent is not supported here"))})}),
            ret(add(str(""), v(Value)))};
  }
  if (lang == Lang::Rust) return {if_(out_of_bound, {raise(str(bound))}), ret(add(str(""), v(Value)))};
  // Python writes a float's shortest digits, which this helper does not.
  const char* fraction = "a number with a fraction becomes text here only with a fixed number of decimals, f\"{x:.2f}\"";
  return declares({Magnitude, Written}) + std::vector<Text>{
      if_(out_of_bound, {raise(str(bound))}),
      if_(ne(rem(v(Value), n(1)), n(0)), {raise(str(fraction))}),
      set(Magnitude, magnitude()),
      set(Written, str(""))} + prepend_digits(Magnitude, false) + std::vector<Text>{
      ret(signed_text())};
}

// format_number's second round: the rounded digits written from the right,
// the integer part in groups of three behind the separator; `Length` counts
// the characters the width pays for. Two fraction digits, as money has, are
// written at once.
std::vector<Text> number_writing() {
  auto digit = [&](Text position) { return index(v(DigitTable), std::move(position)); };
  auto three = [&](int from) {
    return add(add(digit(op("floor_div", v(from), n(100))), digit(rem(op("floor_div", v(from), n(10)), n(10)))),
               digit(rem(v(from), n(10))));
  };
  Text two = add(digit(op("floor_div", v(Whole), n(10))), digit(rem(v(Whole), n(10))));
  Text cents = add(add(str("."), digit(op("floor_div", v(FractionDigits), n(10)))), digit(rem(v(FractionDigits), n(10))));
  return {
      if_(eq(v(Digits), n(2)), {set(Written, add(cents, v(Written)))},
          {if_(gt(v(Digits), n(0)), std::vector<Text>{set(LeadingOne, add(v(FractionDigits), v(Scale)))} +
                                        prepend_digits(LeadingOne, true) +
                                        std::vector<Text>{set(Written, add(str("."), v(Written)))})}),
      if_(ge(v(Whole), n(1000)),
          {set(GroupWidth, cond(eq(v(Separator), str("")), n(3), n(4))),
           while_(ge(v(Whole), n(1000)),
                  {set(Group, rem(v(Whole), n(1000))), set(Whole, op("floor_div", v(Whole), n(1000))),
                   set(Written, add(add(v(Separator), three(Group)), v(Written))),
                   set(Length, add(v(Length), v(GroupWidth)))})}),
      if_(ge(v(Whole), n(100)), {set(Written, add(three(Whole), v(Written))), set(Length, add(v(Length), n(3)))},
          {if_(ge(v(Whole), n(10)), {set(Written, add(two, v(Written))), set(Length, add(v(Length), n(2)))},
               {set(Written, add(digit(v(Whole)), v(Written))), set(Length, add(v(Length), n(1)))})}),
      brk()};
}

// format_number's first round: NaN and the infinities written as words,
// the bounds checked, an integer ('d') taken as it is; the rounding itself
// follows (fixed_digits).
std::vector<Text> number_rounding() {
  const char* bound =
      "fixed-point formatting is exact here only for numbers below 2^53 in magnitude and at most 11 digits";
  const char* fraction = "ValueError: Unknown format code 'd' for object of type 'float'";
  return {
      // The width leaves room for a point and fraction these words lack.
      if_(not_(lt(v(Magnitude), n(kTwo53))),
          {if_(ne(v(Value), v(Value)), {set(Written, add(str("nan"), v(Written)))},
               {if_(gt(v(Magnitude), n(std::numeric_limits<double>::max())), {set(Written, add(str("inf"), v(Written)))},
                    {raise(str(bound))})}),
           set(Length, sub(n(3), cond(gt(v(Digits), n(0)), add(v(Digits), n(1)), n(0)))), brk()}),
      set(Writing, boolean(true)),
      if_(lt(v(Digits), n(0)),
          {if_(ne(rem(v(Value), n(1)), n(0)), {raise(str(fraction))}), set(Whole, v(Magnitude)), set(Digits, n(0)),
           cont()}),
      if_(gt(v(Digits), n(kMaxDigits)), {raise(str(bound))}),
      set(Scale, op("pow", n(10), v(Digits)))};
}

// Python's format(x, fmt) for the fixed-point and integer types, with the
// parameters of format_number (helpers.hpp). The front end refuses a
// separator with '0' padding under '=', which Python would group as digits.
//
// A loop of two rounds, the rounding and then the writing, so that the
// back end's check of the budget counts the dearer of the two rather than
// their sum, which a call never takes: each is near a stretch's worth at
// its worst, and the engine counts the real run.
std::vector<Text> format_number_text() {
  // The padding, PadBefore of it before the text and the rest after.
  std::vector<Text> fill = {
      set(Padding, sub(v(Width), v(Length))),
      if_(gt(v(Padding), n(0)),
          {set(PadBefore, op("floor_div", mul(v(Padding), v(ShareBefore)), n(1))),
           set(FillBefore, index(v(FillRuns), v(PadBefore))),
           ret(add(add(cond(v(SignFirst), add(v(Sign), v(FillBefore)), add(v(FillBefore), v(Sign))), v(Written)),
                   index(v(FillRuns), sub(v(Padding), v(PadBefore)))))})};
  return local_declares() + declares({Length, Writing, Padding, Sign}) + std::vector<Text>{
      set(Magnitude, magnitude()), set(Written, v(Suffix)), set(Length, n(0)), set(Writing, boolean(false)),
      while_(boolean(true),
             std::vector<Text>{if_(v(Writing), number_writing())} + number_rounding() + fixed_digits(Tie::Even)),
      set(Sign, v(PlusSign)),
      // A minus sign takes the place of the plus, or one of its own.
      if_(lt(v(Value), n(0)), {set(Sign, str("-")), if_(eq(v(PlusSign), str("")), {set(Length, add(v(Length), n(1)))})}),
      if_(gt(v(Width), n(0)), fill),
      ret(add(v(Sign), v(Written)))};
}

// The number of decimal digits of the integer in `whole`, 0 <= it < 10^16:
// a binary search over the powers of ten, four comparisons.
Text digit_count(int whole, int low = 1, int high = 16) {
  if (low == high) return n(low);
  int mid = (low + high) / 2;
  return cond(lt(v(whole), n(std::pow(10.0, mid))), digit_count(whole, low, mid), digit_count(whole, mid + 1, high));
}

// Rust's `format!("{:>w$.d$}", x)` and its kin, with the parameters of
// pad_number (helpers.hpp). The engine cannot count a string's characters,
// so the length comes from the digits.
std::vector<Text> pad_number_text() {
  const char* fixed_bound =
      "fixed-point formatting is exact here only for numbers below 2^53 in magnitude and at most 11 digits";
  const char* int_bound = "an integer is turned into text exactly here only below 2^53 in magnitude";
  const char* fraction = "a number with a fraction is padded here only with a precision, as in `{:>8.2}`";
  Text negative = logic("or", lt(v(Value), n(0)), both(eq(v(Value), n(0)), lt(op("div", n(1), v(Value)), n(0))));
  Text integer = lt(v(Digits), n(0));
  // NaN and the infinities have no fraction to leave room for; the rest
  // is written exactly nowhere.
  std::vector<Text> special = {
      if_(ne(v(Value), v(Value)), {set(Written, str("NaN")), set(Sign, str(""))},
          {if_(gt(v(Magnitude), n(std::numeric_limits<double>::max())),
               {set(Written, str("inf")), set(Sign, cond(lt(v(Value), n(0)), str("-"), str("")))},
               {if_(integer, {if_(lt(v(Magnitude), n(kTwo53)), {raise(str(fraction))}), raise(str(int_bound))}),
                raise(str(fixed_bound))})}),
      set(Padding, sub(sub(add(v(Room), cond(gt(v(Digits), n(0)), v(Digits), n(-1))), n(2)),
                       cond(eq(v(Sign), str("")), n(0), n(1))))};
  std::vector<Text> digits = {
      if_(integer, {set(Whole, v(Magnitude)), set(Written, add(str(""), v(Magnitude)))},
          std::vector<Text>{set(Scale, op("pow", n(10), v(Digits)))} + fixed_digits(Tie::Even) + js_fixed_text()),
      set(Padding, sub(v(Padding), digit_count(Whole)))};
  // The front end asks for at most kMaxDigits digits.
  Text out_of_bound = logic("or", not_(lt(v(Magnitude), n(kTwo53))), both(integer, ne(rem(v(Magnitude), n(1)), n(0))));
  // PadBefore fill characters go before the text, the rest of the padding after it.
  Text share = mul(v(Padding), v(Align));
  Text before = cond(gt(v(Align), n(1)), v(Padding), sub(share, rem(share, n(1))));
  Text head = index(v(PadRuns), v(PadBefore));
  return declares({Magnitude, Fraction, Whole, Scale, Scaled, Split, FractionHigh, ScaledFraction, ScaledWhole, FromTie,
                   FractionDigits, Written, FractionText, PadBefore, Padding, Sign}) + std::vector<Text>{
      if_(negative, {set(Sign, str("-")), set(Padding, sub(v(Room), n(1)))}, {set(Sign, str("")), set(Padding, v(Room))}),
      set(Magnitude, magnitude()),
      if_(out_of_bound, special, digits),
      if_(lt(v(Padding), n(0)), {set(Padding, n(0))}),
      set(PadBefore, before),
      ret(add(add(cond(gt(v(Align), n(1)), add(v(Sign), head), add(head, v(Sign))), v(Written)),
              index(v(PadRuns), sub(v(Padding), v(PadBefore)))))};
}

}  // namespace

Helper floor(Lang lang) { return rounding(Toward::Floor, lang); }
Helper ceil(Lang lang) { return rounding(Toward::Ceil, lang); }
Helper trunc(Lang lang) { return rounding(Toward::Zero, lang); }
Helper round(Lang lang) { return rounding(Toward::Nearest, lang); }
Helper min(Lang lang) { return {{Value, Other}, min_max(true, lang)}; }
Helper max(Lang lang) { return {{Value, Other}, min_max(false, lang)}; }

Helper abs(Lang) {
  return {{Value},
          {if_(lt(v(Value), n(0)), {ret(un("neg", v(Value)))}), if_(eq(v(Value), n(0)), {ret(n(0))}), ret(v(Value))}};
}

Helper round_digits(Lang lang) { return {{Value, Digits}, round_digits_text(lang)}; }
Helper to_fixed(Lang) { return {{Value, Digits}, to_fixed_text()}; }
Helper format_fixed(Lang lang) { return {{Value, Digits}, format_fixed_text(lang)}; }
Helper int_to_string(Lang lang) { return {{Value}, int_to_string_text(lang)}; }

Helper format_number(Lang) {
  return {{Value, Digits, Width, Separator, PlusSign, FillRuns, ShareBefore, SignFirst, Suffix}, format_number_text()};
}

Helper pad_number(Lang) { return {{Value, Digits, Room, PadRuns, Align}, pad_number_text()}; }

std::string document(ir::BuiltinName name, std::string_view semantics) {
  const builtins::Builtin& builtin = builtins::of(name);
  const Lang lang = builtins::lang_of(semantics);
  Helper helper = builtin.write(lang);
  if (helper.params.size() != builtin.arity) {
    throw std::logic_error(fmt::format("the helper of `{}` takes {} parameters, its row {}", builtin.word,
                                       helper.params.size(), builtin.arity));
  }
  if (builtin.digits.has(lang)) helper.params.insert(helper.params.begin(), DigitTable);
  return ir_text::document({function(0, std::string(builtin.word), helper.params, helper.body, true)}, semantics);
}

}  // namespace nrx_backend::helpers
