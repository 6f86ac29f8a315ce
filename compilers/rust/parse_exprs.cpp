/*
 * Parses Rust expressions by recursive descent into `ast::Expr` nodes, working from weakest to
 * tightest binding. `parse_expr` takes assignment, `parse_range` takes ranges, `parse_binary`
 * walks the precedence levels, and `parse_cast` and `parse_unary` take casts and prefix operators.
 * `parse_postfix` then adds calls, indexing, fields and methods to what `parse_primary` returns,
 * and `parse_primary` dispatches on the token kind. Constructs the engine does not take, such as
 * bit operators, chained comparisons, open-ended ranges outside `[…]`, byte strings and repeat
 * arrays, are refused at the offending token's span. A call to a name imported as an effect keeps
 * its key but passes over its closure argument token by token, keeping only that argument's span.
 */
#include "compilers/rust/parse_exprs.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/messages.hpp"
#include "compilers/rust/parse_macros.hpp"
#include "compilers/rust/parse_patterns.hpp"
#include "compilers/rust/parse_stmts.hpp"
#include "compilers/rust/parse_types.hpp"

namespace nrx_rust::parsing {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::ExprPtr;

// True only when `name` is in the program's imports and is mapped to exactly `op`. A missing name,
// or one imported as another op, gives false.
bool imported(const Parser& p, const std::string& name, ast::Op op) {
  const auto found = p.program.imports.find(name);
  return found != p.program.imports.end() && found->second == op;
}

// Whether `name` is a method that hands its receiver on unchanged, called
// without arguments.
bool passes_on(const Parser& p, const Token& name) {
  // The caller is positioned on the `.`, so `name` is `peek(1)`, and `peek(2)` and `peek(3)` must
  // be the empty `()` of a call such as `.clone()`.
  return name.kind == Tok::Ident && lowering::passes_on(name.text) && p.peek(2).punct("(") &&
         p.peek(3).punct(")");
}

// The span runs from `start` to the last consumed token, so the operator must already be consumed
// when this is called.
ExprPtr wrap(const Parser& p, ExprKind kind, ExprPtr inner, const Span& start) {
  auto outer = make(kind, start);
  outer->a = std::move(inner);
  outer->span = p.from(start);
  return outer;
}

// The harness takes an effect closure's body as the value's expression:
// a return type has no place there.
void refuse_closure_return_type(const Parser& p) {
  // This only peeks and consumes nothing. It steps over an optional `move` and then either `||` or
  // a `|…|` list, and looks for `->` after it. Example: in `move |x| -> i32 {…}`, `at` goes 1
  // (`|`), 3 (closing `|`), 4 (`->`), so the return type is refused. If the end of the file comes
  // before a closing `|`, it returns and leaves the report to the later scan.
  std::size_t at = p.peek().ident("move") ? 1 : 0;
  if (p.peek(at).punct("||")) {
    ++at;
  } else if (p.peek(at).punct("|")) {
    for (++at; !p.peek(at).punct("|"); ++at) {
      if (p.peek(at).kind == Tok::End) return;
    }
    ++at;
  } else {
    return;
  }
  if (p.peek(at).punct("->")) refuse(p.peek(at).span, msg::kEffectReturnType);
}

// The key, then the closure passed over token by token: the effect
// harness compiles it, with whatever Rust it holds.
std::vector<ExprPtr> parse_effect_args(Parser& p) {
  // This is the span of the `(`, which the errors below point at.
  const Span open = p.peek().span;
  p.next();  // (
  std::vector<ExprPtr> args;
  // An empty call is refused because both the key and the closure are required.
  if (p.peek().punct(")")) refuse(open, msg::kEffectArguments);
  args.push_back(parse_expr(p));
  p.expect_punct(",");
  const Span start = p.peek().span;
  refuse_closure_return_type(p);
  int depth = 0;
  // `depth` counts brackets opened inside the closure, so a `,` or `)` only ends it at depth zero.
  // Example: in `|x| f(x, y)`, the comma inside `f(…)` is at depth 1 and is passed over.
  while (depth > 0 || !(p.peek().punct(")") || p.peek().punct(","))) {
    if (p.at(Tok::End)) refuse(open, msg::kEffectArguments);
    const Token& token = p.next();
    if (token.punct("(") || token.punct("[") || token.punct("{")) ++depth;
    if (token.punct(")") || token.punct("]") || token.punct("}")) --depth;
  }
  // If no token was consumed, the second argument is empty, as in `effect(key, )`, and is refused.
  if (p.peek().span.begin == start.begin) refuse(start, msg::kEffectArguments);
  // The closure becomes a `Skipped` node that spans its tokens; its contents are never parsed
  // here.
  args.push_back(make(ExprKind::Skipped, p.from(start)));
  // A trailing comma is allowed, but anything other than `)` after it, such as a third argument,
  // is refused.
  p.eat_punct(",");
  if (!p.eat_punct(")")) refuse(p.peek().span, msg::kEffectArguments);
  return args;
}

ExprPtr parse_dot(Parser& p, ExprPtr value, const Span& start) {
  p.next();  // .
  if (p.eat_ident("await")) return wrap(p, ExprKind::Await, std::move(value), start);
  const Token& member = p.peek();
  // Only an unsuffixed integer is a tuple field (`t.0`). A suffixed number falls through to
  // `expect_name`, which refuses it as not a name.
  if (member.kind == Tok::Number && member.integer && member.suffix.empty()) {
    auto field = make(ExprKind::Field, start);
    field->a = std::move(value);
    field->number = p.next().number;
    field->span = p.from(start);
    return field;
  }
  const std::string name = p.expect_name();
  std::vector<ast::Type> turbofish;  // `collect::<Vec<_>>()`
  if (p.peek().punct("::")) {
    p.next();
    turbofish = parse_generic_args(p);
  }
  // Without `(`, the name is a field access, and any turbofish parsed above is dropped.
  if (!p.peek().punct("(")) {
    auto field = make(ExprKind::Member, start);
    field->a = std::move(value);
    field->text = name;
    field->span = p.from(start);
    return field;
  }
  // Example: `x.clone().to_owned()` arrives here with a receiver `Method` named `clone` that has
  // no arguments. The second call is folded into that node instead of adding one.
  const bool merged = value->kind == ExprKind::Method && value->items.empty() &&
                      lowering::passes_on(value->text) && lowering::passes_on(name) &&
                      p.peek(1).punct(")");
  if (merged) {
    // `.clone()` or `.to_owned()` anywhere in the chain is what it checks.
    p.next();
    p.next();
    // Once the node holds a name that `lowering::copies` accepts, later names in the chain do not
    // replace it.
    if (!lowering::copies(value->text)) value->text = name;
    value->span = p.from(start);
    return value;
  }
  auto method = make(ExprKind::Method, start);
  method->a = std::move(value);
  method->text = name;
  // Only a single type argument is kept; a turbofish with more arguments is parsed and discarded.
  if (turbofish.size() == 1) method->type = std::move(turbofish.front());
  method->items = parse_args(p, ")");
  method->span = p.from(start);
  return method;
}

// This is declared ahead of `parse_postfix`, which uses it for `[…]`. Its definition in turn needs
// `parse_binary`, which is defined later.
ExprPtr parse_index(Parser& p);

// Each operator applied to the value nests it one level deeper, except a
// method that hands its receiver on unchanged (`.clone()`): a chain of
// those becomes one node, so a long chain costs no depth.
ExprPtr parse_postfix(Parser& p, ExprPtr value) {
  // Every node in the chain starts at the receiver's span, so each one covers the whole chain so
  // far.
  const Span start = value->span;
  const Levels levels(p);
  for (;;) {
    if (!p.peek().punct("?") && !p.peek().punct("(") && !p.peek().punct("[") &&
        !p.peek().punct(".")) {
      return value;
    }
    // Each postfix operator calls `enter`, except a method call that `passes_on` accepts.
    if (!(p.peek().punct(".") && passes_on(p, p.peek(1)))) p.enter(p.peek().span);
    if (p.eat_punct("?")) {
      value = wrap(p, ExprKind::Try, std::move(value), start);
    } else if (p.peek().punct("(")) {
      auto call = make(ExprKind::Call, start);
      // Only a bare name imported as an effect takes the effect argument form; a path or method
      // call uses ordinary arguments.
      const bool effect =
          value->kind == ExprKind::Name && imported(p, value->text, ast::Op::Effect);
      call->a = std::move(value);
      call->items = effect ? parse_effect_args(p) : parse_args(p, ")");
      call->span = p.from(start);
      value = std::move(call);
    } else if (p.eat_punct("[")) {
      auto index = make(ExprKind::Index, start);
      index->a = std::move(value);
      index->b = parse_index(p);
      p.expect_punct("]");
      index->span = p.from(start);
      value = std::move(index);
    } else {
      value = parse_dot(p, std::move(value), start);
    }
  }
}

ExprPtr parse_unary(Parser& p) {
  const Span start = p.peek().span;
  // `&&` arrives as one token and is recorded as a single `&`, so `&&x` yields one `Unary` node.
  // `mut` is only taken after a reference operator.
  for (const std::string_view op : {"-", "!", "*", "&", "&&"}) {
    if (!p.peek().punct(op)) continue;
    p.next();
    auto unary = make(ExprKind::Unary, start);
    unary->is_mut = (op == "&" || op == "&&") && p.eat_ident("mut");
    unary->op = op == "&&" ? "&" : op;
    const Nested nested(p, p.peek().span);
    unary->a = parse_unary(p);
    unary->span = p.from(start);
    return unary;
  }
  // With no prefix operator, the operand is a primary followed by its postfix operators.
  return parse_postfix(p, parse_primary(p));
}

// Each cast after the first nests the value one level deeper.
ExprPtr parse_cast(Parser& p) {
  const Span start = p.peek().span;
  ExprPtr value = parse_unary(p);
  const Levels levels(p);
  while (p.peek().ident("as")) {
    const Span as = p.next().span;
    // The first `as` costs no `enter`; only a cast of a cast does. Example: in `x as i64 as f64`,
    // only the second `as` enters.
    if (value->kind == ExprKind::Cast) p.enter(as);
    auto cast = make(ExprKind::Cast, start);
    cast->a = std::move(value);
    cast->type = parse_type(p);
    cast->span = p.from(start);
    value = std::move(cast);
  }
  return value;
}

// Binary operators by precedence, lowest first; comparisons do not chain.
// A chain `a + b + c` nests to the left: each operator after the first puts
// the chain so far one level deeper, so a long chain is bounded as nesting
// is.
ExprPtr parse_binary(Parser& p, int level) {
  // Levels 0 to 4 are `||`, `&&`, comparisons, additive and multiplicative; level 5, one past the
  // table, goes to casts. Example: for `a + b * c`, level 3 reads `a`, meets `+`, and its level-4
  // right operand takes `b * c`.
  static const std::vector<std::vector<std::string_view>> kLevels = {
      {"||"}, {"&&"}, {"==", "!=", "<", "<=", ">", ">="}, {"+", "-"}, {"*", "/", "%"}};
  if (level == static_cast<int>(kLevels.size())) return parse_cast(p);
  const Span start = p.peek().span;
  ExprPtr left = parse_binary(p, level + 1);
  const auto& ops = kLevels[static_cast<std::size_t>(level)];
  const Levels levels(p);
  for (bool first = true;; first = false) {
    const Token& token = p.peek();
    // Bit operators are refused before the level check, so `a & b` is refused at whatever level it
    // is met. A prefix `&` never reaches here because `parse_unary` consumed it.
    if (token.kind == Tok::Punct &&
        (token.text == "&" || token.text == "|" || token.text == "^" || token.text == "<<" ||
         token.text == ">>")) {
      refuse(token.span, msg::kBitOperator, token.text);
    }
    if (token.kind != Tok::Punct || std::ranges::find(ops, token.text) == ops.end()) return left;
    // The first operator at this level costs no `enter`; each later one does.
    if (!first) p.enter(token.span);
    auto binary = make(ExprKind::Binary, start);
    binary->op = p.next().text;
    binary->a = std::move(left);
    // The right operand is parsed one level up, so operators of the same level group to the left:
    // `a - b - c` is `(a - b) - c`.
    binary->b = parse_binary(p, level + 1);
    binary->span = p.from(start);
    left = std::move(binary);
    // At the comparison level, a second comparison right after the first, as in `a < b < c`, is
    // refused.
    if (level == 2 && p.peek().kind == Tok::Punct &&
        std::ranges::find(ops, p.peek().text) != ops.end()) {
      refuse(p.peek().span, msg::kChainedComparison);
    }
  }
}

// What `[…]` holds: an index, or a range that slices, whose ends may be
// left open (`v[1..]`, `v[..n]`, `v[..]`).
ExprPtr parse_index(Parser& p) {
  const Span start = p.peek().span;
  const Nested nested(p, start);
  // A leading `..` or `..=` leaves the low end null: `v[..n]` and `v[..]` both give a `Range` with
  // a null `a`.
  const bool open = p.peek().punct("..") || p.peek().punct("..=");
  ExprPtr low = open ? nullptr : parse_binary(p, 0);
  if (!p.peek().punct("..") && !p.peek().punct("..=")) return low;
  auto range = make(ExprKind::Range, start);
  range->inclusive = p.next().text == "..=";
  range->a = std::move(low);
  // The high end is left null when `]` follows at once, as in `v[1..]`.
  if (!p.peek().punct("]")) range->b = parse_binary(p, 0);
  // `v[..=]` and `v[1..=]` are refused, because an inclusive range needs its upper end.
  if (range->inclusive && !range->b) refuse(range->span, msg::kOpenRange);
  range->span = p.from(start);
  return range;
}

ExprPtr parse_range(Parser& p) {
  const Span start = p.peek().span;
  // Outside `[…]`, a range with no start is refused.
  if (p.peek().punct("..") || p.peek().punct("..=")) refuse(p.peek().span, msg::kOpenRange);
  ExprPtr left = parse_binary(p, 0);
  if (!p.peek().punct("..") && !p.peek().punct("..=")) return left;
  auto range = make(ExprKind::Range, start);
  range->inclusive = p.next().text == "..=";
  range->a = std::move(left);
  // A range with no end is refused here, as in `for i in 0.. {`. A range takes one upper end, so a
  // second `..` is left to the caller.
  if (p.peek().punct("{") || p.peek().punct(")") || p.peek().punct("]") || p.peek().punct(";")) {
    refuse(range->span, msg::kOpenRange);
  }
  range->b = parse_binary(p, 0);
  range->span = p.from(start);
  return range;
}

// Whether the next token can begin an expression (after `return`).
bool starts_expression(const Parser& p) {
  const Token& token = p.peek();
  if (token.kind == Tok::End) return false;
  // Any word other than `else` can start an expression, as can any punctuation that is not a
  // closer or a separator. So `return;` carries no value, while `return -1` does.
  if (token.kind != Tok::Punct) return !token.ident("else");
  return !(token.punct(";") || token.punct("}") || token.punct(")") || token.punct("]") ||
           token.punct(","));
}

ExprPtr parse_closure(Parser& p, const Span& start) {
  auto node = make(ExprKind::Closure, start);
  node->closure = std::make_unique<ast::Closure>();
  if (!p.eat_punct("||")) {
    p.expect_punct("|");
    // Parameters are read up to the closing `|`, and a `,` is required after each parameter that
    // is not followed by `|`.
    while (!p.eat_punct("|")) {
      node->closure->params.push_back(parse_param(p, false));
      if (!p.peek().punct("|")) p.expect_punct(",");
    }
  }
  if (p.eat_punct("->")) {
    node->closure->returns = parse_type(p);
    // After a return type the body must be a block, and the token found instead is reported.
    if (!p.peek().punct("{")) p.refuse_expected("`{`");
  }
  node->closure->body = parse_expr(p);
  node->span = p.from(start);
  return node;
}

// `Name { field: value, field }` of a struct the program declares.
ExprPtr parse_struct_literal(Parser& p, const std::string& name, const Span& start) {
  auto node = make(ExprKind::Struct, start);
  node->text = name;
  p.next();  // {
  while (!p.eat_punct("}")) {
    // Functional update syntax (`..base`) is refused.
    if (p.peek().punct("..")) refuse(p.peek().span, msg::kStructBase);
    const Span field_span = p.peek().span;
    std::string field = p.expect_name();
    if (p.eat_punct(":")) {
      node->items.push_back(parse_expr(p));
    } else {  // shorthand: the binding of the same name
      auto value = make(ExprKind::Name, field_span);
      value->text = field;
      value->segments = {field};
      node->items.push_back(std::move(value));
    }
    node->keys.push_back(std::move(field));
    if (!p.peek().punct("}")) p.expect_punct(",");
  }
  node->span = p.from(start);
  return node;
}

// A name, a path such as `String::from`, or a macro call.
ExprPtr parse_path(Parser& p) {
  const Span start = p.peek().span;
  // A path that starts with `::` is refused.
  if (p.peek().punct("::")) refuse(start, msg::kPath, "::");
  std::vector<std::string> segments{p.expect_name()};
  // The only other caller, `parse_word`, refuses `Self` when `self_type` is empty, so `Self` here
  // is always replaced by a type name.
  if (segments.front() == "Self") segments.front() = p.self_type;
  // Only a single declared struct name followed by `{` is a literal. When `p.no_struct` is set,
  // the `{` is left for the caller.
  if (segments.size() == 1 && p.structs.contains(segments.front()) && p.peek().punct("{") &&
      !p.no_struct) {
    return parse_struct_literal(p, segments.front(), start);
  }
  for (;;) {
    // A turbofish or path segment after an effect name is refused.
    if (segments.size() == 1 && p.peek().punct("::") &&
        imported(p, segments.front(), ast::Op::Effect)) {
      refuse(p.peek().span, msg::kEffectTurbofish);
    }
    // Generic arguments inside a path are parsed and dropped: `Vec::<i32>::new` gives the segments
    // `Vec` and `new`.
    if (p.peek().punct("::") && p.peek(1).punct("<")) {
      p.next();
      parse_generic_args(p);
    } else if (p.eat_punct("::")) {
      segments.push_back(p.expect_name());
    } else {
      break;
    }
  }
  // A single-segment name followed by `!` is a macro, and `serde_json::json!` is handled as
  // `json!`. A `!` after any other path is refused below.
  if (p.peek().punct("!") && segments.size() == 1) return parse_macro(p, segments.front(), start);
  if (p.peek().punct("!") && segments == std::vector<std::string>{"serde_json", "json"}) {
    return parse_macro(p, "json", start);
  }
  if (p.peek().punct("!")) refuse_macro(segments, start);
  // The futures crate's `join_all` joins the operations as the engine's does.
  if (futures_join_all(segments)) {
    auto name = make(ExprKind::Name, start);
    // The name is chosen by the path's length, and it is registered as `JoinAll` in the imports so
    // that later lookups by `imported` see it.
    name->text = segments.size() == 3 ? "futures::future::join_all" : "futures::join_all";
    p.program.imports[name->text] = ast::Op::JoinAll;
    name->span = p.from(start);
    return name;
  }
  // A single segment gives a `Name`, and more give a `Path`. `text` is the first segment in both
  // cases.
  auto path = make(segments.size() == 1 ? ExprKind::Name : ExprKind::Path, start);
  path->text = segments.front();
  path->segments = std::move(segments);
  path->span = p.from(start);
  return path;
}

ExprPtr parse_punct_primary(Parser& p) {
  const Span start = p.peek().span;
  const NoStruct guard(p, false);
  if (p.peek().punct("||") || p.peek().punct("|")) return parse_closure(p, start);
  if (p.peek().punct("{")) return parse_block_expr(p);
  if (p.peek().punct("[")) {
    auto array = make(ExprKind::Array, start);
    array->items = parse_args(p, "]");
    array->span = p.from(start);
    return array;
  }
  if (p.eat_punct("(")) {
    // `()` is a `Unit` node and `(x)` returns `x` itself with no node of its own. `(x,)` is a
    // one-item tuple: the loop takes the `,` and then breaks on `)`.
    if (p.eat_punct(")")) return make(ExprKind::Unit, p.from(start));
    ExprPtr first = parse_expr(p);
    if (p.eat_punct(")")) return first;
    auto tuple = make(ExprKind::Tuple, start);
    tuple->items.push_back(std::move(first));
    while (!p.eat_punct(")")) {
      p.expect_punct(",");
      if (p.eat_punct(")")) break;
      tuple->items.push_back(parse_expr(p));
    }
    tuple->span = p.from(start);
    return tuple;
  }
  if (p.peek().punct("::")) return parse_path(p);
  p.refuse_expected("an expression");
}

// A string literal; byte and C strings are refused.
ExprPtr parse_string(Parser& p) {
  const Token& token = p.peek();
  const Span start = token.span;
  // Only an unprefixed or `r`-prefixed string is kept, and its raw flag and prefix are carried on
  // to the node.
  if (!token.prefix.empty() && token.prefix != "r") refuse(start, msg::kByteString);
  auto string = make(ExprKind::String, start);
  string->text = token.text;
  string->raw = token.raw;
  string->prefix = token.prefix;
  p.next();
  return string;
}

// A character is the one-character string it holds: the engine has no
// character type, and serde_json writes a char as that string.
ExprPtr parse_char(Parser& p) {
  const Token& token = p.next();
  // A byte character (`b'a'`) is refused; any other character's text becomes a `String` node.
  if (token.prefix == "b") refuse(token.span, msg::kByteLiteral);
  auto string = make(ExprKind::String, token.span);
  string->text = token.text;
  return string;
}

// `return`, `break` and `continue`.
ExprPtr parse_jump(Parser& p) {
  const Token& token = p.peek();
  const Span start = token.span;
  if (token.ident("return")) {
    p.next();
    auto ret = make(ExprKind::Return, start);
    if (starts_expression(p)) ret->a = parse_expr(p);
    ret->span = p.from(start);
    return ret;
  }
  p.next();
  // `parse_word` calls this only for `return`, `break` or `continue`, so a token that is not
  // `return` is `break` or `continue`.
  auto jump = make(token.text == "break" ? ExprKind::Break : ExprKind::Continue, start);
  if (p.at(Tok::Lifetime)) jump->label = p.next().text;
  // `break` with a value is refused, whenever `starts_expression` says a value follows the jump.
  if (starts_expression(p)) refuse(p.peek().span, msg::kBreakValue);
  jump->span = p.from(start);
  return jump;
}

// An operand that starts with a word: a keyword's construct or a path.
ExprPtr parse_word(Parser& p) {
  const Token& token = p.peek();
  const Span start = token.span;
  if (token.ident("true") || token.ident("false")) {
    auto boolean = make(ExprKind::Bool, start);
    // `true` is stored as the number 1 and `false` as 0.
    boolean->number = p.next().text == "true" ? 1 : 0;
    return boolean;
  }
  if (token.ident("if")) return parse_if(p);
  if (token.ident("while")) return parse_while(p, std::nullopt, start);
  if (token.ident("loop")) return parse_loop(p, std::nullopt, start);
  if (token.ident("for")) return parse_for(p, std::nullopt, start);
  if (token.ident("move")) {
    p.next();
    auto closure = parse_closure(p, start);
    closure->closure->moves = true;
    return closure;
  }
  if (token.ident("return") || token.ident("break") || token.ident("continue")) {
    return parse_jump(p);
  }
  if (token.ident("match")) return parse_match(p);
  // `self` is a name only when `self_type` is non-empty; otherwise it falls into the refused
  // keywords below.
  if (token.ident("self") && !p.self_type.empty()) {
    p.next();
    auto self = make(ExprKind::Name, start);
    self->text = "self";
    self->segments = {"self"};
    return self;
  }
  for (const std::string_view word : {"unsafe", "async", "let", "self", "Self", "super", "crate"}) {
    // `Self` is refused only when `self_type` is empty; otherwise it goes on to `parse_path`,
    // which replaces it.
    if (token.ident(word) && !(word == "Self" && !p.self_type.empty())) {
      refuse(start, msg::kKeyword, word);
    }
  }
  return parse_path(p);
}

}  // namespace

