#include "compilers/rust/lower_collections.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_copies.hpp"
#include "compilers/rust/lower_expr.hpp"
#include "compilers/rust/lower_kinds.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_refusals.hpp"
#include "compilers/rust/lower_scope.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Kind;

const Builtin* adapter_row(std::string_view name) {
  return method_row(name, [](const Builtin& row) { return row.link == Link::Adapter; });
}

// `v.iter()` (or `into_iter()`, `iter().rev()`) and the adapters after it,
// in order, each with its row.
struct Chain {
  const Expr* source = nullptr;
  bool reverse = false;
  std::vector<std::pair<const Expr*, const Builtin*>> adapters;
};

std::optional<Chain> chain_of(const Expr& expr) {
  const Expr* root = chain_root(expr);
  if (root == nullptr) return std::nullopt;
  Chain chain;
  for (const Expr* at = &expr; at != root; at = at->a.get()) {
    chain.adapters.insert(chain.adapters.begin(), {at, adapter_row(at->text)});
  }
  chain.source = root->a.get();
  if (!chain.adapters.empty() && chain.adapters.front().second->adapts == Adapts::Reverses) {
    chain.reverse = true;
    chain.adapters.erase(chain.adapters.begin());
  }
  for (const auto& [adapter, row] : chain.adapters) {
    if (row->adapts == Adapts::Reverses) refuse_as(*row, adapter->span);
  }
  return chain;
}

ir::ExprPtr ref_to(ir::BindingId id, const Span& span) { return node(ir::BindingRef{id}, span); }

ir::Stmt set(ir::BindingId id, ir::ExprPtr value, const Span& span) {
  return stmt(ir::Assign{ref_to(id, span), std::move(value), std::nullopt}, span);
}

ir::Stmt add_to(ir::BindingId id, ir::ExprPtr value, const Span& span) {
  return stmt(ir::Assign{ref_to(id, span), std::move(value), ir::BinaryOp::Add}, span);
}

// A loop over a vector's elements, each bound to `element`; backwards
// from the last with `reverse`.
ir::Stmt loop_over(Lowering& lo, ir::ExprPtr vector, bool reverse, ir::BindingId element,
                   ir::Block body, const Span& span) {
  const auto ref = [&](ir::BindingId id) { return ref_to(id, span); };
  if (!reverse) {
    ir::ForEach loop;
    loop.binding = element;
    loop.declare = true;
    loop.iterable = std::move(vector);
    loop.body = std::move(body);
    return stmt(std::move(loop), span);
  }
  const ir::BindingId source = hoisted(lo, span, std::move(vector));
  const ir::BindingId index = fresh(lo);
  ir::While loop;
  loop.init.push_back(stmt(ir::Declare{index, binary(ir::BinaryOp::Sub,
                                                     node(ir::Length{ref(source)}, span),
                                                     number(1, span), span)},
                           span));
  loop.test = binary(ir::BinaryOp::Ge, ref(index), number(0, span), span);
  loop.update.push_back(stmt(ir::Assign{ref(index), number(1, span), ir::BinaryOp::Sub}, span));
  loop.body.push_back(
      stmt(ir::Declare{element, node(ir::Index{ref(source), ref(index)}, span)}, span));
  for (auto& s : body) loop.body.push_back(std::move(s));
  return stmt(std::move(loop), span);
}

// The index and the element `enumerate` pairs.
ast::Type enumerated(std::optional<ast::Type> element) {
  ast::Type pair;
  pair.form = ast::Type::Form::Tuple;
  pair.items.resize(2);
  pair.items.front().kind = Kind::Number;
  if (element) pair.items.back() = std::move(*element);
  return pair;
}

// A chain's loop body as its adapters build it, at the top: the binding
// that holds the element as the adapters so far leave it, what it is known
// to be, and its shape while it is the source's own element.
struct Adapting {
  Lowering& lo;
  ir::Block& body;
  const Span& span;
  ir::BindingId current;
  std::optional<ast::Type> type;
  Shape shape;
};

void copy_element(Adapting& at, const Expr& adapter) {
  if (!copied(through(at.shape))) return;
  const ir::BindingId copy = fresh(at.lo);
  at.body.push_back(stmt(
      ir::Declare{copy, copy_of(at.lo, ref_to(at.current, at.span), through(at.shape), at.span)},
      adapter.span));
  at.current = copy;
  at.shape = {};
}

