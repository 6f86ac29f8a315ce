// IR JSON text to ir::Document. Shape and types only; what the nodes mean is
// checked while lowering.
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "compilers/backend/backend.hpp"
#include "compilers/backend/builtins.hpp"
#include "compilers/backend/json_in.hpp"
#include "compilers/backend/messages.hpp"
#include "compilers/backend/limits.hpp"
#include "compilers/backend/refusal.hpp"

namespace nrx_backend {
namespace {

using json::Value;
using Kind = json::Value::Kind;

// Maps each JSON op word to its operator. binary_op scans it in order, and both `binary`
// expressions and compound `assign` statements read their op through it.
constexpr std::array<std::pair<std::string_view, ir::BinaryOp>, 15> kBinaryOps = {{
    {"add", ir::BinaryOp::Add},
    {"sub", ir::BinaryOp::Sub},
    {"mul", ir::BinaryOp::Mul},
    {"div", ir::BinaryOp::Div},
    {"rem", ir::BinaryOp::Rem},
    {"pow", ir::BinaryOp::Pow},
    {"floor_div", ir::BinaryOp::FloorDiv},
    {"eq", ir::BinaryOp::Eq},
    {"ne", ir::BinaryOp::Ne},
    {"lt", ir::BinaryOp::Lt},
    {"le", ir::BinaryOp::Le},
    {"gt", ir::BinaryOp::Gt},
    {"ge", ir::BinaryOp::Ge},
    {"same", ir::BinaryOp::Same},
    {"not_same", ir::BinaryOp::NotSame},
}};

// Reads by recursive descent from the parsed JSON tree. Each shape error goes through fail, which
// never returns, and read_ir turns a Refusal into its result.
class IrReader {
 public:
  ir::Document document(const Value& root) {
    expect_object(root);
    ir::Document out;
    // The file name is captured leniently before anything is checked, so a refusal raised anywhere
    // later can carry it. A non-string value is skipped here and refused by `text` a few lines
    // below.
    if (const Value* file = root.find("file"); file != nullptr && file->kind == Kind::String) {
      file_ = file->text;
    }
    out.ir_version = u32(root, "ir_version");
    out.frontend = text(root, "frontend");
    out.semantics = text(root, "semantics");
    out.file = text(root, "file");
    out.default_when_undefined = flag(root, "default_when_undefined");
    // Absent or null means the document has no constants.
    if (optional(root, "constants") != nullptr) {
      for (const Value& constant : array(root, "constants")) {
        expect_object(constant);
        // The constant's span, or the enclosing one when it has none, becomes both the place of
        // its errors and its stored span.
        Where where(*this, span(constant));
        out.constants.push_back({u32(constant, "binding"), expression(constant, "value"), where_});
      }
    }
    for (const Value& function : array(root, "functions")) out.functions.push_back(read_function(function));
    // Refusals may be absent; each one is read without a Where, so its own shape errors report at
    // the document level.
    if (optional(root, "refusals") != nullptr) {
      for (const Value& refusal : array(root, "refusals")) out.refusals.push_back(read_refused(refusal));
    }
    return out;
  }

  // Holds whatever `document` captured before failing; it is empty when the input has no string
  // `file`.
  const std::string& file() const { return file_; }

 private:
  // The span of the innermost node read so far: where a shape error is reported.
  struct Where {
    // Scoped state: construction saves `where_`, moves it to the node's span when there is one,
    // and deepens the count; destruction restores both. The span is set before the depth check, so
    // a too-deep refusal reports at the deepest node reached.
    IrReader& reader;
    std::optional<ir::Span> saved;
    std::size_t depth;
    Where(IrReader& r, const std::optional<ir::Span>& span) : reader(r), saved(r.where_), depth(++r.depth_) {
      if (span) reader.where_ = span;
      if (depth > kMaxNodeDepth) reader.fail(message::too_deep, kMaxNodeDepth);
    }
    ~Where() {
      reader.where_ = saved;
      --reader.depth_;
    }
  };

  template <class... Args>
  [[noreturn]] void fail(fmt::format_string<Args...> format, Args&&... args) {
    refuse_ir(where_, format, std::forward<Args>(args)...);
  }

  void expect_object(const Value& value) {
    if (value.kind != Kind::Object) fail("a node must be an object");
  }

  // Unlike `optional`, this accepts a present null and hands it to the caller's own type check.
  const Value& member(const Value& object, std::string_view key) {
    const Value* found = object.find(key);
    if (found == nullptr) fail(message::missing_member, key);
    return *found;
  }

  // Absent and null both mean "not given".
  const Value* optional(const Value& object, std::string_view key) {
    // Absent and null are treated alike, so a front end may write either one for an omitted
    // member.
    const Value* found = object.find(key);
    return found == nullptr || found->kind == Kind::Null ? nullptr : found;
  }

