#include "compilers/rust/lower_kinds.hpp"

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

// The declared type of a field read by name, when the struct is known.
std::optional<ast::Type> field_type(const Lowering& lo, const Expr& member) {
  const auto found = lo.structs.find(struct_of(lo, *member.a));
  if (found == lo.structs.end()) return std::nullopt;
  for (const auto& [field, type] : found->second->fields) {
    if (field == member.text) return type;
  }
  return std::nullopt;
}

Kind name_kind(const Lowering& lo, const Expr& expr) {
  const auto local = lookup(lo, expr.text);
  if (local) return local->kind;
  const auto constant = lo.constants.find(expr.text);
  if (constant == lo.constants.end()) return Kind::Unknown;
  return constant->second->type ? constant->second->type->kind
                                : kind_of(lo, *constant->second->value);
}

Kind binary_kind(const Lowering& lo, const Expr& expr) {
  if (comparison(expr.op) || expr.op == "&&" || expr.op == "||") return Kind::Bool;
  const Kind left = kind_of(lo, *expr.a);
  const Kind right = kind_of(lo, *expr.b);
  if (expr.op == "+" && (left == Kind::String || right == Kind::String)) return Kind::String;
  return left == Kind::Number && right == Kind::Number ? Kind::Number : Kind::Unknown;
}

Kind method_kind(const Lowering& lo, const Expr& expr) {
  const std::string& name = expr.text;
  if (name == "to_string" || name == "as_str") return Kind::String;
  if (name == ast::kFixed || name == ast::kPadded) return Kind::String;
  if (name == "len" || name == "sum" || name == "count") return Kind::Number;
  if (float_method(name) && chain_root(*expr.a) == nullptr) return Kind::Number;
  if (name == "is_empty" || name == "any" || name == "all" || name == "contains" ||
      name == "is_some" || name == "is_none") {
    return Kind::Bool;
  }
  if (name == "collect") return Kind::Vec;
  if (name == "join") return Kind::String;
  if (name == "clone" || name == "to_owned" || name == "iter" || name == "into_iter" ||
      name == "into" || name == "unwrap" || name == "expect" || name == "map_err") {
    return kind_of(lo, *expr.a);
  }
  return Kind::Unknown;
}

// `String::from(…)` and the like: by the type the path names.
Kind path_call_kind(const Expr& expr) {
  if (expr.a->kind != ExprKind::Path) return Kind::Unknown;
  const std::string& type = expr.a->segments[expr.a->segments.size() - 2];
  if (type == "String") return Kind::String;
  if (type == "Vec") return Kind::Vec;
  if (type == "Duration" || type == "f64") return Kind::Number;
  return Kind::Unknown;
}

// What a function of the program declares it returns, when `name` is one:
// the struct, or the one an Option or a Result holds.
std::string returned_struct(const Lowering& lo, const std::string& name) {
  const auto found = lo.functions.find(name);
  if (found == lo.functions.end()) return "";
  const auto& returns = lo.program.functions[found->second].returns;
  if (!returns) return "";
  if ((returns->option || returns->result) && !returns->items.empty()) {
    return returns->items.front().name;
  }
  return returns->name;
}

// The function of the program a call or method names, when it is one.
const ast::Function* called_function(const Lowering& lo, const Expr& expr) {
  std::string name;
  if (expr.kind == ExprKind::Call &&
      !(expr.a->kind == ExprKind::Name && lookup(lo, expr.a->text))) {
    name = expr.a->kind == ExprKind::Path ? join_path(*expr.a) : expr.a->text;
  } else if (expr.kind == ExprKind::Method) {
    name = struct_of(lo, *expr.a) + "::" + expr.text;
  } else {
    return nullptr;
  }
  const auto found = lo.functions.find(name);
  return found == lo.functions.end() ? nullptr : &lo.program.functions[found->second];
}

// The declared type of a binding or constant a name reads.
const ast::Type* declared_type(const Lowering& lo, const Expr& expr) {
  if (expr.kind != ExprKind::Name) return nullptr;
  if (const auto local = lookup(lo, expr.text)) {
    const auto found = lo.types.find(local->id);
    return found == lo.types.end() ? nullptr : &found->second;
  }
  const auto constant = lo.constants.find(expr.text);
  if (constant == lo.constants.end() || !constant->second->type) return nullptr;
  return &*constant->second->type;
}

