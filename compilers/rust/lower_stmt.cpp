/*
 * Lowers statements and statement-like expressions into IR blocks. lower_block_into walks a block
 * under its own Scope and Prelude, noting each refused statement so that one compile reports them
 * all. It then lowers the block's tail according to its Tail: as an effect, as the function's
 * result, or assigned into a target binding. lower_effect_stmt sends control flow, assignments and
 * builtin methods that change their receiver to their own lowerers. lower_result and lower_into
 * pass through `if`, `match` and blocks, so every branch ends in a Return or in an Assign to the
 * target. Loops become IR While or ForEach, each turn's variable bound in a fresh Scope under a
 * LoopScope.
 */
#include "compilers/rust/lower_stmt.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_borrows.hpp"
#include "compilers/rust/lower_calls.hpp"
#include "compilers/rust/lower_collections.hpp"
#include "compilers/rust/lower_copies.hpp"
#include "compilers/rust/lower_expr.hpp"
#include "compilers/rust/lower_ints.hpp"
#include "compilers/rust/lower_kinds.hpp"
#include "compilers/rust/lower_match.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_refusals.hpp"
#include "compilers/rust/lower_scope.hpp"
#include "compilers/rust/lower_unseen.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Kind;

void lower_stmt(Lowering& lo, const ast::Stmt& s, ir::Block& out) {
  // A statement without `let` is an expression run for its effect. For a `let`, the type is the
  // declared one, else the one inferred from the value, else an empty type when there is neither.
  if (!s.let) return lower_effect_stmt(lo, *s.expr, out);
  if (s.type && s.expr) check_declared(lo, *s.type, *s.expr);
  if (s.type && s.expr && collects(*s.expr)) check_collected(*s.type, s.type->span);
  const ast::Type type = s.type ? *s.type : s.expr ? type_of(lo, *s.expr) : ast::Type{};
  const Kind kind = type.kind;
  if (!s.expr) {
    declare_pattern(lo, *s.let, kind, out);
    // `let n: u32;` keeps its type for the value assigned later.
    if (s.type && s.let->shape == ast::Pattern::Shape::Name) {
      // A Name pattern makes declare_pattern declare exactly one name into the innermost scope, so
      // the last entry there is the Local just made.
      lo.scopes.back().back().second.numeric = numeric_of(*s.type);
    }
    return;
  }
  // The struct name comes from the declared type's name when it has one, else from what struct_of
  // tells of the value.
  bind(lo, *s.let, *s.expr, kind, out,
       s.type && !s.type->name.empty() ? s.type->name : struct_of(lo, *s.expr), s.type);
  if (s.let->shape != ast::Pattern::Shape::Name) return;
  const auto local = lookup(lo, s.let->name);
  // For an alias or a pair, the id stands for a place or the caller's pair, so no Result mark or
  // type is recorded against it.
  if (local->alias || local->pair) return;  // its id is the place's
  // A declared Result type, or a value result_error recognises, puts the binding in lo.results so
  // it is not taken apart later.
  if ((s.type && s.type->result) || result_error(lo, *s.expr)) lo.results.insert(local->id);
  lo.types[local->id] = type;
}

// A `{ … }` block standing as a statement.
void lower_block_stmt(Lowering& lo, const Expr& expr, Tail tail, ir::BindingId target,
                      ir::Block& out) {
  ir::BlockStmt block;
  // The block's statements stay nested in a BlockStmt; lower_block_into gives its names a Scope of
  // their own.
  lower_block_into(lo, *expr.block, tail, target, block.body);
  out.push_back(stmt(std::move(block), expr.span));
}

void lower_if(Lowering& lo, const Expr& expr, Tail tail, ir::BindingId target, ir::Block& out) {
  ir::If branch;
  check_condition(lo, *expr.a);
  branch.test = lower_value(lo, *expr.a);
  lower_block_into(lo, *expr.block, tail, target, branch.then);
  // An `else if` recurses into the otherwise branch with the same tail and target. A missing
  // `else` leaves otherwise empty, which lower_into refuses when a value is needed.
  if (expr.b && expr.b->kind == ExprKind::If) {
    lower_if(lo, *expr.b, tail, target, branch.otherwise);
  } else if (expr.b) {
    lower_block_into(lo, *expr.b->block, tail, target, branch.otherwise);
  }
  out.push_back(stmt(std::move(branch), expr.span));
}

