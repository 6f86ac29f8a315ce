/*
 * Parses a function body's blocks and statements, and the control-flow expressions `if`, `if let`,
 * `match`, `while`, `loop` and `for`. `parse_block` reads statements with `parse_stmt` and decides
 * which trailing expression becomes the block's tail. A refusal inside one statement is recorded
 * and skipped over, but `TooDeep` is passed on. Heads of control flow are read with a `NoStruct`
 * guard turned on, and each block turns it off again inside. `if let` is not a node of its own: it
 * becomes a two-armed `Match`.
 */
#include "compilers/rust/parse_stmts.hpp"

#include <memory>
#include <utility>

#include "compilers/rust/messages.hpp"
#include "compilers/rust/parse_exprs.hpp"
#include "compilers/rust/parse_items.hpp"
#include "compilers/rust/parse_patterns.hpp"
#include "compilers/rust/parse_types.hpp"

namespace nrx_rust::parsing {
namespace {

using ast::ExprKind;
using ast::ExprPtr;

// An `if`'s or `while`'s condition, a `for`'s iterable, a `match`'s
// scrutinee: a `{` after it opens the block.
ExprPtr parse_condition(Parser& p) {
  // The guard lasts only while this expression is read. A block nested inside it turns the guard
  // off again through `parse_block`.
  const NoStruct guard(p, true);
  return parse_expr(p);
}

// A `let` up to its `;`.
ast::Stmt parse_let(Parser& p, const Span& start) {
  ast::Stmt stmt;
  stmt.let = parse_pattern(p);
  if (p.eat_punct(":")) stmt.type = parse_type(p);
  if (p.eat_punct("=")) stmt.expr = parse_expr(p);
  // The pattern, type and initializer are read first, so `let … else` is reported at the `else`
  // keyword.
  if (p.peek().ident("else")) refuse(p.peek().span, msg::kLetElse);
  p.expect_punct(";");
  // A `let` always counts as ended by `;`, so `parse_block` never takes it as the tail.
  stmt.semicolon = true;
  stmt.span = p.from(start);
  return stmt;
}

ast::Stmt parse_stmt(Parser& p) {
  const Span start = p.peek().span;
  if (p.eat_ident("let")) return parse_let(p, start);
  if (starts_item(p.peek())) refuse(p.peek().span, msg::kNestedItem);
  ast::Stmt stmt;
  const Token& first = p.peek();
  if (first.ident("if") || first.ident("while") || first.ident("loop") || first.ident("for") ||
      first.ident("match") || first.punct("{") || first.kind == Tok::Lifetime) {
    // A block-like expression ends its statement: what follows it starts
    // the next one.
    stmt.expr = parse_primary(p);
    // The `;` is optional here, so `if c { a } b()` gives two statements.
    stmt.semicolon = p.eat_punct(";");
  } else {
    stmt.expr = parse_expr(p);
    stmt.semicolon = p.eat_punct(";");
    // A missing `;` is accepted only before `}`, where `parse_block` then takes the expression as
    // the tail.
    if (!stmt.semicolon && !p.peek().punct("}")) p.refuse_expected("`;`");
  }
  stmt.span = p.from(start);
  return stmt;
}

// What follows an `if`'s blocks: `else if …`, `else { … }`, or null.
ExprPtr parse_else(Parser& p) {
  if (!p.eat_ident("else")) return nullptr;
  // `else if` recurses into `parse_if`, so an `else if` chain nests as `If` nodes through `b`.
  return p.peek().ident("if") ? parse_if(p) : parse_block_expr(p);
}

// `if let P = e { … } else …`: a match of two arms, the second `_`.
ExprPtr parse_if_let(Parser& p, const Span& start) {
  auto node = make(ExprKind::Match, start);
  ast::Arm arm;
  arm.pattern = parse_match_pattern(p);
  p.expect_punct("=");
  node->a = parse_condition(p);
  arm.body = parse_block_expr(p);
  node->arms.push_back(std::move(arm));
  ast::Arm otherwise;
  otherwise.pattern.shape = ast::Pattern::Shape::Wild;
  otherwise.body = parse_else(p);
  // With no `else`, the wildcard arm gets an empty block placed at the last token, so the match
  // always has two arms.
  if (!otherwise.body) {
    otherwise.body = make(ExprKind::Block, p.last);
    otherwise.body->block = std::make_unique<ast::Block>();
  }
  node->arms.push_back(std::move(otherwise));
  node->span = p.from(start);
  return node;
}

}  // namespace

ast::Block parse_block(Parser& p) {
  ast::Block block;
  const Span start = p.peek().span;
  const Nested nested(p, start);
  // Inside braces struct literals are allowed again, as in `if c { S { x: 1 } }`.
  const NoStruct guard(p, false);
  p.expect_punct("{");
  for (;;) {
    // This check sits outside the `try`, so a missing `}` refusal leaves `parse_block` instead of
    // being skipped over.
    if (p.at(Tok::End)) p.refuse_expected("`}`");
    try {
      skip_attributes(p);
      if (p.eat_punct("}")) break;
      if (p.eat_punct(";")) continue;
      ast::Stmt stmt = parse_stmt(p);
      // In `{ let x = 1; x }`, the `x` has no `;` and is followed by `}`, so it becomes the tail
      // rather than a statement.
      if (!stmt.let && !stmt.semicolon && p.peek().punct("}")) {
        block.tail = std::move(stmt.expr);
        continue;
      }
      block.stmts.push_back(std::move(stmt));
    } catch (TooDeep&) {
      throw;
    } catch (Refusal& refusal) {
      p.program.refusals.push_back(std::move(refusal));
      // After the skip, the loop goes on with the token that follows the refused statement.
      p.skip_statement();
    }
  }
  block.span = p.from(start);
  return block;
}

ExprPtr parse_block_expr(Parser& p) {
  const Span start = p.peek().span;
  auto block = make(ExprKind::Block, start);
  block->block = std::make_unique<ast::Block>(parse_block(p));
  block->span = p.from(start);
  return block;
}

ExprPtr parse_if(Parser& p) {
  const Span start = p.peek().span;
  const Nested nested(p, start);
  p.next();  // if
  if (p.eat_ident("let")) return parse_if_let(p, start);
  auto node = make(ExprKind::If, start);
  node->a = parse_condition(p);
  node->block = std::make_unique<ast::Block>(parse_block(p));
  node->b = parse_else(p);
  node->span = p.from(start);
  return node;
}

ExprPtr parse_match(Parser& p) {
  const Span start = p.peek().span;
  const Nested nested(p, start);
  p.next();  // match
  auto node = make(ExprKind::Match, start);
  node->a = parse_condition(p);
  p.expect_punct("{");
  // The scrutinee was read with struct literals off. From here on, arm guards and bodies may
  // contain them.
  const NoStruct guard(p, false);
  while (!p.eat_punct("}")) {
    ast::Arm arm;
    arm.pattern = parse_match_pattern(p);
    if (p.eat_ident("if")) arm.guard = parse_expr(p);
    p.expect_punct("=>");
    const bool block = p.peek().punct("{");
    arm.body = block ? parse_primary(p) : parse_expr(p);
    // A comma is optional after a block body and before the closing `}`. So in `0 => a, _ => b }`
    // only the first arm needs one.
    if (!p.eat_punct(",") && !block && !p.peek().punct("}")) p.expect_punct(",");
    node->arms.push_back(std::move(arm));
  }
  node->span = p.from(start);
  return node;
}

ExprPtr parse_while(Parser& p, std::optional<std::string> label, const Span& start) {
  p.next();  // while
  // `while let` is reported at the `let` token.
  if (p.peek().ident("let")) refuse(p.peek().span, msg::kWhileLet);
  auto node = make(ExprKind::While, start);
  node->label = std::move(label);
  node->a = parse_condition(p);
  node->block = std::make_unique<ast::Block>(parse_block(p));
  node->span = p.from(start);
  return node;
}

ExprPtr parse_loop(Parser& p, std::optional<std::string> label, const Span& start) {
  p.next();  // loop
  auto node = make(ExprKind::Loop, start);
  node->label = std::move(label);
  node->block = std::make_unique<ast::Block>(parse_block(p));
  node->span = p.from(start);
  return node;
}

ExprPtr parse_for(Parser& p, std::optional<std::string> label, const Span& start) {
  p.next();  // for
  auto node = make(ExprKind::For, start);
  node->label = std::move(label);
  node->pattern = parse_pattern(p);
  if (!p.eat_ident("in")) p.refuse_expected("`in`");
  node->a = parse_condition(p);
  node->block = std::make_unique<ast::Block>(parse_block(p));
  node->span = p.from(start);
  return node;
}

ExprPtr parse_labelled(Parser& p) {
  const Span start = p.peek().span;
  std::string label = p.next().text;
  p.expect_punct(":");
  if (p.peek().ident("while")) return parse_while(p, std::move(label), start);
  if (p.peek().ident("loop")) return parse_loop(p, std::move(label), start);
  if (p.peek().ident("for")) return parse_for(p, std::move(label), start);
  // A label in front of anything other than a loop is reported at the label itself.
  refuse(start, msg::kLabel);
}

}  // namespace nrx_rust::parsing
