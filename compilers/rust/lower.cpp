#include "compilers/rust/lower.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "compilers/rust/messages.hpp"

namespace nrx_rust {
namespace {

namespace ir = nrx_backend::ir;
using ast::Expr;
using ast::ExprKind;
using ast::Kind;

constexpr std::string_view kFrontend = "rust";
constexpr std::string_view kSemantics = "rust.subset.v1";
constexpr std::string_view kEntry = "main";
// A read that hands out no part of its value, however deep.
constexpr int kAnyDepth = 1 << 20;
// The methods of Rust's library that the subset knows, besides the
// statements `push` and `push_str`.
constexpr std::array<std::string_view, 9> kMethods = {
    "len", "is_empty", "to_string", "clone", "to_owned", "iter", "into_iter", "as_str", "into"};

ir::Span span_of(const Span& span) {
  return ir::Span{span.start.line, span.start.column, span.end.line, span.end.column};
}

template <class Node>
ir::ExprPtr node(Node value, const Span& span) {
  return ir::make(std::move(value), span_of(span));
}

template <class Node>
ir::Stmt stmt(Node value, const Span& span) {
  return ir::Stmt{std::move(value), span_of(span)};
}

ir::ExprPtr constant(nrx_ir::ConstValue value, const Span& span) {
  return node(ir::Const{std::move(value)}, span);
}
ir::ExprPtr number(double value, const Span& span) { return constant({value}, span); }
ir::ExprPtr string(std::string value, const Span& span) {
  return constant({std::move(value)}, span);
}

ir::ExprPtr binary(ir::BinaryOp op, ir::ExprPtr left, ir::ExprPtr right, const Span& span) {
  return node(ir::Binary{op, std::move(left), std::move(right)}, span);
}

std::optional<ir::BinaryOp> arithmetic(std::string_view op) {
  static const std::map<std::string_view, ir::BinaryOp> kOps = {{"+", ir::BinaryOp::Add},
                                                                {"-", ir::BinaryOp::Sub},
                                                                {"*", ir::BinaryOp::Mul},
                                                                {"/", ir::BinaryOp::Div},
                                                                {"%", ir::BinaryOp::Rem}};
  const auto found = kOps.find(op);
  return found == kOps.end() ? std::nullopt : std::optional(found->second);
}

std::optional<ir::BinaryOp> comparison(std::string_view op) {
  static const std::map<std::string_view, ir::BinaryOp> kOps = {
      {"==", ir::BinaryOp::Eq}, {"!=", ir::BinaryOp::Ne}, {"<", ir::BinaryOp::Lt},
      {"<=", ir::BinaryOp::Le}, {">", ir::BinaryOp::Gt},  {">=", ir::BinaryOp::Ge}};
  const auto found = kOps.find(op);
  return found == kOps.end() ? std::nullopt : std::optional(found->second);
}

// The key as the effect harness reads it from the source: only `\"` and
// `\\` are undone.
std::string harness_key(std::string_view raw) {
  std::string quotes;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '"') ++i;
    quotes += raw[i];
  }
  std::string out;
  for (std::size_t i = 0; i < quotes.size(); ++i) {
    if (quotes[i] == '\\' && i + 1 < quotes.size() && quotes[i + 1] == '\\') ++i;
    out += quotes[i];
  }
  return out;
}

bool is_call_of(const Expr& expr, std::string_view name) {
  return expr.kind == ExprKind::Call && expr.a->kind == ExprKind::Name && expr.a->text == name;
}

// Blocks, loops and jumps that can only stand as statements.
bool statement_only(ExprKind kind) {
  return kind == ExprKind::While || kind == ExprKind::Loop || kind == ExprKind::For ||
         kind == ExprKind::Return || kind == ExprKind::Break || kind == ExprKind::Continue ||
         kind == ExprKind::Assign;
}

struct Local {
  ir::BindingId id;
  Kind kind;
  std::string type;  // the struct's name, with Kind::Struct
};

// Where the value of a block's last expression goes.
enum class Tail { Discard, Result, Into };

class Lowerer {
 public:
  Lowerer(const ast::Program& program, const std::vector<norvane_rust_extract::Closure>* closures,
          std::vector<Refusal>& refusals)
      : program_(program), refusals_(refusals), closures_known_(closures != nullptr) {
    if (closures != nullptr) {
      for (const auto& closure : *closures) closures_.emplace(closure.key, &closure);
    }
  }

  ir::Document run(std::string file) {
    ir::Document document;
    document.frontend = kFrontend;
    document.semantics = kSemantics;
    document.file = std::move(file);
    for (const ast::Struct& item : program_.structs) structs_.emplace(item.name, &item);
    for (const ast::Function& function : program_.functions) {
      if (matches_result(function.body)) {
        err_flag_ = fresh();
        break;
      }
    }
    if (err_flag_) {
      ir::ArrayLit flag;
      flag.elements.push_back(constant({false}, Span{}));
      document.constants.push_back(ir::Constant{*err_flag_, node(std::move(flag), Span{}), {}});
    }
    for (const ast::Constant& constant : program_.constants) {
      noting_top([&] { check_constant(constant); });
    }
    const ast::Function* entry = nullptr;
    for (std::uint32_t id = 0; id < program_.functions.size(); ++id) {
      const ast::Function& function = program_.functions[id];
      if (!functions_.emplace(function.name, id).second) {
        refusals_.push_back(
            Refusal{function.name_span, fmt::format(msg::kDuplicateFunction, function.name)});
      }
      if (function.name == kEntry) entry = &function;
    }
    if (entry == nullptr) {
      refusals_.push_back(Refusal{Span{}, std::string(msg::kNoEntry)});
    } else if (!entry->is_pub || !entry->is_async || !entry->returns || !entry->returns->result) {
      refusals_.push_back(Refusal{entry->name_span, std::string(msg::kEntryShape)});
    }
    for (std::uint32_t id = 0; id < program_.functions.size(); ++id) {
      document.functions.push_back(lower_function(program_.functions[id], id));
    }
    if (checked_index_) document.functions.push_back(checked_index_function());
    for (const ast::Constant& constant : program_.constants) {
      const auto shared = shared_.find(constant.name);
      if (shared == shared_.end()) continue;
      document.constants.push_back(ir::Constant{
          shared->second, lower_constant(constant), span_of(constant.span)});
    }
    return document;
  }

 private:
  // --- Functions and scopes -------------------------------------------------

  struct Context {
    bool entry;
    std::vector<std::optional<std::string>> loops;  // labels, innermost last
    bool returns_option = false;  // `?` on None returns None
  };

  // A refusal outside any function, noted.
  template <class Lower>
  void noting_top(Lower lower) {
    try {
      lower();
    } catch (Refusal& refusal) {
      refusals_.push_back(std::move(refusal));
    }
  }

  // --- Constants ------------------------------------------------------------

  // A constant's value is built from literals, vectors, struct literals,
  // arithmetic and earlier constants; each use builds it anew, as Rust
  // copies a `const` into each place that names it.
  void check_constant(const ast::Constant& constant) {
    check_constant_value(*constant.value);
    if (constants_.contains(constant.name) || functions_.contains(constant.name)) {
      refuse(constant.span, msg::kDuplicateConstant, constant.name);
    }
    constants_.emplace(constant.name, &constant);
  }

  void check_constant_value(const Expr& expr) const {
    switch (expr.kind) {
      case ExprKind::Number:
      case ExprKind::String:
      case ExprKind::Bool:
      case ExprKind::Unit: return;
      case ExprKind::Name:
        if (constants_.contains(expr.text)) return;
        break;
      case ExprKind::Unary:
        if (expr.op == "-" || expr.op == "!" || expr.op == "&") return check_constant_value(*expr.a);
        break;
      case ExprKind::Binary:
        if (!arithmetic(expr.op)) break;
        check_constant_value(*expr.a);
        return check_constant_value(*expr.b);
      case ExprKind::Vec:
      case ExprKind::Array:
      case ExprKind::Tuple:
      case ExprKind::Struct:
      case ExprKind::Object:
        for (const auto& item : expr.items) check_constant_value(*item);
        return;
      case ExprKind::Method:  // "text".to_string() and the like are not constant in Rust either
      default: break;
    }
    refuse(expr.span, msg::kConstantValue);
  }

  ir::ExprPtr lower_constant(const ast::Constant& constant) {
    const bool outer = in_constant_;
    in_constant_ = true;
    auto value = lower_value(*constant.value);
    in_constant_ = outer;
    return value;
  }

  // A vector, tuple or struct constant read in place is the one built at the
  // start of the execution, not a copy of its own, where the read cannot
  // hand out a part that the program might then change: `parts` element or
  // member accesses must reach its scalars (`RATES[i]`, `PLANS[i].price`),
  // or the read takes no part at all (`RATES.len()`: any `parts` above the
  // constant's depth).
  ir::ExprPtr lower_read(const Expr& expr, int parts) {
    if (expr.kind == ExprKind::Name && !lookup(expr.text) && !in_constant_) {
      const int deep = depth(expr);
      if (deep > 0 && deep <= parts) {
        const auto [at, added] = shared_.emplace(expr.text, 0);
        if (added) at->second = fresh();
        return node(ir::BindingRef{at->second}, expr.span);
      }
    }
    if (expr.kind == ExprKind::Index || expr.kind == ExprKind::Member ||
        expr.kind == ExprKind::Field) {
      parts_above_ = parts;
    }
    return lower_value(expr);
  }

  // How many element or member accesses reach a constant value's scalars.
  int depth(const Expr& value) const {
    switch (value.kind) {
      case ExprKind::Vec:
      case ExprKind::Array:
      case ExprKind::Tuple:
      case ExprKind::Struct:
      case ExprKind::Object: {
        int deepest = 0;
        for (const auto& item : value.items) deepest = std::max(deepest, depth(*item));
        return deepest + 1;
      }
      case ExprKind::Unary: return value.op == "&" ? depth(*value.a) : 0;
      case ExprKind::Name: {
        const auto found = constants_.find(value.text);
        return found != constants_.end() ? depth(*found->second->value) : 0;
      }
      default: return 0;
    }
  }

  // The accesses applied above the Index, Member or Field being lowered.
  int take_parts() { return std::exchange(parts_above_, 0); }

  ir::Function lower_function(const ast::Function& function, std::uint32_t id) {
    ir::Function out;
    out.id = id;
    out.name = function.name;
    out.entry = function.name == kEntry;
    out.span = span_of(function.span);
    contexts_.push_back(Context{out.entry, {}, function.returns && function.returns->option});
    scopes_.emplace_back();
    lower_params(function.params, out);
    lower_block_into(function.body, Tail::Result, 0, out.body);
    scopes_.pop_back();
    contexts_.pop_back();
    return out;
  }

  // Parameters bind names; a tuple parameter is taken apart at the top of
  // the body.
  void lower_params(const std::vector<ast::Param>& params, ir::Function& out) {
    std::vector<std::pair<const ast::Pattern*, ir::BindingId>> tuples;
    for (const ast::Param& param : params) {
      const ir::BindingId id = fresh();
      out.params.push_back(ir::Param{id, std::nullopt});
      const Kind kind = param.type ? param.type->kind : Kind::Unknown;
      if (param.pattern.shape == ast::Pattern::Shape::Name) {
        declare(param.pattern.name, id, kind, param.type ? param.type->name : "");
      }
      if (param.pattern.shape == ast::Pattern::Shape::Tuple)
        tuples.emplace_back(&param.pattern, id);
    }
    for (const auto& [pattern, id] : tuples) destructure(*pattern, id, out.body);
  }

  ir::BindingId fresh() { return next_binding_++; }