// The body of a loop, with the loop's variable bound first when it has one
// (of the `element` type, where the compiler knows the elements'): a copy of
// its own where it is a `mut` array or tuple.
void lower_loop_body(Lowering& lo, const Expr& loop, const ast::Pattern* pattern,
                     std::optional<ir::BindingId> value, ir::Block& body, const Shape& shape = {},
                     const Numeric& numeric = {}, const ast::Type* element = nullptr) {
  // The LoopScope is made before the Scope and destroyed after it, so the loop's names go out of
  // sight before its label does.
  const LoopScope in_loop(lo, loop.label);
  const Scope scope(lo);
  if (pattern != nullptr && value) {
    if (pattern->shape == ast::Pattern::Shape::Name) {
      Local local;
      local.id = *value;
      local.kind = element ? element->kind : Kind::Unknown;
      local.type = element ? element->name : "";
      if (element) lo.types[*value] = *element;
      local.shape = shape;
      local.numeric = numeric;
      local.is_mut = pattern->is_mut;
      // A `mut` array or tuple variable gets a fresh binding holding a copy, so changes made
      // through it do not reach the element being iterated.
      if (pattern->is_mut && copied(shape)) {
        local.id = fresh(lo);
        body.push_back(stmt(
            ir::Declare{local.id, copy_of(lo, node(ir::BindingRef{*value}, pattern->span), shape,
                                          pattern->span)},
            pattern->span));
      }
      declare(lo, pattern->name, std::move(local));
    }
    // A tuple pattern takes the element apart by index. A wildcard pattern binds nothing.
    if (pattern->shape == ast::Pattern::Shape::Tuple) {
      destructure(lo, *pattern, *value, body, shape, tuple_items_of(element));
    }
  }
  // The loop body's tail value is discarded, so the target 0 is never read.
  lower_block_into(lo, *loop.block, Tail::Discard, 0, body);
}

// `for x in &mut v`: each `x` stands for its element, the elements walked
// by index.
void lower_borrowing_for(Lowering& lo, const Expr& expr, ir::Block& out) {
  const Expr& iterable = *expr.a;
  const Expr& source =
      iterable.kind == ExprKind::Unary && iterable.op == "&" ? *iterable.a : iterable;
  const Span& span = iterable.span;
  const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
  const ir::BindingId vector = fresh(lo);
  // The vector is evaluated once, before the loop, while its length is read again at every test.
  out.push_back(stmt(ir::Declare{vector, lower_value(lo, source)}, span));
  const ir::BindingId index = fresh(lo);
  ir::While loop;
  loop.label = expr.label;
  loop.init.push_back(stmt(ir::Declare{index, number(0, span)}, span));
  loop.test = binary(ir::BinaryOp::Lt, ref(index), node(ir::Length{ref(vector)}, span), span);
  loop.update.push_back(stmt(ir::Assign{ref(index), number(1, span), ir::BinaryOp::Add}, span));
  // The element's index, a binding of each turn's own for the closures made in it.
  const ir::BindingId at = fresh(lo);
  loop.body.push_back(stmt(ir::Declare{at, ref(index)}, expr.pattern->span));
  {
    const LoopScope in_loop(lo, expr.label);
    const Scope scope(lo);
    // Each name of the pattern becomes an alias of vector[at]. For example, on the third turn at
    // is 2, so reads and writes of `x` go to element 2.
    bind_element_aliases(lo, *expr.pattern, Place{vector, {at}});
    lower_block_into(lo, *expr.block, Tail::Discard, 0, loop.body);
  }
  out.push_back(stmt(std::move(loop), expr.span));
}

