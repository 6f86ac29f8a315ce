#include "compilers/rust/lower.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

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
    return document;
  }

 private:
  // --- Functions and scopes -------------------------------------------------

  struct Context {
    bool entry;
    std::vector<std::optional<std::string>> loops;  // labels, innermost last
  };

  ir::Function lower_function(const ast::Function& function, std::uint32_t id) {
    ir::Function out;
    out.id = id;
    out.name = function.name;
    out.entry = function.name == kEntry;
    out.span = span_of(function.span);
    contexts_.push_back(Context{out.entry, {}});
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
      if (param.pattern.shape == ast::Pattern::Shape::Name) declare(param.pattern.name, id, kind);
      if (param.pattern.shape == ast::Pattern::Shape::Tuple)
        tuples.emplace_back(&param.pattern, id);
    }
    for (const auto& [pattern, id] : tuples) destructure(*pattern, id, out.body);
  }

  ir::BindingId fresh() { return next_binding_++; }

  void declare(const std::string& name, ir::BindingId id, Kind kind) {
    scopes_.back().emplace_back(name, Local{id, kind});
  }

  // The innermost binding of `name`, a copy: declaring more names may move
  // the scopes.
  std::optional<Local> lookup(const std::string& name) const {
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
    bind(*s.let, *s.expr, kind, out);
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
  void bind(const ast::Pattern& pattern, const Expr& value, Kind kind, ir::Block& out) {
    if (pattern.shape == ast::Pattern::Shape::Wild) return lower_effect_stmt(value, out);
    const ir::BindingId id = fresh();
    if (simple(value)) {
      out.push_back(stmt(ir::Declare{id, lower_value(value)}, value.span));
    } else {
      out.push_back(stmt(ir::Declare{id, nullptr}, value.span));
      lower_into(value, id, out);
    }
    if (pattern.shape == ast::Pattern::Shape::Name) {
      declare(pattern.name, id, kind);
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
        if (expr.text == "push" || expr.text == "push_str") return lower_push(expr, out);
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
        out.push_back(stmt(ir::Throw{std::move(value)}, expr.span));
      }
      return;
    }
    if (expr.kind == ExprKind::If) return lower_if(expr, Tail::Result, 0, out);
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
    if (expr.a) loop.test = lower_value(*expr.a);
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
        if (!local) refuse(expr.span, msg::kUnknownName, expr.text);
        return node(ir::BindingRef{local->id}, expr.span);
      }
      case ExprKind::Unary:
        if (expr.op == "*") return lower_place(*expr.a);
        break;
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
    return !statement_only(expr.kind);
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
        return node(ir::Index{lower_value(*expr.a), number(expr.number, span)}, span);
      case ExprKind::Index: return lower_index(expr);
      case ExprKind::If: {
        if (!expr.b) refuse(span, msg::kIfWithoutElse);
        if (!simple(expr)) refuse(span, msg::kBlockValue);
        return node(
            ir::Cond{lower_value(*expr.a), lower_value(*expr.block->tail), lower_value(*expr.b)},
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
        for (const auto& item : expr.items) array.elements.push_back(lower_value(*item));
        return node(std::move(array), span);
      }
      case ExprKind::Object: {
        ir::ObjectLit object;
        for (std::size_t i = 0; i < expr.keys.size(); ++i) {
          object.members.push_back(ir::ObjectMember{expr.keys[i], lower_value(*expr.items[i])});
        }
        return node(std::move(object), span);
      }
      case ExprKind::Format: return lower_format(expr);
      case ExprKind::Try: return lower_value(*expr.a);  // an error is already thrown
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
    if (const auto found = functions_.find(expr.text); found != functions_.end()) {
      return node(ir::FunctionRef{found->second}, expr.span);
    }
    if (program_.imports.contains(expr.text)) refuse(expr.span, msg::kNotAwaited, expr.text);
    refuse(expr.span, msg::kUnknownName, expr.text);
  }

  ir::ExprPtr lower_binary(const Expr& expr) {
    if (expr.op == "&&" || expr.op == "||") {
      return node(ir::Logical{expr.op == "&&" ? ir::LogicalOp::And : ir::LogicalOp::Or,
                              lower_value(*expr.a), lower_value(*expr.b)},
                  expr.span);
    }
    const auto op = arithmetic(expr.op) ? arithmetic(expr.op) : comparison(expr.op);
    return binary(*op, lower_value(*expr.a), lower_value(*expr.b), expr.span);
  }

  // A string key reads a member (`value["total"]`); anything else indexes.
  // An element read past the end of a vector fails the run as Rust's panic
  // does (when `checked`: a read, not the place of an assignment); a `Value`
  // read past its end is null, as serde_json's.
  ir::ExprPtr lower_index(const Expr& expr, bool checked = true) {
    if (expr.b->kind == ExprKind::String) {
      return node(ir::Member{lower_value(*expr.a), expr.b->text}, expr.span);
    }
    if (checked && kind_of(*expr.a) == Kind::Vec) {
      if (!checked_index_) checked_index_ = CheckedIndex{fresh(), fresh(), expr.span};
      const auto id = static_cast<std::uint32_t>(program_.functions.size());
      std::vector<ir::ExprPtr> args;
      args.push_back(lower_value(*expr.a));
      args.push_back(lower_value(*expr.b));
      return node(ir::Call{id, std::move(args)}, expr.span);
    }
    return node(ir::Index{lower_value(*expr.a), lower_value(*expr.b)}, expr.span);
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
    ir::ExprPtr out;
    for (const auto& item : expr.items) {
      auto piece = lower_value(*item);
      out = out ? binary(ir::BinaryOp::Add, std::move(out), std::move(piece), expr.span)
            : item->kind == ExprKind::String
                ? std::move(piece)
                : binary(ir::BinaryOp::Add, string("", expr.span), std::move(piece), expr.span);
    }
    return out ? std::move(out) : string("", expr.span);
  }

  // `x.to_string()` and its kin: a string as it is, anything else written out.
  ir::ExprPtr text_of(const Expr& value, const Span& span) {
    if (kind_of(value) == Kind::String) return lower_value(value);
    return binary(ir::BinaryOp::Add, string("", span), lower_value(value), span);
  }

  ir::ExprPtr lower_call(const Expr& expr) {
    const Expr& callee = *expr.a;
    std::vector<ir::ExprPtr> args;
    const auto lower_args = [&] {
      for (const auto& arg : expr.items) args.push_back(lower_value(*arg));
    };
    if (callee.kind == ExprKind::Path) return lower_path_call(expr);
    if (callee.kind != ExprKind::Name) {
      auto target = lower_value(callee);
      lower_args();
      return node(ir::CallValue{std::move(target), std::move(args)}, expr.span);
    }
    if (const auto local = lookup(callee.text)) {
      lower_args();
      return node(ir::CallValue{node(ir::BindingRef{local->id}, callee.span), std::move(args)},
                  expr.span);
    }
    if (operation(callee)) refuse(expr.span, msg::kNotAwaited, callee.text);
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
    refuse(expr.a->span, msg::kPath, join_path(*expr.a));
  }

  ir::ExprPtr lower_method(const Expr& expr) {
    const Expr& receiver = *expr.a;
    const std::string& name = expr.text;
    const Span& span = expr.span;
    const Kind kind = kind_of(receiver);
    if (name == "push" || name == "push_str") refuse(span, msg::kStatementMethod, name);
    if (std::ranges::find(kMethods, name) == kMethods.end()) refuse(span, msg::kMethod, name);
    expect_args(expr, "." + name + "()", 0);
    if (name == "len") {
      if (kind == Kind::String) refuse(span, msg::kStringLen);
      return node(ir::Length{lower_value(receiver)}, span);
    }
    if (name == "is_empty") {
      if (kind == Kind::String) {
        return binary(ir::BinaryOp::Eq, lower_value(receiver), string("", span), span);
      }
      return binary(ir::BinaryOp::Eq, node(ir::Length{lower_value(receiver)}, span),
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

  ir::ExprPtr lower_closure(const Expr& expr) {
    auto function = std::make_unique<ir::Function>();
    function->name = "closure";
    function->span = span_of(expr.span);
    contexts_.push_back(Context{false, {}});
    scopes_.emplace_back();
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
        return local ? local->kind : Kind::Unknown;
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
        if (expr.text == "len") return Kind::Number;
        if (expr.text == "is_empty") return Kind::Bool;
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
          if (type == "Duration") return Kind::Number;
        }
        return Kind::Unknown;
      case ExprKind::Try: return kind_of(*expr.a);
      case ExprKind::Block:
        return expr.block->stmts.empty() && expr.block->tail ? kind_of(*expr.block->tail)
                                                             : Kind::Unknown;
      default: return Kind::Unknown;
    }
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
