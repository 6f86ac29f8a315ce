/*
 * Parses a written type into `ast::Type`, keeping a kind, an integer name, a borrow, items,
 * callable parameters and returns, and a struct name. `parse_type` dispatches on the first token
 * and hands path types to `parse_type_path`, which classifies a type by its last segment.
 * `parse_generic_args` ends its loop through `eat_closing_angle`, which splits tokens such as `>>`
 * in place in the token vector. The integer helpers give each integer type's bounds as f64s and
 * refuse literals those bounds cannot hold.
 */
#include "compilers/rust/parse_types.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "compilers/rust/messages.hpp"

namespace nrx_rust::parsing {
namespace {

constexpr std::array<std::string_view, 12> kIntegerTypes = {
    "i8", "i16", "i32", "i64", "i128", "isize", "u8", "u16", "u32", "u64", "u128", "usize"};

std::vector<ast::Type> parse_type_list(Parser& p, std::string_view open, std::string_view close) {
  p.expect_punct(open);
  std::vector<ast::Type> items;
  while (!p.eat_punct(close)) {
    items.push_back(parse_type(p));
    // After each item comes either the closing punctuation or a comma, so a trailing comma is
    // accepted.
    if (!p.peek().punct(close)) p.expect_punct(",");
  }
  return items;
}

ast::Type parse_type_path(Parser& p) {
  ast::Type type;
  // A leading `::` is allowed, as in `::std::vec::Vec<f64>`.
  p.eat_punct("::");
  std::string last;
  do {
    const Token& name = p.peek();
    last = p.expect_name();
    if (last == "f32") refuse(name.span, msg::kF32);
    // Items are cleared at each segment, so only the last segment's generic arguments are kept.
    // For example, `std::vec::Vec<f64>` keeps `[f64]`.
    type.items.clear();
    // Both `Vec<f64>` and the turbofish form `Vec::<f64>` are read here.
    if (p.peek().punct("<") || (p.peek().punct("::") && p.peek(1).punct("<"))) {
      p.eat_punct("::");
      type.items = parse_generic_args(p);
    } else if (p.peek().punct("(")) {  // Fn(f64) -> f64
      type.params = parse_type_list(p, "(", ")");
      if (p.eat_punct("->")) type.returns = {parse_type(p)};
    }
  } while (p.eat_punct("::"));
  // Classification looks only at the last segment, so `std::string::String` is a String.
  if (last == "f64") type.kind = ast::Kind::Number;
  if (is_integer_type(last)) {
    type.kind = ast::Kind::Number;
    type.integer = last;
  }
  if (last == "String" || last == "str" || last == "char") type.kind = ast::Kind::String;
  if (last == "bool") type.kind = ast::Kind::Bool;
  if (last == "Vec") type.kind = ast::Kind::Vec;
  if (last == "Value") type.kind = ast::Kind::Value;
  // `Self` is replaced by the type of the enclosing impl before the struct lookup, so inside an
  // impl of a known struct it gets the Struct kind.
  if (last == "Self" && !p.self_type.empty()) last = p.self_type;
  if (p.structs.contains(last)) {
    type.kind = ast::Kind::Struct;
    type.name = last;
  }
  type.result = last == "Result";
  type.option = last == "Option";
  return type;
}

// The bounds of `impl …` or `dyn …` (`impl Trait + 'a`): the first, whose
// parameters and result tell what a call of a function takes and gives.
ast::Type parse_bounds(Parser& p) {
  ast::Type first;
  bool found = false;
  do {
    if (p.at(Tok::Lifetime)) {
      p.next();
    } else {
      // A `?` bound such as `?Sized` is read as a plain path.
      p.eat_punct("?");
      ast::Type bound = parse_type_path(p);
      if (!found) first = std::move(bound);
      found = true;
    }
  } while (p.eat_punct("+"));
  // Only the first bound's parameters and returns are kept. Its kind and items are dropped.
  ast::Type type;
  type.returns = std::move(first.returns);
  type.params = std::move(first.params);
  return type;
}

// A `>` that closes generic arguments may be the first half of `>>`,
// `>=` or `>>=`: the rest stays as the next token.
bool eat_closing_angle(Parser& p) {
  // The token is edited in place rather than consumed, so the rest of a split token stays at the
  // current position.
  Token& token = p.tokens[p.position];
  if (token.punct(">")) {
    p.next();
    return true;
  }
  if (token.kind != Tok::Punct || !token.text.starts_with('>') || token.text.size() < 2) {
    return false;
  }
  // In `Vec<Vec<f64>>` the inner call turns `>>` into `>` and moves its column and offset by one.
  // The outer call then eats that `>` with `next`.
  token.text.erase(0, 1);
  ++token.span.start.column;
  ++token.span.begin;
  return true;
}

}  // namespace

bool is_integer_type(std::string_view name) {
  return std::ranges::find(kIntegerTypes, name) != kIntegerTypes.end();
}

IntegerRange integer_range(std::string_view type) {
  // Integer types of up to 32 bits have bounds that are exact as f64s.
  if (type == "i8") return {-128.0, 127.0};
  if (type == "i16") return {-32768.0, 32767.0};
  if (type == "i32") return {-2147483648.0, 2147483647.0};
  if (type == "u8") return {0.0, 255.0};
  if (type == "u16") return {0.0, 65535.0};
  if (type == "u32") return {0.0, 4294967295.0};
  // The i64 maximum, 2^63−1, is not an f64, so the bound is 2^63.
  if (type == "i64" || type == "isize") return {-0x1p63, 0x1p63, true};
  if (type == "i128") return {-0x1p127, 0x1p127, true};
  if (type == "u128") return {0.0, 0x1p128, true};
  // Any other name falls through to the u64 range here.
  return {0.0, 0x1p64, true};  // u64, usize
}

void check_integer_literal(const Span& span, std::string_view text, double value,
                           std::string_view type) {
  // The exactness check comes first. So 2^53 is refused as past exact even for `i64`, while 256
  // for `u8` gets the range message.
  if (value >= kExactLimit) refuse(span, msg::kIntegerPastExact, text);
  if (value > integer_range(type).max) refuse(span, msg::kIntegerLiteralRange, text, type);
}

ast::Type parse_type(Parser& p) {
  const Span start = p.peek().span;
  const Nested nested(p, start);
  ast::Type type;
  // A `&&` token also starts a borrowed type here, and an optional lifetime is skipped.
  if (p.eat_punct("&") || p.eat_punct("&&")) {
    if (p.at(Tok::Lifetime)) p.next();
    const bool is_mut = p.eat_ident("mut");
    type = parse_type(p);
    type.borrow = is_mut ? ast::Type::Borrow::Mut : ast::Type::Borrow::Shared;
  } else if (p.eat_punct("(")) {
    std::vector<ast::Type> items;
    bool trailing = false;  // a comma before the `)`
    while (!p.eat_punct(")")) {
      items.push_back(parse_type(p));
      // `trailing` ends true when a comma followed the last item. So `(f64,)` becomes a one-item
      // tuple while `(f64)` is just `f64`.
      trailing = !p.peek().punct(")");
      if (trailing) p.expect_punct(",");
    }
    // `(T)` is T itself; `(T,)` and `(A, B)` are tuples; `()` is the unit.
    if (items.size() == 1 && !trailing) {
      type = std::move(items.front());
    } else {
      type.items = std::move(items);
      // `()` keeps no items and no form.
      if (!type.items.empty()) type.form = ast::Type::Form::Tuple;
    }
  } else if (p.eat_punct("[")) {
    type.kind = ast::Kind::Vec;
    type.form = ast::Type::Form::Array;
    type.items.push_back(parse_type(p));
    if (p.eat_punct(";")) {
      const Token& length = p.peek();
      // A length is kept only for a bare integer literal directly before `]`. `[f64; N]` gets no
      // length, and its tokens are skipped.
      if (length.kind == Tok::Number && length.integer && p.peek(1).punct("]")) {
        type.length = static_cast<std::size_t>(length.number);
      }
      while (!p.peek().punct("]")) {
        if (p.at(Tok::End)) p.refuse_expected("`]`");
        p.next();
      }
    }
    p.expect_punct("]");
  } else if (p.eat_punct("!") || p.eat_ident("_")) {
    // the never type and an inferred one: nothing to check
  } else if (p.eat_ident("impl") || p.eat_ident("dyn")) {
    type = parse_bounds(p);
  } else if (p.eat_ident("fn")) {
    type.params = parse_type_list(p, "(", ")");
    if (p.eat_punct("->")) type.returns = {parse_type(p)};
  } else {
    type = parse_type_path(p);
  }
  type.span = p.from(start);
  return type;
}

std::vector<ast::Type> parse_generic_args(Parser& p) {
  p.expect_punct("<");
  std::vector<ast::Type> args;
  while (!eat_closing_angle(p)) {
    if (p.at(Tok::Lifetime)) {
      p.next();
    } else {
      args.push_back(parse_type(p));
      // An associated-type binding keeps only its value, so `Iterator<Item = f64>` gives `f64`.
      if (p.eat_punct("=")) args.back() = parse_type(p);  // Iterator<Item = f64>
    }
    // These are the tokens that `eat_closing_angle` can close on, so a comma is required only
    // before anything else.
    if (!p.peek().punct(">") && !p.peek().punct(">>") && !p.peek().punct(">=") &&
        !p.peek().punct(">>=")) {
      p.expect_punct(",");
    }
  }
  return args;
}

}  // namespace nrx_rust::parsing
