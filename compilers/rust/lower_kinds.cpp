/*
 * Works out the static type of a Rust expression for the lowering, without evaluating it.
 * `type_in` switches on the expression's kind and recurses into operands. A `Names` chain carries
 * bindings made inside the expression (closure parameters, match-arm patterns, block `let`s), and
 * these are searched before the lowering's locals, constants and functions. Method types come from
 * the program's own methods first, then from builtin rows in order, where the first row that
 * yields a type wins. Anything that cannot be worked out is the default `Type{}` (unknown), and
 * the public functions at the end start with no inner names.
 */
#include "compilers/rust/lower_kinds.hpp"

#include <utility>

#include "compilers/rust/builtins.hpp"
#include "compilers/rust/lower_calls.hpp"
#include "compilers/rust/lower_collections.hpp"
#include "compilers/rust/lower_ints.hpp"
#include "compilers/rust/lower_nodes.hpp"
#include "compilers/rust/lower_scope.hpp"

namespace nrx_rust::lowering {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::Kind;
using ast::Type;

// Names bound inside the expression being typed (a closure's parameters, a
// match arm's pattern, a block's `let`s), innermost first: they hide the
// program's bindings of the same names.
struct Names {
  // The enclosing scope, null at the outermost; `bound` keeps pairs in binding order.
  const Names* outer = nullptr;
  std::vector<std::pair<std::string, Type>> bound;

