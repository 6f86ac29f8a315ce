// The syntax tree of a program in the subset, as the parser leaves it: names
// are not resolved yet, and nothing outside the subset is in it.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "compilers/rust/refusal.hpp"

namespace nrx_rust::ast {

// What little the compiler knows of a value's type: enough to copy, measure
// and convert strings and vectors the way Rust does. A `Value`
// (serde_json's) is of a kind that only the run tells.
enum class Kind { Unknown, Number, String, Bool, Vec, Struct, Value };

// A type as written, reduced to what the compiler uses.
struct Type {
  Kind kind = Kind::Unknown;
  bool result = false;  // Result<…, …>
  bool option = false;  // Option<…>
  std::string name;     // a struct's, with Kind::Struct
  std::string integer;  // an integer type's name (`u32`), with Kind::Number
  Span span;
  // What copies and borrows need: `&T` and `&mut T` (the rest describes T),
  // arrays `[T; N]` and tuples `(A, B)`.
  enum class Borrow { None, Shared, Mut } borrow = Borrow::None;
  enum class Form { Plain, Array, Tuple } form = Form::Plain;
  std::vector<Type> items;  // an array's element, a tuple's items, Vec's, Option's, Result's
  std::size_t length = 0;   // an array's, when written as a number
  std::vector<Type> returns;  // a function type's result, when written: `impl Fn(f64) -> T`
  std::vector<Type> params;   // a function type's parameters: `Fn(f64)`, `fn(f64)`
};

struct Expr;
struct Stmt;
using ExprPtr = std::unique_ptr<Expr>;

struct Block {
  std::vector<Stmt> stmts;
  ExprPtr tail;  // the value of the block; null when it ends with a statement
  Span span;
};

// What `let`, `for`, parameters and `match` arms bind or test. A `let` takes
// a Name, Wild or Tuple; a `match` arm also literals, ranges, alternatives
// and the variants of Option and Result.
struct Pattern {
  enum class Shape { Name, Wild, Tuple, Literal, Range, Or, Some, None, Ok, Err } shape =
      Shape::Name;
  std::string name;
  bool is_mut = false;         // Name: `mut name`
  std::vector<Pattern> items;  // Tuple, Or; the inner pattern of Some, Ok, Err
  std::shared_ptr<Expr> low;   // Literal, Range
  std::shared_ptr<Expr> high;  // Range (inclusive)
  Span span;
};

struct Param {
  Pattern pattern;
  std::optional<Type> type;
};

struct Closure {
  std::vector<Param> params;
  ExprPtr body;
  std::optional<Type> returns;  // `|…| -> T { … }`
  bool moves = false;  // `move |…|`: takes its own copy of what it captures
};

struct Arm {
  Pattern pattern;
  ExprPtr guard;  // may be null
  ExprPtr body;
};

enum class ExprKind {
  Number,    // number; integer (no fraction or exponent), type (an integer suffix)
  String,    // text (value), raw (as written), prefix
  Bool,      // number != 0
  Unit,      // () and json!'s null
  Name,      // text
  Path,      // segments: a path of two or more names (String::from)
  Unary,     // op: "-", "!", "&" (`&mut` with is_mut), "*"; a
  Binary,    // op; a, b
  Cast,      // a, type
  Call,      // a (callee), items (arguments)
  Method,    // a (receiver), text (method), items (arguments), type (`::<T>`)
  Field,     // a, number (tuple field)
  Member,    // a, text: a named field
  Struct,    // text (the struct), keys and items: Name { key: value }
  Match,     // a (scrutinee), arms; `if let` is a match of two arms
  Index,     // a, b
  If,        // a (test), block, b (else: If or Block, may be null)
  Block,     // block
  While,     // label, a (test), block
  Loop,      // label, block
  For,       // label, pattern, a (iterable), block
  Range,     // a, b, inclusive
  Break,     // label
  Continue,  // label
  Return,    // a (may be null)
  Closure,   // closure
  Vec,       // items: vec![…]
  Array,     // items: […]
  Tuple,     // items: (a, b)
  Object,    // keys and items: json!({…})
  Format,    // items: the literal pieces and the arguments of format!, in order
  Try,       // a: a?
  Await,     // a: a.await
  Assign,    // op: "=" or "+=" …; a (target), b (value)
  Skipped,   // an effect closure: compiled by the effect harness, not here
};

struct Expr {
  ExprKind kind;
  Span span;
  double number = 0;
  std::string text;
  std::string raw;
  std::string prefix;
  std::string op;
  std::optional<std::string> label;
  bool inclusive = false;
  bool is_mut = false;  // Unary "&": a `&mut` borrow
  bool integer = false;  // Number: written without a fraction or an exponent
  bool json = false;     // made by `json!`: a `Value`, whatever it holds
  std::vector<std::string> segments;
  std::vector<std::string> keys;
  ExprPtr a;
  ExprPtr b;
  std::vector<ExprPtr> items;
  std::unique_ptr<Block> block;
  std::unique_ptr<Closure> closure;
  std::vector<Arm> arms;
  std::optional<Pattern> pattern;
  std::optional<Type> type;
};

struct Stmt {
  // A `let`: pattern, optional type and value. Otherwise an expression, with
  // or without the semicolon after it.
  std::optional<Pattern> let;
  std::optional<Type> type;
  ExprPtr expr;
  bool semicolon = false;
  Span span;
};

struct Function {
  std::string name;  // a method's is `Type::method`
  std::string owner;      // a method's type
  bool has_self = false;  // a method taking `self`: its first parameter
  Span name_span;
  Span span;
  bool is_pub = false;
  bool is_async = false;
  std::vector<Param> params;
  std::optional<Type> returns;
  Block body;
};

// The durable operations a program may import from its authoring crate.
enum class Op { Effect, WaitForEvent, Sleep, Invoke, JoinAll, Race };

// The operations by the names the crate exports them under.
inline constexpr std::array<std::pair<std::string_view, Op>, 6> kOperations = {{
    {"effect", Op::Effect},
    {"wait_for_event", Op::WaitForEvent},
    {"sleep", Op::Sleep},
    {"invoke", Op::Invoke},
    {"join_all", Op::JoinAll},
    {"race", Op::Race},
}};

// The method a format argument written `{:.N}` is wrapped in (`number` is
// N): no name a program can write.
inline constexpr std::string_view kFixed = "{:.}";
// The method a format argument with a width is wrapped in: its arguments
// are the precision (-1 for none), the width, the fill and the alignment.
inline constexpr std::string_view kPadded = "{:>}";

// A `const` or `static` item.
struct Constant {
  std::string name;
  Span span;
  std::optional<Type> type;
  ExprPtr value;
};

struct Struct {
  std::string name;
  Span span;
  std::vector<std::pair<std::string, Type>> fields;
};

struct Program {
  // Local name to operation, from the `use` declarations.
  std::map<std::string, Op> imports;
  std::vector<Function> functions;  // methods of `impl` blocks included
  std::vector<Constant> constants;
  std::vector<Struct> structs;
  // What the parser refused, in the order found; the functions are then
  // only those it could read.
  std::vector<Refusal> refusals;
};

}  // namespace nrx_rust::ast