  void declare(const std::string& name, ir::BindingId id, Kind kind, std::string type = "") {
    scopes_.back().emplace_back(name, Local{id, kind, std::move(type)});
  }

  // The innermost binding of `name`, a copy: declaring more names may move
  // the scopes.
  std::optional<Local> lookup(const std::string& name) const {
    if (in_constant_) return std::nullopt;
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
      for (auto it = scope->rbegin(); it != scope->rend(); ++it) {
        if (it->first == name) return it->second;
      }
    }
    return std::nullopt;
  }

  std::optional<ast::Op> operation(const Expr& callee) const {
    if (callee.kind != ExprKind::Name || lookup(callee.text)) return std::nullopt;
    const auto found = program_.imports.find(callee.text);
    if (found == program_.imports.end()) return std::nullopt;
    return found->second;
  }

  // --- Blocks and statements ------------------------------------------------

  // The statements of a block in a scope of their own, then its last
  // expression as `tail` asks: dropped, returned, or stored in `target`.
  // A refused statement is noted and passed over, its names bound all the
  // same, so that one compile reports the refusals of every statement.
  void lower_block_into(const ast::Block& block, Tail tail, ir::BindingId target, ir::Block& out) {
    scopes_.emplace_back();
    const Prelude prelude(*this, &out);
    for (const ast::Stmt& s : block.stmts) {
      if (!noting([&] { lower_stmt(s, out); }) && s.let) {
        ir::Block ignored;
        declare_pattern(*s.let, Kind::Unknown, ignored);
      }
    }
    if (block.tail) noting([&] { lower_tail(*block.tail, tail, target, out); });
    scopes_.pop_back();
  }

  // Runs `lower`, false when it was refused: the refusal is noted, and the
  // scopes and loops it left behind dropped.
  template <class Lower>
  bool noting(Lower lower) {
    const std::size_t scopes = scopes_.size();
    const std::size_t contexts = contexts_.size();
    const std::size_t loops = contexts_.back().loops.size();
    try {
      lower();
      return true;
    } catch (Refusal& refusal) {
      refusals_.push_back(std::move(refusal));
      scopes_.resize(scopes);
      contexts_.resize(contexts);
      contexts_.back().loops.resize(loops);
      return false;
    }
  }

  void lower_tail(const Expr& expr, Tail tail, ir::BindingId target, ir::Block& out) {
    switch (tail) {
      case Tail::Discard: return lower_effect_stmt(expr, out);
      case Tail::Result: return lower_result(expr, out);
      case Tail::Into: return lower_into(expr, target, out);
    }
  }

  void lower_stmt(const ast::Stmt& s, ir::Block& out) {
    if (!s.let) return lower_effect_stmt(*s.expr, out);
    const Kind kind = s.type ? s.type->kind : s.expr ? kind_of(*s.expr) : Kind::Unknown;
    if (!s.expr) {
      declare_pattern(*s.let, kind, out);
      return;
    }
    bind(*s.let, *s.expr, kind, out,
         s.type && !s.type->name.empty() ? s.type->name : struct_of(*s.expr));
  }

  // A `let` without a value: every name of the pattern, undefined.
  void declare_pattern(const ast::Pattern& pattern, Kind kind, ir::Block& out) {
    if (pattern.shape == ast::Pattern::Shape::Tuple) {
      for (const auto& item : pattern.items) declare_pattern(item, Kind::Unknown, out);
      return;
    }
    if (pattern.shape == ast::Pattern::Shape::Wild) return;
    const ir::BindingId id = fresh();
    out.push_back(stmt(ir::Declare{id, nullptr}, pattern.span));
    declare(pattern.name, id, kind);
  }

  // The value first, then the names: `let x = x + 1.0;` reads the old `x`.
  void bind(const ast::Pattern& pattern, const Expr& value, Kind kind, ir::Block& out,
            std::string type = "") {
    if (pattern.shape == ast::Pattern::Shape::Wild) return lower_effect_stmt(value, out);
    const ir::BindingId id = fresh();
    if (simple(value)) {
      out.push_back(stmt(ir::Declare{id, lower_value(value)}, value.span));
    } else {
      out.push_back(stmt(ir::Declare{id, nullptr}, value.span));
      lower_into(value, id, out);
    }
    if (pattern.shape == ast::Pattern::Shape::Name) {
      declare(pattern.name, id, kind, std::move(type));
    } else {
      destructure(pattern, id, out);
    }
  }

  // Tuples are arrays: item i of the pattern is element i.
  void destructure(const ast::Pattern& pattern, ir::BindingId source, ir::Block& out) {
    for (std::size_t i = 0; i < pattern.items.size(); ++i) {
      const ast::Pattern& item = pattern.items[i];
      if (item.shape == ast::Pattern::Shape::Wild) continue;
      const ir::BindingId id = fresh();
      auto element = node(ir::Index{node(ir::BindingRef{source}, item.span),
                                    number(static_cast<double>(i), item.span)},
                          item.span);
      out.push_back(stmt(ir::Declare{id, std::move(element)}, item.span));
      if (item.shape == ast::Pattern::Shape::Name) {
        declare(item.name, id, Kind::Unknown);
      } else {
        destructure(item, id, out);
      }
    }
  }

  // An expression whose value is dropped.
  void lower_effect_stmt(const Expr& expr, ir::Block& out) {
    switch (expr.kind) {
      case ExprKind::If: return lower_if(expr, Tail::Discard, 0, out);
      case ExprKind::Match: return lower_match(expr, Tail::Discard, 0, out);
      case ExprKind::Block: {
        ir::BlockStmt block;
        lower_block_into(*expr.block, Tail::Discard, 0, block.body);
        out.push_back(stmt(std::move(block), expr.span));
        return;
      }
      case ExprKind::While:
      case ExprKind::Loop: return lower_while(expr, out);
      case ExprKind::For: return lower_for(expr, out);
      case ExprKind::Return:
        if (expr.a) return lower_result(*expr.a, out);
        out.push_back(stmt(ir::Return{nullptr}, expr.span));
        return;
      case ExprKind::Break:
      case ExprKind::Continue: return lower_jump(expr, out);
      case ExprKind::Assign: return lower_assign(expr, out);
      case ExprKind::Method:
        if (user_method(expr)) break;
        if (expr.text == "push" || expr.text == "push_str") return lower_push(expr, out);
        if (expr.text == "extend") return lower_extend(expr, out);
        if (expr.text == "sort_by" || expr.text == "sort_by_key") return lower_sort(expr, out);
        break;
      case ExprKind::Try:  // `Err(e)?` leaves with the error
        if (is_call_of(*expr.a, "Err")) return lower_result(*expr.a, out);
        break;
      default: break;
    }
    out.push_back(stmt(ir::ExprStmt{lower_value(expr)}, expr.span));
  }

  // A function's result: Ok(v) returns v, Err(e) throws e, through `if`
  // and blocks; any other value is returned as it is.
  void lower_result(const Expr& expr, ir::Block& out) {
    if (is_call_of(expr, "Ok") || is_call_of(expr, "Err")) {
      const bool ok = expr.a->text == "Ok";
      if (expr.items.size() != 1) {
        refuse(expr.span, msg::kArgumentCount, expr.a->text, 1, expr.items.size());
      }
      auto value = lower_value(*expr.items.front());
      if (ok) {
        out.push_back(stmt(ir::Return{std::move(value)}, expr.span));
      } else {
        throw_err(std::move(value), expr.span, out);
      }
      return;
    }
    if (expr.kind == ExprKind::If) return lower_if(expr, Tail::Result, 0, out);
    if (expr.kind == ExprKind::Match) return lower_match(expr, Tail::Result, 0, out);
    if (expr.kind == ExprKind::Block) {
      ir::BlockStmt block;
      lower_block_into(*expr.block, Tail::Result, 0, block.body);
      out.push_back(stmt(std::move(block), expr.span));
      return;
    }
    if (statement_only(expr.kind)) return lower_effect_stmt(expr, out);
    out.push_back(stmt(ir::Return{lower_value(expr)}, expr.span));
  }

  // A value that needs statements (an `if` or a block with statements of
  // its own) stored into `target` on each way through.
  void lower_into(const Expr& expr, ir::BindingId target, ir::Block& out) {
    if (expr.kind == ExprKind::If) {
      if (!expr.b) refuse(expr.span, msg::kIfWithoutElse);
      return lower_if(expr, Tail::Into, target, out);
    }
    if (expr.kind == ExprKind::Match) return lower_match(expr, Tail::Into, target, out);
    if (expr.kind == ExprKind::Block) {
      ir::BlockStmt block;
      lower_block_into(*expr.block, Tail::Into, target, block.body);
      out.push_back(stmt(std::move(block), expr.span));
      return;
    }
    if (expr.kind == ExprKind::Return || expr.kind == ExprKind::Break ||
        expr.kind == ExprKind::Continue) {
      return lower_effect_stmt(expr, out);
    }
    out.push_back(
        stmt(ir::Assign{node(ir::BindingRef{target}, expr.span), lower_value(expr), std::nullopt},
             expr.span));
  }

  void lower_if(const Expr& expr, Tail tail, ir::BindingId target, ir::Block& out) {
    ir::If branch;
    branch.test = lower_value(*expr.a);
    lower_block_into(*expr.block, tail, target, branch.then);
    if (expr.b && expr.b->kind == ExprKind::If) {
      lower_if(*expr.b, tail, target, branch.otherwise);
    } else if (expr.b) {
      lower_block_into(*expr.b->block, tail, target, branch.otherwise);
    }
    out.push_back(stmt(std::move(branch), expr.span));
  }

  // `while` and `loop`.
  void lower_while(const Expr& expr, ir::Block& out) {
    ir::While loop;
    loop.label = expr.label;
    if (expr.a) {
      const Prelude none(*this, nullptr);  // the test runs again on each pass
      loop.test = lower_value(*expr.a);
    }
    lower_loop_body(expr, nullptr, std::nullopt, loop.body);
    out.push_back(stmt(std::move(loop), expr.span));
  }

  // The body of a loop, with the loop's variable bound first when it has one.
  void lower_loop_body(const Expr& loop, const ast::Pattern* pattern,
                       std::optional<ir::BindingId> value, ir::Block& body) {
    contexts_.back().loops.push_back(loop.label);
    scopes_.emplace_back();
    if (pattern != nullptr && value) {
      if (pattern->shape == ast::Pattern::Shape::Name)
        declare(pattern->name, *value, Kind::Unknown);
      if (pattern->shape == ast::Pattern::Shape::Tuple) destructure(*pattern, *value, body);
    }
    lower_block_into(*loop.block, Tail::Discard, 0, body);
    scopes_.pop_back();
    contexts_.back().loops.pop_back();
  }

  void lower_for(const Expr& expr, ir::Block& out) {
    const Expr* iterable = expr.a.get();
    if (iterable->kind == ExprKind::Range) return lower_range_for(expr, out);
    ir::ForEach loop;
    loop.label = expr.label;
    loop.binding = fresh();
    loop.declare = true;
    loop.iterable = lower_value(*iterable);
    if (iterable->kind == ExprKind::Vec || iterable->kind == ExprKind::Array) {
      loop.bound = static_cast<std::uint32_t>(iterable->items.size());
    }
    lower_loop_body(expr, &*expr.pattern, loop.binding, loop.body);
    out.push_back(stmt(std::move(loop), expr.span));
  }

  // `for i in a..b`: a counter from a while it is below b (up to b with
  // `..=`), each turn's `i` a binding of its own.
  void lower_range_for(const Expr& expr, ir::Block& out) {
    const Expr& range = *expr.a;
    if (expr.pattern->shape == ast::Pattern::Shape::Tuple)
      refuse(expr.pattern->span, msg::kPattern);
    const ir::BindingId counter = fresh();
    const ir::BindingId end = fresh();
    ir::While loop;
    loop.label = expr.label;
    loop.init.push_back(stmt(ir::Declare{counter, lower_value(*range.a)}, range.a->span));
    loop.init.push_back(stmt(ir::Declare{end, lower_value(*range.b)}, range.b->span));
    loop.test = binary(range.inclusive ? ir::BinaryOp::Le : ir::BinaryOp::Lt,
                       node(ir::BindingRef{counter}, range.span),
                       node(ir::BindingRef{end}, range.span), range.span);
    loop.update.push_back(stmt(ir::Assign{node(ir::BindingRef{counter}, range.span),
                                          number(1, range.span), ir::BinaryOp::Add},
                               range.span));
    const ir::BindingId value = fresh();
    loop.body.push_back(
        stmt(ir::Declare{value, node(ir::BindingRef{counter}, range.span)}, expr.pattern->span));
    lower_loop_body(expr, &*expr.pattern, value, loop.body);
    out.push_back(stmt(std::move(loop), expr.span));
  }

  void lower_jump(const Expr& expr, ir::Block& out) {
    const bool is_break = expr.kind == ExprKind::Break;
    const auto& loops = contexts_.back().loops;
    if (loops.empty()) refuse(expr.span, msg::kLoopOutside, is_break ? "break" : "continue");
    if (expr.label && std::ranges::find(loops, expr.label) == loops.end()) {
      refuse(expr.span, msg::kUnknownLabel, *expr.label);
    }
    if (is_break) {
      out.push_back(stmt(ir::Break{expr.label}, expr.span));
    } else {
      out.push_back(stmt(ir::Continue{expr.label}, expr.span));
    }
  }

  void lower_assign(const Expr& expr, ir::Block& out) {
    std::optional<ir::BinaryOp> op;
    if (expr.op != "=") op = arithmetic(std::string_view(expr.op).substr(0, 1));
    out.push_back(stmt(ir::Assign{lower_place(*expr.a), lower_value(*expr.b), op}, expr.span));
  }

  // What an assignment may change: a binding, an element or a member.
  ir::ExprPtr lower_place(const Expr& expr) {
    switch (expr.kind) {
      case ExprKind::Name: {
        const auto local = lookup(expr.text);
        if (!local && constants_.contains(expr.text)) {
          refuse(expr.span, msg::kAssignConstant, expr.text);
        }
        if (!local) refuse(expr.span, msg::kUnknownName, expr.text);
        return node(ir::BindingRef{local->id}, expr.span);
      }
      case ExprKind::Unary:
        if (expr.op == "*") return lower_place(*expr.a);
        break;
      case ExprKind::Member: return node(ir::Member{lower_value(*expr.a), expr.text}, expr.span);
      case ExprKind::Index: return lower_index(expr, false);
      case ExprKind::Field:
        return node(ir::Index{lower_value(*expr.a), number(expr.number, expr.span)}, expr.span);
      default: break;
    }
    refuse(expr.span, msg::kAssignTarget);
  }

  void lower_push(const Expr& expr, ir::Block& out) {
    expect_args(expr, expr.text, 1);
    if (expr.text == "push") {
      out.push_back(
          stmt(ir::Push{lower_value(*expr.a), lower_value(*expr.items.front())}, expr.span));
    } else {
      out.push_back(stmt(
          ir::Assign{lower_place(*expr.a), lower_value(*expr.items.front()), ir::BinaryOp::Add},
          expr.span));
    }
  }

  void expect_args(const Expr& call, std::string_view name, std::size_t count) const {
    if (call.items.size() != count) {
      refuse(call.span, msg::kArgumentCount, name, count, call.items.size());
    }
  }

  // --- Values ---------------------------------------------------------------

  // Whether the value needs no statements: no `if` or block with
  // statements in its way (closures hold their own).
  static bool simple(const Expr& expr) {
    if (expr.kind == ExprKind::Block) {
      return expr.block->stmts.empty() && (!expr.block->tail || simple(*expr.block->tail));
    }
    if (expr.kind == ExprKind::If) {
      return expr.b && expr.block->stmts.empty() && expr.block->tail && simple(*expr.block->tail) &&
             simple(*expr.b);
    }
    return !statement_only(expr.kind) && expr.kind != ExprKind::Match;
  }

  ir::ExprPtr lower_value(const Expr& expr) {
    const Span& span = expr.span;
    switch (expr.kind) {
      case ExprKind::Number: return number(expr.number, span);
      case ExprKind::String: return string(expr.text, span);
      case ExprKind::Bool: return constant({expr.number != 0}, span);
      case ExprKind::Unit: return constant({nrx_ir::ConstValue::Null{}}, span);
      case ExprKind::Name: return lower_name(expr);
      case ExprKind::Path: refuse(span, msg::kNotAValue, join_path(expr));
      case ExprKind::Unary:
        if (expr.op == "-") return node(ir::Unary{ir::UnaryOp::Neg, lower_value(*expr.a)}, span);
        if (expr.op == "!") return node(ir::Unary{ir::UnaryOp::Not, lower_value(*expr.a)}, span);
        return lower_value(*expr.a);  // references and dereferences change nothing here
      case ExprKind::Binary: return lower_binary(expr);
      case ExprKind::Cast:
        if (expr.type->kind != Kind::Number) refuse(expr.type->span, msg::kCast);
        return lower_value(*expr.a);
      case ExprKind::Call: return lower_call(expr);
      case ExprKind::Method: return lower_method(expr);
      case ExprKind::Field:
        return node(ir::Index{lower_read(*expr.a, take_parts() + 1), number(expr.number, span)},
                    span);
      case ExprKind::Member:
        return node(ir::Member{lower_read(*expr.a, take_parts() + 1), expr.text}, span);
      case ExprKind::Struct: return lower_struct(expr);
      case ExprKind::Match: {
        const ir::BindingId target = hoisted(span);
        lower_match(expr, Tail::Into, target, *prelude_);
        return node(ir::BindingRef{target}, span);
      }
      case ExprKind::Index: return lower_index(expr);
      case ExprKind::If: {
        if (!expr.b) refuse(span, msg::kIfWithoutElse);
        if (!simple(expr)) refuse(span, msg::kBlockValue);
        auto test = lower_value(*expr.a);
        const Prelude none(*this, nullptr);  // each branch runs only sometimes
        return node(ir::Cond{std::move(test), lower_value(*expr.block->tail), lower_value(*expr.b)},
                    span);
      }
      case ExprKind::Block:
        if (!simple(expr)) refuse(span, msg::kBlockValue);
        if (!expr.block->tail) return constant({nrx_ir::ConstValue::Null{}}, span);
        return lower_value(*expr.block->tail);
      case ExprKind::Range: refuse(span, msg::kRange);
      case ExprKind::Closure: return lower_closure(expr);
      case ExprKind::Vec:
      case ExprKind::Array:
      case ExprKind::Tuple: {
        ir::ArrayLit array;
        array.elements = lower_in_order(pointers(expr.items));
        return node(std::move(array), span);
      }
      case ExprKind::Object: return lower_object(expr);
      case ExprKind::Format: return lower_format(expr);
      case ExprKind::Try: {
        if (!contexts_.back().returns_option) return lower_value(*expr.a);  // already thrown
        // `None?` returns None from the function.
        const ir::BindingId value = hoisted(span, lower_value(*expr.a));
        ir::If none;
        none.test = is_null(node(ir::BindingRef{value}, span), span);
        none.then.push_back(stmt(ir::Return{constant({nrx_ir::ConstValue::Null{}}, span)}, span));
        prelude_->push_back(stmt(std::move(none), span));
        return node(ir::BindingRef{value}, span);
      }
      case ExprKind::Await: {
        if (expr.a->kind == ExprKind::Call) {
          if (const auto op = operation(*expr.a->a)) return lower_durable(*op, *expr.a);
        }
        return lower_value(*expr.a);
      }
      case ExprKind::Skipped: refuse(span, msg::kEffectArguments);
      case ExprKind::While:
      case ExprKind::Loop: refuse(span, msg::kNotAValue, "loop");
      case ExprKind::For: refuse(span, msg::kNotAValue, "for");
      case ExprKind::Return: refuse(span, msg::kNotAValue, "return");
      case ExprKind::Break: refuse(span, msg::kNotAValue, "break");
      case ExprKind::Continue: refuse(span, msg::kNotAValue, "continue");
      case ExprKind::Assign: refuse(span, msg::kNotAValue, "an assignment");
    }
    refuse(span, msg::kNotAValue, "this");
  }

  static std::string join_path(const Expr& expr) {
    std::string out;
    for (const auto& segment : expr.segments) out += (out.empty() ? "" : "::") + segment;
    return out;
  }

  ir::ExprPtr lower_name(const Expr& expr) {
    if (const auto local = lookup(expr.text)) return node(ir::BindingRef{local->id}, expr.span);
    if (const auto found = constants_.find(expr.text); found != constants_.end()) {
      return lower_constant(*found->second);
    }
    if (expr.text == "None") return constant({nrx_ir::ConstValue::Null{}}, expr.span);
    if (const auto found = functions_.find(expr.text); found != functions_.end()) {
      return node(ir::FunctionRef{found->second}, expr.span);
    }
    if (program_.imports.contains(expr.text)) refuse(expr.span, msg::kNotAwaited, expr.text);
    refuse(expr.span, msg::kUnknownName, expr.text);
  }

  ir::ExprPtr lower_binary(const Expr& expr) {
    if (expr.op == "&&" || expr.op == "||") {
      auto left = lower_value(*expr.a);
      const Prelude none(*this, nullptr);  // the right side runs only sometimes
      return node(ir::Logical{expr.op == "&&" ? ir::LogicalOp::And : ir::LogicalOp::Or,
                              std::move(left), lower_value(*expr.b)},
                  expr.span);
    }
    const auto op = arithmetic(expr.op) ? arithmetic(expr.op) : comparison(expr.op);
    auto operands = lower_in_order({expr.a.get(), expr.b.get()});
    return binary(*op, std::move(operands[0]), std::move(operands[1]), expr.span);
  }

  // A string key reads a member (`value["total"]`); anything else indexes.
  // An element read past the end of a vector fails the run as Rust's panic
  // does (when `checked`: a read, not the place of an assignment); a `Value`
  // read past its end is null, as serde_json's.
  ir::ExprPtr lower_index(const Expr& expr, bool checked = true) {
    const int parts = checked ? take_parts() + 1 : 0;
    if (expr.b->kind == ExprKind::String) {
      return node(ir::Member{lower_read(*expr.a, parts), expr.b->text}, expr.span);
    }
    if (checked && kind_of(*expr.a) == Kind::Vec) {
      if (!checked_index_) checked_index_ = CheckedIndex{fresh(), fresh(), expr.span};
      const auto id = static_cast<std::uint32_t>(program_.functions.size());
      std::vector<ir::ExprPtr> args;
      args.push_back(lower_read(*expr.a, parts));
      args.push_back(lower_value(*expr.b));
      return node(ir::Call{id, std::move(args)}, expr.span);
    }
    return node(ir::Index{lower_read(*expr.a, parts), lower_value(*expr.b)}, expr.span);
  }

  // The function every vector element is read through, after the program's
  // own: `(vector, index)`, the element, or the panic's message thrown.
  ir::Function checked_index_function() {
    const auto& [vector, index, span] = *checked_index_;
    const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
    const auto length = [&] { return node(ir::Length{ref(vector)}, span); };
    ir::Function out;
    out.id = static_cast<std::uint32_t>(program_.functions.size());
    out.name = "checked_index";
    out.span = span_of(span);
    out.params = {ir::Param{vector, std::nullopt}, ir::Param{index, std::nullopt}};
    ir::If past_end;
    past_end.test = node(ir::Logical{ir::LogicalOp::Or,
                                     binary(ir::BinaryOp::Lt, ref(index), number(0, span), span),
                                     binary(ir::BinaryOp::Ge, ref(index), length(), span)},
                         span);
    auto message = binary(ir::BinaryOp::Add, string(std::string(msg::kIndexPastEnd), span),
                          length(), span);
    message = binary(ir::BinaryOp::Add, std::move(message), string(" but the index is ", span),
                     span);
    message = binary(ir::BinaryOp::Add, std::move(message), ref(index), span);
    past_end.then.push_back(stmt(ir::Throw{std::move(message)}, span));
    out.body.push_back(stmt(std::move(past_end), span));
    out.body.push_back(stmt(ir::Return{node(ir::Index{ref(vector), ref(index)}, span)}, span));
    return out;
  }

  // format! joins its pieces; it starts from a string so that numbers are
  // written out, not added.
  ir::ExprPtr lower_format(const Expr& expr) {
    std::vector<ir::ExprPtr> pieces;
    for (const auto& item : expr.items) {
      pieces.push_back(in_order(pieces, [&] {
        return kind_of(*item) == Kind::Number ? text_of(*item, item->span) : lower_value(*item);
      }));
    }
    ir::ExprPtr out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto piece = std::move(pieces[i]);
      out = out ? binary(ir::BinaryOp::Add, std::move(out), std::move(piece), expr.span)
            : expr.items[i]->kind == ExprKind::String
                ? std::move(piece)
                : binary(ir::BinaryOp::Add, string("", expr.span), std::move(piece), expr.span);
    }
    return out ? std::move(out) : string("", expr.span);
  }

  // `x.to_string()` and its kin: a string as it is, a number as Rust writes
  // it (exact below 2^53, refused at run time above), anything else written
  // out.
  ir::ExprPtr text_of(const Expr& value, const Span& span) {
    const Kind kind = kind_of(value);
    if (kind == Kind::String) return lower_value(value);
    if (kind == Kind::Number) {
      return builtin(ir::BuiltinName::IntToString, lower_value(value), nullptr, span);
    }
    return binary(ir::BinaryOp::Add, string("", span), lower_value(value), span);
  }

  // f64's methods that the back end's shared helpers compute.
  static std::optional<ir::BuiltinName> float_method(std::string_view name) {
    static const std::map<std::string_view, ir::BuiltinName> kNames = {
        {"round", ir::BuiltinName::Round}, {"floor", ir::BuiltinName::Floor},
        {"ceil", ir::BuiltinName::Ceil},   {"trunc", ir::BuiltinName::Trunc},
        {"min", ir::BuiltinName::Min},     {"max", ir::BuiltinName::Max},
        {"abs", ir::BuiltinName::Abs}};
    const auto found = kNames.find(name);
    return found == kNames.end() ? std::nullopt : std::optional(found->second);
  }

  ir::ExprPtr builtin(ir::BuiltinName name, ir::ExprPtr x, ir::ExprPtr y, const Span& span) {
    ir::Builtin call{name, {}};
    call.args.push_back(std::move(x));
    if (y) call.args.push_back(std::move(y));
    return node(std::move(call), span);
  }

  ir::ExprPtr lower_call(const Expr& expr) {
    const Expr& callee = *expr.a;
    std::vector<ir::ExprPtr> args;
    const auto lower_args = [&] { args = lower_in_order(pointers(expr.items)); };
    if (callee.kind == ExprKind::Path) return lower_path_call(expr);
    if (callee.kind != ExprKind::Name) {
      std::vector<const Expr*> operands = pointers(expr.items);
      operands.insert(operands.begin(), &callee);
      args = lower_in_order(operands);
      auto target = std::move(args.front());
      args.erase(args.begin());
      return node(ir::CallValue{std::move(target), std::move(args)}, expr.span);
    }
    if (const auto local = lookup(callee.text)) {
      lower_args();
      return node(ir::CallValue{node(ir::BindingRef{local->id}, callee.span), std::move(args)},
                  expr.span);
    }
    if (operation(callee)) refuse(expr.span, msg::kNotAwaited, callee.text);
    if (callee.text == "Some") {  // an Option is its value, or null for None
      expect_args(expr, "Some", 1);
      return lower_value(*expr.items.front());
    }
    if (callee.text == "Ok" || callee.text == "Err") {
      refuse(expr.span, msg::kResultPosition, callee.text, callee.text);
    }
    const auto found = functions_.find(callee.text);
    if (found == functions_.end()) {
      if (std::ranges::find(ast::kOperations, callee.text,
                            &std::pair<std::string_view, ast::Op>::first) !=
          ast::kOperations.end()) {
        refuse(callee.span, msg::kNotImported, callee.text);
      }
      refuse_library(callee.text, callee.span);
      refuse(callee.span, msg::kUnknownFunction, callee.text);
    }
    expect_args(expr, callee.text, program_.functions[found->second].params.size());
    lower_args();
    return node(ir::Call{found->second, std::move(args)}, expr.span);
  }

  // The few functions of Rust's library that the subset knows.
  ir::ExprPtr lower_path_call(const Expr& expr) {
    const auto& segments = expr.a->segments;
    const std::string name = segments[segments.size() - 2] + "::" + segments.back();
    const Span& span = expr.span;
    if (const auto found = functions_.find(name); found != functions_.end()) {
      expect_args(expr, name, program_.functions[found->second].params.size());
      return node(ir::Call{found->second, lower_in_order(pointers(expr.items))}, span);
    }
    if (segments[segments.size() - 2] == "f64") {
      if (const auto rounding = float_method(segments.back())) {
        const bool two = *rounding == ir::BuiltinName::Min || *rounding == ir::BuiltinName::Max;
        expect_args(expr, name, two ? 2 : 1);
        auto x = lower_value(*expr.items.front());
        return builtin(*rounding, std::move(x), two ? lower_value(*expr.items.back()) : nullptr,
                       span);
      }
    }
    if (name == "String::from") {
      expect_args(expr, name, 1);
      return text_of(*expr.items.front(), span);
    }
    if (name == "String::new") {
      expect_args(expr, name, 0);
      return string("", span);
    }
    if (name == "Vec::new") {
      expect_args(expr, name, 0);
      return node(ir::ArrayLit{}, span);
    }
    if (name == "Duration::from_secs" || name == "Duration::from_secs_f64") {
      expect_args(expr, name, 1);
      return binary(ir::BinaryOp::Mul, lower_value(*expr.items.front()), number(1000, span), span);
    }
    if (name == "Duration::from_millis") {
      expect_args(expr, name, 1);
      return lower_value(*expr.items.front());
    }
    for (const auto& segment : segments) refuse_library(segment, expr.a->span);
    refuse(expr.a->span, msg::kPath, join_path(*expr.a));
  }

  // Regular expressions, clocks and randomness: the reason, and the effect
  // that does it instead.
  static void refuse_library(std::string_view name, const Span& span) {
    static const std::map<std::string_view, std::string_view> kLibraries = {
        {"regex", msg::kRegex},        {"Regex", msg::kRegex},
        {"RegexBuilder", msg::kRegex}, {"chrono", msg::kClock},
        {"Utc", msg::kClock},          {"Local", msg::kClock},
        {"NaiveDate", msg::kClock},    {"NaiveDateTime", msg::kClock},
        {"DateTime", msg::kClock},     {"SystemTime", msg::kClock},
        {"Instant", msg::kClock},      {"rand", msg::kRandom},
        {"thread_rng", msg::kRandom},  {"random", msg::kRandom}};
    if (const auto found = kLibraries.find(name); found != kLibraries.end()) {
      throw Refusal{span, std::string(found->second)};
    }
  }

  // A method of the program's own: by the receiver's struct when the
  // compiler knows it, else by the name when one struct alone has it.
  std::optional<std::uint32_t> user_method(const Expr& expr) const {
    const std::string type = struct_of(*expr.a);
    if (!type.empty()) {
      const auto found = functions_.find(type + "::" + expr.text);
      if (found != functions_.end() && program_.functions[found->second].has_self) {
        return found->second;
      }
      return std::nullopt;
    }
    const Kind kind = kind_of(*expr.a);
    if (kind != Kind::Unknown) return std::nullopt;
    std::optional<std::uint32_t> only;
    for (std::uint32_t id = 0; id < program_.functions.size(); ++id) {
      const ast::Function& function = program_.functions[id];
      if (!function.has_self || function.name != function.owner + "::" + expr.text) continue;
      if (only) refuse(expr.span, msg::kAmbiguousMethod, expr.text);
      only = id;
    }
    return only;
  }

  ir::ExprPtr lower_method(const Expr& expr) {
    const Expr& receiver = *expr.a;
    const std::string& name = expr.text;
    const Span& span = expr.span;
    const Kind kind = kind_of(receiver);
    if (const auto method = user_method(expr)) {
      expect_args(expr, "." + name + "()", program_.functions[*method].params.size() - 1);
      std::vector<const Expr*> operands = pointers(expr.items);
      operands.insert(operands.begin(), &receiver);
      return node(ir::Call{*method, lower_in_order(operands)}, span);
    }
    if (name == ast::kFixed) {
      return builtin(ir::BuiltinName::FormatFixed, lower_value(receiver), number(expr.number, span),
                     span);
    }
    if (auto chained = lower_chain_method(expr)) return chained;
    if (const auto rounding = float_method(name)) {
      const bool two = *rounding == ir::BuiltinName::Min || *rounding == ir::BuiltinName::Max;
      expect_args(expr, "." + name + "()", two ? 1 : 0);
      if (two && (kind == Kind::String || kind_of(*expr.items.front()) == Kind::String)) {
        refuse(span, msg::kStringMinMax, name);
      }
      auto value = lower_value(receiver);
      return builtin(*rounding, std::move(value), two ? lower_value(*expr.items.front()) : nullptr,
                     span);
    }
    if (auto vector = lower_vec_method(expr)) return vector;
    if (auto option = lower_option_method(expr)) return option;
    if (name == "push" || name == "push_str" || name == "extend" || name == "sort_by" ||
        name == "sort_by_key") {
      refuse(span, msg::kStatementMethod, name);
    }
    if (std::ranges::find(kMethods, name) == kMethods.end()) refuse(span, msg::kMethod, name);
    expect_args(expr, "." + name + "()", 0);
    if (name == "len") {
      if (kind == Kind::String) refuse(span, msg::kStringLen);
      return node(ir::Length{lower_read(receiver, kAnyDepth)}, span);
    }
    if (name == "is_empty") {
      if (kind == Kind::String) {
        return binary(ir::BinaryOp::Eq, lower_value(receiver), string("", span), span);
      }
      return binary(ir::BinaryOp::Eq, node(ir::Length{lower_read(receiver, kAnyDepth)}, span),
                    number(0, span), span);
    }
    if (name == "to_string") return text_of(receiver, span);
    // A copy is the value itself only where values are not shared.
    if ((name == "clone" || name == "to_owned") && kind != Kind::Number &&
        kind != Kind::String && kind != Kind::Bool) {
      refuse(span, msg::kClone, name);
    }
    return lower_value(receiver);  // a plain copy, a move or a view: the same value
  }

  // --- Iterator chains ------------------------------------------------------

  // `v.iter()` (or `into_iter()`, `iter().rev()`) and the adapters after it,
  // in order.
  struct Chain {
    const Expr* source = nullptr;
    bool reverse = false;
    std::vector<const Expr*> adapters;
  };

  static bool is_adapter(std::string_view name) {
    return name == "map" || name == "filter" || name == "filter_map" || name == "enumerate" ||
           name == "copied" || name == "cloned" || name == "rev";
  }

  // An iterator is `iter()` (or `into_iter()`) and the adapters after it:
  // that `iter()` call, or null when the value is no iterator.
  static const Expr* chain_root(const Expr& expr) {
    const Expr* at = &expr;
    while (at->kind == ExprKind::Method && is_adapter(at->text)) at = at->a.get();
    const bool iter =
        at->kind == ExprKind::Method && (at->text == "iter" || at->text == "into_iter");
    return iter ? at : nullptr;
  }

  static std::optional<Chain> chain_of(const Expr& expr) {
    const Expr* root = chain_root(expr);
    if (root == nullptr) return std::nullopt;
    Chain chain;
    for (const Expr* at = &expr; at != root; at = at->a.get()) {
      chain.adapters.insert(chain.adapters.begin(), at);
    }
    chain.source = root->a.get();
    if (!chain.adapters.empty() && chain.adapters.front()->text == "rev") {
      chain.reverse = true;
      chain.adapters.erase(chain.adapters.begin());
    }
    for (const Expr* adapter : chain.adapters) {
      if (adapter->text == "rev") refuse(adapter->span, msg::kRevPlace);
    }
    return chain;
  }

  // A terminal method on a chain, or a chain of adapters used as a value
  // (collected into a vector): one loop, the closures in place.
  ir::ExprPtr lower_chain_method(const Expr& expr) {
    static constexpr std::array<std::string_view, 11> kTerminals = {
        "sum", "count", "any", "all", "find", "position", "max", "min", "fold", "collect",
        "product"};
    const bool terminal = std::ranges::find(kTerminals, expr.text) != kTerminals.end();
    const auto chain = chain_of(terminal ? *expr.a : expr);
    if (!chain) return nullptr;
    if (expr.text == "product") refuse(expr.span, msg::kMethod, expr.text);
    return lower_chain(*chain, terminal ? &expr : nullptr, expr.span);
  }

  ir::ExprPtr lower_chain(const Chain& chain, const Expr* terminal, const Span& span) {
    const std::string name = terminal != nullptr ? terminal->text : "collect";
    const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
    const auto set = [&](ir::BindingId id, ir::ExprPtr value) {
      return stmt(ir::Assign{ref(id), std::move(value), std::nullopt}, span);
    };
    const auto null = [&] { return constant({nrx_ir::ConstValue::Null{}}, span); };
    const std::size_t closures = name == "any" || name == "all" || name == "find" ||
                                 name == "position" ? 1 : name == "fold" ? 2 : 0;
    if (terminal != nullptr) expect_args(*terminal, "." + name + "()", closures);
    ir::ExprPtr init;
    if (name == "sum" || name == "count") init = number(0, span);
    if (name == "any") init = constant({false}, span);
    if (name == "all") init = constant({true}, span);
    if (name == "find" || name == "position" || name == "max" || name == "min") init = null();
    if (name == "fold") init = lower_value(*terminal->items.front());
    if (name == "collect") init = node(ir::ArrayLit{}, span);
    const ir::BindingId result = hoisted(span, std::move(init));
    std::vector<ir::BindingId> counters;
    for (const Expr* adapter : chain.adapters) {
      if (adapter->text == "enumerate") counters.push_back(hoisted(span, number(0, span)));
    }
    const ir::BindingId position = name == "position" ? hoisted(span, number(0, span)) : 0;
    auto source = lower_read(*chain.source, 1);  // elements handed to closures

    ir::Block body;
    const ir::BindingId element = fresh();
    ir::BindingId current = element;
    std::size_t counter = 0;
    for (const Expr* adapter : chain.adapters) {
      const std::string& step = adapter->text;
      if (step == "copied" || step == "cloned") continue;
      if (step == "enumerate") {
        const ir::BindingId pair = fresh();
        ir::ArrayLit items;
        items.elements.push_back(ref(counters[counter]));
        items.elements.push_back(ref(current));
        body.push_back(stmt(ir::Declare{pair, node(std::move(items), adapter->span)}, span));
        body.push_back(stmt(ir::Assign{ref(counters[counter++]), number(1, span),
                                       ir::BinaryOp::Add},
                            span));
        current = pair;
        continue;
      }
      expect_args(*adapter, "." + step + "()", 1);
      auto value = apply(*adapter->items.front(), {current}, body);
      if (step == "filter") {
        ir::If skip;
        skip.test = node(ir::Unary{ir::UnaryOp::Not, std::move(value)}, span);
        skip.then.push_back(stmt(ir::Continue{}, span));
        body.push_back(stmt(std::move(skip), span));
        continue;
      }
      const ir::BindingId next = fresh();
      body.push_back(stmt(ir::Declare{next, std::move(value)}, adapter->span));
      if (step == "filter_map") {
        ir::If skip;
        skip.test = is_null(ref(next), span);
        skip.then.push_back(stmt(ir::Continue{}, span));
        body.push_back(stmt(std::move(skip), span));
      }
      current = next;
    }
    const auto stop_when = [&](ir::ExprPtr test, std::vector<ir::Stmt> then) {
      ir::If hit;
      hit.test = std::move(test);
      for (auto& s : then) hit.then.push_back(std::move(s));
      hit.then.push_back(stmt(ir::Break{}, span));
      body.push_back(stmt(std::move(hit), span));
    };
    if (name == "sum") {
      body.push_back(stmt(ir::Assign{ref(result), ref(current), ir::BinaryOp::Add}, span));
    } else if (name == "count") {
      body.push_back(stmt(ir::Assign{ref(result), number(1, span), ir::BinaryOp::Add}, span));
    } else if (name == "collect") {
      body.push_back(stmt(ir::Push{ref(result), ref(current)}, span));
    } else if (name == "max" || name == "min") {
      // Rust's max keeps the last of equal elements, min the first.
      ir::If better;
      better.test = node(
          ir::Logical{ir::LogicalOp::Or, is_null(ref(result), span),
                      binary(name == "max" ? ir::BinaryOp::Ge : ir::BinaryOp::Lt, ref(current),
                             ref(result), span)},
          span);
      better.then.push_back(set(result, ref(current)));
      body.push_back(stmt(std::move(better), span));
    } else if (name == "fold") {
      auto value = apply(*terminal->items.back(), {result, current}, body);
      body.push_back(set(result, std::move(value)));
    } else {
      auto test = apply(*terminal->items.front(), {current}, body);
      std::vector<ir::Stmt> then;
      if (name == "any") then.push_back(set(result, constant({true}, span)));
      if (name == "all") {
        test = node(ir::Unary{ir::UnaryOp::Not, std::move(test)}, span);
        then.push_back(set(result, constant({false}, span)));
      }
      if (name == "find") then.push_back(set(result, ref(current)));
      if (name == "position") then.push_back(set(result, ref(position)));
      stop_when(std::move(test), std::move(then));
      if (name == "position") {
        body.push_back(stmt(ir::Assign{ref(position), number(1, span), ir::BinaryOp::Add}, span));
      }
    }
    prelude_->push_back(loop_over(std::move(source), chain.reverse, element, std::move(body), span));
    return ref(result);
  }

  // A loop over a vector's elements, each bound to `element`; backwards
  // from the last with `reverse`.
  ir::Stmt loop_over(ir::ExprPtr vector, bool reverse, ir::BindingId element, ir::Block body,
                     const Span& span) {
    const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
    if (!reverse) {
      ir::ForEach loop;
      loop.binding = element;
      loop.declare = true;
      loop.iterable = std::move(vector);
      loop.body = std::move(body);
      return stmt(std::move(loop), span);
    }
    const ir::BindingId source = hoisted(span, std::move(vector));
    const ir::BindingId index = fresh();
    ir::While loop;
    loop.init.push_back(stmt(ir::Declare{index, binary(ir::BinaryOp::Sub,
                                                       node(ir::Length{ref(source)}, span),
                                                       number(1, span), span)},
                             span));
    loop.test = binary(ir::BinaryOp::Ge, ref(index), number(0, span), span);
    loop.update.push_back(
        stmt(ir::Assign{ref(index), number(1, span), ir::BinaryOp::Sub}, span));
    loop.body.push_back(
        stmt(ir::Declare{element, node(ir::Index{ref(source), ref(index)}, span)}, span));
    for (auto& s : body) loop.body.push_back(std::move(s));
    return stmt(std::move(loop), span);
  }

  // A value read twice: a binding as it is, anything else once into a new one.
  ir::BindingId reused(const Expr& expr) {
    if (expr.kind == ExprKind::Name) {
      if (const auto local = lookup(expr.text)) return local->id;
    }
    return hoisted(expr.span, lower_value(expr));
  }

  // Vec's methods that are values: an element that may be absent is an
  // Option, null when it is.
  ir::ExprPtr lower_vec_method(const Expr& expr) {
    const std::string& name = expr.text;
    const Span& span = expr.span;
    const auto null = [&] { return constant({nrx_ir::ConstValue::Null{}}, span); };
    const auto or_null = [&](ir::ExprPtr value) {
      return node(ir::Logical{ir::LogicalOp::Nullish, std::move(value), null()}, span);
    };
    const Kind kind = kind_of(*expr.a);
    if (kind != Kind::Vec && kind != Kind::Unknown) return nullptr;
    if (name == "first" || name == "last") {
      expect_args(expr, "." + name + "()", 0);
      const ir::BindingId vector = reused(*expr.a);
      const auto ref = [&] { return node(ir::BindingRef{vector}, span); };
      auto index = name == "first" ? number(0, span)
                                   : binary(ir::BinaryOp::Sub, node(ir::Length{ref()}, span),
                                            number(1, span), span);
      return or_null(node(ir::Index{ref(), std::move(index)}, span));
    }
    if (name == "get") {
      expect_args(expr, ".get()", 1);
      return or_null(node(ir::Index{lower_read(*expr.a, 1), lower_value(*expr.items.front())}, span));
    }
    if (name == "contains" || name == "join") {
      expect_args(expr, "." + name + "()", 1);
      const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
      const ir::BindingId wanted = hoisted(span, lower_value(*expr.items.front()));
      const bool contains = name == "contains";
      const ir::BindingId result =
          hoisted(span, contains ? constant({false}, span) : string("", span));
      const ir::BindingId first = hoisted(span, constant({true}, span));
      auto vector = lower_read(*expr.a, 1);
      const ir::BindingId element = fresh();
      ir::Block body;
      if (contains) {
        ir::If hit;
        hit.test = binary(ir::BinaryOp::Eq, ref(element), ref(wanted), span);
        hit.then.push_back(stmt(ir::Assign{ref(result), constant({true}, span), std::nullopt}, span));
        hit.then.push_back(stmt(ir::Break{}, span));
        body.push_back(stmt(std::move(hit), span));
      } else {
        ir::If later;
        later.test = node(ir::Unary{ir::UnaryOp::Not, ref(first)}, span);
        later.then.push_back(stmt(ir::Assign{ref(result), ref(wanted), ir::BinaryOp::Add}, span));
        body.push_back(stmt(std::move(later), span));
        body.push_back(
            stmt(ir::Assign{ref(first), constant({false}, span), std::nullopt}, span));
        body.push_back(stmt(ir::Assign{ref(result), ref(element), ir::BinaryOp::Add}, span));
      }
      prelude_->push_back(loop_over(std::move(vector), false, element, std::move(body), span));
      return ref(result);
    }
    return nullptr;
  }

  // `v.extend(values)`: each pushed in turn.
  void lower_extend(const Expr& expr, ir::Block& out) {
    expect_args(expr, ".extend()", 1);
    const Prelude prelude(*this, &out);
    const ir::BindingId element = fresh();
    ir::Block body;
    body.push_back(stmt(ir::Push{lower_value(*expr.a), node(ir::BindingRef{element}, expr.span)},
                        expr.span));
    out.push_back(loop_over(lower_value(*expr.items.front()), false, element, std::move(body),
                            expr.span));
  }

  // `v.sort_by_key(|x| key)` and `v.sort_by(|a, b| ka.partial_cmp(&kb)…)` on
  // numbers: an insertion sort, stable, in place.
  void lower_sort(const Expr& expr, ir::Block& out) {
    const Span& span = expr.span;
    const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
    expect_args(expr, "." + expr.text + "()", 1);
    const Expr& closure = *expr.items.front();
    if (closure.kind != ExprKind::Closure) refuse(closure.span, msg::kSortClosure);
    const Expr* left_key = nullptr;
    const Expr* right_key = nullptr;
    if (expr.text == "sort_by") {
      if (closure.closure->params.size() != 2) refuse(closure.span, msg::kSortClosure);
      const Expr* body = closure.closure->body.get();
      while (body->kind == ExprKind::Block && body->block->stmts.empty() && body->block->tail) {
        body = body->block->tail.get();
      }
      if (body->kind == ExprKind::Method &&
          (body->text == "unwrap" || body->text == "expect" || body->text == "unwrap_or")) {
        body = body->a.get();
      }
      if (body->kind != ExprKind::Method ||
          (body->text != "partial_cmp" && body->text != "total_cmp" && body->text != "cmp") ||
          body->items.size() != 1) {
        refuse(closure.span, msg::kSortClosure);
      }
      left_key = body->a.get();
      right_key = body->items.front().get();
    } else if (closure.closure->params.size() != 1) {
      refuse(closure.span, msg::kSortClosure);
    }
    // Whether the element at `a` goes after the one at `b`.
    const auto after = [&](ir::BindingId a, ir::BindingId b, ir::Block& block) {
      const Prelude prelude(*this, &block);
      if (left_key == nullptr) {
        auto ka = apply(closure, {a}, block);
        auto kb = apply(closure, {b}, block);
        if (kind_of(*closure.closure->body) == Kind::String) refuse(closure.span, msg::kSortString);
        return binary(ir::BinaryOp::Gt, std::move(ka), std::move(kb), span);
      }
      scopes_.emplace_back();
      const auto& params = closure.closure->params;
      for (std::size_t i = 0; i < 2; ++i) {
        if (params[i].pattern.shape != ast::Pattern::Shape::Name) refuse(closure.span, msg::kSortClosure);
        declare(params[i].pattern.name, i == 0 ? a : b, Kind::Unknown);
      }
      if (kind_of(*left_key) == Kind::String) refuse(closure.span, msg::kSortString);
      auto test = binary(ir::BinaryOp::Gt, lower_value(*left_key), lower_value(*right_key), span);
      scopes_.pop_back();
      return test;
    };
    const Prelude prelude(*this, &out);
    const ir::BindingId vector = reused(*expr.a);
    const ir::BindingId i = fresh();
    const ir::BindingId j = fresh();
    const ir::BindingId held = fresh();
    const ir::BindingId previous = fresh();
    ir::While outer;
    outer.init.push_back(stmt(ir::Declare{i, number(1, span)}, span));
    outer.test = binary(ir::BinaryOp::Lt, ref(i), node(ir::Length{ref(vector)}, span), span);
    outer.update.push_back(stmt(ir::Assign{ref(i), number(1, span), ir::BinaryOp::Add}, span));
    outer.body.push_back(stmt(ir::Declare{held, node(ir::Index{ref(vector), ref(i)}, span)}, span));
    outer.body.push_back(stmt(ir::Declare{j, ref(i)}, span));
    ir::While inner;
    inner.test = binary(ir::BinaryOp::Gt, ref(j), number(0, span), span);
    inner.body.push_back(stmt(
        ir::Declare{previous,
                    node(ir::Index{ref(vector), binary(ir::BinaryOp::Sub, ref(j), number(1, span),
                                                       span)},
                         span)},
        span));
    ir::If stop;
    stop.test = node(ir::Unary{ir::UnaryOp::Not, after(previous, held, inner.body)}, span);
    stop.then.push_back(stmt(ir::Break{}, span));
    inner.body.push_back(stmt(std::move(stop), span));
    inner.body.push_back(stmt(
        ir::Assign{node(ir::Index{ref(vector), ref(j)}, span), ref(previous), std::nullopt}, span));
    inner.body.push_back(stmt(ir::Assign{ref(j), number(1, span), ir::BinaryOp::Sub}, span));
    outer.body.push_back(stmt(std::move(inner), span));
    outer.body.push_back(stmt(
        ir::Assign{node(ir::Index{ref(vector), ref(j)}, span), ref(held), std::nullopt}, span));
    out.push_back(stmt(std::move(outer), span));
  }

  // Option's methods: an Option is its value, or null for None.
  ir::ExprPtr lower_option_method(const Expr& expr) {
    const std::string& name = expr.text;
    const Span& span = expr.span;
    if (name == "is_some" || name == "is_none") {
      expect_args(expr, "." + name + "()", 0);
      auto test = is_null(lower_value(*expr.a), span);
      return name == "is_none" ? std::move(test) : node(ir::Unary{ir::UnaryOp::Not, std::move(test)}, span);
    }
    if (name == "unwrap_or") {
      expect_args(expr, ".unwrap_or()", 1);
      if (returns_result(*expr.a)) refuse(span, msg::kResultUnwrapOr);
      return node(ir::Logical{ir::LogicalOp::Nullish, lower_value(*expr.a),
                              lower_value(*expr.items.front())},
                  span);
    }
    if (name == "ok_or" || name == "ok_or_else" || name == "map") {
      if (name == "map" && kind_of(*expr.a) != Kind::Unknown) return nullptr;
      expect_args(expr, "." + name + "()", 1);
      // An Err is thrown where it is made, as `Err(e)` is.
      const ir::BindingId value = hoisted(span, lower_value(*expr.a));
      const auto ref = [&] { return node(ir::BindingRef{value}, span); };
      const Expr& arg = *expr.items.front();
      ir::If none;
      none.test = is_null(ref(), span);
      if (name == "map") {
        none.test = node(ir::Unary{ir::UnaryOp::Not, std::move(none.test)}, span);
        none.then.push_back(stmt(
            ir::Assign{ref(), apply(arg, {value}, none.then), std::nullopt}, span));
      } else {
        auto error = name == "ok_or" ? lower_value(arg) : apply(arg, {}, none.then);
        throw_err(std::move(error), span, none.then);
      }
      prelude_->push_back(stmt(std::move(none), span));
      return ref();
    }
    return nullptr;
  }

  // A closure's value for `args`: a closure literal is lowered in place, its
  // parameters bound to the arguments' bindings and its statements added to
  // `out`; any other value is called.
  ir::ExprPtr apply(const Expr& closure, const std::vector<ir::BindingId>& args, ir::Block& out) {
    const Span& span = closure.span;
    if (closure.kind != ExprKind::Closure) {
      std::vector<ir::ExprPtr> values;
      for (const ir::BindingId arg : args) values.push_back(node(ir::BindingRef{arg}, span));
      return node(ir::CallValue{lower_value(closure), std::move(values)}, span);
    }
    const auto& params = closure.closure->params;
    if (params.size() != args.size()) {
      refuse(span, msg::kArgumentCount, "this closure", args.size(), params.size());
    }
    if (returns_early(*closure.closure->body)) refuse(span, msg::kClosureReturn);
    scopes_.emplace_back();
    for (std::size_t i = 0; i < params.size(); ++i) {
      const ast::Pattern& pattern = params[i].pattern;
      const Kind kind = params[i].type ? params[i].type->kind : Kind::Unknown;
      if (pattern.shape == ast::Pattern::Shape::Name) declare(pattern.name, args[i], kind);
      if (pattern.shape == ast::Pattern::Shape::Tuple) destructure(pattern, args[i], out);
    }
    const Prelude prelude(*this, &out);
    const Expr& body = *closure.closure->body;
    ir::ExprPtr value;
    if (simple(body)) {
      value = lower_value(body);
    } else {
      const ir::BindingId result = hoisted(span);
      lower_into(body, result, out);
      value = node(ir::BindingRef{result}, span);
    }
    scopes_.pop_back();
    return value;
  }

  // Whether a closure body leaves by `return`, `break` or `continue`: lowered
  // in place, it would leave the function or loop around it instead.
  static bool returns_early(const Expr& expr) {
    if (expr.kind == ExprKind::Return || expr.kind == ExprKind::Break ||
        expr.kind == ExprKind::Continue) {
      return true;
    }
    if (expr.kind == ExprKind::Closure) return false;
    if ((expr.a && returns_early(*expr.a)) || (expr.b && returns_early(*expr.b))) return true;
    for (const auto& item : expr.items) {
      if (returns_early(*item)) return true;
    }
    for (const auto& arm : expr.arms) {
      if (returns_early(*arm.body) || (arm.guard && returns_early(*arm.guard))) return true;
    }
    if (expr.block) {
      for (const auto& s : expr.block->stmts) {
        if (s.expr && returns_early(*s.expr)) return true;
      }
      if (expr.block->tail && returns_early(*expr.block->tail)) return true;
    }
    return false;
  }

  // A struct literal: an object of its fields, each given once.
  ir::ExprPtr lower_struct(const Expr& expr) {
    const ast::Struct& item = *structs_.at(expr.text);
    for (const auto& [field, type] : item.fields) {
      const auto found = std::ranges::find(expr.keys, field);
      if (found == expr.keys.end()) refuse(expr.span, msg::kMissingField, field, expr.text);
    }
    for (std::size_t i = 0; i < expr.keys.size(); ++i) {
      if (std::ranges::find(item.fields, expr.keys[i], &std::pair<std::string, ast::Type>::first) ==
          item.fields.end()) {
        refuse(expr.items[i]->span, msg::kUnknownField, expr.text, expr.keys[i]);
      }
    }
    return lower_object(expr);
  }

  // An object of `expr`'s keys and values, the values lowered in order.
  ir::ExprPtr lower_object(const Expr& expr) {
    ir::ObjectLit object;
    auto values = lower_in_order(pointers(expr.items));
    for (std::size_t i = 0; i < expr.keys.size(); ++i) {
      object.members.push_back(ir::ObjectMember{expr.keys[i], std::move(values[i])});
    }
    return node(std::move(object), expr.span);
  }

  // --- Match ----------------------------------------------------------------

  // A program's Err is thrown; so are a panic and a helper's refusal, which
  // no `match` may take for an Err. Where the program matches a Result, each
  // Err it throws first raises a flag (element 0 of a constant), and the
  // match takes only a throw that raised it.
  void throw_err(ir::ExprPtr value, const Span& span, ir::Block& out) {
    if (err_flag_) out.push_back(stmt(ir::Assign{flag(span), constant({true}, span), std::nullopt}, span));
    out.push_back(stmt(ir::Throw{std::move(value)}, span));
  }

  ir::ExprPtr flag(const Span& span) {
    return node(ir::Index{node(ir::BindingRef{*err_flag_}, span), number(0, span)}, span);
  }

  // Whether the program holds a `match` (or `if let`) on Ok or Err.
  static bool matches_result(const Expr& expr) {
    if (expr.kind == ExprKind::Match && matches_on_result(expr)) return true;
    if ((expr.a && matches_result(*expr.a)) || (expr.b && matches_result(*expr.b))) return true;
    for (const auto& item : expr.items) {
      if (matches_result(*item)) return true;
    }
    for (const auto& arm : expr.arms) {
      if (matches_result(*arm.body) || (arm.guard && matches_result(*arm.guard))) return true;
    }
    if (expr.closure && matches_result(*expr.closure->body)) return true;
    return expr.block && matches_result(*expr.block);
  }

  static bool matches_result(const ast::Block& block) {
    for (const auto& s : block.stmts) {
      if (s.expr && matches_result(*s.expr)) return true;
    }
    return block.tail && matches_result(*block.tail);
  }

  // Whether a match's arms test for Ok or Err.
  static bool matches_on_result(const Expr& expr) {
    return std::ranges::any_of(expr.arms,
                               [](const ast::Arm& arm) { return tests_result(arm.pattern); });
  }

  // The scrutinee of a Result match, lowered so that only its own Err is
  // caught: a call of the program's own has its arguments evaluated before
  // the `try` (an Err they pass on with `?` leaves the function, as in
  // Rust), and then the call alone in it.
  ir::ExprPtr lower_scrutinee(const Expr& expr, ir::Block& before, ir::Block& inside) {
    std::optional<std::uint32_t> id;
    std::vector<const Expr*> operands;
    if (expr.kind == ExprKind::Call) {
      const Expr& callee = *expr.a;
      const bool path = callee.kind == ExprKind::Path;
      const std::string name = path ? join_path(callee) : callee.text;
      if ((path || (callee.kind == ExprKind::Name && !lookup(name))) && functions_.contains(name)) {
        id = functions_.at(name);
        expect_args(expr, name, program_.functions[*id].params.size());
      }
    } else if (expr.kind == ExprKind::Method) {
      id = user_method(expr);
      if (id) {
        expect_args(expr, "." + expr.text + "()", program_.functions[*id].params.size() - 1);
        operands.push_back(expr.a.get());
      }
    }
    if (!id) {
      const Prelude prelude(*this, &inside);
      return lower_value(expr);
    }
    for (const auto& arg : expr.items) operands.push_back(arg.get());
    std::vector<ir::ExprPtr> args;
    const Prelude prelude(*this, &before);
    for (const Expr* operand : operands) {
      args.push_back(node(ir::BindingRef{hoisted(operand->span, lower_value(*operand))}, operand->span));
    }
    return node(ir::Call{*id, std::move(args)}, expr.span);
  }

  // Whether the scrutinee is an awaited durable operation: its failure is
  // its Err, and nothing else it runs can throw.
  bool durable(const Expr& expr) const {
    return expr.kind == ExprKind::Await && expr.a->kind == ExprKind::Call &&
           operation(*expr.a->a).has_value();
  }

  // What an arm's pattern tests: the scrutinee's value; for a Result, also
  // whether it is Ok and its error.
  struct Subject {
    ir::BindingId value;
    std::optional<ir::BindingId> ok;
    ir::BindingId error = 0;
  };

  static bool tests_result(const ast::Pattern& pattern) {
    using Shape = ast::Pattern::Shape;
    if (pattern.shape == Shape::Ok || pattern.shape == Shape::Err) return true;
    return std::ranges::any_of(pattern.items, tests_result);
  }

  // `match` and `if let`: the scrutinee once, then the arms as a chain of
  // `if`s. A Result is matched where it is made: its Err is thrown (as `Err`
  // is), so the scrutinee is evaluated in a `try`.
  void lower_match(const Expr& expr, Tail tail, ir::BindingId target, ir::Block& out) {
    const Span& span = expr.span;
    const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
    Subject subject{fresh(), std::nullopt};
    out.push_back(stmt(ir::Declare{subject.value, nullptr}, expr.a->span));
    const bool result = matches_on_result(expr);
    if (result) {
      subject.ok = fresh();
      subject.error = fresh();
      out.push_back(stmt(ir::Declare{*subject.ok, constant({false}, span)}, span));
      out.push_back(stmt(ir::Declare{subject.error, nullptr}, span));
      ir::Try attempt;
      auto value = lower_scrutinee(*expr.a, out, attempt.body);
      attempt.body.push_back(
          stmt(ir::Assign{ref(subject.value), std::move(value), std::nullopt}, span));
      attempt.body.push_back(
          stmt(ir::Assign{ref(*subject.ok), constant({true}, span), std::nullopt}, span));
      const ir::BindingId caught = fresh();
      ir::Catch handler{caught, {}};
      if (!durable(*expr.a)) {  // a throw that is no Err of the program's goes on
        ir::If other;
        other.test = node(ir::Unary{ir::UnaryOp::Not, flag(span)}, span);
        other.then.push_back(stmt(ir::Throw{ref(caught)}, span));
        handler.body.push_back(stmt(std::move(other), span));
        handler.body.push_back(
            stmt(ir::Assign{flag(span), constant({false}, span), std::nullopt}, span));
      }
      handler.body.push_back(
          stmt(ir::Assign{ref(subject.error), ref(caught), std::nullopt}, span));
      attempt.handler = std::move(handler);
      out.push_back(stmt(std::move(attempt), span));
    } else {
      out.push_back(
          stmt(ir::Assign{ref(subject.value), lower_value(*expr.a), std::nullopt}, expr.a->span));
    }
    ir::Block* into = &out;
    for (const ast::Arm& arm : expr.arms) {
      scopes_.emplace_back();
      ir::ExprPtr test = pattern_test(arm.pattern, subject.value, subject);
      if (arm.guard) {
        const Prelude none(*this, nullptr);
        auto guard = lower_value(*arm.guard);
        test = test ? node(ir::Logical{ir::LogicalOp::And, std::move(test), std::move(guard)},
                           arm.guard->span)
                    : std::move(guard);
      }
      if (!test) {  // matches whatever is left: the last branch
        lower_arm(*arm.body, tail, target, *into);
        scopes_.pop_back();
        return;
      }
      ir::If branch;
      branch.test = std::move(test);
      lower_arm(*arm.body, tail, target, branch.then);
      scopes_.pop_back();
      into->push_back(stmt(std::move(branch), arm.pattern.span));
      into = &std::get<ir::If>(into->back().node).otherwise;
    }
  }

  void lower_arm(const Expr& body, Tail tail, ir::BindingId target, ir::Block& out) {
    const Prelude prelude(*this, &out);
    noting([&] { lower_tail(body, tail, target, out); });
  }

  // The test of a pattern on `value` (null when it always matches); the
  // names it binds are declared in the arm's scope.
  ir::ExprPtr pattern_test(const ast::Pattern& pattern, ir::BindingId value,
                           const Subject& subject) {
    using Shape = ast::Pattern::Shape;
    const Span& span = pattern.span;
    const auto ref = [&](ir::BindingId id) { return node(ir::BindingRef{id}, span); };
    const auto both = [&](ir::ExprPtr a, ir::ExprPtr b) -> ir::ExprPtr {
      if (!a) return b;
      if (!b) return a;
      return node(ir::Logical{ir::LogicalOp::And, std::move(a), std::move(b)}, span);
    };
    switch (pattern.shape) {
      case Shape::Wild: return nullptr;
      case Shape::Name:
        declare(pattern.name, value, Kind::Unknown);
        return nullptr;
      case Shape::Literal:
        return binary(ir::BinaryOp::Eq, ref(value), lower_value(*pattern.low), span);
      case Shape::Range:
        return both(binary(ir::BinaryOp::Ge, ref(value), lower_value(*pattern.low), span),
                    binary(ir::BinaryOp::Le, ref(value), lower_value(*pattern.high), span));
      case Shape::Or: {
        ir::ExprPtr any;
        for (const auto& item : pattern.items) {
          if (binds(item)) refuse(item.span, msg::kOrBinding);
          auto test = pattern_test(item, value, subject);
          if (!test) return nullptr;
          any = any ? node(ir::Logical{ir::LogicalOp::Or, std::move(any), std::move(test)}, span)
                    : std::move(test);
        }
        return any;
      }
      case Shape::None: return is_null(ref(value), span);
      case Shape::Some:
        return both(node(ir::Unary{ir::UnaryOp::Not, is_null(ref(value), span)}, span),
                    pattern_test(pattern.items.front(), value, subject));
      case Shape::Ok:
      case Shape::Err: {
        if (!subject.ok || value != subject.value) refuse(span, msg::kMatchPattern);
        const bool ok = pattern.shape == Shape::Ok;
        auto test = ok ? ref(*subject.ok)
                       : node(ir::Unary{ir::UnaryOp::Not, ref(*subject.ok)}, span);
        return both(std::move(test),
                    pattern_test(pattern.items.front(), ok ? value : subject.error, subject));
      }
      case Shape::Tuple: break;
    }
    refuse(span, msg::kMatchPattern);
  }

  static bool binds(const ast::Pattern& pattern) {
    if (pattern.shape == ast::Pattern::Shape::Name) return true;
    return std::ranges::any_of(pattern.items, binds);
  }

  ir::ExprPtr is_null(ir::ExprPtr value, const Span& span) {
    return binary(ir::BinaryOp::Eq, std::move(value), constant({nrx_ir::ConstValue::Null{}}, span),
                  span);
  }

  // --- Statements inside expressions ----------------------------------------

  // Where the statements of an expression that needs them go (a `match`,
  // an iterator chain): before the statement being lowered, or nowhere where
  // the expression runs only sometimes or more than once (the right side of
  // `&&`, a loop's test).
  struct Prelude {
    Lowerer& lowerer;
    ir::Block* saved;
    Prelude(Lowerer& l, ir::Block* block) : lowerer(l), saved(l.prelude_) { l.prelude_ = block; }
    ~Prelude() { lowerer.prelude_ = saved; }
    Prelude(const Prelude&) = delete;
    Prelude& operator=(const Prelude&) = delete;
  };

  // A new binding declared before the statement being lowered.
  ir::BindingId hoisted(const Span& span, ir::ExprPtr init = nullptr) {
    if (prelude_ == nullptr) refuse(span, msg::kNeedsStatements);
    const ir::BindingId id = fresh();
    prelude_->push_back(stmt(ir::Declare{id, std::move(init)}, span));
    return id;
  }

  // The next operand of a list evaluated left to right. When lowering it
  // puts statements before the statement being lowered (a chain, a match),
  // the operands before it that could see their effects are first stored in
  // bindings there, so that they are still evaluated first.
  template <class Lower>
  ir::ExprPtr in_order(std::vector<ir::ExprPtr>& earlier, Lower lower) {
    const std::size_t mark = prelude_ != nullptr ? prelude_->size() : 0;
    ir::ExprPtr value = lower();
    if (prelude_ == nullptr || prelude_->size() == mark) return value;
    std::vector<ir::Stmt> stored;
    for (ir::ExprPtr& operand : earlier) {
      if (std::holds_alternative<ir::Const>(operand->node)) continue;
      if (const auto* ref = std::get_if<ir::BindingRef>(&operand->node);
          ref != nullptr && ordered_.contains(ref->binding)) {
        continue;
      }
      const ir::BindingId id = fresh();
      ordered_.insert(id);
      const auto span = operand->span;
      stored.push_back(ir::Stmt{ir::Declare{id, std::move(operand)}, span});
      operand = ir::make(ir::BindingRef{id}, span);
    }
    prelude_->insert(prelude_->begin() + static_cast<std::ptrdiff_t>(mark),
                     std::make_move_iterator(stored.begin()), std::make_move_iterator(stored.end()));
    return value;
  }

  std::vector<ir::ExprPtr> lower_in_order(const std::vector<const Expr*>& operands) {
    std::vector<ir::ExprPtr> out;
    for (const Expr* operand : operands) {
      out.push_back(in_order(out, [&] { return lower_value(*operand); }));
    }
    return out;
  }

  static std::vector<const Expr*> pointers(const std::vector<ast::ExprPtr>& items) {
    std::vector<const Expr*> out;
    for (const auto& item : items) out.push_back(item.get());
    return out;
  }

  ir::ExprPtr lower_closure(const Expr& expr) {
    auto function = std::make_unique<ir::Function>();
    function->name = "closure";
    function->span = span_of(expr.span);
    contexts_.push_back(Context{false, {}});
    scopes_.emplace_back();
    const Prelude prelude(*this, &function->body);
    lower_params(expr.closure->params, *function);
    lower_result(*expr.closure->body, function->body);
    scopes_.pop_back();
    contexts_.pop_back();
    return node(ir::FunctionExpr{std::move(function)}, expr.span);
  }

  // --- Durable operations ---------------------------------------------------

  // One awaited operation; `call`'s callee names it.
  ir::ExprPtr lower_durable(ast::Op op, const Expr& call) {
    const std::string& name = call.a->text;
    if (!contexts_.back().entry) refuse(call.span, msg::kNotEntry, name);
    if (op == ast::Op::JoinAll || op == ast::Op::Race) return lower_group(op, call);
    return lower_operation(op, call);
  }

  ir::ExprPtr lower_operation(ast::Op op, const Expr& call) {
    const std::string& name = call.a->text;
    const Span& span = call.span;
    switch (op) {
      case ast::Op::Effect: return lower_effect(call);
      case ast::Op::WaitForEvent:
        expect_args(call, name, 1);
        return node(ir::Wait{lower_value(*call.items.front())}, span);
      case ast::Op::Sleep:
        expect_args(call, name, 1);
        return node(ir::Sleep{lower_value(*call.items.front())}, span);
      case ast::Op::Invoke: {
        if (call.items.empty() || call.items.size() > 2) {
          refuse(span, msg::kArgumentCount, name, "1 or 2", call.items.size());
        }
        ir::Invoke invoke{lower_value(*call.items.front()), {}};
        if (call.items.size() == 2) invoke.args.push_back(lower_value(*call.items.back()));
        return node(std::move(invoke), span);
      }
      case ast::Op::JoinAll:
      case ast::Op::Race: break;
    }
    refuse(span, msg::kGroupMember, name);
  }

  ir::ExprPtr lower_group(ast::Op op, const Expr& call) {
    const std::string& name = call.a->text;
    expect_args(call, name, 1);
    const Expr& list = *call.items.front();
    if (list.kind != ExprKind::Vec && list.kind != ExprKind::Array &&
        list.kind != ExprKind::Tuple) {
      refuse(list.span, msg::kGroupList, name);
    }
    ir::Group group{op == ast::Op::JoinAll ? ir::GroupKind::All : ir::GroupKind::Any, {}};
    for (const auto& item : list.items) {
      const auto member = item->kind == ExprKind::Call ? operation(*item->a) : std::nullopt;
      if (!member || *member == ast::Op::JoinAll || *member == ast::Op::Race) {
        refuse(item->span, msg::kGroupMember, name);
      }
      group.ops.push_back(lower_operation(*member, *item));
    }
    return node(std::move(group), call.span);
  }

  // The closure itself runs in the effect harness: the program passes the
  // values it captures, by name.
  ir::ExprPtr lower_effect(const Expr& call) {
    const Expr& key = *call.items.front();
    if (key.kind != ExprKind::String || !key.prefix.empty())
      refuse(key.span, msg::kEffectKey);
    if (harness_key(key.raw) != key.text) refuse(key.span, msg::kEffectKeyEscape);
    ir::ObjectLit input;
    if (!closures_known_) {  // the harness scan was refused: nothing to check against
      return node(ir::Effect{string(key.text, key.span), node(std::move(input), call.span)},
                  call.span);
    }
    const auto found = closures_.find(key.text);
    if (found == closures_.end()) refuse(call.span, msg::kEffectNotFound);
    for (const auto& capture : found->second->captures) {
      const auto local = lookup(capture.name);
      if (!local) refuse(call.span, msg::kEffectCapture, capture.name);
      input.members.push_back(
          ir::ObjectMember{capture.name, node(ir::BindingRef{local->id}, call.items.back()->span)});
    }
    return node(ir::Effect{string(key.text, key.span), node(std::move(input), call.span)},
                call.span);
  }

  // --- Kinds ----------------------------------------------------------------

  Kind kind_of(const Expr& expr) const {
    switch (expr.kind) {
      case ExprKind::Number: return Kind::Number;
      case ExprKind::String:
      case ExprKind::Format: return Kind::String;
      case ExprKind::Bool: return Kind::Bool;
      case ExprKind::Vec:
      case ExprKind::Array: return Kind::Vec;
      case ExprKind::Name: {
        const auto local = lookup(expr.text);
        if (!local) {
          const auto constant = constants_.find(expr.text);
          if (constant == constants_.end()) return Kind::Unknown;
          return constant->second->type ? constant->second->type->kind
                                        : kind_of(*constant->second->value);
        }
        return local->kind;
      }
      case ExprKind::Unary:
        if (expr.op == "-") return Kind::Number;
        if (expr.op == "!") return Kind::Bool;
        return kind_of(*expr.a);
      case ExprKind::Binary: {
        if (comparison(expr.op) || expr.op == "&&" || expr.op == "||") return Kind::Bool;
        const Kind left = kind_of(*expr.a);
        const Kind right = kind_of(*expr.b);
        if (expr.op == "+" && (left == Kind::String || right == Kind::String)) return Kind::String;
        return left == Kind::Number && right == Kind::Number ? Kind::Number : Kind::Unknown;
      }
      case ExprKind::Cast: return Kind::Number;
      case ExprKind::Method:
        if (expr.text == "to_string" || expr.text == "as_str") return Kind::String;
        if (expr.text == ast::kFixed) return Kind::String;
        if (expr.text == "len" || expr.text == "sum" || expr.text == "count") return Kind::Number;
        if (float_method(expr.text) && chain_root(*expr.a) == nullptr) return Kind::Number;
        if (expr.text == "is_empty" || expr.text == "any" || expr.text == "all" ||
            expr.text == "contains" || expr.text == "is_some" || expr.text == "is_none") {
          return Kind::Bool;
        }
        if (expr.text == "collect") return Kind::Vec;
        if (expr.text == "join") return Kind::String;
        if (expr.text == "clone" || expr.text == "to_owned" || expr.text == "iter" ||
            expr.text == "into_iter" || expr.text == "into") {
          return kind_of(*expr.a);
        }
        return Kind::Unknown;
      case ExprKind::Call:
        if (expr.a->kind == ExprKind::Path) {
          const std::string& type = expr.a->segments[expr.a->segments.size() - 2];
          if (type == "String") return Kind::String;
          if (type == "Vec") return Kind::Vec;
          if (type == "Duration" || type == "f64") return Kind::Number;
        }
        return Kind::Unknown;
      case ExprKind::Try: return kind_of(*expr.a);
      case ExprKind::Struct: return Kind::Struct;
      case ExprKind::Member: {
        const auto field = field_type(expr);
        return field ? field->kind : Kind::Unknown;
      }
      case ExprKind::Block:
        return expr.block->stmts.empty() && expr.block->tail ? kind_of(*expr.block->tail)
                                                             : Kind::Unknown;
      default: return Kind::Unknown;
    }
  }

  // The struct a value is, when the compiler can tell: "" otherwise.
  std::string struct_of(const Expr& expr) const {
    switch (expr.kind) {
      case ExprKind::Struct: return expr.text;
      case ExprKind::Name: {
        if (const auto local = lookup(expr.text)) return local->type;
        const auto constant = constants_.find(expr.text);
        if (constant != constants_.end()) {
          return constant->second->type ? constant->second->type->name
                                        : struct_of(*constant->second->value);
        }
        return "";
      }
      case ExprKind::Unary:
        return expr.op == "&" || expr.op == "*" ? struct_of(*expr.a) : "";
      case ExprKind::Member: {
        const auto field = field_type(expr);
        return field ? field->name : "";
      }
      case ExprKind::Call: {
        std::string name = expr.a->kind == ExprKind::Path ? join_path(*expr.a) : expr.a->text;
        if (expr.a->kind == ExprKind::Name && lookup(name)) return "";
        const auto found = functions_.find(name);
        if (found == functions_.end()) return "";
        const auto& returns = program_.functions[found->second].returns;
        return returns ? returns->name : "";
      }
      case ExprKind::Method: {
        const std::string type = struct_of(*expr.a);
        const auto found = functions_.find(type + "::" + expr.text);
        if (type.empty() || found == functions_.end()) return "";
        const auto& returns = program_.functions[found->second].returns;
        return returns ? returns->name : "";
      }
      case ExprKind::Try: return struct_of(*expr.a);
      default: return "";
    }
  }

  // Whether the value is what a function of the program declared to return
  // as a Result: its Err is thrown where it is made.
  bool returns_result(const Expr& expr) const {
    const ast::Function* function = nullptr;
    if (expr.kind == ExprKind::Call && !(expr.a->kind == ExprKind::Name && lookup(expr.a->text))) {
      const std::string name = expr.a->kind == ExprKind::Path ? join_path(*expr.a) : expr.a->text;
      if (const auto found = functions_.find(name); found != functions_.end()) {
        function = &program_.functions[found->second];
      }
    }
    if (expr.kind == ExprKind::Method) {
      const auto found = functions_.find(struct_of(*expr.a) + "::" + expr.text);
      if (found != functions_.end()) function = &program_.functions[found->second];
    }
    return function != nullptr && function->returns && function->returns->result;
  }

  // The declared type of a field read by name, when the struct is known.
  std::optional<ast::Type> field_type(const Expr& member) const {
    const auto found = structs_.find(struct_of(*member.a));
    if (found == structs_.end()) return std::nullopt;
    for (const auto& [field, type] : found->second->fields) {
      if (field == member.text) return type;
    }
    return std::nullopt;
  }

  struct CheckedIndex {
    ir::BindingId vector;
    ir::BindingId index;
    Span span;
  };

  const ast::Program& program_;
  std::vector<Refusal>& refusals_;
  std::optional<CheckedIndex> checked_index_;  // once a vector is indexed
  bool closures_known_;
  std::map<std::string, const norvane_rust_extract::Closure*> closures_;
  std::map<std::string, std::uint32_t> functions_;
  std::map<std::string, const ast::Constant*> constants_;
  std::map<std::string, ir::BindingId> shared_;  // constants built once, by name
  int parts_above_ = 0;
  std::optional<ir::BindingId> err_flag_;  // where the program matches a Result
  std::set<ir::BindingId> ordered_;  // bindings that keep an operand's value, by in_order
  std::map<std::string, const ast::Struct*> structs_;
  bool in_constant_ = false;  // lowering a constant's value: no local is in sight
  ir::Block* prelude_ = nullptr;
  std::vector<std::vector<std::pair<std::string, Local>>> scopes_;
  std::vector<Context> contexts_;
  ir::BindingId next_binding_ = 0;
};

}  // namespace

ir::Document lower(const ast::Program& program,
                   const std::vector<norvane_rust_extract::Closure>* closures, std::string file,
                   std::vector<Refusal>& refusals) {
  return Lowerer(program, closures, refusals).run(std::move(file));
}

}  // namespace nrx_rust
