// Rust copies arrays and tuples (of copyable values) where it uses them by
// value; the engine shares them. A value stored where it could be changed
// apart from where it came from is copied, one hidden function per shape.
// A vector, string or struct is moved instead, and sharing a moved value is
// never seen.
#pragma once

#include <vector>

#include "compilers/rust/lower_state.hpp"

namespace nrx_rust::lowering {

bool copied(const Shape& shape);
// A borrowed value's shape, through any number of `&`.
Shape through(Shape shape);
Shape shape_of_type(const ast::Type& type);
// What the compiler can tell of a value's shape: Other when nothing.
Shape shape_of(const Lowering& lo, const ast::Expr& expr);
// A value the closure being lowered returns, its shape told in its scope:
// Unknown where it could be an array or tuple the compiler cannot see.
void note_returned(Lowering& lo, const ast::Expr& expr);
// What a closure returns: its `-> T`, else what its values showed.
Shape closure_result(const ast::Closure& closure, const std::vector<Shape>& values);
// What `for x in <iterable>` binds each turn.
Shape element_shape(const Lowering& lo, const ast::Expr& iterable);

// Where a stored value goes: a binding declared without `mut` (which may
// share a value no one changes), a function's result (where a binding of
// the function's own, which ends with it, is moved out), or anywhere else.
enum class Into { Fixed, Returned, Any };

// A value stored: a copy where Rust copies and the copy could be seen.
ir::ExprPtr lower_stored(Lowering& lo, const ast::Expr& expr, Into into);
std::vector<ir::ExprPtr> lower_stored_in_order(Lowering& lo,
                                               const std::vector<const ast::Expr*>& operands);
// Whether storing `expr` copies it (`into` Any).
bool copies(const Lowering& lo, const ast::Expr& expr);
// An array's length is fixed, which its copies rely on: refused on one.
void refuse_growing_array(const Lowering& lo, const ast::Expr& method);
ir::ExprPtr copy_of(Lowering& lo, ir::ExprPtr value, const Shape& shape, const Span& span);

// The bindings a `move` closure captures and may change, each copied now
// into a binding of the closure's own, declared in the current scope.
void take_captures(Lowering& lo, const ast::Expr& closure);

// The hidden functions that copy, after the program's own.
std::vector<ir::Function> copy_functions(Lowering& lo);

}  // namespace nrx_rust::lowering