  // Searches this scope from its last binding backwards, then each outer scope, so a later `let x`
  // hides an earlier one; the pointer lives only as long as the scope, and null means no inner
  // binding has the name.
  const Type* find(const std::string& name) const {
    for (const Names* at = this; at != nullptr; at = at->outer) {
      for (auto it = at->bound.rbegin(); it != at->bound.rend(); ++it) {
        if (it->first == name) return &it->second;
      }
    }
    return nullptr;
  }
};

// Declared ahead because `type_in` and `called_in` recurse through the helpers below.
Type type_in(const Lowering& lo, const Expr& expr, const Names* names);
Type called_in(const Lowering& lo, const Expr& callee, const std::vector<Type>& args,
               const Names* names);

// An empty `integer` means no particular integer type (a plain number).
Type of_kind(Kind kind, std::string integer = "") {
  Type type;
  type.kind = kind;
  type.integer = std::move(integer);
  return type;
}

Type vector_of(Type element) {
  Type type = of_kind(Kind::Vec);
  type.items.push_back(std::move(element));
  return type;
}

// An Option is marked by its flag and its single item; its kind stays the default.
Type option_of(Type value) {
  Type type;
  type.option = true;
  type.items.push_back(std::move(value));
  return type;
}

// A type with no items gives the unknown type rather than failing.
Type first_item(const Type& type) { return type.items.empty() ? Type{} : type.items.front(); }

// What `pattern` binds of a value of `type`, added to `names`.
void bind_pattern(const ast::Pattern& pattern, const Type& type, Names& names) {
  using Shape = ast::Pattern::Shape;
  // Other shapes bind nothing; a tuple item with no known type, or any alternative of an `|`
  // pattern, is bound as unknown.
  switch (pattern.shape) {
    case Shape::Name: names.bound.emplace_back(pattern.name, type); return;
    case Shape::Tuple: {
      const auto items = tuple_items_of(&type);
      for (std::size_t i = 0; i < pattern.items.size(); ++i) {
        bind_pattern(pattern.items[i], i < items.size() ? items[i] : Type{}, names);
      }
      return;
    }
    case Shape::Some:
    // Expects the pattern to hold one item; `held` gives the Option's or Result's first item.
    case Shape::Ok: bind_pattern(pattern.items.front(), held(type), names); return;
    case Shape::Err:
      // Only a Result with two items has a known error type, its second.
      bind_pattern(pattern.items.front(),
                   type.result && type.items.size() == 2 ? type.items.back() : Type{}, names);
      return;
    case Shape::Or:
      for (const auto& item : pattern.items) bind_pattern(item, Type{}, names);
      return;
    default: return;
  }
}

// The declared type of a field read by name, when the struct is known.
std::optional<Type> field_type(const Lowering& lo, const Type& owner, const std::string& field) {
  // Looks through an Option or Result, so the field of a held struct is still found.
  const Type value = held(owner);
  if (value.kind != Kind::Struct) return std::nullopt;
  const auto found = lo.structs.find(value.name);
  if (found == lo.structs.end()) return std::nullopt;
  for (const auto& [name, type] : found->second->fields) {
    if (name == field) return type;
  }
  return std::nullopt;
}

// What a function of the program declares it returns, by name.
Type returned(const Lowering& lo, const std::string& name) {
  // Unknown for a name that is no program function, or one with no declared return type.
  const auto found = lo.functions.find(name);
  if (found == lo.functions.end()) return {};
  const auto& returns = lo.program.functions[found->second].returns;
  return returns ? *returns : Type{};
}

// Order of search: inner names, then the lowering's locals, then constants, then program functions
// as function values.
Type name_type(const Lowering& lo, const Expr& expr, const Names* names) {
  if (names != nullptr) {
    if (const Type* bound = names->find(expr.text)) return *bound;
  }
  if (const auto local = lookup(lo, expr.text)) {
    // A borrow's id is its place's base, whose type is not the element's.
    const bool own = !local->alias || local->alias->steps.empty();
    const auto found = own ? lo.types.find(local->id) : lo.types.end();
    if (found != lo.types.end()) return found->second;
    // With no recorded type, the type is rebuilt from the local's kind, struct name and integer
    // type.
    Type type = of_kind(local->kind);
    if (local->kind == Kind::Struct) type.name = local->type;
    if (local->numeric.of == Numeric::Class::Integer) type.integer = local->numeric.type;
    return type;
  }
  if (const auto constant = lo.constants.find(expr.text); constant != lo.constants.end()) {
    // A constant with no declared type is typed from its value, outside any inner names.
    return constant->second->type ? *constant->second->type
                                  : type_in(lo, *constant->second->value, nullptr);
  }
  if (const auto function = lo.functions.find(expr.text); function != lo.functions.end()) {
    // A function value carries one return type and each parameter's type, unknown where
    // undeclared.
    Type type;
    type.returns.push_back(returned(lo, expr.text));
    for (const auto& param : lo.program.functions[function->second].params) {
      type.params.push_back(param.type ? *param.type : Type{});
    }
    return type;
  }
  return {};
}

Type binary_type(const Lowering& lo, const Expr& expr, const Names* names) {
  // Comparisons and `&&`/`||` are bool without typing their operands.
  if (comparison(expr.op) || expr.op == "&&" || expr.op == "||") return of_kind(Kind::Bool);
  const Type left = type_in(lo, *expr.a, names);
  const Type right = type_in(lo, *expr.b, names);
  if (expr.op == "+" && (left.kind == Kind::String || right.kind == Kind::String)) {
    return of_kind(Kind::String);
  }
  // Rust's arithmetic takes two operands of one type: one known number
  // tells the other's.
  if (left.kind == Kind::Number && (right.kind == Kind::Number || right.kind == Kind::Unknown)) {
    // The more specific side wins: `x + 1` with `x: u8` gives `u8` (left has an integer type); `1
    // + x` gives `u8` since the untyped left defers to a numeric right; an unknown right leaves
    // the left's type.
    return left.integer.empty() && right.kind == Kind::Number ? right : left;
  }
  if (right.kind == Kind::Number && left.kind == Kind::Unknown) return right;
  // Any other mix, such as bool with a number, stays unknown.
  return {};
}

// The element a chain's adapter hands on, from the source's `element`.
Type adapted(const Lowering& lo, const Expr& adapter, Type element, const Names* names) {
  // The adapter's row among the builtin rows marked as adapters.
  const Builtin* row =
      method_row(adapter.text, [](const Builtin& r) { return r.link == Link::Adapter; });
  switch (row->adapts) {
    // An indexing adapter yields a tuple of a `usize` index and the element.
    case Adapts::Indexes: {
      Type pair;
      pair.form = Type::Form::Tuple;
      pair.items = {of_kind(Kind::Number, "usize"), std::move(element)};
      return pair;
    }
    case Adapts::Maps:
    case Adapts::MapsSome: {
      // A mapping adapter needs its one closure argument, called with the element's type;
      // `MapsSome` then unwraps the Option it returns.
      if (adapter.items.size() != 1) return {};
      const Type value = called_in(lo, *adapter.items.front(), {element}, names);
      return row->adapts == Adapts::Maps ? value : held(value);
    }
    default: return element;  // filtered, copied, reversed
  }
}

// The elements of an iterator chain up to `expr`, which is one of its links.
std::optional<Type> chain_element(const Lowering& lo, const Expr& expr, const Names* names) {
  // A null root means `expr` is not an iterator chain.
  const Expr* root = chain_root(expr);
  if (root == nullptr) return std::nullopt;
  std::vector<const Expr*> adapters;
  // Walks from `expr` back to the root, inserting at the front so the adapters are applied
  // root-outward, `expr` included.
  for (const Expr* at = &expr; at != root; at = at->a.get()) adapters.insert(adapters.begin(), at);
  // Example: a root whose source is a `Vec<i32>` gives `i32` as the element before any adapter.
  Type element = first_item(held(type_in(lo, *root->a, names)));
  for (const Expr* adapter : adapters) element = adapted(lo, *adapter, std::move(element), names);
  return element;
}

// A method of the program's: by the receiver's struct, else by the name
// when one struct alone has it (the lowering refuses the ambiguity).
const ast::Function* program_method(const Lowering& lo, const Type& receiver,
                                    const std::string& name) {
  // A known struct receiver looks up only `Struct::name`, and the function must take `self`.
  const Type value = held(receiver);
  if (value.kind == Kind::Struct) {
    const auto found = lo.functions.find(value.name + "::" + name);
    if (found == lo.functions.end()) return nullptr;
    const ast::Function& function = lo.program.functions[found->second];
    return function.has_self ? &function : nullptr;
  }
  // A known receiver that is not a struct has no program method.
  if (value.kind != Kind::Unknown) return nullptr;
  const ast::Function* only = nullptr;
  for (const ast::Function& function : lo.program.functions) {
    if (!function.has_self || function.name != function.owner + "::" + name) continue;
    // A second match makes the name ambiguous, so no method is chosen.
    if (only != nullptr) return nullptr;
    only = &function;
  }
  return only;
}

// What a terminal method gives of the chain before it; nothing when its
// receiver is no chain.
std::optional<Type> terminal_type(const Lowering& lo, const Expr& expr, Gives gives,
                                  const Names* names) {
  // Only a method call can be a chain link before the terminal.
  const bool chained = expr.a->kind == ExprKind::Method;
  const auto element = chained ? chain_element(lo, *expr.a, names) : std::nullopt;
  if (!element) return std::nullopt;
  switch (gives) {
    // A total keeps the element's numeric type, else it is a plain number.
    case Gives::ChainTotal: return element->kind == Kind::Number ? *element : of_kind(Kind::Number);
    case Gives::ChainPick: return option_of(*element);
    case Gives::ChainIndex: return option_of(of_kind(Kind::Number, "usize"));
    case Gives::ChainFold:
      // A fold needs an initial value and a closure; its type is the initial value's.
      if (expr.items.size() != 2) return std::nullopt;
      return type_in(lo, *expr.items[0], names);
    default:  // Gives::ChainCollect
      // A declared `Vec` type with a known element wins over the element the chain infers.
      if (expr.type && expr.type->kind == Kind::Vec && !expr.type->items.empty() &&
          expr.type->items.front().kind != Kind::Unknown) {
        return *expr.type;
      }
      return vector_of(*element);
  }
}

// What an Option's method gives when the Option's value is not known: its
// default's type, or what its closure gives (`called`).
Type held_or(const Lowering& lo, const Expr& expr, const Type& receiver, bool called,
             const Names* names) {
  const Type value = held(receiver);
  // A known held value, or no argument to fall back on, gives the held value.
  if (value.kind != Kind::Unknown || expr.items.empty()) return value;
  // The closure is typed with no argument types; a default is typed as an expression.
  return called ? called_in(lo, *expr.items[0], {}, names) : type_in(lo, *expr.items[0], names);
}

// The type a row of the method `expr` calls gives; nothing where the row
// is not the method's (`map` of no Option), so that the next is asked.
std::optional<Type> given(const Lowering& lo, const Expr& expr, const Builtin& row,
                          const Type& receiver, const Names* names) {
  switch (row.gives) {
    case Gives::Unknown: return std::nullopt;
    case Gives::Text: return of_kind(Kind::String);
    case Gives::Length: return of_kind(Kind::Number, "usize");
    case Gives::Bool: return of_kind(Kind::Bool);
    // Keeps the receiver's integer type when the receiver is a number.
    case Gives::Number: return receiver.kind == Kind::Number ? receiver : of_kind(Kind::Number);
    case Gives::Vector: return of_kind(Kind::Vec);
    case Gives::Receiver: return receiver;
    case Gives::Held: return held(receiver);
    case Gives::HeldOrDefault: return held_or(lo, expr, receiver, false, names);
    case Gives::HeldOrCalled: return held_or(lo, expr, receiver, true, names);
    case Gives::ResultOfHeld: {
      Type result;
      result.result = true;
      result.items.push_back(held(receiver));
      return result;
    }
    case Gives::OptionMapped:
      // Not an Option receiver with one argument: no type, so the next row of that name is tried.
      if (!receiver.option || expr.items.size() != 1) return std::nullopt;
      return option_of(called_in(lo, *expr.items.front(), {held(receiver)}, names));
    case Gives::FirstElement:
      if (receiver.kind != Kind::Vec) return std::nullopt;
      return option_of(first_item(receiver));
    case Gives::Chain: {
      const auto element = chain_element(lo, expr, names);
      // `expr` is itself the chain's last link; its elements are wrapped as a Vec.
      return element ? std::optional(vector_of(*element)) : std::nullopt;
    }
    default: return terminal_type(lo, expr, row.gives, names);
  }
}

Type method_type(const Lowering& lo, const Expr& expr, const Names* names) {
  const Type receiver = type_in(lo, *expr.a, names);
  // The program's own methods take precedence over builtin rows.
  if (const auto* method = program_method(lo, receiver, expr.text)) {
    return method->returns ? *method->returns : Type{};
  }
  // Rows are tried in order, and the first that yields a type wins.
  for (const Builtin* row : method_rows(expr.text)) {
    if (auto type = given(lo, expr, *row, receiver, names)) return *type;
  }
  return {};
}

// A path's row's type: a String, a vector or a number.
Type path_type(const Builtin& row) {
  return row.gives == Gives::Text     ? of_kind(Kind::String)
         : row.gives == Gives::Vector ? of_kind(Kind::Vec)
                                      : of_kind(Kind::Number);
}

Type call_type(const Lowering& lo, const Expr& expr, const Names* names) {
  const Expr& callee = *expr.a;
  if (callee.kind == ExprKind::Path) {
    const auto& segments = callee.segments;
    // Expects a path of at least two segments; the owner is the one before the last.
    const std::string& owner = segments[segments.size() - 2];
    // A program function named by the whole path gives its declared return type.
    if (lo.functions.contains(join_path(callee))) return returned(lo, join_path(callee));
    // Any function of a type the subset knows gives what that type's do, so
    // that a refusal of it is the path's.
    const Builtin* row = path_row(owner + "::" + segments.back());
    // With no row for the exact path, the owner's row stands for it.
    if (row == nullptr) row = owner_row(owner);
    return row != nullptr ? path_type(*row) : Type{};
  }
  // `Some(x)` builds an Option only when no inner name or local is called `Some`.
  if (callee.kind == ExprKind::Name && callee.text == "Some" && expr.items.size() == 1 &&
      (names == nullptr || names->find("Some") == nullptr) && !lookup(lo, "Some")) {
    return option_of(type_in(lo, *expr.items.front(), names));
  }
  std::vector<Type> args;
  for (const auto& arg : expr.items) args.push_back(type_in(lo, *arg, names));
  // A name not hidden by inner names: a local is a function value, read for its return type;
  // otherwise a program function by that name.
  if (callee.kind == ExprKind::Name && (names == nullptr || names->find(callee.text) == nullptr)) {
    if (const auto local = lookup(lo, callee.text)) {
      const Type value = name_type(lo, callee, nullptr);
      return value.returns.empty() ? Type{} : value.returns.front();
    }
    return returned(lo, callee.text);
  }
  // Closures, inner-bound names and other callees are typed by `called_in` with the argument
  // types.
  return called_in(lo, callee, args, names);
}

Type index_type(const Lowering& lo, const Expr& expr, const Names* names) {
  const Type receiver = held(type_in(lo, *expr.a, names));
  // Indexing a `Value` gives a `Value`.
  if (receiver.kind == Kind::Value) return receiver;
  // A range index slices, keeping the vector's type.
  if (expr.b->kind == ExprKind::Range) return receiver.kind == Kind::Vec ? receiver : Type{};
  if (expr.b->kind == ExprKind::String) return {};
  // A plain index gives the vector's element, else unknown.
  return receiver.kind == Kind::Vec ? first_item(receiver) : Type{};
}

Type block_type(const Lowering& lo, const ast::Block& block, const Names* names) {
  // A block with no tail value is unknown.
  if (!block.tail) return {};
  Names inner{names, {}};
  for (const auto& s : block.stmts) {
    if (!s.let) continue;
    // A `let` uses its declared type, else its value typed in the scope so far, so later `let`s
    // see earlier ones.
    const Type value = s.type ? *s.type : s.expr ? type_in(lo, *s.expr, &inner) : Type{};
    bind_pattern(*s.let, value, inner);
  }
  return type_in(lo, *block.tail, &inner);
}

Type match_type(const Lowering& lo, const Expr& expr, const Names* names) {
  const Type scrutinee = type_in(lo, *expr.a, names);
  for (const auto& arm : expr.arms) {
    // Each arm gets its own scope bound from the scrutinee's type; the first arm with a known type
    // decides.
    Names inner{names, {}};
    bind_pattern(arm.pattern, scrutinee, inner);
    Type value = type_in(lo, *arm.body, &inner);
    if (value.kind != Kind::Unknown) return value;
  }
  return {};
}

Type closure_type(const Lowering& lo, const Expr& expr, const Names* names) {
  Type type;
  // The return type is inferred with no argument types, since none are known here.
  type.returns.push_back(called_in(lo, expr, {}, names));
  for (const auto& param : expr.closure->params) {
    type.params.push_back(param.type ? *param.type : Type{});
  }
  return type;
}

Type called_in(const Lowering& lo, const Expr& callee, const std::vector<Type>& args,
               const Names* names) {
  // A callee that is not a closure is typed as a function value, and its first return type is
  // used.
  if (callee.kind != ExprKind::Closure) {
    const Type value = type_in(lo, callee, names);
    return value.returns.empty() ? Type{} : value.returns.front();
  }
  const ast::Closure& closure = *callee.closure;
  // A declared return type is used without typing the body.
  if (closure.returns) return *closure.returns;
  Names params{names, {}};
  for (std::size_t i = 0; i < closure.params.size(); ++i) {
    const auto& param = closure.params[i];
    // Each parameter gets its declared type, else the type of the matching argument, else unknown.
    bind_pattern(param.pattern, param.type ? *param.type : i < args.size() ? args[i] : Type{},
                 params);
  }
  return type_in(lo, *closure.body, &params);
}

Type type_in(const Lowering& lo, const Expr& expr, const Names* names) {
  // An expression flagged as JSON is a `Value` whatever its kind.
  if (expr.json) return of_kind(Kind::Value);
  switch (expr.kind) {
    case ExprKind::Number: return expr.type ? *expr.type : of_kind(Kind::Number);
    case ExprKind::String:
    case ExprKind::Format: return of_kind(Kind::String);
    case ExprKind::Bool: return of_kind(Kind::Bool);
    case ExprKind::Vec:
    case ExprKind::Array:
    case ExprKind::Tuple: {
      Type type;
      if (expr.kind == ExprKind::Tuple) {
        type.items = tuple_items(lo, expr);
        // An empty tuple stays a plain type rather than a tuple form.
        if (!type.items.empty()) type.form = Type::Form::Tuple;
        return type;
      }
      type.kind = Kind::Vec;
      if (expr.kind == ExprKind::Array) {
        type.form = Type::Form::Array;
        // An array's length is its literal's item count.
        type.length = expr.items.size();
      }
      // The element type comes from the first item alone.
      if (!expr.items.empty()) type.items.push_back(type_in(lo, *expr.items.front(), names));
      return type;
    }
    case ExprKind::Object: return of_kind(Kind::Value);
    case ExprKind::Name: return name_type(lo, expr, names);
    case ExprKind::Unary: {
      if (expr.op == "!") return of_kind(Kind::Bool);
      Type operand = type_in(lo, *expr.a, names);
      // Negation keeps a number's own type, such as its integer type.
      if (expr.op == "-") return operand.kind == Kind::Number ? operand : of_kind(Kind::Number);
      operand.borrow = Type::Borrow::None;  // `&x` and `*x` read the value
      return operand;
    }
    case ExprKind::Binary: return binary_type(lo, expr, names);
    // Expects the cast to carry its target type.
    case ExprKind::Cast: return *expr.type;
    case ExprKind::Method: return method_type(lo, expr, names);
    case ExprKind::Call: return call_type(lo, expr, names);
    // `?` gives the Option's or Result's held value.
    case ExprKind::Try: return held(type_in(lo, *expr.a, names));
    case ExprKind::Struct: {
      Type type = of_kind(Kind::Struct);
      type.name = expr.text;
      return type;
    }
    case ExprKind::Member: {
      auto field = field_type(lo, type_in(lo, *expr.a, names), expr.text);
      return field ? *field : Type{};
    }
    case ExprKind::Field: {
      const Type tuple = held(type_in(lo, *expr.a, names));
      const auto items = tuple_items_of(&tuple);
      // A tuple field's index is stored in `number`; one past the known items is unknown.
      const auto at = static_cast<std::size_t>(expr.number);
      return at < items.size() ? items[at] : Type{};
    }
    case ExprKind::Index: return index_type(lo, expr, names);
    case ExprKind::Block: return block_type(lo, *expr.block, names);
    case ExprKind::If: {
      Type then = block_type(lo, *expr.block, names);
      // The `then` block's type, else the `else` branch's when the first is unknown and an `else`
      // exists.
      return then.kind != Kind::Unknown || !expr.b ? then : type_in(lo, *expr.b, names);
    }
    case ExprKind::Match: return match_type(lo, expr, names);
    case ExprKind::Await:
      // Awaiting a call whose callee is an operation gives an unknown type.
      if (expr.a->kind == ExprKind::Call && operation(lo, *expr.a->a)) return {};
      return type_in(lo, *expr.a, names);  // an `async fn` of the program's
    case ExprKind::Closure: return closure_type(lo, expr, names);
    default: return {};
  }
}

// The function of the program a call or method names, when it is one.
const ast::Function* called_function(const Lowering& lo, const Expr& expr) {
  std::string name;
  // A call of a local is a function value, not a program function.
  if (expr.kind == ExprKind::Call &&
      !(expr.a->kind == ExprKind::Name && lookup(lo, expr.a->text))) {
    name = expr.a->kind == ExprKind::Path ? join_path(*expr.a) : expr.a->text;
  } else if (expr.kind == ExprKind::Method) {
    // A method is named `Struct::method` from its receiver's struct; an unknown struct gives
    // `::method`, which no function has.
    name = struct_of(lo, *expr.a) + "::" + expr.text;
  } else {
    return nullptr;
  }
  const auto found = lo.functions.find(name);
  return found == lo.functions.end() ? nullptr : &lo.program.functions[found->second];
}

// The kind of a closure's value, or of another function value's: unknown.
Kind closure_kind(const Lowering& lo, const Expr& closure) {
  // Unwraps what the closure returns, so a closure returning `Ok(String)` gives `String`'s kind.
  return closure.kind == ExprKind::Closure ? held(called_type(lo, closure, {})).kind
                                           : Kind::Unknown;
}

}  // namespace