  std::uint32_t as_u32(const Value& value, std::string_view key) {
    // The range is checked before the cast, because converting an out-of-range double to uint32 is
    // undefined. `!(n >= 0)` also rejects NaN. For example, 3.5 casts to 3, and 3.0 != 3.5, so it
    // is refused; -1 and 4294967296 fail the range checks.
    if (value.kind != Kind::Number || !(value.number >= 0) ||
        value.number > std::numeric_limits<std::uint32_t>::max() ||
        value.number != static_cast<double>(static_cast<std::uint32_t>(value.number))) {
      fail(message::member_type, key, "an unsigned integer");
    }
    return static_cast<std::uint32_t>(value.number);
  }
  std::uint32_t u32(const Value& object, std::string_view key) { return as_u32(member(object, key), key); }

  const std::string& as_text(const Value& value, std::string_view key) {
    if (value.kind != Kind::String) fail(message::member_type, key, "a string");
    return value.text;
  }
  const std::string& text(const Value& object, std::string_view key) { return as_text(member(object, key), key); }

  // Absent or null gives false; a present value must be a boolean.
  bool flag(const Value& object, std::string_view key) {
    const Value* found = optional(object, key);
    if (found == nullptr) return false;
    if (found->kind != Kind::Bool) fail(message::member_type, key, "true or false");
    return found->boolean;
  }

  const std::vector<Value>& array(const Value& object, std::string_view key) {
    const Value& found = member(object, key);
    if (found.kind != Kind::Array) fail(message::member_type, key, "an array");
    return found.items;
  }

  std::optional<std::string> label(const Value& object) {
    const Value* found = optional(object, "label");
    if (found == nullptr) return std::nullopt;
    return as_text(*found, "label");
  }

  std::optional<ir::Span> span(const Value& object) {
    const Value* found = optional(object, "span");
    if (found == nullptr) return std::nullopt;
    // Anything other than exactly four elements is refused.
    if (found->kind != Kind::Array || found->items.size() != 4) fail(message::member_type, "span", "an array of four integers");
    std::array<std::uint32_t, 4> parts{};
    for (std::size_t i = 0; i < 4; ++i) parts[i] = as_u32(found->items[i], "span");
    // The four numbers go in order: start line, start column, end line, end column. For example,
    // [3,5,3,12] is one line, from column 5 to column 12.
    return ir::Span{parts[0], parts[1], parts[2], parts[3]};
  }

  ir::Function read_function(const Value& value) {
    expect_object(value);
    // A function without a span takes the enclosing one. For a nested function, that is the span
    // of the `function` expression holding it.
    Where where(*this, span(value));
    ir::Function out;
    out.span = where_;
    // The id and name may be left out, since nested functions carry neither; `entry` defaults to
    // false.
    if (const Value* id = optional(value, "id")) out.id = as_u32(*id, "id");
    if (const Value* name = optional(value, "name")) out.name = as_text(*name, "name");
    out.entry = flag(value, "entry");
    for (const Value& param : array(value, "params")) {
      expect_object(param);
      // Parameters get no Where of their own, so their errors report at the function's span.
      ir::Param read{u32(param, "binding"), std::nullopt};
      // A default must be a constant node, such as {"k":"number","v":2}.
      if (const Value* fallback = optional(param, "default")) read.default_value = constant(*fallback);
      out.params.push_back(std::move(read));
    }
    out.body = block(value, "body");
    return out;
  }

  ir::Refused read_refused(const Value& value) {
    expect_object(value);
    ir::Refused out;
    if (const Value* file = optional(value, "file")) out.file = as_text(*file, "file");
    out.line = u32(value, "line");
    out.column = u32(value, "column");
    out.message = text(value, "message");
    return out;
  }

  nrx_ir::ConstValue constant(const Value& value) {
    expect_object(value);
    // The expression's own Where is gone by the time of the check below, so a non-constant default
    // reports at the enclosing span.
    ir::ExprPtr expr = expression(value);
    auto* read = std::get_if<ir::Const>(&expr->node);
    if (read == nullptr) fail(message::member_type, "default", "a constant");
    return std::move(read->value);
  }

  ir::Block block(const Value& object, std::string_view key) {
    ir::Block out;
    for (const Value& statement_value : array(object, key)) out.push_back(statement(statement_value));
    return out;
  }
  // An absent or null block is read as empty.
  ir::Block optional_block(const Value& object, std::string_view key) {
    return optional(object, key) == nullptr ? ir::Block{} : block(object, key);
  }