void index_element(Adapting& at, const Expr& adapter, ir::BindingId counter) {
  at.shape = {};
  const ir::BindingId pair = fresh(at.lo);
  ir::ArrayLit items;
  items.elements.push_back(ref_to(counter, at.span));
  items.elements.push_back(ref_to(at.current, at.span));
  at.body.push_back(stmt(ir::Declare{pair, node(std::move(items), adapter.span)}, at.span));
  at.body.push_back(add_to(counter, number(1, at.span), at.span));
  at.current = pair;
  at.type = enumerated(std::move(at.type));
}

// Skips to the next element where `test` holds.
void skip_when(Adapting& at, ir::ExprPtr test) {
  ir::If skip;
  skip.test = std::move(test);
  skip.then.push_back(stmt(ir::Continue{}, at.span));
  at.body.push_back(stmt(std::move(skip), at.span));
}

void filter_element(Adapting& at, const Expr& adapter, const Builtin& row) {
  expect_args(adapter, "." + adapter.text + "()", row.arity);
  auto keep = apply(at.lo, *adapter.items.front(), {at.current}, at.body,
                    {at.type ? &*at.type : nullptr});
  skip_when(at, node(ir::Unary{ir::UnaryOp::Not, std::move(keep)}, at.span));
}

void map_element(Adapting& at, const Expr& adapter, const Builtin& row) {
  at.shape = {};
  expect_args(adapter, "." + adapter.text + "()", row.arity);
  const Expr& closure = *adapter.items.front();
  auto value = apply(at.lo, closure, {at.current}, at.body, {at.type ? &*at.type : nullptr}, true);
  const bool some = row.adapts == Adapts::MapsSome;
  ast::Type made = called_type(at.lo, closure, {at.type ? *at.type : ast::Type{}});
  if (some) made = held(made);
  at.type.reset();
  if (made.kind != Kind::Unknown || made.form != ast::Type::Form::Plain) at.type = std::move(made);
  const ir::BindingId next = fresh(at.lo);
  at.body.push_back(stmt(ir::Declare{next, std::move(value)}, adapter.span));
  if (some) skip_when(at, is_null(ref_to(next, at.span), at.span));
  at.current = next;
}

// The adapters' steps at the top of the loop's body, in order: the binding
// that holds the element as the last of them leaves it, and `type` what it
// is known to be. `counters` holds one binding per `enumerate`.
ir::BindingId lower_adapters(Lowering& lo, const Chain& chain,
                             const std::vector<ir::BindingId>& counters, ir::BindingId element,
                             std::optional<ast::Type>& type, ir::Block& body, const Span& span) {
  Adapting at{lo, body, span, element, std::move(type), element_shape(lo, *chain.source)};
  std::size_t counter = 0;
  for (const auto& [adapter, row] : chain.adapters) {
    switch (row->adapts) {
      case Adapts::Copies: copy_element(at, *adapter); break;
      case Adapts::Indexes: index_element(at, *adapter, counters[counter++]); break;
      case Adapts::Filters: filter_element(at, *adapter, *row); break;
      case Adapts::Maps:
      case Adapts::MapsSome: map_element(at, *adapter, *row); break;
      case Adapts::Reverses:  // taken out of the chain, or refused, by chain_of
      case Adapts::None: break;
    }
  }
  type = std::move(at.type);
  return at.current;
}

// A terminal method's step at the end of the loop's body: the binding of
// its result, and the element as the adapters leave it.
struct Folding {
  Lowering& lo;
  const Expr* terminal;
  ir::BindingId result;
  ir::BindingId current;
  const ast::Type* type;    // the element's, where known
  ir::BindingId position;   // with Fold::counts: the element's index
  ir::Block& body;
  const Span& span;
};

// What a terminal method makes of the chain's loop: its result's first
// value, and its step for each element.
struct Fold {
  ir::ExprPtr (*start)(Lowering& lo, const Expr* terminal, const Span& span);
  void (*step)(const Folding& at);
  bool counts = false;  // keeps the element's index in `position`
};