// `while` and `loop`.
void lower_while(Lowering& lo, const Expr& expr, ir::Block& out) {
  ir::While loop;
  loop.label = expr.label;
  // A test that needs statements runs at the top of each pass, which
  // leaves the loop when it is false.
  ir::Block top;
  // `loop` has no test expression; only `while` lowers one.
  if (expr.a) {
    // Statements the test needs land in `top` rather than before the loop, so they run again on
    // every pass.
    const Prelude before(lo, &top);
    check_condition(lo, *expr.a);
    loop.test = lower_value(lo, *expr.a);
  }
  if (!top.empty()) {
    ir::Block leave;
    leave.push_back(stmt(ir::Break{loop.label}, expr.span));
    // The test moves into an `if !test { break }` placed after its statements. For example, `while
    // let`-free `while v.iter().any(...)` recomputes its chain on each pass.
    top.push_back(stmt(ir::If{node(ir::Unary{ir::UnaryOp::Not, std::move(loop.test)}, expr.span),
                              std::move(leave), {}},
                       expr.span));
  }
  lower_loop_body(lo, expr, nullptr, std::nullopt, loop.body);
  // `top` is spliced in only after the body is lowered, at its start, so the test's statements run
  // before the body on each pass.
  loop.body.insert(loop.body.begin(), std::make_move_iterator(top.begin()),
                   std::make_move_iterator(top.end()));
  out.push_back(stmt(std::move(loop), expr.span));
}

// `for i in a..b`: a counter from a while it is below b (up to b with
// `..=`), each turn's `i` a binding of its own.
void lower_range_for(Lowering& lo, const Expr& expr, ir::Block& out) {
  const Expr& range = *expr.a;
  if (expr.pattern->shape == ast::Pattern::Shape::Tuple) refuse(expr.pattern->span, msg::kPattern);
  const ir::BindingId counter = fresh(lo);
  const ir::BindingId end = fresh(lo);
  ir::While loop;
  loop.label = expr.label;
  // Both ends are evaluated once, in init. For example, `0..3` gives 0, 1 and 2, while `0..=3`
  // also gives 3.
  loop.init.push_back(stmt(ir::Declare{counter, lower_value(lo, *range.a)}, range.a->span));
  loop.init.push_back(stmt(ir::Declare{end, lower_value(lo, *range.b)}, range.b->span));
  loop.test = binary(range.inclusive ? ir::BinaryOp::Le : ir::BinaryOp::Lt,
                     node(ir::BindingRef{counter}, range.span),
                     node(ir::BindingRef{end}, range.span), range.span);
  loop.update.push_back(stmt(ir::Assign{node(ir::BindingRef{counter}, range.span),
                                        number(1, range.span), ir::BinaryOp::Add},
                             range.span));
  // Each turn copies the counter into its own binding, so closures made in the body keep that
  // turn's value, and a `mut i` changed in the body leaves the count alone.
  const ir::BindingId value = fresh(lo);
  loop.body.push_back(
      stmt(ir::Declare{value, node(ir::BindingRef{counter}, range.span)}, expr.pattern->span));
  // The counter takes the type of the range's ends, as Rust infers it.
  const Numeric a = numeric_of(lo, *range.a);
  const Numeric b = numeric_of(lo, *range.b);
  // The start's integer type wins when it has one, else the end's. For example, in `0..n` with `n:
  // u32`, the literal 0 is not Integer, so `i` takes u32.
  lower_loop_body(lo, expr, &*expr.pattern, value, loop.body, {},
                  a.of == Numeric::Class::Integer ? a : b);
  out.push_back(stmt(std::move(loop), expr.span));
}