  ir::ExprPtr expression(const Value& value) {
    expect_object(value);
    // The Where is entered before `k` is read, so even a missing kind reports at this node's span.
    Where where(*this, span(value));
    const std::string& kind = text(value, "k");
    // `where_` here is the node's own span or the inherited one, so every read expression stores a
    // span whenever an ancestor had one.
    return std::make_unique<ir::Expr>(ir::Expr{expression_node(kind, value), where_});
  }
  ir::ExprPtr expression(const Value& object, std::string_view key) { return expression(member(object, key)); }
  ir::ExprPtr optional_expression(const Value& object, std::string_view key) {
    const Value* found = optional(object, key);
    return found == nullptr ? nullptr : expression(*found);
  }
  std::vector<ir::ExprPtr> expressions(const Value& object, std::string_view key) {
    std::vector<ir::ExprPtr> out;
    for (const Value& item : array(object, key)) out.push_back(expression(item));
    return out;
  }

  ir::Expr::Node expression_node(const std::string& kind, const Value& value) {
    using nrx_ir::ConstValue;
    if (kind == "undefined") return ir::Const{ConstValue{ConstValue::Undefined{}}};
    if (kind == "null") return ir::Const{ConstValue{ConstValue::Null{}}};
    if (kind == "bool") {
      const Value& v = member(value, "v");
      if (v.kind != Kind::Bool) fail(message::member_type, "v", "true or false");
      return ir::Const{ConstValue{v.boolean}};
    }
    if (kind == "number") return ir::Const{ConstValue{number(member(value, "v"))}};
    if (kind == "string") return ir::Const{ConstValue{text(value, "v")}};
    if (kind == "binding") return ir::BindingRef{u32(value, "binding")};
    if (kind == "unary") {
      const std::string& op = text(value, "op");
      // An op other than "neg" and "not" would map to Not here, but the next line refuses it
      // before that value is used.
      ir::UnaryOp read = op == "neg" ? ir::UnaryOp::Neg : ir::UnaryOp::Not;
      if (op != "neg" && op != "not") fail(message::unknown_op, "unary", op);
      return ir::Unary{read, expression(value, "operand")};
    }
    if (kind == "binary") return ir::Binary{binary_op(text(value, "op")), expression(value, "left"), expression(value, "right")};
    if (kind == "logical") {
      const std::string& op = text(value, "op");
      // This works in the same way: an unknown word is refused on the next line before its Nullish
      // fallback can be used.
      ir::LogicalOp read = op == "and" ? ir::LogicalOp::And : op == "or" ? ir::LogicalOp::Or : ir::LogicalOp::Nullish;
      if (op != "and" && op != "or" && op != "nullish") fail(message::unknown_op, "logical", op);
      return ir::Logical{read, expression(value, "left"), expression(value, "right")};
    }
    if (kind == "cond") return ir::Cond{expression(value, "test"), expression(value, "then"), expression(value, "else")};
    if (kind == "object") {
      ir::ObjectLit out;
      for (const Value& item : array(value, "members")) {
        expect_object(item);
        out.members.push_back({text(item, "key"), expression(item, "value")});
      }
      return out;
    }
    if (kind == "array") return ir::ArrayLit{expressions(value, "elements")};
    if (kind == "member") return ir::Member{expression(value, "object"), text(value, "key")};
    if (kind == "index") return ir::Index{expression(value, "object"), expression(value, "index")};
    if (kind == "length") return ir::Length{expression(value, "value")};
    if (kind == "call") return ir::Call{u32(value, "function"), expressions(value, "args")};
    if (kind == "call_value") return ir::CallValue{expression(value, "callee"), expressions(value, "args")};
    if (kind == "function") {
      const Value& function = member(value, "function");
      return ir::FunctionExpr{std::make_unique<ir::Function>(read_function(function))};
    }
    if (kind == "function_ref") return ir::FunctionRef{u32(value, "function")};
    if (kind == "effect") return ir::Effect{expression(value, "key"), optional_expression(value, "input")};
    if (kind == "sleep") return ir::Sleep{expression(value, "until")};
    if (kind == "wait") return ir::Wait{expression(value, "event")};
    if (kind == "invoke") return ir::Invoke{expression(value, "program"), expressions(value, "args")};
    if (kind == "builtin") {
      const std::string& name = text(value, "name");
      // The name is resolved through the builtins table; its entry supplies the enum value.
      const builtins::Builtin* known = builtins::named(name);
      if (known == nullptr) fail(message::unknown_builtin, name);
      return ir::Builtin{known->name, expressions(value, "args")};
    }
    if (kind == "all" || kind == "any") {
      // The kind of each op is not checked here.
      return ir::Group{kind == "all" ? ir::GroupKind::All : ir::GroupKind::Any, expressions(value, "ops")};
    }
    // fail never returns, so no value is needed after the last kind.
    fail(message::unknown_kind, "expression", kind);
  }