Type type_of(const Lowering& lo, const Expr& expr) { return type_in(lo, expr, nullptr); }

Type held(const Type& type) {
  // Example: a Result of `i32` and `String` gives `i32`; a type that is neither Option nor Result
  // comes back unchanged.
  if ((type.option || type.result) && !type.items.empty()) return type.items.front();
  return type;
}

Type called_type(const Lowering& lo, const Expr& callee, const std::vector<Type>& args) {
  return called_in(lo, callee, args, nullptr);
}

Kind kind_of(const Lowering& lo, const Expr& expr) { return type_of(lo, expr).kind; }

std::string struct_of(const Lowering& lo, const Expr& expr) {
  const Type value = held(type_of(lo, expr));
  // An empty name when the value, looked through an Option or Result, is not a struct.
  return value.kind == Kind::Struct ? value.name : "";
}

std::optional<Type> literal_type(const Lowering& lo, const Expr& expr) {
  // Only tuples and non-empty vector or array literals have a literal type.
  if (expr.kind != ExprKind::Tuple &&
      ((expr.kind != ExprKind::Vec && expr.kind != ExprKind::Array) || expr.items.empty())) {
    return std::nullopt;
  }
  return type_of(lo, expr);
}

std::vector<Type> tuple_items_of(const Type* type) {
  // A null pointer or a type that is not a tuple gives no items.
  return type != nullptr && type->form == Type::Form::Tuple ? type->items : std::vector<Type>{};
}

