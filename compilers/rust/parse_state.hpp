// What the grammar areas of the parser share: the tokens and the cursor
// over them, what is known of the program so far, and the cursors of the
// construct being read, each set and restored by its guard below.
#pragma once

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compilers/rust/ast.hpp"
#include "compilers/rust/lexer.hpp"

namespace nrx_rust::parsing {

struct Parser {
  explicit Parser(std::vector<Token> tokens) : tokens(std::move(tokens)) {}

  const Token& peek(std::size_t ahead = 0) const;
  bool at(Tok kind) const { return peek().kind == kind; }
  const Token& next();
  bool eat_punct(std::string_view p);
  bool eat_ident(std::string_view word);
  void expect_punct(std::string_view p);
  [[noreturn]] void refuse_expected(std::string_view what) const;
  std::string expect_name();
  // A span from `start` to the end of the last token taken.
  Span from(const Span& start) const;
  // Skips a bracketed group, the opening bracket at the cursor.
  void skip_balanced();
  // After a refusal: on to the end of the statement or item refused.
  void skip_statement();
  // One level deeper: refused past the deepest nesting the parser takes.
  void enter(const Span& where);

  std::vector<Token> tokens;
  std::size_t position = 0;  // of the next token
  Span last;                 // of the last token taken
  std::set<std::string> structs;  // the program's, read before anything else
  ast::Program program;

  // Cursors.
  std::size_t depth = 0;  // constructs entered: Nested, Levels
  bool no_struct = false;  // a `{` opens a block, not a struct literal: NoStruct
  std::string self_type;   // inside an `impl`: the type `Self` names: SelfType
};

// How a token is named in a refusal.
std::string shown(const Token& token);

// Past the deepest nesting the whole function is refused once, not each
// block on the way out: the refusal passes every block by.
struct TooDeep : Refusal {};

// A level entered for the extent of a construct.
class Nested {
 public:
  Nested(Parser& p, const Span& at) : p_(p) { p_.enter(at); }
  ~Nested() { --p_.depth; }
  Nested(const Nested&) = delete;
  Nested& operator=(const Nested&) = delete;

 private:
  Parser& p_;
};

// Levels entered one by one while it lives (a chain of postfix operators,
// binary operators or casts), all left when it goes.
class Levels {
 public:
  explicit Levels(Parser& p) : p_(p), saved_(p.depth) {}
  ~Levels() { p_.depth = saved_; }
  Levels(const Levels&) = delete;
  Levels& operator=(const Levels&) = delete;

 private:
  Parser& p_;
  std::size_t saved_;
};

// Where a `{` opens a block, not a struct literal: an `if`'s or `while`'s
// condition, a `for`'s iterable, a `match`'s scrutinee.
class NoStruct {
 public:
  NoStruct(Parser& p, bool value) : p_(p), saved_(p.no_struct) { p_.no_struct = value; }
  ~NoStruct() { p_.no_struct = saved_; }
  NoStruct(const NoStruct&) = delete;
  NoStruct& operator=(const NoStruct&) = delete;

 private:
  Parser& p_;
  bool saved_;
};

// The `impl` block whose methods are read while it lives: what `Self` and
// `self` name.
class SelfType {
 public:
  SelfType(Parser& p, std::string type) : p_(p), saved_(std::move(p.self_type)) {
    p_.self_type = std::move(type);
  }
  ~SelfType() { p_.self_type = std::move(saved_); }
  SelfType(const SelfType&) = delete;
  SelfType& operator=(const SelfType&) = delete;

 private:
  Parser& p_;
  std::string saved_;
};

inline ast::ExprPtr make(ast::ExprKind kind, const Span& span) {
  auto expr = std::make_unique<ast::Expr>();
  expr->kind = kind;
  expr->span = span;
  return expr;
}

// `futures::future::join_all` (or `futures::join_all`), which joins the
// operations as the engine's group does.
inline bool futures_join_all(const std::vector<std::string>& path) {
  return path == std::vector<std::string>{"futures", "future", "join_all"} ||
         path == std::vector<std::string>{"futures", "join_all"};
}

}  // namespace nrx_rust::parsing