// An array iterated by value is a copy, as Rust iterates one.
void lower_for(Lowering& lo, const Expr& expr, ir::Block& out) {
  const Expr* iterable = expr.a.get();
  if (iterable->kind == ExprKind::Range) return lower_range_for(lo, expr, out);
  check_iterated(lo, *iterable);
  // A borrowed iteration walks the elements by index so that they can be changed in place.
  // Anything else becomes a ForEach over a stored copy of the value.
  if (borrows_elements(lo, *iterable)) return lower_borrowing_for(lo, expr, out);
  ir::ForEach loop;
  loop.label = expr.label;
  loop.binding = fresh(lo);
  loop.declare = true;
  loop.iterable = lower_stored(lo, *iterable, Into::Fixed);
  if (iterable->kind == ExprKind::Vec || iterable->kind == ExprKind::Array) {
    // A literal vector or array gives the loop a known bound. For example, `[1, 2, 3]` gives 3.
    loop.bound = static_cast<std::uint32_t>(iterable->items.size());
  }
  const auto element = element_type(lo, *iterable);
  lower_loop_body(lo, expr, &*expr.pattern, loop.binding, loop.body, element_shape(lo, *iterable),
                  {}, element ? &*element : nullptr);
  out.push_back(stmt(std::move(loop), expr.span));
}

// `break` and `continue`, to the innermost loop or the one labelled.
void lower_jump(Lowering& lo, const Expr& expr, ir::Block& out) {
  const bool is_break = expr.kind == ExprKind::Break;
  // Only the current function's or closure's loops count, so a `break` inside a closure inside a
  // loop is refused.
  const auto& loops = lo.contexts.back().loops;
  if (loops.empty()) refuse(expr.span, msg::kLoopOutside, is_break ? "break" : "continue");
  // A label must name one of the enclosing loops of this context.
  if (expr.label && std::ranges::find(loops, expr.label) == loops.end()) {
    refuse(expr.span, msg::kUnknownLabel, *expr.label);
  }
  if (is_break) {
    out.push_back(stmt(ir::Break{expr.label}, expr.span));
  } else {
    out.push_back(stmt(ir::Continue{expr.label}, expr.span));
  }
}

// What an assignment may change: a binding, an element or a member. (A
// write through `*` is a borrow's: `lower_write_through`.)
ir::ExprPtr lower_place(Lowering& lo, const Expr& expr) {
  switch (expr.kind) {
    case ExprKind::Name: {
      const auto local = lookup(lo, expr.text);
      // A constant is refused with its own message before the general unknown-name refusal.
      if (!local && lo.constants.contains(expr.text)) {
        refuse(expr.span, msg::kAssignConstant, expr.text);
      }
      if (!local) refuse(expr.span, msg::kUnknownName, expr.text);
      // A borrow's binding cannot be reassigned; changes through it go by `*` and
      // lower_write_through.
      if (local->alias || local->pair) refuse(expr.span, msg::kBorrowRebind, expr.text);
      return node(ir::BindingRef{local->id}, expr.span);
    }
    case ExprKind::Member: return node(ir::Member{lower_value(lo, *expr.a), expr.text}, expr.span);
    case ExprKind::Index: return lower_index(lo, expr, false, 0);
    case ExprKind::Field:
      // A tuple field `t.0` is an index, since tuples are arrays.
      return node(ir::Index{lower_value(lo, *expr.a), number(expr.number, expr.span)}, expr.span);
    default: break;
  }
  refuse(expr.span, msg::kAssignTarget);
}

void lower_assign(Lowering& lo, const Expr& expr, ir::Block& out) {
  std::optional<ir::BinaryOp> op;
  // A compound operator maps its first character to the arithmetic operation. For example, "-="
  // gives "-".
  if (expr.op != "=") op = arithmetic(std::string_view(expr.op).substr(0, 1));
  const bool deref = expr.a->kind == ExprKind::Unary && expr.a->op == "*";
  if (op) {
    // When the update is an integer one, lower_integer_update returns the whole checked result, so
    // it is assigned plainly, with no operator.
    if (auto checked = lower_integer_update(lo, expr)) {
      if (deref && writes_through(lo, *expr.a)) {
        return lower_write_through(lo, *expr.a, std::nullopt, std::move(checked), expr.span, out);
      }
      out.push_back(stmt(ir::Assign{lower_place(lo, *expr.a), std::move(checked), std::nullopt},
                         expr.span));
      return;
    }
  }
  // A write through `*` of a borrow goes to the borrowed place; anything else assigns the place
  // directly.
  if (deref && writes_through(lo, *expr.a)) {
    return lower_write_through(lo, *expr.a, op, lower_stored(lo, *expr.b, Into::Any), expr.span,
                               out);
  }
  out.push_back(stmt(ir::Assign{lower_place(lo, *expr.a), lower_stored(lo, *expr.b, Into::Any), op},
                     expr.span));
}