std::vector<Type> tuple_items(const Lowering& lo, const Expr& expr) {
  if (expr.kind != ExprKind::Tuple) {
    const Type type = held(type_of(lo, expr));
    return tuple_items_of(&type);
  }
  std::vector<Type> items;
  for (const auto& item : expr.items) {
    Type type = type_of(lo, *item);
    // `numeric_of` may know an integer type that `type_of` does not, and it is attached to the
    // item.
    if (const Numeric numeric = numeric_of(lo, *item); numeric.of == Numeric::Class::Integer) {
      type.integer = numeric.type;
    }
    items.push_back(std::move(type));
  }
  return items;
}

std::optional<Type> element_type(const Lowering& lo, const Expr& iterable) {
  const Expr* source = &iterable;
  while (source->kind == ExprKind::Unary && source->op == "&") source = source->a.get();
  if (auto element = chain_element(lo, *source, nullptr)) {
    // A chain whose element is wholly unknown (plain, not a function) counts as no known element.
    if (element->kind == Kind::Unknown && element->form == Type::Form::Plain &&
        element->returns.empty()) {
      return std::nullopt;
    }
    return element;
  }
  const Type type = held(type_of(lo, *source));
  // Only a Vec with one element type has elements here.
  if (type.kind != Kind::Vec || type.items.size() != 1) return std::nullopt;
  return type.items.front();
}

