/*
 * Works out the shape of a value (array, tuple, vector, borrow, function, unknown or other) from
 * expressions and declared types, and uses it to decide where lowering must copy an array or tuple
 * rather than share it. shape_of and shape_of_type feed copied and copies; lower_stored wraps a
 * lowered value in a copier call when the value is such a shape and may be held elsewhere. copy_of
 * records each distinct shape once in lo.copiers and emits a call by id before that copier exists,
 * so copy_functions must run after all other lowering to build the functions those ids name.
 * take_captures rebinds a move closure's changeable captures to hoisted copies.
 */
#include "compilers/rust/lower_copies.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_borrows.hpp"
#include "compilers/rust/lower_expr.hpp"
#include "compilers/rust/lower_kinds.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_scope.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using Form = Shape::Form;

// Out of range yields an empty shape, so asking for element 0 of a shape with no items is
// harmless.
Shape item(const Shape& shape, std::size_t i) {
  return i < shape.items.size() ? shape.items[i] : Shape{};
}

// Arrays and vectors take their element shape from the first element alone, and only arrays keep a
// length: `[[1, 2], [3, 4]]` is an Array of length 2 whose item is an Array of length 2. An empty
// list gets an empty element shape.
Shape list_of(Form form, const std::vector<ast::ExprPtr>& items, const Lowering& lo) {
  if (form != Form::Tuple) {
    return Shape{form,
                 {items.empty() ? Shape{} : shape_of(lo, *items.front())},
                 form == Form::Array ? items.size() : 0};
  }
  Shape out{form, {}};
  for (const auto& element : items) out.items.push_back(shape_of(lo, *element));
  return out;
}

// What a function of the program declares it returns, by name.
Shape returned(const Lowering& lo, const std::string& name) {
  // An unknown name, or a function with no declared return type, gives an empty shape.
  const auto found = lo.functions.find(name);
  if (found == lo.functions.end()) return {};
  const auto& returns = lo.program.functions[found->second].returns;
  return returns ? shape_of_type(*returns) : Shape{};
}

// The receiver's struct name comes from struct_of; an unknown struct or a field it does not
// declare gives an empty shape.
Shape field_shape(const Lowering& lo, const Expr& member) {
  const auto found = lo.structs.find(struct_of(lo, *member.a));
  if (found == lo.structs.end()) return {};
  for (const auto& [field, type] : found->second->fields) {
    if (field == member.text) return shape_of_type(type);
  }
  return {};
}

Shape call_shape(const Lowering& lo, const Expr& expr) {
  const Expr& callee = *expr.a;
  if (callee.kind == ExprKind::Path) return returned(lo, join_path(callee));
  if (callee.kind != ExprKind::Name) return {};
  // A local is looked up before `Some`, so a binding named `Some` is called as a function value; a
  // Fn shape holds its result as item 0.
  if (const auto local = lookup(lo, callee.text)) {  // a closure or function value
    const Shape callee_shape = through(local->shape);
    return callee_shape.form == Form::Fn ? item(callee_shape, 0) : Shape{};
  }
  // `Some(x)` has x's shape, matching shape_of_type, where an Option is its value.
  if (callee.text == "Some" && expr.items.size() == 1) return shape_of(lo, *expr.items.front());
  return returned(lo, callee.text);
}

Shape method_shape(const Lowering& lo, const Expr& expr) {
  // A builtin row marked keeps_shape returns its receiver's shape; any other method is looked up
  // as the function `Struct::method`.
  if (method_row(expr.text, [](const Builtin& row) { return row.keeps_shape; })) {
    return shape_of(lo, *expr.a);
  }
  const std::string type = struct_of(lo, *expr.a);
  return type.empty() ? Shape{} : returned(lo, type + "::" + expr.text);
}

