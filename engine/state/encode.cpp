#include "engine/state/encode.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "engine/ir/utf8.hpp"
#include "engine/state/heap.hpp"
#include "engine/state/json.hpp"
#include "engine/state/messages.hpp"

namespace nrx_state::encode {

namespace {

using continuation::BranchOp;
using continuation::ExecutionStatus;
using continuation::Frame;
using continuation::JoinBranch;
using continuation::JoinReentry;
using continuation::JoinState;
using continuation::PendingOp;
using continuation::TryHandler;
using continuation::WaitKind;
using heap::HeapCell;
using json::Json;

namespace jmsg = nrx_ir::json::msg;

// ---------------------------------------------------------------------------
// Writing. The text is produced straight into one buffer rather than through
// a Json tree; it is byte for byte what the compact writer gives for the tree
// (members in byte order of their names), which the tests hold it to.

// Integers below 2^53 are written exactly by their decimal digits, which is
// also the shortest form of their double.
constexpr std::uint64_t kExactIntegerLimit = std::uint64_t{1} << 53;

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Set once a container would nest deeper than the reader accepts; the rest
  // of the text is then abandoned.
  bool too_deep() const { return too_deep_; }

  void value_to_json(const Value& value) {
    if (!open('{')) return;
    switch (value.kind()) {
      case Value::Kind::Undefined:
        raw("\"t\":\"undefined\"");
        break;
      case Value::Kind::Null:
        raw("\"t\":\"null\"");
        break;
      case Value::Kind::Bool:
        raw(*value.get_if<Value::Bool>() ? "\"t\":\"bool\",\"v\":true" : "\"t\":\"bool\",\"v\":false");
        break;
      case Value::Kind::Number:
        raw("\"t\":\"number\",\"v\":");
        number_payload(*value.get_if<Value::Number>());
        break;
      case Value::Kind::String:
        raw("\"t\":\"string\",\"v\":");
        quoted(*value.get_if<Value::String>());
        break;
      case Value::Kind::Object:
        raw("\"t\":\"object\",\"v\":");
        members(*value.get_if<Value::Object>());
        break;
      case Value::Kind::Array:
        raw("\"t\":\"array\",\"v\":");
        elements(*value.get_if<Value::Array>());
        break;
      case Value::Kind::Ref:
        raw("\"t\":\"ref\",\"v\":");
        integer(value.get_if<Value::Ref>()->index);
        break;
    }
    close('}');
  }

  void cell_to_json(const HeapCell& cell) {
    switch (cell.kind()) {
      case HeapCell::Kind::Object:
        if (!open('{')) return;
        raw("\"t\":\"object\",\"v\":");
        members(*cell.get_if<HeapCell::Object>());
        break;
      case HeapCell::Kind::Array:
        if (!open('{')) return;
        raw("\"t\":\"array\",\"v\":");
        elements(*cell.get_if<HeapCell::Array>());
        break;
      case HeapCell::Kind::Cell:
        if (!open('{')) return;
        raw("\"t\":\"cell\",\"v\":");
        value_to_json(cell.get_if<HeapCell::Cell>()->value);
        break;
      case HeapCell::Kind::Env:
        if (!open('{')) return;
        raw("\"t\":\"env\",\"v\":");
        integers(cell.get_if<HeapCell::Env>()->slots);
        break;
      case HeapCell::Kind::Closure: {
        if (!open('{')) return;
        const auto& closure = *cell.get_if<HeapCell::Closure>();
        raw("\"env\":");
        integer(closure.env);
        raw(",\"func\":");
        integer(closure.func);
        raw(",\"t\":\"closure\"");
        break;
      }
      case HeapCell::Kind::Hole:
        if (!open('{')) return;
        raw("\"t\":\"hole\"");
        break;
    }
    close('}');
  }

