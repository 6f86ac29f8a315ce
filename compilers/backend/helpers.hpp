// The shared helper functions behind `builtin` nodes: each is written in the
// core IR, under the rules of one language, and lowered like the program.
// The writers of the number helpers are here; those of the list helpers are
// in list_helpers.hpp; builtins.cpp names each in its built-in's row.
#pragma once

#include <string>
#include <string_view>

#include "compilers/backend/builtins.hpp"
#include "compilers/backend/ir.hpp"

namespace nrx_backend::helpers {

using builtins::Helper;
using builtins::Lang;

// A core IR document whose one function, the entry, is the helper of the
// built-in under the document's semantics (which must have it).
std::string document(ir::BuiltinName name, std::string_view semantics);

// Each takes x, the number.
Helper floor(Lang lang);
Helper ceil(Lang lang);
Helper trunc(Lang lang);
Helper round(Lang lang);
Helper abs(Lang lang);
Helper int_to_string(Lang lang);

// Each takes a and b.
Helper min(Lang lang);
Helper max(Lang lang);

// Each takes x and the digits after the point.
Helper round_digits(Lang lang);
Helper to_fixed(Lang lang);
Helper format_fixed(Lang lang);

// Python's format(x, fmt) for the types 'f', '%' and 'd': x (times 100 for
// '%'), the digits after the point (-1: an integer, 'd'), the width less what
// the format string fixes (the suffix, the point and fraction digits, the
// sign plus), the thousands separator ("" or one character), the plus sign
// of a number that is not negative ("", "+" or " "), the fill as a list of
// its runs by length (element k is k of it, up to the width; read only when
// the width is above 0), the share of the padding before the text (0 for
// '<', 1/2 for '^', 1), whether the sign goes before the padding ('='), and
// the suffix ("%" or "").
Helper format_number(Lang lang);

// Rust's `format!("{:>w$.d$}", x)` and its kin: x written as `{:.d$}` does
// (as `{}` does with d = -1, for an integer), with its sign, padded to w
// characters. It takes x, d, the room (w less the d + 1 characters of a
// fraction: what is left for the sign and the integer digits), the pads (an
// array whose element k is k fill characters, built once per execution by
// the front end) and the align: the share of the padding before the text, 1
// (">"), 0 ("<") or 0.5 ("^", the odd one after); 2 puts all of it between
// the sign and the digits (the `0` flag).
Helper pad_number(Lang lang);

}  // namespace nrx_backend::helpers
