/*
 * Reads patterns in two grammars. parse_pattern reads bindings: names, `_` and tuples, reading
 * through `&`. parse_match_pattern joins with `|` the alternatives that parse_single_pattern
 * reads: literals, inclusive ranges, `_`, None, bindings, and Some/Ok/Err around a nested arm
 * pattern. parse_pattern and parse_single_pattern each enter a Nested level, so patterns nested
 * too deeply are refused by depth. parse_param reads a parse_pattern followed by an optional or
 * required type.
 */
#include "compilers/rust/parse_patterns.hpp"

#include <memory>
#include <string>
#include <utility>

#include "compilers/rust/messages.hpp"
#include "compilers/rust/parse_exprs.hpp"
#include "compilers/rust/parse_types.hpp"

namespace nrx_rust::parsing {
namespace {

using ast::Expr;
using ast::ExprKind;

ast::Pattern parse_single_pattern(Parser& p) {
  using Shape = ast::Pattern::Shape;
  const Span start = p.peek().span;
  const Nested nested(p, start);
  ast::Pattern pattern;
  // A number, possibly negative, a string, a character or a bool.
  const auto literal = [&]() -> std::shared_ptr<Expr> {
    const Span where = p.peek().span;
    // A leading `-` is taken only before a number, and it builds a Unary `-` node around that
    // number, so `-3` becomes Unary(-, 3).
    if (p.eat_punct("-")) {
      if (!p.at(Tok::Number)) refuse(where, msg::kMatchPattern);
      auto value = make(ExprKind::Unary, where);
      value->op.assign(1, '-');
      value->a = parse_number(p);
      value->span = p.from(where);
      return value;
    }
    return parse_primary(p);
  };
  // true and false are identifiers, so this test must come before the binding branch, or they
  // would be read as names to bind.
  const bool is_literal = p.at(Tok::Number) || p.at(Tok::String) || p.at(Tok::Char) ||
                          p.peek().punct("-") ||
                          p.peek().ident("true") || p.peek().ident("false");
  if (is_literal) {
    pattern.shape = Shape::Literal;
    pattern.low = literal();
    // Only the inclusive range `a..=b` is taken, its upper bound read the same way as the lower
    // one; `..` is refused.
    if (p.peek().punct("..=")) {
      p.next();
      pattern.shape = Shape::Range;
      pattern.high = literal();
    } else if (p.peek().punct("..")) {
      refuse(p.peek().span, msg::kMatchPattern);
    }
  } else if (p.peek().ident("_")) {
    p.next();
    pattern.shape = Shape::Wild;
  } else if (p.peek().ident("None")) {
    p.next();
    pattern.shape = Shape::None;
  } else if ((p.peek().ident("Some") || p.peek().ident("Ok") || p.peek().ident("Err")) &&
             p.peek(1).punct("(")) {
    const std::string variant = p.next().text;
    pattern.shape = variant == "Some" ? Shape::Some : variant == "Ok" ? Shape::Ok : Shape::Err;
    p.next();  // (
    pattern.items.push_back(parse_match_pattern(p));
    p.expect_punct(")");
  } else if (p.at(Tok::Ident) && !p.peek(1).punct("(") && !p.peek(1).punct("{") &&
             !p.peek(1).punct("::") && !p.peek(1).punct("@")) {
    pattern.is_mut = p.eat_ident("mut");
    if (p.peek().ident("ref")) refuse(p.peek().span, msg::kMatchPattern);
    pattern.name = p.expect_name();
  } else {
    refuse(start, msg::kMatchPattern);
  }
  pattern.span = p.from(start);
  return pattern;
}

}  // namespace

ast::Pattern parse_pattern(Parser& p) {
  ast::Pattern pattern;
  const Span start = p.peek().span;
  const Nested nested(p, start);
  if (p.eat_punct("(")) {
    pattern.shape = ast::Pattern::Shape::Tuple;
    while (!p.eat_punct(")")) {
      pattern.items.push_back(parse_pattern(p));
      if (!p.peek().punct(")")) p.expect_punct(",");
    }
  } else if (p.eat_punct("&") || p.eat_punct("&&")) {  // references are read through
    return parse_pattern(p);
  } else {
    pattern.is_mut = p.eat_ident("mut");
    if (p.peek().ident("ref") || p.peek().punct("&") || p.peek().punct("[")) {
      refuse(p.peek().span, msg::kPattern);
    }
    pattern.name = p.expect_name();
    // `_` keeps its name but becomes Wild.
    if (pattern.name == "_") pattern.shape = ast::Pattern::Shape::Wild;
    if (p.peek().punct("(") || p.peek().punct("{") || p.peek().punct("::")) {
      refuse(start, msg::kPattern);
    }
  }
  pattern.span = p.from(start);
  return pattern;
}

ast::Param parse_param(Parser& p, bool typed) {
  ast::Param param;
  param.pattern = parse_pattern(p);
  if (p.eat_punct(":")) {
    param.type = parse_type(p);
  } else if (typed) {
    p.refuse_expected("`:` and a type");
  }
  return param;
}

ast::Pattern parse_match_pattern(Parser& p) {
  const Span start = p.peek().span;
  // A leading `|` is allowed. A single alternative is returned as it is, while `1 | 2..=5` gives
  // an Or of a Literal and a Range.
  p.eat_punct("|");
  ast::Pattern first = parse_single_pattern(p);
  if (!p.peek().punct("|")) return first;
  ast::Pattern any;
  any.shape = ast::Pattern::Shape::Or;
  any.items.push_back(std::move(first));
  while (p.eat_punct("|")) any.items.push_back(parse_single_pattern(p));
  any.span = p.from(start);
  return any;
}

}  // namespace nrx_rust::parsing