// Assignment groups to the right: in `a = b = c`, `b = c` is the value assigned to `a`. The target
// can be any range-level expression, and nothing here checks that it can be assigned to.
ExprPtr parse_expr(Parser& p) {
  const Span start = p.peek().span;
  const Nested nested(p, start);
  ExprPtr target = parse_range(p);
  static constexpr std::array<std::string_view, 6> kAssign = {"=", "+=", "-=", "*=", "/=", "%="};
  for (const std::string_view op : kAssign) {
    if (!p.peek().punct(op)) continue;
    p.next();
    auto assign = make(ExprKind::Assign, start);
    assign->op = op;
    assign->a = std::move(target);
    assign->b = parse_expr(p);
    assign->span = p.from(start);
    return assign;
  }
  return target;
}

ExprPtr parse_primary(Parser& p) {
  switch (p.peek().kind) {
    case Tok::Number: return parse_number(p);
    case Tok::String: return parse_string(p);
    case Tok::Char: return parse_char(p);
    case Tok::Lifetime: return parse_labelled(p);
    case Tok::End: p.refuse_expected("an expression");
    case Tok::Punct: return parse_punct_primary(p);
    case Tok::Ident: break;
  }
  return parse_word(p);
}

// `f32` is refused, and so is any suffix other than `f64` or an integer type.
ExprPtr parse_number(Parser& p) {
  const Token& token = p.next();
  if (token.suffix == "f32") refuse(token.span, msg::kF32);
  if (!token.suffix.empty() && token.suffix != "f64" && !is_integer_type(token.suffix)) {
    refuse(token.span, msg::kNumberSuffix, token.suffix);
  }
  auto number = make(ExprKind::Number, token.span);
  number->number = token.number;
  // A whole number with an `f64` suffix, such as `1f64`, is marked as not an integer.
  number->integer = token.integer && token.suffix != "f64";
  // An integer suffix such as `255u8` has the literal checked against that type and attaches a
  // `Number` type that names it.
  if (is_integer_type(token.suffix)) {
    check_integer_literal(token.span, token.text, token.number, token.suffix);
    ast::Type type;
    type.kind = ast::Kind::Number;
    type.integer = token.suffix;
    number->type = std::move(type);
  }
  return number;
}

// The caller leaves the opening bracket as the next token, and this consumes everything through
// `close`. A trailing comma is accepted because `close` is checked again after each comma.
std::vector<ExprPtr> parse_args(Parser& p, std::string_view close) {
  const NoStruct guard(p, false);
  const Pos open = p.peek().span.start;
  p.next();  // the opening bracket
  std::vector<ExprPtr> args;
  while (!p.eat_punct(close)) {
    args.push_back(parse_expr(p));
    // [x; n] repeats: the engine has no array of a given length.
    if (close == "]" && args.size() == 1 && p.peek().punct(";")) refuse(open, msg::kRepeatArray);
    if (!p.peek().punct(close)) p.expect_punct(",");
  }
  return args;
}

}  // namespace nrx_rust::parsing
