// The built-ins of the Rust subset: one row per method and per library path
// the front end knows, with everything the phases ask of it (how it lowers,
// what it takes and gives, what it refuses). A name may have several rows
// (`map` of an iterator and of an Option): the lowering tries them in the
// table's order, and the first row whose lowering takes the call lowers it.
// Adding a built-in is a row here and its lowering in its phase file.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "compilers/backend/ir.hpp"
#include "compilers/rust/ast.hpp"
#include "compilers/rust/refusal.hpp"

namespace nrx_rust::lowering {

namespace ir = nrx_backend::ir;

struct Lowering;
struct Builtin;

// Lowers a call of the row's built-in (a method call, or a path's call):
// null where the receiver is not the row's, so that the next row of the
// name is tried.
using LowerCall = ir::ExprPtr (*)(Lowering& lo, const ast::Expr& call, const Builtin& row);
// Lowers a method that changes its receiver, which stands as a statement.
using LowerStatement = void (*)(Lowering& lo, const ast::Expr& call, const Builtin& row,
                                ir::Block& out);

// What a built-in is called on.
enum class On {
  Format,   // a `format!` argument (the parser's own methods, no name a program writes)
  Vec,      // a vector (or a String, for `push`)
  Iterator, // an iterator chain: `iter()` and the adapters after it
  Integer,  // a value of an integer type
  Number,   // a number, f64 or integer
  Result,   // a Result where it is made (a call of the program's, an awaited operation)
  Option,   // an Option: its value, or null for None
  Any,      // any value
  Text,     // a String: refused, text work is done in effects
  Path,     // `Type::function(…)`, no receiver
  Library,  // a library's name: refused with the effect that does it instead
};

// The type it gives, as far as the compiler can tell (lower_kinds).
enum class Gives {
  Unknown,
  Text,          // a String
  Length,        // a usize
  Bool,
  Number,        // the receiver's number type, else f64
  Vector,        // a vector of elements it cannot tell
  Receiver,      // the receiver's type
  Held,          // what the receiver's Option or Result holds
  HeldOrDefault, // that, or the argument's type where it cannot tell
  HeldOrCalled,  // that, or what the closure gives where it cannot tell
  ResultOfHeld,  // a Result of what the receiver's Option holds
  OptionMapped,  // an Option of what the closure gives the Option's value
  FirstElement,  // an Option of the vector's element
  Chain,         // a vector of the chain's elements
  ChainTotal,    // the chain's elements' number type
  ChainPick,     // an Option of one of the chain's elements
  ChainIndex,    // an Option of a usize
  ChainFold,     // the fold's first argument's type
  ChainCollect,  // the vector written for it, else one of the chain's elements
};

// Its place in an iterator chain.
enum class Link { None, Source, Adapter, Terminal };

// What an adapter does to each element the chain hands on.
enum class Adapts {
  None,
  Copies,    // copies it where Rust copies it (an array or tuple)
  Filters,   // skips it unless the closure says true
  Reverses,  // walks the source backwards: right after the source only
  Indexes,   // pairs it with its index
  Maps,      // hands on what the closure gives
  MapsSome,  // hands on what the closure gives, skipping None
};

// What the integer checks see of its number (lower_ints).
enum class IntegerType {
  None,
  Met,       // a length: takes the integer type of what it meets
  Receiver,  // the receiver's integer type
};

// The kind of the Err of the Result it makes (lower_kinds).
enum class ErrorKind {
  None,      // it makes no Result
  Mapped,    // what the closure makes of the receiver's Err
  Argument,  // the argument's
  Called,    // what the closure gives
};

// As a sort's comparison (`a.partial_cmp(&b).unwrap()`).
enum class Compares { No, Partially, Totally };

struct Builtin {
  std::string_view name;  // a method's name, or a path `Type::function`
  On on = On::Any;
  LowerCall lower = nullptr;           // null: refused, or a statement
  LowerStatement statement = nullptr;  // changes its receiver: a statement only
  std::size_t arity = 0;               // its arguments, the receiver not counted
  Gives gives = Gives::Unknown;
  bool panics = false;                 // may fail the run with Rust's panic
  std::string_view text = {};          // its refusal, or the hint of its refusals
  std::optional<ir::BuiltinName> helper = {};  // the back end's helper that computes it
  Link link = Link::None;
  Adapts adapts = Adapts::None;
  IntegerType integer = IntegerType::None;
  ErrorKind error = ErrorKind::None;
  Compares compares = Compares::No;
  bool passes_on = false;          // hands its receiver on unchanged (the parser merges them)
  bool copies = false;             // a copy of its receiver, named as the receiver is
  bool keeps_shape = false;        // an array or tuple stays one through it
  bool sorts = false;              // its closure compares: it takes no Result apart
  bool after_partial_cmp = false;  // may take a sort's `partial_cmp` apart

  // Whether it only reads its receiver: a method that changes it is a statement.
  bool reads_only() const { return statement == nullptr; }
};

// Refuses a call of the row's built-in with the row's text, `args` in it.
template <class... Args>
[[noreturn]] void refuse_as(const Builtin& row, const Span& span, Args&&... args) {
  refuse(span, fmt::runtime(row.text), std::forward<Args>(args)...);
}

// A method's rows, in the order the lowering tries them; empty for a name
// the subset does not know.
const std::vector<const Builtin*>& method_rows(std::string_view name);
// The first of a method's rows that `pick` accepts, or null.
template <class Pick>
const Builtin* method_row(std::string_view name, Pick pick) {
  for (const Builtin* row : method_rows(name)) {
    if (pick(*row)) return row;
  }
  return nullptr;
}
// A path's row (`String::from`, the last two segments), or null.
const Builtin* path_row(std::string_view path);
// The first path row of the type `owner` (`String`), or null: the type of
// any function of a type the subset knows.
const Builtin* owner_row(std::string_view owner);
// A library name's row (`Regex`, `Utc`), or null.
const Builtin* library_row(std::string_view name);

// Whether the method `name` hands its receiver on unchanged.
bool passes_on(std::string_view name);
// Whether the method `name` is a copy of its receiver.
bool copies(std::string_view name);

}  // namespace nrx_rust::lowering