// Whether the value may be one that something else holds too: a binding,
// or a part of one, rather than a value made where it stands.
bool place_like(const Lowering& lo, const Expr& expr) {
  switch (expr.kind) {
    case ExprKind::Name: return lookup(lo, expr.text).has_value();
    case ExprKind::Unary: return expr.op == "*";
    case ExprKind::Field:
    case ExprKind::Member:
    case ExprKind::Index: return place_like(lo, *expr.a);
    case ExprKind::Block:
      // A block with any statements counts whatever its tail is; only a bare block defers to its
      // tail.
      return !expr.block->stmts.empty() || (expr.block->tail && place_like(lo, *expr.block->tail));
    case ExprKind::If:
    // Any branch may yield a binding, so an if or match always counts.
    case ExprKind::Match: return true;
    default: return false;
  }
}

// A binding of the function being lowered, its parameters included: it
// ends when the function returns.
bool own_binding(const Lowering& lo, const Expr& expr) {
  if (expr.kind != ExprKind::Name) return false;
  const auto local = lookup(lo, expr.text);
  // Aliases and pairs are excluded, and the local must belong to the innermost function context,
  // whose depth is lo.contexts.size().
  return local && !local->alias && !local->pair && local->function == lo.contexts.size();
}

// A binding declared without `mut` whose value nothing else changes.
bool fixed_source(const Lowering& lo, const Expr& expr) {
  if (expr.kind != ExprKind::Name) return false;
  const auto local = lookup(lo, expr.text);
  return local && local->fixed && !local->alias && !local->pair;
}

// A shape with what copies ignore (a function, an unseen value) as Other,
// so that one copier serves each layout.
Shape copyable(const Shape& shape) {
  // Fn and Unknown parts become empty shapes at every depth, so `(i32, fn)` and `(i32, ?)` compare
  // equal in lo.copiers and share one copier.
  if (shape.form == Form::Fn || shape.form == Form::Unknown) return {};
  Shape out{shape.form, {}, shape.length};
  for (const Shape& part : shape.items) out.items.push_back(copyable(part));
  return out;
}

// A binding that may hold an array or tuple the compiler cannot see, stored
// where Rust would copy it: refused rather than shared.
void refuse_unseen_copy(const Lowering& lo, const Expr& expr) {
  // Looks through one `*` for the name, but takes the shape of the whole expression; only a name
  // or `*name` is ever refused.
  const Expr& name = expr.kind == ExprKind::Unary && expr.op == "*" ? *expr.a : expr;
  if (name.kind == ExprKind::Name && shape_of(lo, expr).form == Form::Unknown) {
    refuse(expr.span, msg::kUnseenCopy, name.text);
  }
}

std::uint32_t copier_id(const Lowering& lo, std::size_t index) {
  // Copier ids follow the program's functions with a gap of one: with 3 functions, copier 0 is id
  // 4 and copier 1 is id 5.
  return static_cast<std::uint32_t>(lo.program.functions.size() + 1 + index);
}

// The names an expression reads, at any depth, closures included.
void names_in(const Expr& expr, std::set<std::string>& out) {
  // Every Name node is collected, function names included; the caller keeps only those that
  // resolve to locals.
  if (expr.kind == ExprKind::Name) out.insert(expr.text);
  if (expr.a) names_in(*expr.a, out);
  if (expr.b) names_in(*expr.b, out);
  for (const auto& element : expr.items) names_in(*element, out);
  for (const auto& arm : expr.arms) {
    if (arm.guard) names_in(*arm.guard, out);
    names_in(*arm.body, out);
  }
  if (expr.closure) names_in(*expr.closure->body, out);
  if (expr.block) {
    for (const auto& s : expr.block->stmts) {
      if (s.expr) names_in(*s.expr, out);
    }
    if (expr.block->tail) names_in(*expr.block->tail, out);
  }
}

