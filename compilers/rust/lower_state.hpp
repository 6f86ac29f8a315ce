// What the phases of the lowering share: what is known of the program, the
// bindings made so far, and the cursors of the construct being lowered. Each
// cursor is set and restored in one place: its guard below.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "compilers/backend/ir.hpp"
#include "compilers/rust/ast.hpp"
#include "rust_extract/extract.hpp"

namespace nrx_rust::lowering {

namespace ir = nrx_backend::ir;

// How a value is laid out, as far as Rust's copies go: arrays and tuples
// of copyable values are copied where the engine would share them. Other
// is a value that is no array or tuple, or one the compiler need not copy;
// Unknown is one that may be an array or tuple the compiler cannot see.
struct Shape {
  enum class Form { Other, Array, Tuple, Vec, Ref, Fn, Unknown } form = Form::Other;
  // Array, Vec: the element; Tuple: the items; Ref: the referent; Fn: what a
  // call returns
  std::vector<Shape> items;
  std::size_t length = 0;    // Array: its length, when the compiler knows it
  bool operator==(const Shape&) const = default;
};

// The place a `&mut` borrow stands for: a binding, then element, field and
// member steps, each index evaluated once, when the borrow was made.
struct Place {
  using Step = std::variant<ir::BindingId, double, std::string>;  // v[i], t.0, o.key
  ir::BindingId base;
  std::vector<Step> steps;
};

// What the compiler sees of a number's type. Rust gives an integer type's
// arithmetic its own rules; an integer literal without a suffix, or a
// length, takes the type of what it meets, and stays f64 beside nothing.
struct Numeric {
  enum class Class { Unknown, Flexible, Float, Integer } of = Class::Unknown;
  std::string type;  // an integer type's name, with Integer: "u32", "usize", …
};

// A checked integer operation: its name ("add", "div", "from_f64", …), the
// type it works in, and where the program first needed it.
struct IntegerOp {
  std::string op;
  std::string type;
  Span span;
};

struct Local {
  ir::BindingId id;
  ast::Kind kind;
  std::string type;  // the struct's name, with Kind::Struct
  Shape shape;
  bool is_mut = true;  // declared `mut`, or not known to be declared without
  // Declared without `mut` and holding a value that nothing else changes:
  // a copy of it may share it with another such binding.
  bool fixed = false;
  std::optional<Place> alias;  // a `&mut` borrow: reads and writes go to the place
  bool pair = false;           // a `&mut` parameter: `id` holds the caller's [get, set]
  bool mut_borrow = false;     // holds a `&mut` of a collection: a `for` over it borrows too
  Numeric numeric;
  std::size_t function = 0;  // the depth of the function that declared it
};

// Where the value of a block's last expression goes.
enum class Tail { Discard, Result, Into };

// The function or closure being lowered.
struct Context {
  bool entry;
  std::vector<std::optional<std::string>> loops;  // labels, innermost last
  bool returns_option = false;                    // `?` on None returns None
};

// The parameters of the function every vector element is read through,
// once the program indexes a vector.
struct CheckedIndex {
  ir::BindingId vector;
  ir::BindingId index;
  Span span;
};

struct Lowering {
  Lowering(const ast::Program& program, const std::vector<norvane_rust_extract::Closure>* closures,
           std::vector<Refusal>& refusals);

  const ast::Program& program;
  std::vector<Refusal>& refusals;
  bool closures_known;
  std::map<std::string, const norvane_rust_extract::Closure*> closures;
  std::map<std::string, std::uint32_t> functions;
  std::map<std::string, const ast::Constant*> constants;
  std::map<std::string, const ast::Struct*> structs;
  std::optional<ir::BindingId> err_flag;        // where the program matches a Result
  std::map<std::string, ir::BindingId> shared;  // constants built once, by name
  // Tables of 0 to `most` fill characters that padding reads, built once.
  std::map<std::pair<std::string, int>, ir::BindingId> pads;
  std::optional<CheckedIndex> checked_index;    // once a vector is indexed
  std::set<ir::BindingId> ordered;  // bindings that keep an operand's value, by in_order
  std::set<ir::BindingId> results;  // bindings that hold a Result: not taken apart later
  std::map<ir::BindingId, ast::Type> types;  // what a binding's type is known to be
  ir::BindingId next_binding = 0;
  // The functions that copy an array or tuple, one per shape, in the order
  // the program first needs them.
  std::vector<Shape> copiers;
  // What each closure lowered so far returns, as its body or `-> T` tells.
  std::map<const ast::Expr*, Shape> closure_results;
  // The checked integer operations the program uses, in the order first
  // needed.
  std::vector<IntegerOp> integer_ops;