ir::ExprPtr zero(Lowering&, const Expr*, const Span& span) { return number(0, span); }
ir::ExprPtr none(Lowering&, const Expr*, const Span& span) {
  return constant({nrx_ir::ConstValue::Null{}}, span);
}

// The loop stops at the first element the closure says true for (false,
// `negated`), the result set to `found`.
void stop_at(const Folding& at, bool negated, ir::ExprPtr found) {
  auto test = apply(at.lo, *at.terminal->items.front(), {at.current}, at.body, {at.type});
  if (negated) test = node(ir::Unary{ir::UnaryOp::Not, std::move(test)}, at.span);
  ir::If hit;
  hit.then.push_back(set(at.result, std::move(found), at.span));
  hit.test = std::move(test);
  hit.then.push_back(stmt(ir::Break{}, at.span));
  at.body.push_back(stmt(std::move(hit), at.span));
}

// Rust's max keeps the last of equal elements, min the first.
void keep_if(const Folding& at, ir::BinaryOp better) {
  ir::If keep;
  keep.test = node(ir::Logical{ir::LogicalOp::Or, is_null(ref_to(at.result, at.span), at.span),
                               binary(better, ref_to(at.current, at.span),
                                      ref_to(at.result, at.span), at.span)},
                   at.span);
  keep.then.push_back(set(at.result, ref_to(at.current, at.span), at.span));
  at.body.push_back(stmt(std::move(keep), at.span));
}

constexpr Fold kCollect{
    [](Lowering&, const Expr*, const Span& span) { return node(ir::ArrayLit{}, span); },
    [](const Folding& at) {
      at.body.push_back(
          stmt(ir::Push{ref_to(at.result, at.span), ref_to(at.current, at.span)}, at.span));
    }};

// One loop over the source, the closures in place; its result in a binding
// declared before the statement. `terminal` is null for a chain of adapters
// used as a value, which is collected.
ir::ExprPtr lower_chain(Lowering& lo, const Chain& chain, const Expr* terminal, std::size_t arity,
                        const Fold& fold, const Span& span) {
  if (terminal != nullptr) expect_args(*terminal, "." + terminal->text + "()", arity);
  const ir::BindingId result = hoisted(lo, span, fold.start(lo, terminal, span));
  std::vector<ir::BindingId> counters;
  for (const auto& [adapter, row] : chain.adapters) {
    if (row->adapts == Adapts::Indexes) counters.push_back(hoisted(lo, span, number(0, span)));
  }
  const ir::BindingId position = fold.counts ? hoisted(lo, span, number(0, span)) : 0;
  auto source = lower_read(lo, *chain.source, 1);  // elements handed to closures

  ir::Block body;
  const ir::BindingId element = fresh(lo);
  std::optional<ast::Type> type = element_type(lo, *chain.source);
  const ir::BindingId current = lower_adapters(lo, chain, counters, element, type, body, span);
  fold.step(Folding{lo, terminal, result, current, type ? &*type : nullptr, position, body, span});
  lo.prelude->push_back(
      loop_over(lo, std::move(source), chain.reverse, element, std::move(body), span));
  return ref_to(result, span);
}

// A terminal method on a chain; null when its receiver is none.
ir::ExprPtr lower_terminal(Lowering& lo, const Expr& expr, const Builtin& row, const Fold& fold) {
  const auto chain = chain_of(*expr.a);
  if (!chain) return nullptr;
  return lower_chain(lo, *chain, &expr, row.arity, fold, expr.span);
}

// A value read twice: a binding as it is, anything else once into a new one.
ir::BindingId reused(Lowering& lo, const Expr& expr) {
  if (expr.kind == ExprKind::Name) {
    if (const auto local = lookup(lo, expr.text); local && !local->alias && !local->pair) {
      return local->id;
    }
  }
  return hoisted(lo, expr.span, lower_value(lo, expr));
}

