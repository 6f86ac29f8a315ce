/*
 * Lowers durable operations, the awaited calls that only the entry function may make, into IR
 * nodes. lower_durable first checks that the innermost context is the entry function. It then
 * sends `join_all` and `race` to lower_group and every other operation to lower_operation, and a
 * group's members also go through lower_operation, so groups are one level deep. An effect is
 * matched against the closure the harness scan found under the same key, and each capture becomes
 * a named member of the effect's input object. Captures that cannot be bound are collected in
 * lo.refusals, so all of them are reported rather than only the first.
 */
#include "compilers/rust/lower_durable.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "compilers/rust/lower_borrows.hpp"
#include "compilers/rust/lower_expr.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_refusals.hpp"
#include "compilers/rust/lower_scope.hpp"
#include "compilers/rust/messages.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;

// The key as the effect harness reads it from the source: only `\"` and
// `\\` are undone.
std::string harness_key(std::string_view raw) {
  // The first pass turns each backslash followed by a quote into a bare quote, so `a\"b` becomes
  // `a"b`.
  std::string quotes;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '"') ++i;
    quotes += raw[i];
  }
  // The second pass turns each doubled backslash into one, so `a\\b` becomes `a\b`; any other
  // escape, such as `\n`, keeps both of its characters.
  std::string out;
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    if (quotes[i] == '\\' && i + 1 < quotes.size() && quotes[i + 1] == '\\') ++i;
    out += quotes[i];
  }
  return out;
}

// The refusal marks a single point: start and end are the same position, and both offsets are 0.
Refusal refusal_at(std::size_t line, std::size_t column, std::string message) {
  const Pos pos{static_cast<std::uint32_t>(line), static_cast<std::uint32_t>(column)};
  return Refusal{Span{pos, pos, 0, 0}, std::move(message)};
}

// The type the compiler sees a binding to have, as Rust writes it; empty
// where it sees none.
std::string seen_type(const Local& local) {
  switch (local.kind) {
    case ast::Kind::Number:
      // An integer shows its own type name, such as `u8` or `i64`; any other number is written as
      // f64.
      return local.numeric.of == Numeric::Class::Integer ? local.numeric.type : "f64";
    case ast::Kind::String: return "String";
    case ast::Kind::Bool: return "bool";
    case ast::Kind::Struct: return local.type;
    case ast::Kind::Value: return "serde_json::Value";
    default: return "";
  }
}

// The closure itself runs in the effect harness: the program passes the
// values it captures, by name.
ir::ExprPtr lower_effect(Lowering& lo, const Expr& call) {
  const Expr& key = *call.items.front();
  // The key must be a plain string literal; a literal with a prefix is refused.
  if (key.kind != ExprKind::String || !key.prefix.empty()) refuse(key.span, msg::kEffectKey);
  // key.text is the compiler's reading of the literal, and it differs from the harness's reading
  // whenever the raw key holds an escape other than `\"` and `\\`. For example, `\n` stays as two
  // characters for the harness, so such a key is refused.
  if (harness_key(key.raw) != key.text) refuse(key.span, msg::kEffectKeyEscape);
  ir::ObjectLit input;
  if (!lo.closures_known) {  // the harness scan was refused: nothing to check against
    return node(ir::Effect{string(key.text, key.span), node(std::move(input), call.span)},
                call.span);
  }
  const auto found = lo.closures.find(key.text);
  // A key for which the scan found no closure is refused.
  if (found == lo.closures.end()) refuse(call.span, msg::kEffectNotFound);
  // Every capture the harness cannot bind is refused, each at its place.
  const auto& closure = *found->second;
  for (const auto& capture : closure.captures) {
    const auto local = lookup(lo, capture.name);
    // A captured name with no binding in scope is reported where the closure uses it.
    if (!local) {
      lo.refusals.push_back(refusal_at(capture.use_line, capture.use_column,
                                       fmt::format(msg::kEffectCapture, capture.name)));
    } else if (capture.type_name.empty()) {
      // A binding with no written type is reported where the capture was declared if that line is
      // known (nonzero), otherwise at its use, together with the type the compiler sees.
      const bool placed = capture.line != 0;
      lo.refusals.push_back(refusal_at(placed ? capture.line : capture.use_line,
                                       placed ? capture.column : capture.use_column,
                                       norvane_rust_extract::needs_type(closure, capture,
                                                                        seen_type(*local))));
    } else {
      // Each bound capture with a type is read now and passed under its own name, at the span of
      // the call's last argument.
      input.members.push_back(
          ir::ObjectMember{capture.name, read_local(lo, *local, call.items.back()->span)});
    }
  }
  // The refusals recorded in the loop do not stop the effect node from being built.
  return node(ir::Effect{string(key.text, key.span), node(std::move(input), call.span)},
              call.span);
}