  // Cursors.
  std::vector<std::vector<std::pair<std::string, Local>>> scopes;  // innermost last: Scope
  std::vector<Context> contexts;  // innermost last: FunctionScope; its loops: LoopScope
  ir::Block* prelude = nullptr;   // Prelude
  bool in_constant = false;       // lowering a constant's value: no local is in sight: InConstant
  // The closure being lowered and the shapes of the values it returns: ClosureValues
  const ast::Closure* closure = nullptr;
  std::vector<Shape>* closure_values = nullptr;
};

// A scope of its own for the names declared while it lives.
class Scope {
 public:
  explicit Scope(Lowering& lo) : lo_(lo) { lo_.scopes.emplace_back(); }
  ~Scope() { lo_.scopes.pop_back(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Lowering& lo_;
};

// The function or closure whose body is lowered while it lives.
class FunctionScope {
 public:
  FunctionScope(Lowering& lo, Context context) : lo_(lo) {
    lo_.contexts.push_back(std::move(context));
  }
  ~FunctionScope() { lo_.contexts.pop_back(); }
  FunctionScope(const FunctionScope&) = delete;
  FunctionScope& operator=(const FunctionScope&) = delete;

 private:
  Lowering& lo_;
};

// The loop whose body is lowered while it lives: what `break` and
// `continue` may name.
class LoopScope {
 public:
  LoopScope(Lowering& lo, const std::optional<std::string>& label) : lo_(lo) {
    lo_.contexts.back().loops.push_back(label);
  }
  ~LoopScope() { lo_.contexts.back().loops.pop_back(); }
  LoopScope(const LoopScope&) = delete;
  LoopScope& operator=(const LoopScope&) = delete;

 private:
  Lowering& lo_;
};

// Where the statements of an expression that needs them go (a `match`,
// an iterator chain): before the statement being lowered, or nowhere where
// the expression runs only sometimes or more than once (the right side of
// `&&`, a loop's test).
class Prelude {
 public:
  Prelude(Lowering& lo, ir::Block* block) : lo_(lo), saved_(lo.prelude) { lo_.prelude = block; }
  ~Prelude() { lo_.prelude = saved_; }
  Prelude(const Prelude&) = delete;
  Prelude& operator=(const Prelude&) = delete;

 private:
  Lowering& lo_;
  ir::Block* saved_;
};

// A constant's value being lowered while it lives: no local is in sight.
class InConstant {
 public:
  explicit InConstant(Lowering& lo) : lo_(lo), saved_(lo.in_constant) { lo_.in_constant = true; }
  ~InConstant() { lo_.in_constant = saved_; }
  InConstant(const InConstant&) = delete;
  InConstant& operator=(const InConstant&) = delete;

 private:
  Lowering& lo_;
  bool saved_;
};

// The closure whose body is lowered while it lives: what its values are.
class ClosureValues {
 public:
  ClosureValues(Lowering& lo, const ast::Closure* closure, std::vector<Shape>* values)
      : lo_(lo), saved_closure_(lo.closure), saved_(lo.closure_values) {
    lo_.closure = closure;
    lo_.closure_values = values;
  }
  ~ClosureValues() {
    lo_.closure = saved_closure_;
    lo_.closure_values = saved_;
  }
  ClosureValues(const ClosureValues&) = delete;
  ClosureValues& operator=(const ClosureValues&) = delete;

 private:
  Lowering& lo_;
  const ast::Closure* saved_closure_;
  std::vector<Shape>* saved_;
};

}  // namespace nrx_rust::lowering