// `v.contains(&x)` and `names.join(", ")`: a loop over the elements.
ir::ExprPtr lower_contains_or_join(Lowering& lo, const Expr& expr, const Builtin& row,
                                   bool contains) {
  const Span& span = expr.span;
  const auto ref = [&](ir::BindingId id) { return ref_to(id, span); };
  expect_args(expr, "." + expr.text + "()", row.arity);
  const ir::BindingId wanted = hoisted(lo, span, lower_value(lo, *expr.items.front()));
  const ir::BindingId result =
      hoisted(lo, span, contains ? constant({false}, span) : string("", span));
  const ir::BindingId first = hoisted(lo, span, constant({true}, span));
  auto vector = lower_read(lo, *expr.a, 1);
  const ir::BindingId element = fresh(lo);
  ir::Block body;
  if (contains) {
    ir::If hit;
    hit.test = binary(ir::BinaryOp::Eq, ref(element), ref(wanted), span);
    hit.then.push_back(set(result, constant({true}, span), span));
    hit.then.push_back(stmt(ir::Break{}, span));
    body.push_back(stmt(std::move(hit), span));
  } else {
    ir::If later;
    later.test = node(ir::Unary{ir::UnaryOp::Not, ref(first)}, span);
    later.then.push_back(add_to(result, ref(wanted), span));
    body.push_back(stmt(std::move(later), span));
    body.push_back(set(first, constant({false}, span), span));
    body.push_back(add_to(result, ref(element), span));
  }
  lo.prelude->push_back(loop_over(lo, std::move(vector), false, element, std::move(body), span));
  return ref(result);
}

// The keys a sort compares: for `sort_by`, the two sides of its
// `partial_cmp` (or `total_cmp`, `cmp`) and the `unwrap` or `expect` after
// a `partial_cmp`, which panics where two keys are unordered (a NaN); for
// `sort_by_key`, none (the closure is the key).
struct SortKeys {
  const Expr* left = nullptr;
  const Expr* right = nullptr;
  const Expr* unwrap = nullptr;
  const ast::Type* element = nullptr;  // the vector's elements', where known
};

const Expr* through_refs(const Expr* expr) {
  while (expr->kind == ExprKind::Unary && expr->op == "&") expr = expr->a.get();
  return expr;
}

// The comparison a `sort_by` closure's body makes: `a.partial_cmp(b)`, or
// that taken apart (`.unwrap()`); null for anything else.
const Builtin* comparison_in(const Expr*& body, const Expr*& unwrap) {
  if (body->kind != ExprKind::Method) return nullptr;
  if (const Builtin* row = method_row(
          body->text, [](const Builtin& r) { return r.after_partial_cmp; })) {
    if (row->panics) unwrap = body;
    body = body->a.get();
    if (body->kind != ExprKind::Method) return nullptr;
  }
  const Builtin* compare =
      method_row(body->text, [](const Builtin& r) { return r.compares != Compares::No; });
  return compare != nullptr && body->items.size() == compare->arity ? compare : nullptr;
}

SortKeys sort_keys(const Expr& closure, bool by_key) {
  if (closure.kind != ExprKind::Closure) refuse(closure.span, msg::kSortClosure);
  if (by_key) {
    if (closure.closure->params.size() != 1) refuse(closure.span, msg::kSortClosure);
    return {};
  }
  if (closure.closure->params.size() != 2) refuse(closure.span, msg::kSortClosure);
  const Expr* body = closure.closure->body.get();
  while (body->kind == ExprKind::Block && body->block->stmts.empty() && body->block->tail) {
    body = body->block->tail.get();
  }
  const Expr* unwrap = nullptr;
  const Builtin* compare = comparison_in(body, unwrap);
  if (compare == nullptr) refuse(closure.span, msg::kSortClosure);
  // Only a partial comparison's None (a NaN) is there to panic.
  if (compare->compares != Compares::Partially) unwrap = nullptr;
  if (unwrap != nullptr) {
    const Builtin* row =
        method_row(unwrap->text, [](const Builtin& r) { return r.after_partial_cmp; });
    expect_args(*unwrap, "." + unwrap->text + "()", row->arity);
  }
  return {body->a.get(), body->items.front().get(), unwrap};
}

// A value a comparison reads: a binding, or a read that has no effect and
// is lowered anew where it is read once more.
struct KeyValue {
  std::optional<ir::BindingId> binding;
  const Expr* read = nullptr;
};

bool plain_read(const Expr& expr) {
  switch (expr.kind) {
    case ExprKind::Name: return true;
    case ExprKind::Field:
    case ExprKind::Member: return plain_read(*expr.a);
    case ExprKind::Unary: return (expr.op == "&" || expr.op == "*") && plain_read(*expr.a);
    default: return false;
  }
}