ir::ExprPtr lower_operation(Lowering& lo, ast::Op op, const Expr& call) {
  const std::string& name = call.a->text;
  const Span& span = call.span;
  switch (op) {
    case ast::Op::Effect: return lower_effect(lo, call);
    case ast::Op::WaitForEvent:
      // The argument count is checked before any argument is lowered.
      expect_args(call, name, 1);
      return node(ir::Wait{lower_value(lo, *call.items.front())}, span);
    case ast::Op::Sleep:
      expect_args(call, name, 1);
      return node(ir::Sleep{lower_value(lo, *call.items.front())}, span);
    case ast::Op::Invoke: {
      // Invoke takes a target and an optional second argument; a call with none or more than two
      // is refused, and the message reports the count given.
      if (call.items.empty() || call.items.size() > 2) {
        refuse(span, msg::kArgumentCount, name, "1 or 2", call.items.size());
      }
      ir::Invoke invoke{lower_value(lo, *call.items.front()), {}};
      if (call.items.size() == 2) invoke.args.push_back(lower_value(lo, *call.items.back()));
      return node(std::move(invoke), span);
    }
    // A group can reach this switch only as a member of another group, because lower_durable sends
    // top-level groups to lower_group first, so here it is refused.
    case ast::Op::JoinAll:
    case ast::Op::Race: break;
  }
  refuse(span, msg::kGroupMember, name);
}

// `join_all(…)` and `race(…)` of a list of operations, not awaited.
ir::ExprPtr lower_group(Lowering& lo, ast::Op op, const Expr& call) {
  const std::string& name = call.a->text;
  expect_args(call, name, 1);
  const Expr& list = *call.items.front();
  // The single argument must be a literal list: `vec![…]`, an array or a tuple.
  if (list.kind != ExprKind::Vec && list.kind != ExprKind::Array &&
      list.kind != ExprKind::Tuple) {
    refuse(list.span, msg::kGroupList, name);
  }
  ir::Group group{op == ast::Op::JoinAll ? ir::GroupKind::All : ir::GroupKind::Any, {}};
  for (const auto& item : list.items) {
    // Each item must be a call whose callee names an operation; anything else, or a nested group,
    // is refused. A list of two such calls gives a group of two lowered operations in list order.
    const auto member = item->kind == ExprKind::Call ? operation(lo, *item->a) : std::nullopt;
    if (!member || *member == ast::Op::JoinAll || *member == ast::Op::Race) {
      refuse(item->span, msg::kGroupMember, name);
    }
    group.ops.push_back(lower_operation(lo, *member, *item));
  }
  return node(std::move(group), call.span);
}

}  // namespace

ir::ExprPtr lower_durable(Lowering& lo, ast::Op op, const Expr& call) {
  const std::string& name = call.a->text;
  // The entry check runs before any argument is examined.
  if (!lo.contexts.back().entry) refuse(call.span, msg::kNotEntry, name);
  if (op == ast::Op::JoinAll || op == ast::Op::Race) return lower_group(lo, op, call);
  return lower_operation(lo, op, call);
}

}  // namespace nrx_rust::lowering