// `s.push_str(x)` or `s.push(c)` of a String (a character is a
// one-character string); a String borrowed is changed in its place.
void push_text(Lowering& lo, const Expr& expr, ir::Block& out) {
  if (writes_through(lo, *expr.a)) {
    // A borrowed String is appended in its place, as `+=` through the borrow.
    return lower_write_through(lo, *expr.a, ir::BinaryOp::Add,
                               lower_value(lo, *expr.items.front()), expr.span, out);
  }
  // Not declared `mut`: Rust lets `.push_str()` change it only through a borrow.
  if (expr.a->kind == ExprKind::Name) {
    if (const auto local = lookup(lo, expr.a->text); local && !local->is_mut) {
      refuse(expr.a->span, msg::kBorrowedPush, expr.a->text);
    }
  }
  // The text is appended as a `+=` on the place.
  out.push_back(stmt(ir::Assign{lower_place(lo, *expr.a), lower_value(lo, *expr.items.front()),
                                ir::BinaryOp::Add},
                     expr.span));
}

}  // namespace

void lower_push(Lowering& lo, const Expr& expr, const Builtin& row, ir::Block& out) {
  expect_args(expr, expr.text, row.arity);
  // A String receiver appends text. Any other receiver must not be an array that cannot grow, then
  // gets a Push of the stored value.
  if (kind_of(lo, *expr.a) == Kind::String) return push_text(lo, expr, out);
  refuse_growing_array(lo, expr);
  auto vector = lower_value(lo, *expr.a);
  out.push_back(stmt(ir::Push{std::move(vector), lower_stored(lo, *expr.items.front(), Into::Any)},
                     expr.span));
}

void lower_push_str(Lowering& lo, const Expr& expr, const Builtin& row, ir::Block& out) {
  // The argument count is checked against the builtin row before the text is appended.
  expect_args(expr, expr.text, row.arity);
  push_text(lo, expr, out);
}

// A refused statement is noted and passed over, its names bound all the
// same, so that one compile reports the refusals of every statement.
void lower_block_into(Lowering& lo, const ast::Block& block, Tail tail, ir::BindingId target,
                      ir::Block& out) {
  const Scope scope(lo);
  // Statements that an expression needs go straight into `out`, ahead of the statement being
  // lowered.
  const Prelude prelude(lo, &out);
  for (const ast::Stmt& s : block.stmts) {
    // A refused `let` still declares its names as Unknown, into a discarded block, so later
    // statements find them instead of raising unknown-name refusals.
    if (!noting(lo, [&] { lower_stmt(lo, s, out); }) && s.let) {
      ir::Block ignored;
      declare_pattern(lo, *s.let, Kind::Unknown, ignored);
    }
  }
  // The tail is noted separately, so a refused tail does not hide the refusals of the statements
  // before it.
  if (block.tail) noting(lo, [&] { lower_tail(lo, *block.tail, tail, target, out); });
}

void lower_tail(Lowering& lo, const Expr& expr, Tail tail, ir::BindingId target, ir::Block& out) {
  switch (tail) {
    case Tail::Discard: return lower_effect_stmt(lo, expr, out);
    case Tail::Result: return lower_result(lo, expr, out);
    case Tail::Into: return lower_into(lo, expr, target, out);
  }
}