// A key's values: a tuple's elements, compared in turn as Rust compares
// tuples, or the one value. A tuple's are kept in bindings (each is read
// up to three times); a plain read of one value is read again instead.
std::vector<KeyValue> key_values(Lowering& lo, const Expr& key, const Span& span) {
  const Expr* value = through_refs(&key);
  std::vector<const Expr*> items;
  if (value->kind == ExprKind::Tuple) {
    for (const auto& item : value->items) items.push_back(item.get());
  } else {
    items.push_back(&key);
  }
  std::vector<KeyValue> out;
  for (const Expr* item : items) {
    if (kind_of(lo, *item) == Kind::String) refuse(span, msg::kSortString);
    if (items.size() == 1 && plain_read(*item)) {
      out.push_back({std::nullopt, item});
    } else {
      out.push_back({hoisted(lo, item->span, lower_value(lo, *item)), nullptr});
    }
  }
  return out;
}

// A key that is a whole element of a vector of tuples (`a.partial_cmp(b)`):
// the element's values, each read once into a binding.
std::optional<std::vector<KeyValue>> tuple_element(Lowering& lo, const Expr& key,
                                                   const SortKeys& keys, const Span& span) {
  const Expr* value = through_refs(&key);
  if (keys.element == nullptr || keys.element->form != ast::Type::Form::Tuple || value->kind != ExprKind::Name) {
    return std::nullopt;
  }
  const auto local = lookup(lo, value->text);
  if (!local) return std::nullopt;
  std::vector<KeyValue> out;
  for (std::size_t i = 0; i < keys.element->items.size(); ++i) {
    if (keys.element->items[i].kind == Kind::String) refuse(span, msg::kSortString);
    auto read =
        node(ir::Index{ref_to(local->id, span), number(static_cast<double>(i), span)}, span);
    out.push_back({hoisted(lo, span, std::move(read)), nullptr});
  }
  return out;
}

// `a > b` on keys of one or more values: the first values that differ
// decide. With `partial_cmp(…).unwrap()` a pair of values neither ordered
// nor equal (a NaN) panics, and only on the way where the pair is not
// greater, so that the comparisons that move an element cost nothing more.
// `not_after` takes the statements of that way for a key of one value.
ir::ExprPtr key_after(Lowering& lo, const std::vector<KeyValue>& a,
                      const std::vector<KeyValue>& b, const Expr* unwrap, ir::Block& block,
                      ir::Block& not_after, const Span& span) {
  if (a.size() != b.size()) refuse(span, msg::kSortTuple);
  const auto copy = [&](const KeyValue& value) {
    return value.binding ? ref_to(*value.binding, span) : lower_value(lo, *value.read);
  };
  // After `a[i] > b[i]` and, on a tuple's way, `a[i] == b[i]` failed.
  const auto panic_unless = [&](ir::BinaryOp ordered, std::size_t i, ir::Block& into) {
    if (unwrap == nullptr) return;
    ir::If unordered;
    unordered.test =
        node(ir::Unary{ir::UnaryOp::Not, binary(ordered, copy(a[i]), copy(b[i]), span)}, span);
    // Rust's message, or expect's.
    auto message = unwrap->items.empty() ? string(std::string(msg::kUnwrapNone), span)
                                         : lower_value(lo, *unwrap->items.front());
    unordered.then.push_back(stmt(ir::Throw{std::move(message)}, span));
    into.push_back(stmt(std::move(unordered), span));
  };
  if (a.size() == 1) {
    panic_unless(ir::BinaryOp::Le, 0, not_after);
    return binary(ir::BinaryOp::Gt, copy(a[0]), copy(b[0]), span);
  }
  const ir::BindingId after = hoisted(lo, span, constant({false}, span));
  ir::Block* at = &block;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ir::If greater;
    greater.test = binary(ir::BinaryOp::Gt, copy(a[i]), copy(b[i]), span);
    greater.then.push_back(set(after, constant({true}, span), span));
    const bool last = i + 1 == a.size();
    if (!last) {
      ir::If equal;
      equal.test = binary(ir::BinaryOp::Eq, copy(a[i]), copy(b[i]), span);
      panic_unless(ir::BinaryOp::Lt, i, equal.otherwise);
      greater.otherwise.push_back(stmt(std::move(equal), span));
    } else {
      panic_unless(ir::BinaryOp::Le, i, greater.otherwise);
    }
    at->push_back(stmt(std::move(greater), span));
    if (!last) {
      auto& greater_node = std::get<ir::If>(at->back().node);
      at = &std::get<ir::If>(greater_node.otherwise.back().node).then;
    }
  }
  return ref_to(after, span);
}