// What a tuple's element is: its type, where the compiler can tell it.
std::optional<ast::Type> element_of_tuple(const Lowering& lo, const Expr& field) {
  auto items = tuple_items(lo, *field.a);
  const auto at = static_cast<std::size_t>(field.number);
  if (at >= items.size()) return std::nullopt;
  return std::move(items[at]);
}

// The kind of a closure's value, or of another function value's: unknown.
Kind closure_kind(const Lowering& lo, const Expr& closure) {
  return closure.kind == ExprKind::Closure ? kind_of(lo, *closure.closure->body) : Kind::Unknown;
}

}  // namespace

Kind kind_of(const Lowering& lo, const Expr& expr) {
  switch (expr.kind) {
    case ExprKind::Number: return Kind::Number;
    case ExprKind::String:
    case ExprKind::Format: return Kind::String;
    case ExprKind::Bool: return Kind::Bool;
    case ExprKind::Vec:
    case ExprKind::Array: return Kind::Vec;
    case ExprKind::Name: return name_kind(lo, expr);
    case ExprKind::Unary:
      if (expr.op == "-") return Kind::Number;
      if (expr.op == "!") return Kind::Bool;
      return kind_of(lo, *expr.a);
    case ExprKind::Binary: return binary_kind(lo, expr);
    case ExprKind::Cast: return Kind::Number;
    case ExprKind::Method: return method_kind(lo, expr);
    case ExprKind::Call: return path_call_kind(expr);
    case ExprKind::Try: return kind_of(lo, *expr.a);
    case ExprKind::Struct: return Kind::Struct;
    case ExprKind::Member: {
      const auto field = field_type(lo, expr);
      return field ? field->kind : Kind::Unknown;
    }
    case ExprKind::Field: {
      const auto element = element_of_tuple(lo, expr);
      return element ? element->kind : Kind::Unknown;
    }
    case ExprKind::Block:
      return expr.block->stmts.empty() && expr.block->tail ? kind_of(lo, *expr.block->tail)
                                                           : Kind::Unknown;
    default: return Kind::Unknown;
  }
}

std::string struct_of(const Lowering& lo, const Expr& expr) {
  switch (expr.kind) {
    case ExprKind::Struct: return expr.text;
    case ExprKind::Name: {
      if (const auto local = lookup(lo, expr.text)) return local->type;
      const auto constant = lo.constants.find(expr.text);
      if (constant != lo.constants.end()) {
        return constant->second->type ? constant->second->type->name
                                      : struct_of(lo, *constant->second->value);
      }
      return "";
    }
    case ExprKind::Unary: return expr.op == "&" || expr.op == "*" ? struct_of(lo, *expr.a) : "";
    case ExprKind::Member: {
      const auto field = field_type(lo, expr);
      return field ? field->name : "";
    }
    case ExprKind::Field: {
      const auto element = element_of_tuple(lo, expr);
      return element ? element->name : "";
    }
    case ExprKind::Call: {
      std::string name = expr.a->kind == ExprKind::Path ? join_path(*expr.a) : expr.a->text;
      if (expr.a->kind == ExprKind::Name && lookup(lo, name)) return "";
      return returned_struct(lo, name);
    }
    case ExprKind::Method: {
      if (expr.text == "unwrap" || expr.text == "expect" || expr.text == "map_err") {
        return struct_of(lo, *expr.a);
      }
      const std::string type = struct_of(lo, *expr.a);
      if (type.empty()) return "";
      return returned_struct(lo, type + "::" + expr.text);
    }
    case ExprKind::Try: return struct_of(lo, *expr.a);
    default: return "";
  }
}

bool returns_result(const Lowering& lo, const Expr& expr) {
  const ast::Function* function = called_function(lo, expr);
  return function != nullptr && function->returns && function->returns->result;
}