std::optional<Kind> result_error(const Lowering& lo, const Expr& expr) {
  if (expr.kind == ExprKind::Await) {
    // An awaited operation's error kind is a String.
    if (expr.a->kind == ExprKind::Call && operation(lo, *expr.a->a)) return Kind::String;
    return result_error(lo, *expr.a);  // an `async fn` of the program's
  }
  if (const ast::Function* function = called_function(lo, expr)) {
    // A program function not returning a Result has no error kind; a Result with two items gives
    // its second's kind.
    if (!function->returns || !function->returns->result) return std::nullopt;
    const auto& args = function->returns->items;
    return args.size() == 2 ? args.back().kind : Kind::Unknown;
  }
  // Only builtin methods with a single argument can set the error kind.
  if (expr.kind != ExprKind::Method || expr.items.size() != 1) return std::nullopt;
  const Expr& arg = *expr.items.front();
  const Builtin* row =
      method_row(expr.text, [](const Builtin& r) { return r.error != ErrorKind::None; });
  switch (row != nullptr ? row->error : ErrorKind::None) {
    case ErrorKind::Mapped: {
      // The error kind before the mapping is the receiver's; with none there is nothing to map.
      const auto error = result_error(lo, *expr.a);
      if (!error) return std::nullopt;
      // `|e| e` hands the error on.
      if (arg.kind == ExprKind::Closure) return held(called_type(lo, arg, {of_kind(*error)})).kind;
      return Kind::Unknown;
    }
    // The error is the argument itself.
    case ErrorKind::Argument: return kind_of(lo, arg);
    // The error is what the closure returns.
    case ErrorKind::Called: return closure_kind(lo, arg);
    case ErrorKind::None: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace nrx_rust::lowering