// Whether a key is written as a tuple, or the comparison may panic: the
// keys are then compared value by value.
bool compared_in_parts(const Expr& key, const Expr* unwrap) {
  return unwrap != nullptr || through_refs(&key)->kind == ExprKind::Tuple;
}

// A `sort_by_key` closure's key for one element, its parameter bound to it.
std::vector<KeyValue> closure_key(Lowering& lo, const Expr& closure, ir::BindingId element,
                                     ir::Block& block, const Span& span) {
  const Scope scope(lo);
  const ast::Pattern& pattern = closure.closure->params.front().pattern;
  if (pattern.shape == ast::Pattern::Shape::Name) {
    declare(lo, pattern.name, element, Kind::Unknown);
  } else if (pattern.shape == ast::Pattern::Shape::Tuple) {
    destructure(lo, pattern, element, block);
  }
  return key_values(lo, *closure.closure->body, span);
}

// Whether the element at `a` goes after the one at `b`: its statements in
// `block`, and those to run when it does not in `not_after`.
ir::ExprPtr sorts_after(Lowering& lo, const Expr& closure, const SortKeys& keys, ir::BindingId a,
                        ir::BindingId b, ir::Block& block, ir::Block& not_after,
                        const Span& span) {
  const Prelude prelude(lo, &block);
  if (keys.left == nullptr) {
    if (compared_in_parts(*closure.closure->body, nullptr)) {
      auto ka = closure_key(lo, closure, a, block, span);
      auto kb = closure_key(lo, closure, b, block, span);
      return key_after(lo, ka, kb, nullptr, block, not_after, span);
    }
    auto ka = apply(lo, closure, {a}, block);
    auto kb = apply(lo, closure, {b}, block);
    if (kind_of(lo, *closure.closure->body) == Kind::String) {
      refuse(closure.span, msg::kSortString);
    }
    return binary(ir::BinaryOp::Gt, std::move(ka), std::move(kb), span);
  }
  const Scope scope(lo);
  const auto& params = closure.closure->params;
  for (std::size_t i = 0; i < 2; ++i) {
    if (params[i].pattern.shape != ast::Pattern::Shape::Name) {
      refuse(closure.span, msg::kSortClosure);
    }
    declare(lo, params[i].pattern.name, i == 0 ? a : b, Kind::Unknown);
  }
  auto whole_a = tuple_element(lo, *keys.left, keys, closure.span);
  auto whole_b = tuple_element(lo, *keys.right, keys, closure.span);
  if (whole_a && whole_b) {
    return key_after(lo, *whole_a, *whole_b, keys.unwrap, block, not_after, span);
  }
  if (compared_in_parts(*keys.left, keys.unwrap) || compared_in_parts(*keys.right, nullptr)) {
    auto ka = key_values(lo, *keys.left, closure.span);
    auto kb = key_values(lo, *keys.right, closure.span);
    return key_after(lo, ka, kb, keys.unwrap, block, not_after, span);
  }
  if (kind_of(lo, *keys.left) == Kind::String) refuse(closure.span, msg::kSortString);
  return binary(ir::BinaryOp::Gt, lower_value(lo, *keys.left), lower_value(lo, *keys.right), span);
}