// A function copying a value of `shape`: its elements or items copied in
// turn where they are arrays or tuples themselves. An array whose length
// the compiler knows is copied element by element without a loop.
ir::Function copier(Lowering& lo, const Shape& shape, std::uint32_t id) {
  const Span span{};
  const auto ref = [&](ir::BindingId binding) { return node(ir::BindingRef{binding}, span); };
  const auto part = [&](ir::ExprPtr value, const Shape& part_shape) {
    // A part that is itself an array or tuple is copied through its own copier, which copy_of may
    // register while this one is being built.
    return copied(part_shape) ? copy_of(lo, std::move(value), part_shape, span) : std::move(value);
  };
  ir::Function out;
  out.id = id;
  out.name = "copy";
  out.span = span_of(span);
  const ir::BindingId value = fresh(lo);
  out.params.push_back(ir::Param{value, std::nullopt});
  const bool tuple = shape.form == Form::Tuple;
  // A tuple, or an array of known length, returns one literal of indexed parts: an Array of length
  // 3 gives `return [v[0], v[1], v[2]]`.
  if (tuple || shape.length > 0) {
    ir::ArrayLit items;
    const std::size_t count = tuple ? shape.items.size() : shape.length;
    for (std::size_t i = 0; i < count; ++i) {
      items.elements.push_back(
          part(node(ir::Index{ref(value), number(static_cast<double>(i), span)}, span),
               tuple ? shape.items[i] : item(shape, 0)));
    }
    out.body.push_back(stmt(ir::Return{node(std::move(items), span)}, span));
    return out;
  }
  // Otherwise (a vector, or an array of length 0) a fresh empty array is filled by a loop pushing
  // each element, copied where needed.
  const ir::BindingId result = fresh(lo);
  out.body.push_back(stmt(ir::Declare{result, node(ir::ArrayLit{}, span)}, span));
  ir::ForEach loop;
  loop.binding = fresh(lo);
  loop.declare = true;
  loop.iterable = ref(value);
  loop.body.push_back(stmt(ir::Push{ref(result), part(ref(loop.binding), item(shape, 0))}, span));
  out.body.push_back(stmt(std::move(loop), span));
  out.body.push_back(stmt(ir::Return{ref(result)}, span));
  return out;
}

// Whether a closure's value may be an array or tuple the compiler cannot
// see: a parameter written without a type, or the value of a call through
// a function value whose result it does not know.
bool unseen(const Lowering& lo, const Expr& expr) {
  // Only values whose kind is unknown qualify. The Name case reads lo.closure's parameters, so
  // this is only reached while a closure is lowered.
  if (kind_of(lo, expr) != ast::Kind::Unknown) return false;
  switch (expr.kind) {
    case ExprKind::Name:
      return std::ranges::any_of(lo.closure->params, [&](const ast::Param& param) {
        return !param.type && param.pattern.shape == ast::Pattern::Shape::Name &&
               param.pattern.name == expr.text;
      });
    case ExprKind::Call: {
      const auto local = expr.a->kind == ExprKind::Name ? lookup(lo, expr.a->text) : std::nullopt;
      // A call through a local that is not a known function value has a result the compiler cannot
      // see.
      return local && through(local->shape).form != Form::Fn;
    }
    case ExprKind::Block: return expr.block->tail && unseen(lo, *expr.block->tail);
    default: return false;
  }
}

}  // namespace

bool copied(const Shape& shape) { return shape.form == Form::Array || shape.form == Form::Tuple; }

Shape through(Shape shape) {
  while (shape.form == Form::Ref && !shape.items.empty()) shape = Shape(shape.items.front());
  return shape;
}

Shape shape_of_type(const ast::Type& type) {
  // The borrow is tested first, so `&[i32; 3]` becomes Ref of an Array of length 3, its referent
  // shaped as the same type without the borrow.
  if (type.borrow != ast::Type::Borrow::None) {
    ast::Type referent = type;
    referent.borrow = ast::Type::Borrow::None;
    return Shape{Form::Ref, {shape_of_type(referent)}};
  }
  const auto first = [&] {
    return type.items.empty() ? Shape{} : shape_of_type(type.items.front());
  };
  // A type with a return type is a function, shaped by what it returns.
  if (!type.returns.empty()) return Shape{Form::Fn, {shape_of_type(type.returns.front())}};
  if (type.form == ast::Type::Form::Array) return Shape{Form::Array, {first()}, type.length};
  if (type.form == ast::Type::Form::Tuple) {
    Shape out{Form::Tuple, {}};
    for (const auto& part : type.items) out.items.push_back(shape_of_type(part));
    return out;
  }
  // Option and Result take their first type argument's shape: `Option<[i32; 2]>` is an Array of
  // length 2.
  if (type.option || type.result) return first();  // an Option is its value
  if (type.kind == ast::Kind::Vec) return Shape{Form::Vec, {first()}};
  return {};
}