std::optional<ast::Type> literal_type(const Lowering& lo, const Expr& expr) {
  if (expr.kind == ExprKind::Tuple) {
    ast::Type type;
    type.items = tuple_items(lo, expr);
    if (!type.items.empty()) type.form = ast::Type::Form::Tuple;
    return type;
  }
  if ((expr.kind != ExprKind::Vec && expr.kind != ExprKind::Array) || expr.items.empty()) {
    return std::nullopt;
  }
  const Expr& first = *expr.items.front();
  ast::Type element;
  if (auto inner = literal_type(lo, first)) element = std::move(*inner);
  element.kind = kind_of(lo, first);
  element.name = struct_of(lo, first);
  ast::Type type;
  type.kind = Kind::Vec;
  type.items.push_back(std::move(element));
  return type;
}

std::vector<ast::Type> tuple_items_of(const ast::Type* type) {
  return type != nullptr && type->form == ast::Type::Form::Tuple ? type->items
                                                                 : std::vector<ast::Type>{};
}

std::vector<ast::Type> tuple_items(const Lowering& lo, const Expr& expr) {
  switch (expr.kind) {
    case ExprKind::Tuple: {
      std::vector<ast::Type> items;
      for (const auto& item : expr.items) {
        ast::Type type;
        if (auto inner = literal_type(lo, *item)) type = std::move(*inner);
        type.kind = kind_of(lo, *item);
        type.name = struct_of(lo, *item);
        if (const Numeric numeric = numeric_of(lo, *item); numeric.of == Numeric::Class::Integer) {
          type.integer = numeric.type;
        }
        items.push_back(std::move(type));
      }
      return items;
    }
    case ExprKind::Name: {
      const ast::Type* type = declared_type(lo, expr);
      return tuple_items_of(type);
    }
    case ExprKind::Unary: return expr.op == "&" || expr.op == "*" ? tuple_items(lo, *expr.a)
                                                                  : std::vector<ast::Type>{};
    case ExprKind::Field: {
      auto element = element_of_tuple(lo, expr);
      return element ? tuple_items_of(&*element) : std::vector<ast::Type>{};
    }
    case ExprKind::Try:
    case ExprKind::Method:
      if (expr.kind == ExprKind::Method && expr.text != "unwrap" && expr.text != "expect") {
        break;
      }
      if (const ast::Function* function = called_function(lo, *expr.a)) {
        const auto& returns = function->returns;
        if (returns && (returns->option || returns->result) && !returns->items.empty()) {
          return tuple_items_of(&returns->items.front());
        }
      }
      return {};
    default: break;
  }
  if (const ast::Function* function = called_function(lo, expr)) {
    if (function->returns) return tuple_items_of(&*function->returns);
  }
  return {};
}

const ast::Type* element_type(const Lowering& lo, const Expr& iterable) {
  const Expr* source = &iterable;
  while ((source->kind == ExprKind::Unary && source->op == "&") ||
         (source->kind == ExprKind::Method && source->items.empty() &&
          (source->text == "iter" || source->text == "into_iter"))) {
    source = source->a.get();
  }
  const ast::Type* type = declared_type(lo, *source);
  if (type == nullptr || type->kind != Kind::Vec || type->items.size() != 1) return nullptr;
  return &type->items.front();
}

std::optional<Kind> result_error(const Lowering& lo, const Expr& expr) {
  if (expr.kind == ExprKind::Await) {
    if (expr.a->kind == ExprKind::Call && operation(lo, *expr.a->a)) return Kind::String;
    return result_error(lo, *expr.a);  // an `async fn` of the program's
  }
  if (const ast::Function* function = called_function(lo, expr)) {
    if (!function->returns || !function->returns->result) return std::nullopt;
    const auto& args = function->returns->items;
    return args.size() == 2 ? args.back().kind : Kind::Unknown;
  }
  if (expr.kind != ExprKind::Method || expr.items.size() != 1) return std::nullopt;
  const Expr& arg = *expr.items.front();
  if (expr.text == "map_err") {
    const auto error = result_error(lo, *expr.a);
    if (!error) return std::nullopt;
    // `|e| e` hands the error on; a closure's own names are not in scope here.
    const bool same = arg.kind == ExprKind::Closure && arg.closure->body->kind == ExprKind::Name;
    return same ? *error : closure_kind(lo, arg);
  }
  if (expr.text == "ok_or") return kind_of(lo, arg);
  if (expr.text == "ok_or_else") return closure_kind(lo, arg);
  return std::nullopt;
}

}  // namespace nrx_rust::lowering