void lower_effect_stmt(Lowering& lo, const Expr& expr, ir::Block& out) {
  switch (expr.kind) {
    case ExprKind::If: return lower_if(lo, expr, Tail::Discard, 0, out);
    case ExprKind::Match: return lower_match(lo, expr, Tail::Discard, 0, out);
    case ExprKind::Block: return lower_block_stmt(lo, expr, Tail::Discard, 0, out);
    case ExprKind::While:
    case ExprKind::Loop: return lower_while(lo, expr, out);
    case ExprKind::For: return lower_for(lo, expr, out);
    case ExprKind::Return:
      // `return v` is lowered as a result, so `return Ok(x)` and `return Err(e)` get the same
      // handling as a tail.
      if (expr.a) return lower_result(lo, *expr.a, out);
      out.push_back(stmt(ir::Return{nullptr}, expr.span));
      return;
    case ExprKind::Break:
    case ExprKind::Continue: return lower_jump(lo, expr, out);
    case ExprKind::Assign: return lower_assign(lo, expr, out);
    case ExprKind::Method:
      // A method the program defines itself, and a builtin that only reads, fall through and
      // become an expression statement.
      if (user_method(lo, expr)) break;
      if (const Builtin* row = method_row(
              expr.text, [](const Builtin& r) { return !r.reads_only(); })) {
        return row->statement(lo, expr, *row, out);
      }
      break;
    case ExprKind::Try:  // `Err(e)?` leaves with the error
      // Only `Err(...)?` is handled here; any other `?` is lowered as a value.
      if (is_call_of(*expr.a, "Err")) return lower_result(lo, *expr.a, out);
      break;
    default: break;
  }
  // Anything else is evaluated for its effect and its value dropped.
  out.push_back(stmt(ir::ExprStmt{lower_value(lo, expr)}, expr.span));
}

// Through `if` and blocks; any other value is returned as it is.
void lower_result(Lowering& lo, const Expr& expr, ir::Block& out) {
  if (is_call_of(expr, "Ok") || is_call_of(expr, "Err")) {
    const bool ok = expr.a->text == "Ok";
    // `Ok` and `Err` take exactly one argument.
    if (expr.items.size() != 1) {
      refuse(expr.span, msg::kArgumentCount, expr.a->text, 1, expr.items.size());
    }
    auto value = lower_stored(lo, *expr.items.front(), Into::Any);
    if (ok) {
      out.push_back(stmt(ir::Return{std::move(value)}, expr.span));
    } else {
      // An `Err` leaves through throw_err instead of a Return.
      throw_err(lo, std::move(value), expr.span, out);
    }
    return;
  }
  if (expr.kind == ExprKind::If) return lower_if(lo, expr, Tail::Result, 0, out);
  if (expr.kind == ExprKind::Match) return lower_match(lo, expr, Tail::Result, 0, out);
  if (expr.kind == ExprKind::Block) return lower_block_stmt(lo, expr, Tail::Result, 0, out);
  // A loop or other statement-only expression in result position is lowered as an effect, with no
  // Return added.
  if (statement_only(expr.kind)) return lower_effect_stmt(lo, expr, out);
  // What is returned is recorded before the Return is built.
  note_returned(lo, expr);
  out.push_back(stmt(ir::Return{lower_stored(lo, expr, Into::Returned)}, expr.span));
}

// An `if` or a block with statements of its own.
void lower_into(Lowering& lo, const Expr& expr, ir::BindingId target, ir::Block& out) {
  if (expr.kind == ExprKind::If) {
    // An `if` without `else` has no value to give on the false path, so it is refused.
    if (!expr.b) refuse(expr.span, msg::kIfWithoutElse);
    return lower_if(lo, expr, Tail::Into, target, out);
  }
  if (expr.kind == ExprKind::Match) return lower_match(lo, expr, Tail::Into, target, out);
  if (expr.kind == ExprKind::Block) return lower_block_stmt(lo, expr, Tail::Into, target, out);
  // A jump leaves before any value is made, so nothing is assigned to the target.
  if (expr.kind == ExprKind::Return || expr.kind == ExprKind::Break ||
      expr.kind == ExprKind::Continue) {
    return lower_effect_stmt(lo, expr, out);
  }
  // A plain value is assigned to the target binding.
  out.push_back(stmt(
      ir::Assign{node(ir::BindingRef{target}, expr.span), lower_value(lo, expr), std::nullopt},
      expr.span));
}

}  // namespace nrx_rust::lowering