Shape shape_of(const Lowering& lo, const Expr& expr) {
  switch (expr.kind) {
    case ExprKind::Array: return list_of(Form::Array, expr.items, lo);
    case ExprKind::Vec: return list_of(Form::Vec, expr.items, lo);
    case ExprKind::Tuple: return list_of(Form::Tuple, expr.items, lo);
    case ExprKind::Name: {
      // Locals come first, then constants (their declared type before their value), then functions
      // as Fn values.
      if (const auto local = lookup(lo, expr.text)) return local->shape;
      const auto constant = lo.constants.find(expr.text);
      if (constant == lo.constants.end()) {
        return lo.functions.contains(expr.text) ? Shape{Form::Fn, {returned(lo, expr.text)}}
                                                : Shape{};
      }
      return constant->second->type ? shape_of_type(*constant->second->type)
                                    : shape_of(lo, *constant->second->value);
    }
    case ExprKind::Unary:
      if (expr.op == "&") return Shape{Form::Ref, {shape_of(lo, *expr.a)}};
      return expr.op == "*" ? through(shape_of(lo, *expr.a)) : Shape{};
    case ExprKind::Index: {
      // Indexing with a string key gives an empty shape; a range index gives a Vec of the list's
      // element, whatever the list was.
      if (expr.b->kind == ExprKind::String) return {};
      const Shape list = through(shape_of(lo, *expr.a));
      if (expr.b->kind == ExprKind::Range) return Shape{Form::Vec, {item(list, 0)}};
      return list.form == Form::Array || list.form == Form::Vec ? item(list, 0) : Shape{};
    }
    case ExprKind::Field: {
      const Shape tuple = through(shape_of(lo, *expr.a));
      return tuple.form == Form::Tuple ? item(tuple, static_cast<std::size_t>(expr.number))
                                       : Shape{};
    }
    case ExprKind::Member: return field_shape(lo, expr);
    case ExprKind::Call: return call_shape(lo, expr);
    case ExprKind::Method: return method_shape(lo, expr);
    case ExprKind::Try: return shape_of(lo, *expr.a);
    case ExprKind::Block: return expr.block->tail ? shape_of(lo, *expr.block->tail) : Shape{};
    // An if is shaped by its first block's tail and a match by its first arm; other branches are
    // not looked at.
    case ExprKind::If: return expr.block->tail ? shape_of(lo, *expr.block->tail) : Shape{};
    case ExprKind::Match:
      return expr.arms.empty() ? Shape{} : shape_of(lo, *expr.arms.front().body);
    case ExprKind::Closure: {
      const auto found = lo.closure_results.find(&expr);
      // A result recorded in closure_results wins over the closure's written return type.
      if (found != lo.closure_results.end()) return Shape{Form::Fn, {found->second}};
      return expr.closure->returns ? Shape{Form::Fn, {shape_of_type(*expr.closure->returns)}}
                                   : Shape{};
    }
    default: return {};
  }
}

Shape element_shape(const Lowering& lo, const Expr& iterable) {
  const Shape shape = shape_of(lo, iterable);
  const Shape list = through(shape);
  if (list.form != Form::Array && list.form != Form::Vec) return {};
  // Iterating through a borrow binds borrows of the elements, so the element shape is wrapped in
  // Ref.
  if (shape.form == Form::Ref) return Shape{Form::Ref, {item(list, 0)}};
  return item(list, 0);
}

bool copies(const Lowering& lo, const Expr& expr) {
  // A fresh literal such as `(1, 2)` is not copied; only array or tuple values that may be held
  // elsewhere are.
  return copied(shape_of(lo, expr)) && place_like(lo, expr);
}

void refuse_growing_array(const Lowering& lo, const Expr& method) {
  if (through(shape_of(lo, *method.a)).form == Form::Array) {
    refuse(method.span, msg::kArrayGrows, method.text);
  }
}

void note_returned(Lowering& lo, const Expr& expr) {
  // Does nothing unless a closure's returned values are being collected.
  if (lo.closure_values == nullptr) return;
  Shape shape = shape_of(lo, expr);
  // A value that looks like nothing, yet could hide an array or tuple, is recorded as Unknown.
  if (shape.form == Form::Other && unseen(lo, expr)) shape = Shape{Form::Unknown, {}};
  lo.closure_values->push_back(std::move(shape));
}

