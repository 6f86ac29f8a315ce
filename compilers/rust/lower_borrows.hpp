// `&mut` borrows. The engine shares vectors and objects, so a borrow of one
// is the value itself; an f64, bool or String is a plain value, so a borrow
// of one stands for its place. A `let r = &mut x;` or `for x in &mut v`
// binding is an alias: reads and writes go to the place. A `&mut`
// parameter of such a type takes a pair of closures [get, set] over the
// caller's place.
#pragma once

#include <optional>
#include <string_view>

#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

// Whether a parameter of this type takes a [get, set] pair.
bool takes_pair(const ast::Type& type);
// A `&mut` of a vector or struct is the shared value itself.
bool borrows_collection(const ast::Type& type);

// The value a binding's name reads.
ir::ExprPtr read_local(Lowering& lo, const Local& local, const Span& span);
// An element, field and member path over a place.
ir::ExprPtr place_expr(const Place& place, const Span& span);

// `let r = &mut place;`, or `let r = x;` of a borrow `x`: `r` stands for
// the place. False when the value is no borrow.
bool bind_borrow(Lowering& lo, const ast::Pattern& pattern, const ast::Expr& value);
// The loop's variables as aliases of the element at `at` of `vector`.
void bind_element_aliases(Lowering& lo, const ast::Pattern& pattern, Place element);
// Whether `for x in <iterable>` borrows each element mutably.
bool borrows_elements(const Lowering& lo, const ast::Expr& iterable);

// The argument of a parameter that takes a pair.
ir::ExprPtr lower_pair_argument(Lowering& lo, const ast::Expr& arg, std::string_view callee);
// `&mut place` anywhere else: the shared vector or object itself.
ir::ExprPtr lower_borrow(Lowering& lo, const ast::Expr& expr);

// Whether a write to `target` goes through a borrow: `*x`, or `x` of a
// method (`x.push_str(…)`), where `x` is one. A write through `*` of
// anything else is refused: it would not reach what was borrowed.
bool writes_through(const Lowering& lo, const ast::Expr& target);
// `*x = v`, `*x op= v` and `x.push_str(v)` (`op` Add): the write goes to
// the borrow's place.
void lower_write_through(Lowering& lo, const ast::Expr& target, std::optional<ir::BinaryOp> op,
                         ir::ExprPtr value, const Span& span, ir::Block& out);

}  // namespace nrx_rust::lowering