// On numbers, by the back end's stable sort, in place: the comparison is
// a closure literal so that the back end can bring it into the entry.
void lower_sort(Lowering& lo, const Expr& expr, const Builtin& row, bool by_key, ir::Block& out) {
  const Span& span = expr.span;
  expect_args(expr, "." + expr.text + "()", row.arity);
  const Expr& closure = *expr.items.front();
  SortKeys keys = sort_keys(closure, by_key);
  const auto element = element_type(lo, *expr.a);
  keys.element = element ? &*element : nullptr;
  const Prelude prelude(lo, &out);
  auto vector = lower_value(lo, *expr.a);
  auto order = std::make_unique<ir::Function>();
  order->name = "order";
  order->span = span_of(span);
  {
    const FunctionScope function(lo, Context{false, {}});
    const ir::BindingId a = fresh(lo);
    const ir::BindingId b = fresh(lo);
    order->params.push_back(ir::Param{a, std::nullopt});
    order->params.push_back(ir::Param{b, std::nullopt});
    ir::If after;
    after.test = sorts_after(lo, closure, keys, a, b, order->body, after.otherwise, span);
    after.then.push_back(stmt(ir::Return{number(1, span)}, span));
    order->body.push_back(stmt(std::move(after), span));
    order->body.push_back(stmt(ir::Return{number(0, span)}, span));
  }
  out.push_back(stmt(ir::ExprStmt{builtin(ir::BuiltinName::Sort, std::move(vector),
                                          node(ir::FunctionExpr{std::move(order)}, span), span)},
                     span));
}

// A vector's methods take a vector, or a value the compiler cannot tell.
bool maybe_vector(const Lowering& lo, const Expr& receiver) {
  const Kind kind = kind_of(lo, receiver);
  return kind == Kind::Vec || kind == Kind::Unknown;
}

ir::ExprPtr or_null(ir::ExprPtr value, const Span& span) {
  return node(ir::Logical{ir::LogicalOp::Nullish, std::move(value),
                          constant({nrx_ir::ConstValue::Null{}}, span)},
              span);
}

// `v.first()`, `v.last()`.
ir::ExprPtr lower_end(Lowering& lo, const Expr& expr, const Builtin& row, bool last) {
  if (!maybe_vector(lo, *expr.a)) return nullptr;
  const Span& span = expr.span;
  expect_args(expr, "." + expr.text + "()", row.arity);
  const ir::BindingId vector = reused(lo, *expr.a);
  const auto ref = [&] { return ref_to(vector, span); };
  auto index = last ? binary(ir::BinaryOp::Sub, node(ir::Length{ref()}, span), number(1, span),
                             span)
                    : number(0, span);
  return or_null(node(ir::Index{ref(), std::move(index)}, span), span);
}

}  // namespace

const Expr* chain_root(const Expr& expr) {
  const Expr* at = &expr;
  while (at->kind == ExprKind::Method && adapter_row(at->text) != nullptr) at = at->a.get();
  const bool iter =
      at->kind == ExprKind::Method &&
      method_row(at->text, [](const Builtin& row) { return row.link == Link::Source; }) != nullptr;
  return iter ? at : nullptr;
}

void check_collected(const ast::Type& type, const Span& span) {
  if (type.kind != Kind::Vec) refuse(span, msg::kCollectInto);
}

bool collects(const Expr& expr) {
  return expr.kind == ExprKind::Method &&
         method_row(expr.text,
                    [](const Builtin& row) { return row.gives == Gives::ChainCollect; }) &&
         chain_root(*expr.a) != nullptr;
}

// Iterator chains.

ir::ExprPtr lower_chain_value(Lowering& lo, const Expr& expr, const Builtin&) {
  const auto chain = chain_of(expr);
  if (!chain) return nullptr;
  return lower_chain(lo, *chain, nullptr, 0, kCollect, expr.span);
}

ir::ExprPtr lower_sum(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_terminal(lo, expr, row, {zero, [](const Folding& at) {
                          at.body.push_back(add_to(at.result, ref_to(at.current, at.span), at.span));
                        }});
}

ir::ExprPtr lower_count(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_terminal(lo, expr, row, {zero, [](const Folding& at) {
                          at.body.push_back(add_to(at.result, number(1, at.span), at.span));
                        }});
}

ir::ExprPtr lower_any(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_terminal(
      lo, expr, row,
      {[](Lowering&, const Expr*, const Span& span) { return constant({false}, span); },
       [](const Folding& at) { stop_at(at, false, constant({true}, at.span)); }});
}

ir::ExprPtr lower_all(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_terminal(
      lo, expr, row,
      {[](Lowering&, const Expr*, const Span& span) { return constant({true}, span); },
       [](const Folding& at) { stop_at(at, true, constant({false}, at.span)); }});
}

