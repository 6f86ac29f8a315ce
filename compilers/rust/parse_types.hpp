// Types as written, reduced to what the compiler uses: generic arguments,
// array elements and tuple items are kept as the type's items; an integer
// type is a number with its name kept. `f32` is refused here.
#pragma once

#include <string_view>
#include <vector>

#include "compilers/rust/parse_state.hpp"

namespace nrx_rust::parsing {

bool is_integer_type(std::string_view name);

// The values of an integer type. `wide` types reach past 2^53, where an f64
// stops holding every integer: there the bounds are the nearest f64s.
struct IntegerRange {
  double min;
  double max;
  bool wide = false;
};
IntegerRange integer_range(std::string_view type);

// Integers are exact below 2^53 in magnitude.
inline constexpr double kExactLimit = 0x1p53;

// A literal of an integer type that the type cannot hold, or past 2^53.
void check_integer_literal(const Span& span, std::string_view text, double value,
                           std::string_view type);

ast::Type parse_type(Parser& p);
// `<…>` after a path segment or a method name: the types in it.
std::vector<ast::Type> parse_generic_args(Parser& p);

}  // namespace nrx_rust::parsing