  void continuation_to_json(const Continuation& c) {
    if (!open('{')) return;
    raw("\"artifact_hash\":");
    quoted(c.artifact_hash);
    raw(",\"engine_format_version\":");
    integer(c.engine_format_version);
    raw(",\"execution_id\":");
    quoted(c.execution_id);
    raw(",\"frames\":");
    sequence(c.frames, &Writer::frame_to_json);
    if (std::any_of(c.func_refs.begin(), c.func_refs.end(), [](const auto& e) { return e.has_value(); })) {
      raw(",\"func_refs\":");
      sequence(c.func_refs, &Writer::optional_integer);
    }
    if (!c.heap.empty()) {
      raw(",\"heap\":");
      sequence(c.heap, &Writer::cell_to_json);
    }
    if (!c.iterating.empty()) {
      raw(",\"iterating\":");
      integers(c.iterating);
    }
    if (c.join) {
      raw(",\"join\":");
      join_to_json(*c.join);
    }
    raw(",\"language_semantics_version\":");
    quoted(c.language_semantics_version);
    raw(",\"pending\":");
    nullable(c.pending, &Writer::pending_to_json);
    if (!c.reentries.empty()) {
      raw(",\"reentries\":");
      sequence(c.reentries, &Writer::reentry_to_json);
    }
    raw(",\"result\":");
    nullable(c.result, &Writer::value_to_json);
    raw(",\"revision\":");
    integer(c.revision);
    raw(",\"stack\":");
    sequence(c.stack, &Writer::value_to_json);
    raw(",\"status\":");
    quoted(to_string(c.status));
    raw(",\"try_stack\":");
    sequence(c.try_stack, &Writer::try_handler_to_json);
    close('}');
  }

 private:
  void frame_to_json(const Frame& frame) {
    if (!open('{')) return;
    raw("\"func_id\":");
    integer(frame.func_id);
    raw(",\"locals\":");
    sequence(frame.locals, &Writer::value_to_json);
    raw(",\"pc\":");
    integer(frame.pc);
    close('}');
  }

  void try_handler_to_json(const TryHandler& handler) {
    if (!open('{')) return;
    raw("\"catch\":");
    integer(handler.catch_);
    raw(",\"finally\":");
    optional_integer(handler.finally);
    raw(",\"frame\":");
    integer(handler.frame);
    raw(",\"stack_len\":");
    integer(handler.stack_len);
    close('}');
  }

  void pending_to_json(const PendingOp& pending) {
    if (!open('{')) return;
    if (const auto* effect = std::get_if<PendingOp::Effect>(&pending.data)) {
      raw("\"idempotency_key\":");
      quoted(effect->idempotency_key);
      raw(",\"key\":");
      quoted(effect->key);
      raw(",\"type\":\"effect\"");
    } else {
      raw("\"kind\":");
      wait_to_json(std::get<PendingOp::Wait>(pending.data).kind);
      raw(",\"type\":\"wait\"");
    }
    close('}');
  }

  void wait_to_json(const WaitKind& kind) {
    if (!open('{')) return;
    if (const auto* timer = std::get_if<WaitKind::Timer>(&kind.data)) {
      raw("\"resume_at_ms\":");
      integer(timer->resume_at_ms);
      raw(",\"type\":\"timer\"");
    } else if (const auto* event = std::get_if<WaitKind::Event>(&kind.data)) {
      raw("\"correlation_key\":");
      optional_string(event->correlation_key);
      raw(",\"event_name\":");
      quoted(event->event_name);
      raw(",\"type\":\"event\",\"wait_id\":");
      quoted(event->wait_id);
    } else {
      const auto& child = std::get<WaitKind::Child>(kind.data);
      raw("\"child_execution_id\":");
      quoted(child.child_execution_id);
      raw(",\"invoke_id\":");
      quoted(child.invoke_id);
      raw(",\"type\":\"child\"");
    }
    close('}');
  }

  void join_to_json(const JoinState& join) {
    if (!open('{')) return;
    raw("\"branches\":");
    sequence(join.branches, &Writer::branch_to_json);
    raw(",\"failure_branch\":");
    optional_integer(join.failure_branch);
    raw(",\"join_pc\":");
    integer(join.join_pc);
    raw(",\"kind\":");
    quoted(to_string(join.kind));
    raw(",\"reentry\":");
    integer(join.reentry);
    raw(",\"site\":");
    integer(join.site);
    raw(",\"state\":");
    quoted(to_string(join.state));
    raw(",\"winner_branch\":");
    optional_integer(join.winner_branch);
    close('}');
  }

  void branch_to_json(const JoinBranch& branch) {
    if (!open('{')) return;
    raw("\"branch_id\":");
    quoted(branch.branch_id);
    raw(",\"error\":");
    optional_string(branch.error);
    raw(",\"index\":");
    integer(branch.index);
    raw(",\"op\":");
    nullable(branch.op, &Writer::branch_op_to_json);
    raw(",\"phase\":");
    quoted(to_string(branch.phase));
    raw(",\"result\":");
    nullable(branch.result, &Writer::value_to_json);
    close('}');
  }