  double number(const Value& v) {
    // JSON has no literal for NaN, the infinities or negative zero. These four strings stand for
    // them, and any other string is refused.
    if (v.kind == Kind::Number) return v.number;
    if (v.kind == Kind::String) {
      if (v.text == "NaN") return std::numeric_limits<double>::quiet_NaN();
      if (v.text == "Infinity") return std::numeric_limits<double>::infinity();
      if (v.text == "-Infinity") return -std::numeric_limits<double>::infinity();
      if (v.text == "-0") return -0.0;
    }
    fail(message::bad_number);
  }

  ir::BinaryOp binary_op(const std::string& op) {
    // Linear search over the table's 15 entries.
    for (auto [word, read] : kBinaryOps) {
      if (word == op) return read;
    }
    fail(message::unknown_op, "binary", op);
  }

  ir::Stmt statement(const Value& value) {
    expect_object(value);
    // This follows the same pattern as `expression`: errors in the statement report at its span,
    // or at its parent's when it has none.
    Where where(*this, span(value));
    const std::string& kind = text(value, "k");
    return ir::Stmt{statement_node(kind, value), where_};
  }

  ir::Stmt::Node statement_node(const std::string& kind, const Value& value) {
    // A missing or null init leaves `init` null, which reads as undefined.
    if (kind == "declare") return ir::Declare{u32(value, "binding"), optional_expression(value, "init")};
    if (kind == "assign") {
      std::optional<ir::BinaryOp> op;
      // For example, "op":"add" makes the statement target = target + value. Without an op it is a
      // plain assignment.
      if (const Value* found = optional(value, "op")) op = binary_op(as_text(*found, "op"));
      return ir::Assign{expression(value, "target"), expression(value, "value"), op};
    }
    if (kind == "expr") return ir::ExprStmt{expression(value, "value")};
    if (kind == "push") return ir::Push{expression(value, "array"), expression(value, "value")};
    // A missing `else` is an empty block.
    if (kind == "if") return ir::If{expression(value, "test"), block(value, "then"), optional_block(value, "else")};
    if (kind == "while") {
      ir::While out;
      out.label = label(value);
      // The init, test and update may each be left out; only the body is required. `fresh`
      // defaults to false.
      out.init = optional_block(value, "init");
      out.test = optional_expression(value, "test");
      out.update = optional_block(value, "update");
      out.body = block(value, "body");
      out.fresh = flag(value, "fresh");
      return out;
    }
    if (kind == "for_each") {
      ir::ForEach out;
      out.label = label(value);
      out.binding = u32(value, "binding");
      out.declare = flag(value, "declare");
      out.iterable = expression(value, "iterable");
      out.body = block(value, "body");
      // An absent bound leaves the iteration count statically unknown.
      if (const Value* bound = optional(value, "bound")) out.bound = as_u32(*bound, "bound");
      return out;
    }
    if (kind == "break") return ir::Break{label(value)};
    if (kind == "continue") return ir::Continue{label(value)};
    if (kind == "return") return ir::Return{optional_expression(value, "value")};
    if (kind == "throw") return ir::Throw{expression(value, "value")};
    if (kind == "try") {
      ir::Try out;
      out.body = block(value, "body");
      if (const Value* handler = optional(value, "catch")) {
        expect_object(*handler);
        ir::Catch read;
        // A catch binding may be left out, as in a catch clause that names no error.
        if (const Value* binding = optional(*handler, "binding")) read.binding = as_u32(*binding, "binding");
        read.body = block(*handler, "body");
        out.handler = std::move(read);
      }
      // A present `finally` gives a block even when its array is empty, so `finally: []` is kept
      // distinct from no finally.
      if (optional(value, "finally") != nullptr) out.finally = block(value, "finally");
      return out;
    }
    if (kind == "block") return ir::BlockStmt{block(value, "body")};
    fail(message::unknown_kind, "statement", kind);
  }

  std::string file_;
  std::optional<ir::Span> where_;
  // The nesting depth of Where scopes now open, checked against kMaxNodeDepth.
  std::size_t depth_ = 0;
};

}  // namespace

std::expected<ir::Document, CompileError> read_ir(std::string_view text) {
  auto tree = json::parse(text);
  // A JSON syntax error comes before any file name has been read, so it has an empty file and
  // position 0, 0.
  if (!tree) return std::unexpected(CompileError{fmt::format(message::bad_ir, tree.error()), "", 0, 0});
  IrReader reader;
  try {
    return reader.document(*tree);
  } catch (const Refusal& refusal) {
    // A shape refusal is reported with the file name captured so far.
    return std::unexpected(error_at(refusal, reader.file()));
  }
}

}  // namespace nrx_backend