Shape closure_result(const ast::Closure& closure, const std::vector<Shape>& values) {
  // A written return type wins; then the first array or tuple among the values, then Unknown, then
  // the first value: {Other, Tuple} gives the Tuple.
  if (closure.returns) return shape_of_type(*closure.returns);
  const auto copy = std::ranges::find_if(values, copied);
  if (copy != values.end()) return *copy;
  const auto unseen = std::ranges::find(values, Shape{Form::Unknown, {}});
  if (unseen != values.end()) return *unseen;
  return values.empty() ? Shape{} : values.front();
}

ir::ExprPtr lower_stored(Lowering& lo, const Expr& expr, Into into) {
  // Only storing into a fixed binding from a fixed source shares, skipping both the refusal and
  // the copy.
  const bool shared = into == Into::Fixed && fixed_source(lo, expr);
  // A function's own binding being returned skips only the unseen-copy refusal; it is still copied
  // when copies holds.
  if (!shared && !(into == Into::Returned && own_binding(lo, expr))) refuse_unseen_copy(lo, expr);
  ir::ExprPtr value = lower_value(lo, expr);
  if (!copies(lo, expr) || shared) return value;
  return copy_of(lo, std::move(value), shape_of(lo, expr), expr.span);
}

std::vector<ir::ExprPtr> lower_stored_in_order(Lowering& lo,
                                               const std::vector<const Expr*>& operands) {
  std::vector<ir::ExprPtr> out;
  for (const Expr* operand : operands) {
    // Each operand is stored as Into::Any, and the already lowered operands are passed to in_order
    // with it.
    out.push_back(in_order(lo, out, [&] { return lower_stored(lo, *operand, Into::Any); }));
  }
  return out;
}

ir::ExprPtr copy_of(Lowering& lo, ir::ExprPtr value, const Shape& written, const Span& span) {
  const Shape shape = copyable(written);
  // Shapes are compared after copyable, and lo.copiers is only appended to, so a shape's index,
  // and with it its copier id, never changes.
  auto found = std::ranges::find(lo.copiers, shape);
  if (found == lo.copiers.end()) {
    lo.copiers.push_back(shape);
    found = std::prev(lo.copiers.end());
  }
  const auto index = static_cast<std::size_t>(found - lo.copiers.begin());
  std::vector<ir::ExprPtr> args;
  args.push_back(std::move(value));
  return node(ir::Call{copier_id(lo, index), std::move(args)}, span);
}

void take_captures(Lowering& lo, const Expr& closure) {
  std::set<std::string> names;
  names_in(*closure.closure->body, names);
  for (const std::string& name : names) {
    const auto local = lookup(lo, name);
    // What is not declared `mut` cannot change on either side; a borrow
    // moved in still reaches its place.
    if (!local || !local->is_mut || local->alias || local->pair) continue;
    // An unknown shape could be an array or tuple that needs a copy the compiler cannot build, so
    // it is refused.
    if (local->shape.form == Form::Unknown) refuse(closure.span, msg::kUnseenCopy, name);
    ir::ExprPtr value = read_local(lo, *local, closure.span);
    if (copied(local->shape)) value = copy_of(lo, std::move(value), local->shape, closure.span);
    Local own = *local;
    // The hoisted copy is declared under the same name, so the closure body's lookups find it
    // rather than the outer binding.
    own.id = hoisted(lo, closure.span, std::move(value));
    own.fixed = false;
    declare(lo, name, std::move(own));
  }
}

std::vector<ir::Function> copy_functions(Lowering& lo) {
  std::vector<ir::Function> out;
  // A copier may ask for the copiers of its parts: the list grows meanwhile.
  for (std::size_t i = 0; i < lo.copiers.size(); ++i) {
    // Taken by value: a reference into lo.copiers could dangle when it reallocates during copier.
    const Shape shape = lo.copiers[i];
    out.push_back(copier(lo, shape, copier_id(lo, i)));
  }
  return out;
}

}  // namespace nrx_rust::lowering