  void branch_op_to_json(const BranchOp& op) {
    if (!open('{')) return;
    if (const auto* effect = std::get_if<BranchOp::Effect>(&op.data)) {
      raw("\"key\":");
      quoted(effect->key);
      raw(",\"type\":\"effect\"");
    } else if (const auto* timer = std::get_if<BranchOp::Timer>(&op.data)) {
      raw("\"resume_at_ms\":");
      integer(timer->resume_at_ms);
      raw(",\"type\":\"timer\"");
    } else if (const auto* event = std::get_if<BranchOp::Event>(&op.data)) {
      raw("\"event_name\":");
      quoted(event->event_name);
      raw(",\"type\":\"event\"");
    } else {
      const auto& child = std::get<BranchOp::Child>(op.data);
      raw("\"child_execution_id\":");
      quoted(child.child_execution_id);
      raw(",\"invoke_id\":");
      quoted(child.invoke_id);
      raw(",\"program_name\":");
      quoted(child.program_name);
      raw(",\"type\":\"child\"");
    }
    close('}');
  }

  void reentry_to_json(const JoinReentry& reentry) {
    if (!open('{')) return;
    raw("\"next\":");
    integer(reentry.next);
    raw(",\"site\":");
    integer(reentry.site);
    close('}');
  }

  void members(const Value::Object& object) {
    if (!open('{')) return;
    bool first = true;
    for (const auto& [key, member] : object) {
      if (!first) out_.push_back(',');
      first = false;
      quoted(key);
      out_.push_back(':');
      value_to_json(member);
      if (too_deep_) return;
    }
    close('}');
  }

  void elements(const Value::Array& array) { sequence(array, &Writer::value_to_json); }

  template <class T, class Item>
  void sequence(const std::vector<T>& items, void (Writer::*write)(Item)) {
    if (!open('[')) return;
    bool first = true;
    for (const T& item : items) {
      if (!first) out_.push_back(',');
      first = false;
      (this->*write)(item);
      if (too_deep_) return;
    }
    close(']');
  }

  template <class T, class Item>
  void nullable(const std::optional<T>& item, void (Writer::*write)(Item)) {
    if (item) {
      (this->*write)(*item);
    } else {
      raw("null");
    }
  }

  void integers(const std::vector<std::uint32_t>& items) { sequence(items, &Writer::integer32); }

  void optional_integer(const std::optional<std::uint32_t>& item) {
    if (item) {
      integer(*item);
    } else {
      raw("null");
    }
  }

  void optional_string(const std::optional<std::string>& item) {
    if (item) {
      quoted(*item);
    } else {
      raw("null");
    }
  }

  void integer32(std::uint32_t n) { integer(n); }

  // Integers are JSON numbers: a u64 at or above 2^53 is written as its
  // nearest double, exactly as the tree writer would.
  void integer(std::uint64_t n) {
    if (n >= kExactIntegerLimit) {
      json::write_json(out_, Json(static_cast<double>(n)));
      return;
    }
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, result.ptr);
  }