ir::ExprPtr lower_find(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_terminal(lo, expr, row, {none, [](const Folding& at) {
                          stop_at(at, false, ref_to(at.current, at.span));
                        }});
}

ir::ExprPtr lower_position(Lowering& lo, const Expr& expr, const Builtin& row) {
  const Fold fold{none,
                  [](const Folding& at) {
                    stop_at(at, false, ref_to(at.position, at.span));
                    at.body.push_back(add_to(at.position, number(1, at.span), at.span));
                  },
                  true};
  return lower_terminal(lo, expr, row, fold);
}

ir::ExprPtr lower_max(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_terminal(lo, expr, row,
                        {none, [](const Folding& at) { keep_if(at, ir::BinaryOp::Ge); }});
}

ir::ExprPtr lower_min(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_terminal(lo, expr, row,
                        {none, [](const Folding& at) { keep_if(at, ir::BinaryOp::Lt); }});
}

ir::ExprPtr lower_fold(Lowering& lo, const Expr& expr, const Builtin& row) {
  const Fold fold{
      [](Lowering& lo, const Expr* terminal, const Span&) {
        return lower_value(lo, *terminal->items.front());
      },
      [](const Folding& at) {
        auto value = apply(at.lo, *at.terminal->items.back(), {at.result, at.current}, at.body,
                           {nullptr, at.type});
        at.body.push_back(set(at.result, std::move(value), at.span));
      }};
  return lower_terminal(lo, expr, row, fold);
}

ir::ExprPtr lower_collect(Lowering& lo, const Expr& expr, const Builtin& row) {
  const auto chain = chain_of(*expr.a);
  if (!chain) return nullptr;
  if (expr.type) check_collected(*expr.type, expr.span);
  return lower_chain(lo, *chain, &expr, row.arity, kCollect, expr.span);
}

ir::ExprPtr refuse_on_chain(Lowering&, const Expr& expr, const Builtin& row) {
  if (chain_of(*expr.a)) refuse_as(row, expr.span, expr.text);
  return nullptr;
}

// Vectors: an element that may be absent is an Option, null when it is.

ir::ExprPtr lower_first(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_end(lo, expr, row, false);
}

ir::ExprPtr lower_last(Lowering& lo, const Expr& expr, const Builtin& row) {
  return lower_end(lo, expr, row, true);
}

ir::ExprPtr lower_get(Lowering& lo, const Expr& expr, const Builtin& row) {
  if (!maybe_vector(lo, *expr.a)) return nullptr;
  expect_args(expr, "." + expr.text + "()", row.arity);
  return or_null(
      node(ir::Index{lower_read(lo, *expr.a, 1), lower_value(lo, *expr.items.front())}, expr.span),
      expr.span);
}

ir::ExprPtr lower_contains(Lowering& lo, const Expr& expr, const Builtin& row) {
  return maybe_vector(lo, *expr.a) ? lower_contains_or_join(lo, expr, row, true) : nullptr;
}

ir::ExprPtr lower_join(Lowering& lo, const Expr& expr, const Builtin& row) {
  return maybe_vector(lo, *expr.a) ? lower_contains_or_join(lo, expr, row, false) : nullptr;
}

void lower_extend(Lowering& lo, const Expr& expr, const Builtin& row, ir::Block& out) {
  expect_args(expr, "." + expr.text + "()", row.arity);
  refuse_growing_array(lo, expr);
  const Prelude prelude(lo, &out);
  const ir::BindingId element = fresh(lo);
  ir::Block body;
  body.push_back(stmt(ir::Push{lower_value(lo, *expr.a), ref_to(element, expr.span)}, expr.span));
  out.push_back(loop_over(lo, lower_value(lo, *expr.items.front()), false, element,
                          std::move(body), expr.span));
}

void lower_sort_by(Lowering& lo, const Expr& expr, const Builtin& row, ir::Block& out) {
  lower_sort(lo, expr, row, false, out);
}

void lower_sort_by_key(Lowering& lo, const Expr& expr, const Builtin& row, ir::Block& out) {
  lower_sort(lo, expr, row, true, out);
}

}  // namespace nrx_rust::lowering