  void number_payload(double n) {
    if (std::isnan(n)) {
      raw("\"NaN\"");
    } else if (std::isinf(n)) {
      raw(n > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    } else if (double magnitude = std::fabs(n); magnitude < static_cast<double>(kExactIntegerLimit) &&
                                                 std::trunc(n) == n && !(n == 0 && std::signbit(n))) {
      // Checked above: integral and below 2^53 in magnitude, so the
      // conversion is exact.
      if (n < 0) out_.push_back('-');
      integer(static_cast<std::uint64_t>(magnitude));
    } else {
      json::write_json(out_, Json(n));
    }
  }

  void quoted(std::string_view text) { json::write_string(out_, text); }
  void raw(std::string_view text) { out_.append(text); }

  bool open(char bracket) {
    if (depth_ >= json::kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    out_.push_back(bracket);
    return true;
  }

  void close(char bracket) {
    if (too_deep_) return;
    --depth_;
    out_.push_back(bracket);
  }

  std::string& out_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

// ---------------------------------------------------------------------------
// Reading. Strings are moved out of the parsed tree, which the reader owns.

template <class T>
using Result = std::expected<T, StateError>;

std::unexpected<StateError> fail(std::string message) {
  return std::unexpected(StateError::invalid(std::move(message)));
}
std::unexpected<StateError> fail(std::string_view message) { return fail(std::string(message)); }

template <class... Args>
std::unexpected<StateError> fail(std::string_view format, const Args&... args) {
  return fail(fmt::format(fmt::runtime(format), args...));
}

// Names of the members each strict object may have, in byte order.
constexpr std::array<std::string_view, 16> kContinuationMembers = {
    "artifact_hash", "engine_format_version", "execution_id", "frames",
    "func_refs", "heap", "iterating", "join",
    "language_semantics_version", "pending", "reentries", "result",
    "revision", "stack", "status", "try_stack"};
constexpr std::array<std::string_view, 8> kJoinMembers = {
    "branches", "failure_branch", "join_pc", "kind", "reentry", "site", "state", "winner_branch"};
constexpr std::array<std::string_view, 6> kBranchMembers = {
    "branch_id", "error", "index", "op", "phase", "result"};
constexpr std::array<std::string_view, 2> kReentryMembers = {"next", "site"};

template <std::size_t N>
Result<void> only_known_members(const Json::Object& members, const std::array<std::string_view, N>& known,
                                std::string_view word) {
  for (const auto& [name, member] : members) {
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      return fail(msg::kUnknownField, word, name);
    }
  }
  return {};
}

Result<Json::Object*> object_of(Json& json) {
  if (!json.is_object()) return fail(jmsg::kExpectedObject);
  return &json.object();
}

Result<Json*> field(Json::Object& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end()) return fail(jmsg::kMissingField, name);
  return &it->second;
}

// A member that may be absent or null: nullptr then.
Json* optional_field(Json::Object& members, std::string_view name) {
  auto it = members.find(name);
  if (it == members.end() || it->second.is_null()) return nullptr;
  return &it->second;
}

Result<std::string> take_string(Json& json) {
  if (!json.is_string()) return fail(jmsg::kExpectedString);
  return std::move(json.string());
}

Result<std::uint32_t> to_u32(const Json& json) {
  auto n = json.as_u32();
  if (!n) return fail(std::move(n.error()));
  return *n;
}

Result<std::uint64_t> to_u64(const Json& json) {
  auto n = json.as_u64();
  if (!n) return fail(std::move(n.error()));
  return *n;
}

Result<Json::Array*> array_of(Json& json) {
  if (!json.is_array()) return fail(jmsg::kExpectedArray);
  return &json.array();
}

Result<std::string> string_field(Json::Object& members, std::string_view name) {
  auto member = field(members, name);
  if (!member) return std::unexpected(std::move(member.error()));
  return take_string(**member);
}

Result<std::uint32_t> u32_field(Json::Object& members, std::string_view name) {
  auto member = field(members, name);
  if (!member) return std::unexpected(std::move(member.error()));
  return to_u32(**member);
}

Result<std::uint64_t> u64_field(Json::Object& members, std::string_view name) {
  auto member = field(members, name);
  if (!member) return std::unexpected(std::move(member.error()));
  return to_u64(**member);
}

// A required member that may be null for none.
Result<std::optional<std::uint32_t>> nullable_u32_field(Json::Object& members, std::string_view name) {
  auto member = field(members, name);
  if (!member) return std::unexpected(std::move(member.error()));
  if ((*member)->is_null()) return std::optional<std::uint32_t>();
  auto n = to_u32(**member);
  if (!n) return std::unexpected(std::move(n.error()));
  return std::optional<std::uint32_t>(*n);
}

Result<std::optional<std::string>> nullable_string_field(Json::Object& members, std::string_view name) {
  auto member = field(members, name);
  if (!member) return std::unexpected(std::move(member.error()));
  if ((*member)->is_null()) return std::optional<std::string>();
  auto text = take_string(**member);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Reads every element of an array with `read`, stopping at the first failure.
template <class T, class Read>
Result<std::vector<T>> read_array(Json& json, Read read) {
  auto array = array_of(json);
  if (!array) return std::unexpected(std::move(array.error()));
  std::vector<T> out;
  out.reserve((*array)->size());
  for (Json& element : **array) {
    auto item = read(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

Result<double> json_to_number(const Json& json) {
  if (json.is_number()) {
    if (!std::isfinite(json.number())) return fail(msg::kNumberValue);
    return json.number();
  }
  if (json.is_string()) {
    const std::string& word = json.string();
    if (word == "NaN") return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
    if (word == "Infinity") return std::numeric_limits<double>::infinity();
    if (word == "-Infinity") return -std::numeric_limits<double>::infinity();
    return fail(msg::kNumberWord);
  }
  return fail(msg::kNumberValue);
}

// Recursion here is bounded by the reader's nesting limit.
Result<Value> json_to_value(Json& json) {
  auto members = object_of(json);
  if (!members) return std::unexpected(std::move(members.error()));
  auto tag = field(**members, "t");
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (!(*tag)->is_string()) return fail(jmsg::kExpectedString);
  const std::string& word = (*tag)->string();
  if (word == "undefined") return Value::undefined();
  if (word == "null") return Value::null();
  if (word == "hole") return fail(msg::kHoleValue);
  if (word != "bool" && word != "number" && word != "string" && word != "object" && word != "array" &&
      word != "ref") {
    return std::unexpected(StateError::unsupported_value_encoding());
  }
  auto payload = field(**members, "v");
  if (!payload) return std::unexpected(std::move(payload.error()));
  Json& v = **payload;
  if (word == "bool") {
    if (!v.is_bool()) return fail(msg::kBoolValue);
    return Value::boolean(v.bool_value());
  }
  if (word == "number") {
    auto n = json_to_number(v);
    if (!n) return std::unexpected(std::move(n.error()));
    return Value::number(*n);
  }
  if (word == "string") {
    auto text = take_string(v);
    if (!text) return std::unexpected(std::move(text.error()));
    return Value::string(std::move(*text));
  }
  if (word == "object") {
    auto object = object_of(v);
    if (!object) return std::unexpected(std::move(object.error()));
    Value::Object out;
    for (auto& [key, member] : **object) {
      auto item = json_to_value(member);
      if (!item) return item;
      // Both maps keep byte order, so every insertion lands at the end.
      out.emplace_hint(out.end(), key, std::move(*item));
    }
    return Value::object(std::move(out));
  }
  if (word == "array") {
    auto elements = read_array<Value>(v, json_to_value);
    if (!elements) return std::unexpected(std::move(elements.error()));
    return Value::array(std::move(*elements));
  }
  auto index = to_u32(v);
  if (!index) return std::unexpected(std::move(index.error()));
  return Value::ref(*index);
}

Result<HeapCell> json_to_cell(Json& json) {
  auto members = object_of(json);
  if (!members) return std::unexpected(std::move(members.error()));
  auto tag = field(**members, "t");
  if (!tag) return std::unexpected(std::move(tag.error()));
  if (!(*tag)->is_string()) return fail(jmsg::kExpectedString);
  const std::string& word = (*tag)->string();
  if (word == "hole") return HeapCell{HeapCell::Hole{}};
  if (word == "object" || word == "array") {
    auto collection = json_to_value(json);
    if (!collection) return std::unexpected(std::move(collection.error()));
    if (auto* array = collection->get_if<Value::Array>()) return HeapCell{std::move(*array)};
    return HeapCell{std::move(*collection->get_if<Value::Object>())};
  }
  if (word == "env") {
    auto payload = field(**members, "v");
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto slots = read_array<std::uint32_t>(**payload, to_u32);
    if (!slots) return std::unexpected(std::move(slots.error()));
    return HeapCell{HeapCell::Env{std::move(*slots)}};
  }
  if (word == "cell") {
    auto payload = field(**members, "v");
    if (!payload) return std::unexpected(std::move(payload.error()));
    auto held = json_to_value(**payload);
    if (!held) return std::unexpected(std::move(held.error()));
    return HeapCell{HeapCell::Cell{std::move(*held)}};
  }
  if (word == "closure") {
    auto func = u32_field(**members, "func");
    if (!func) return std::unexpected(std::move(func.error()));
    auto env = u32_field(**members, "env");
    if (!env) return std::unexpected(std::move(env.error()));
    return HeapCell{HeapCell::Closure{*func, *env}};
  }
  return fail(msg::kUnknownHeapCell, word);
}

Result<Frame> json_to_frame(Json& json) {
  auto members = object_of(json);
  if (!members) return std::unexpected(std::move(members.error()));
  Frame frame;
  auto func_id = u32_field(**members, "func_id");
  if (!func_id) return std::unexpected(std::move(func_id.error()));
  frame.func_id = *func_id;
  auto pc = u32_field(**members, "pc");
  if (!pc) return std::unexpected(std::move(pc.error()));
  frame.pc = *pc;
  auto locals = field(**members, "locals");
  if (!locals) return std::unexpected(std::move(locals.error()));
  auto values = read_array<Value>(**locals, json_to_value);
  if (!values) return std::unexpected(std::move(values.error()));
  frame.locals = std::move(*values);
  return frame;
}

Result<TryHandler> json_to_try_handler(Json& json) {
  auto members = object_of(json);
  if (!members) return std::unexpected(std::move(members.error()));
  TryHandler handler;
  auto catch_pc = u32_field(**members, "catch");
  if (!catch_pc) return std::unexpected(std::move(catch_pc.error()));
  handler.catch_ = *catch_pc;
  auto finally = nullable_u32_field(**members, "finally");
  if (!finally) return std::unexpected(std::move(finally.error()));
  handler.finally = *finally;
  auto stack_len = u32_field(**members, "stack_len");
  if (!stack_len) return std::unexpected(std::move(stack_len.error()));
  handler.stack_len = *stack_len;
  if (Json* frame = optional_field(**members, "frame")) {
    auto index = to_u32(*frame);
    if (!index) return std::unexpected(std::move(index.error()));
    handler.frame = *index;
  }
  return handler;
}

Result<WaitKind> json_to_wait(Json& json) {
  auto members = object_of(json);
  if (!members) return std::unexpected(std::move(members.error()));
  auto type = string_field(**members, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "timer") {
    auto resume_at_ms = u64_field(**members, "resume_at_ms");
    if (!resume_at_ms) return std::unexpected(std::move(resume_at_ms.error()));
    return WaitKind{WaitKind::Timer{*resume_at_ms}};
  }
  if (*type == "event") {
    auto wait_id = string_field(**members, "wait_id");
    if (!wait_id) return std::unexpected(std::move(wait_id.error()));
    auto event_name = string_field(**members, "event_name");
    if (!event_name) return std::unexpected(std::move(event_name.error()));
    auto correlation_key = nullable_string_field(**members, "correlation_key");
    if (!correlation_key) return std::unexpected(std::move(correlation_key.error()));
    return WaitKind{WaitKind::Event{std::move(*wait_id), std::move(*event_name), std::move(*correlation_key)}};
  }
  if (*type == "child") {
    auto invoke_id = string_field(**members, "invoke_id");
    if (!invoke_id) return std::unexpected(std::move(invoke_id.error()));
    auto child_execution_id = string_field(**members, "child_execution_id");
    if (!child_execution_id) return std::unexpected(std::move(child_execution_id.error()));
    return WaitKind{WaitKind::Child{std::move(*invoke_id), std::move(*child_execution_id)}};
  }
  return fail(msg::kUnknownWaitKind);
}

Result<PendingOp> json_to_pending(Json& json) {
  auto members = object_of(json);
  if (!members) return std::unexpected(std::move(members.error()));
  auto type = string_field(**members, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "wait") {
    auto kind = field(**members, "kind");
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto wait = json_to_wait(**kind);
    if (!wait) return std::unexpected(std::move(wait.error()));
    return PendingOp{PendingOp::Wait{std::move(*wait)}};
  }
  if (*type == "effect") {
    auto key = string_field(**members, "key");
    if (!key) return std::unexpected(std::move(key.error()));
    auto idempotency_key = string_field(**members, "idempotency_key");
    if (!idempotency_key) return std::unexpected(std::move(idempotency_key.error()));
    return PendingOp{PendingOp::Effect{std::move(*key), std::move(*idempotency_key)}};
  }
  return fail(msg::kUnknownPendingOp);
}

Result<BranchOp> json_to_branch_op(Json& json) {
  auto members = object_of(json);
  if (!members) return std::unexpected(std::move(members.error()));
  auto type = string_field(**members, "type");
  if (!type) return std::unexpected(std::move(type.error()));
  if (*type == "timer") {
    auto resume_at_ms = u64_field(**members, "resume_at_ms");
    if (!resume_at_ms) return std::unexpected(std::move(resume_at_ms.error()));
    return BranchOp{BranchOp::Timer{*resume_at_ms}};
  }
  if (*type == "event") {
    auto event_name = string_field(**members, "event_name");
    if (!event_name) return std::unexpected(std::move(event_name.error()));
    return BranchOp{BranchOp::Event{std::move(*event_name)}};
  }
  if (*type == "child") {
    auto program_name = string_field(**members, "program_name");
    if (!program_name) return std::unexpected(std::move(program_name.error()));
    auto invoke_id = string_field(**members, "invoke_id");
    if (!invoke_id) return std::unexpected(std::move(invoke_id.error()));
    auto child_execution_id = string_field(**members, "child_execution_id");
    if (!child_execution_id) return std::unexpected(std::move(child_execution_id.error()));
    return BranchOp{
        BranchOp::Child{std::move(*program_name), std::move(*invoke_id), std::move(*child_execution_id)}};
  }
  if (*type == "effect") {
    auto key = string_field(**members, "key");
    if (!key) return std::unexpected(std::move(key.error()));
    return BranchOp{BranchOp::Effect{std::move(*key)}};
  }
  return fail(msg::kUnknownBranchOp, *type);
}

Result<JoinBranch> json_to_branch(Json& json) {
  auto members = object_of(json);
  if (!members) return std::unexpected(std::move(members.error()));
  if (auto known = only_known_members(**members, kBranchMembers, msg::kBranchWord); !known) {
    return std::unexpected(std::move(known.error()));
  }
  JoinBranch branch;
  auto index = u32_field(**members, "index");
  if (!index) return std::unexpected(std::move(index.error()));
  branch.index = *index;
  auto branch_id = string_field(**members, "branch_id");
  if (!branch_id) return std::unexpected(std::move(branch_id.error()));
  branch.branch_id = std::move(*branch_id);
  auto op = field(**members, "op");
  if (!op) return std::unexpected(std::move(op.error()));
  if (!(*op)->is_null()) {
    auto bound = json_to_branch_op(**op);
    if (!bound) return std::unexpected(std::move(bound.error()));
    branch.op = std::move(*bound);
  }
  auto phase_word = string_field(**members, "phase");
  if (!phase_word) return std::unexpected(std::move(phase_word.error()));
  auto phase = continuation::parse_phase(*phase_word);
  if (!phase) return fail(msg::kUnknownBranchPhase, *phase_word);
  branch.phase = *phase;
  auto result = field(**members, "result");
  if (!result) return std::unexpected(std::move(result.error()));
  if (!(*result)->is_null()) {
    auto value = json_to_value(**result);
    if (!value) return std::unexpected(std::move(value.error()));
    branch.result = std::move(*value);
  }
  auto error = nullable_string_field(**members, "error");
  if (!error) return std::unexpected(std::move(error.error()));
  branch.error = std::move(*error);
  return branch;
}

Result<JoinState> json_to_join(Json& json) {
  auto members = object_of(json);
  if (!members) return std::unexpected(std::move(members.error()));
  if (auto known = only_known_members(**members, kJoinMembers, msg::kJoinWord); !known) {
    return std::unexpected(std::move(known.error()));
  }
  JoinState join;
  auto kind_word = string_field(**members, "kind");
  if (!kind_word) return std::unexpected(std::move(kind_word.error()));
  auto kind = continuation::parse_join_kind(*kind_word);
  if (!kind) return fail(msg::kUnknownJoinKind, *kind_word);
  join.kind = *kind;
  auto site = u32_field(**members, "site");
  if (!site) return std::unexpected(std::move(site.error()));
  join.site = *site;
  auto reentry = u32_field(**members, "reentry");
  if (!reentry) return std::unexpected(std::move(reentry.error()));
  join.reentry = *reentry;
  auto join_pc = u32_field(**members, "join_pc");
  if (!join_pc) return std::unexpected(std::move(join_pc.error()));
  join.join_pc = *join_pc;
  auto state_word = string_field(**members, "state");
  if (!state_word) return std::unexpected(std::move(state_word.error()));
  auto state = continuation::parse_join_status(*state_word);
  if (!state) return fail(msg::kUnknownJoinState, *state_word);
  join.state = *state;
  auto winner = nullable_u32_field(**members, "winner_branch");
  if (!winner) return std::unexpected(std::move(winner.error()));
  join.winner_branch = *winner;
  auto failure = nullable_u32_field(**members, "failure_branch");
  if (!failure) return std::unexpected(std::move(failure.error()));
  join.failure_branch = *failure;
  auto branches_member = field(**members, "branches");
  if (!branches_member) return std::unexpected(std::move(branches_member.error()));
  auto branches = read_array<JoinBranch>(**branches_member, json_to_branch);
  if (!branches) return std::unexpected(std::move(branches.error()));
  join.branches = std::move(*branches);
  return join;
}

Result<JoinReentry> json_to_reentry(Json& json) {
  auto members = object_of(json);
  if (!members) return std::unexpected(std::move(members.error()));
  if (auto known = only_known_members(**members, kReentryMembers, msg::kReentryWord); !known) {
    return std::unexpected(std::move(known.error()));
  }
  auto site = u32_field(**members, "site");
  if (!site) return std::unexpected(std::move(site.error()));
  auto next = u32_field(**members, "next");
  if (!next) return std::unexpected(std::move(next.error()));
  return JoinReentry{*site, *next};
}

Result<std::optional<std::uint32_t>> json_to_func_ref(Json& json) {
  if (json.is_null()) return std::optional<std::uint32_t>();
  auto index = to_u32(json);
  if (!index) return std::unexpected(std::move(index.error()));
  return std::optional<std::uint32_t>(*index);
}

// Reads an optional array member (absent or null: empty) into `out`.
template <class T, class Read>
Result<void> read_optional_array(Json::Object& members, std::string_view name, std::vector<T>& out,
                                 Read read) {
  Json* member = optional_field(members, name);
  if (!member) return {};
  auto items = read_array<T>(*member, read);
  if (!items) return std::unexpected(std::move(items.error()));
  out = std::move(*items);
  return {};
}

Result<Continuation> json_to_continuation(Json& json) {
  auto object = object_of(json);
  if (!object) return std::unexpected(std::move(object.error()));
  Json::Object& members = **object;
  if (auto known = only_known_members(members, kContinuationMembers, msg::kContinuationWord); !known) {
    return std::unexpected(std::move(known.error()));
  }
  Continuation c;
  auto execution_id = string_field(members, "execution_id");
  if (!execution_id) return std::unexpected(std::move(execution_id.error()));
  c.execution_id = std::move(*execution_id);
  auto artifact_hash = string_field(members, "artifact_hash");
  if (!artifact_hash) return std::unexpected(std::move(artifact_hash.error()));
  c.artifact_hash = std::move(*artifact_hash);
  auto format = u32_field(members, "engine_format_version");
  if (!format) return std::unexpected(std::move(format.error()));
  c.engine_format_version = *format;
  auto semantics = string_field(members, "language_semantics_version");
  if (!semantics) return std::unexpected(std::move(semantics.error()));
  c.language_semantics_version = std::move(*semantics);
  auto revision = u64_field(members, "revision");
  if (!revision) return std::unexpected(std::move(revision.error()));
  c.revision = *revision;
  auto status_word = string_field(members, "status");
  if (!status_word) return std::unexpected(std::move(status_word.error()));
  auto status = continuation::parse_status(*status_word);
  if (!status) return fail(msg::kUnknownStatus);
  c.status = *status;

  auto frames_member = field(members, "frames");
  if (!frames_member) return std::unexpected(std::move(frames_member.error()));
  auto frames = read_array<Frame>(**frames_member, json_to_frame);
  if (!frames) return std::unexpected(std::move(frames.error()));
  c.frames = std::move(*frames);
  auto stack_member = field(members, "stack");
  if (!stack_member) return std::unexpected(std::move(stack_member.error()));
  auto stack = read_array<Value>(**stack_member, json_to_value);
  if (!stack) return std::unexpected(std::move(stack.error()));
  c.stack = std::move(*stack);

  auto pending = field(members, "pending");
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!(*pending)->is_null()) {
    auto op = json_to_pending(**pending);
    if (!op) return std::unexpected(std::move(op.error()));
    c.pending = std::move(*op);
  }
  auto result = field(members, "result");
  if (!result) return std::unexpected(std::move(result.error()));
  if (!(*result)->is_null()) {
    auto value = json_to_value(**result);
    if (!value) return std::unexpected(std::move(value.error()));
    c.result = std::move(*value);
  }

  if (auto read = read_optional_array(members, "try_stack", c.try_stack, json_to_try_handler); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (Json* join = optional_field(members, "join")) {
    auto state = json_to_join(*join);
    if (!state) return std::unexpected(std::move(state.error()));
    c.join = std::move(*state);
  }
  if (auto read = read_optional_array(members, "reentries", c.reentries, json_to_reentry); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto read = read_optional_array(members, "heap", c.heap, json_to_cell); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto read = read_optional_array(members, "iterating", c.iterating, to_u32); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (auto read = read_optional_array(members, "func_refs", c.func_refs, json_to_func_ref); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return c;
}

Result<Json> parse_utf8(std::string_view bytes, std::string_view not_utf8) {
  if (!nrx_ir::utf8::is_valid(bytes)) return fail(not_utf8);
  auto tree = Json::parse(bytes);
  if (!tree) return fail(std::move(tree.error()));
  return std::move(*tree);
}

template <class Write>
Result<std::string> write_text(Write write) {
  std::string out;
  Writer writer(out);
  write(writer);
  if (writer.too_deep()) return fail(msg::kEncodeTooDeep);
  return out;
}

}  // namespace

std::expected<std::string, StateError> encode_value(const Value& value) {
  return write_text([&](Writer& writer) { writer.value_to_json(value); });
}

std::expected<Value, StateError> decode_value(std::string_view bytes) {
  auto tree = parse_utf8(bytes, msg::kValueNotUtf8);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return json_to_value(*tree);
}

std::expected<std::string, StateError> encode_continuation(const Continuation& continuation) {
  return write_text([&](Writer& writer) { writer.continuation_to_json(continuation); });
}

std::expected<Continuation, StateError> decode_continuation(std::string_view bytes) {
  auto tree = parse_utf8(bytes, msg::kContinuationNotUtf8);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto continuation = json_to_continuation(*tree);
  if (!continuation) return continuation;
  heap::absorb_continuation(*continuation);
  return continuation;
}

}  // namespace nrx_state::encode
