/*
 * Encodes values and continuations as JSON text and decodes them back. Writer appends straight to
 * one string, emitting each object's members in byte order of their names. It counts nesting
 * against `json::kMaxDepth`, stops once that would be exceeded, and `write_text` turns that into
 * an error. Decoding checks UTF-8, parses to a Json tree and reads it through Fields, which keeps
 * the first error so readers can pull members in sequence without checking each one.
 * `decode_continuation` then runs `heap::absorb_continuation` on what it read.
 */
#include "engine/state/encode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "engine/state/heap.hpp"
#include "engine/state/json.hpp"
#include "engine/state/messages.hpp"

namespace nrx_state::encode {

namespace {

using continuation::BranchOp;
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

// Holds a reference to the caller's string. `depth_` counts containers open at the moment.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  // Set once a container would nest deeper than the reader accepts; the rest
  // of the text is then abandoned.
  bool too_deep() const { return too_deep_; }

  // Undefined and null carry only a "t" tag; every other kind adds a payload under "v". Example:
  // true becomes {"t":"bool","v":true}.
  void value_to_json(const Value& value) {
    // A refused open writes nothing further here, and `close` is also suppressed once too deep.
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
        // A ref writes only its heap index as an integer.
        integer(value.get_if<Value::Ref>()->index);
        break;
    }
    close('}');
  }

  // Tagged like values. "hole" has no payload, and "cell" wraps one full value encoding.
  void cell_to_json(const HeapCell& cell) {
    if (!open('{')) return;
    switch (cell.kind()) {
      case HeapCell::Kind::Object:
        raw("\"t\":\"object\",\"v\":");
        members(*cell.get_if<HeapCell::Object>());
        break;
      case HeapCell::Kind::Array:
        raw("\"t\":\"array\",\"v\":");
        elements(*cell.get_if<HeapCell::Array>());
        break;
      case HeapCell::Kind::Cell:
        raw("\"t\":\"cell\",\"v\":");
        value_to_json(cell.get_if<HeapCell::Cell>()->value);
        break;
      case HeapCell::Kind::Env:
        raw("\"t\":\"env\",\"v\":");
        integers(cell.get_if<HeapCell::Env>()->slots);
        break;
      case HeapCell::Kind::Closure: {
        const auto& closure = *cell.get_if<HeapCell::Closure>();
        // Closure members are written env, func, t to keep byte order, since "env" < "func" < "t".
        raw("\"env\":");
        integer(closure.env);
        raw(",\"func\":");
        integer(closure.func);
        raw(",\"t\":\"closure\"");
        break;
      }
      case HeapCell::Kind::Hole:
        raw("\"t\":\"hole\"");
        break;
    }
    close('}');
  }

  // The members follow byte order of their names. heap, iterating, join and reentries are left out
  // when empty, while pending and result are written as null when empty. The reader accepts each
  // omitted member as absent.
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
    // func_refs is left out unless some entry is filled, so a vector of only empty entries decodes
    // as an empty vector.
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

  // "frame" is always written, though the reader defaults it to 0 when absent.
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

  // "idempotency_key" < "key" < "type" gives the order for effects.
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
      // With two alternatives, anything that is not an Effect is a Wait.
      wait_to_json(std::get<PendingOp::Wait>(pending.data).kind);
      raw(",\"type\":\"wait\"");
    }
    close('}');
  }

  // Event members run correlation_key, event_name, type, wait_id, because "type" sorts before
  // "wait_id".
  void wait_to_json(const WaitKind& kind) {
    if (!open('{')) return;
    if (const auto* timer = std::get_if<WaitKind::Timer>(&kind.data)) {
      raw("\"resume_at_ms\":");
      integer(timer->resume_at_ms);
      raw(",\"type\":\"timer\"");
    } else if (const auto* event = std::get_if<WaitKind::Event>(&kind.data)) {
      raw("\"correlation_key\":");
      nullable(event->correlation_key, &Writer::quoted);
      raw(",\"event_name\":");
      quoted(event->event_name);
      raw(",\"type\":\"event\",\"wait_id\":");
      quoted(event->wait_id);
    } else {
      // The remaining alternative is Child.
      const auto& child = std::get<WaitKind::Child>(kind.data);
      raw("\"child_execution_id\":");
      quoted(child.child_execution_id);
      raw(",\"invoke_id\":");
      quoted(child.invoke_id);
      raw(",\"type\":\"child\"");
    }
    close('}');
  }

  // Written from "branches" through "winner_branch" in byte order. Empty winner and failure
  // indexes become null.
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

  // error, op and result are written as null when empty, so these members are always present.
  void branch_to_json(const JoinBranch& branch) {
    if (!open('{')) return;
    raw("\"branch_id\":");
    quoted(branch.branch_id);
    raw(",\"error\":");
    nullable(branch.error, &Writer::quoted);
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

  // Child writes program_name after invoke_id to keep byte order.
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

  // Keys come out in the object's own iteration order.
  void members(const Value::Object& object) {
    if (!open('{')) return;
    bool first = true;
    for (const auto& [key, member] : object) {
      if (!first) out_.push_back(',');
      first = false;
      quoted(key);
      out_.push_back(':');
      value_to_json(member);
      // Stops at the first too-deep member; the closing brace is dropped with the rest.
      if (too_deep_) return;
    }
    close('}');
  }

  void elements(const Value::Array& array) { sequence(array, &Writer::value_to_json); }

  // Takes a pointer to a member writer, whose parameter may be `const T&` or a plain value such as
  // `integer32`'s.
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

  // An empty optional becomes the literal null.
  template <class T, class Item>
  void nullable(const std::optional<T>& item, void (Writer::*write)(Item)) {
    if (item) {
      (this->*write)(*item);
    } else {
      raw("null");
    }
  }

  void integers(const std::vector<std::uint32_t>& items) { sequence(items, &Writer::integer32); }

  void optional_integer(const std::optional<std::uint32_t>& item) { nullable(item, &Writer::integer32); }

  // Adapts `integer`'s u64 parameter to the uint32 element type `sequence` and `nullable` expect.
  void integer32(std::uint32_t n) { integer(n); }

  // Integers are JSON numbers: a u64 at or above 2^53 is written as its
  // nearest double, exactly as the tree writer would.
  void integer(std::uint64_t n) {
    // At or above 2^53 the value goes through a double. 2^53 + 1 is written as 9007199254740992.
    if (n >= kExactIntegerLimit) {
      json::write_json(out_, Json(static_cast<double>(n)));
      return;
    }
    // 24 bytes hold the at most 20 digits of a u64.
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, result.ptr);
  }

  // NaN and the infinities become quoted words. A finite integral value below 2^53 in magnitude is
  // written as digits, so -3.0 becomes -3. Every other value, -0 and 2.5 among them, goes to
  // `write_json`.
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

  // Refuses when `depth_` already equals the limit. The flag then stays set for the rest of the
  // write.
  bool open(char bracket) {
    if (depth_ >= json::kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    out_.push_back(bracket);
    return true;
  }

  // Once too deep, nothing more is closed, so `depth_` is left as it was.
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

// Wraps a fixed message. The template below formats one with arguments.
StateError invalid(std::string_view message) { return StateError::invalid(std::string(message)); }

template <class... Args>
StateError invalid(fmt::format_string<Args...> format, Args&&... args) {
  return StateError::invalid(fmt::format(format, std::forward<Args>(args)...));
}

// The value type inside the `expected` that a reader returns for a Json.
template <class Read>
using ReadType = typename std::invoke_result_t<Read, Json&>::value_type;

// Names of the members each strict object may have.
constexpr std::array<std::string_view, 16> kContinuationMembers = {
    "artifact_hash", "engine_format_version", "execution_id", "frames",
    "func_refs", "heap", "iterating", "join",
    "language_semantics_version", "pending", "reentries", "result",
    "revision", "stack", "status", "try_stack"};
// Only these names are accepted by the strict readers. Frames, handlers, values, cells and
// operations are read without such a list, so their extra members are ignored.
constexpr std::array<std::string_view, 8> kJoinMembers = {
    "branches", "failure_branch", "join_pc", "kind", "reentry", "site", "state", "winner_branch"};
constexpr std::array<std::string_view, 6> kBranchMembers = {
    "branch_id", "error", "index", "op", "phase", "result"};
constexpr std::array<std::string_view, 2> kReentryMembers = {"next", "site"};

// Moves the string out of the tree, which is read only once.
Result<std::string> read_string(Json& json) {
  if (!json.is_string()) return std::unexpected(invalid(jmsg::kExpectedString));
  return std::move(json.string());
}

// The range or type message from `as_u32` is passed through as the error.
Result<std::uint32_t> read_u32(Json& json) {
  auto n = json.as_u32();
  if (!n) return std::unexpected(invalid(n.error()));
  return *n;
}

Result<std::uint64_t> read_u64(Json& json) {
  auto n = json.as_u64();
  if (!n) return std::unexpected(invalid(n.error()));
  return *n;
}

Result<bool> read_bool(Json& json) {
  if (!json.is_bool()) return std::unexpected(invalid(msg::kBoolValue));
  return json.bool_value();
}

// A func_refs entry: null for an empty one.
Result<std::optional<std::uint32_t>> read_func_ref(Json& json) {
  if (json.is_null()) return std::nullopt;
  return read_u32(json);
}

// Plain numbers must be finite. Non-finite values arrive as strings and go through
// `non_finite_number`. Any other string fails with kNumberWord, any other type with kNumberValue.
Result<double> json_to_number(Json& json) {
  if (json.is_number()) {
    if (!std::isfinite(json.number())) return std::unexpected(invalid(msg::kNumberValue));
    return json.number();
  }
  if (!json.is_string()) return std::unexpected(invalid(msg::kNumberValue));
  if (auto number = nrx_ir::json::non_finite_number(json.string())) return *number;
  return std::unexpected(invalid(msg::kNumberWord));
}

// Reads every element with `read`; the first failure ends the read.
template <class Read>
Result<std::vector<ReadType<Read>>> read_array(Json& json, Read read) {
  // Reserves for every element up front; the first failing element's error is returned as it
  // stands.
  if (!json.is_array()) return std::unexpected(invalid(jmsg::kExpectedArray));
  std::vector<ReadType<Read>> out;
  out.reserve(json.array().size());
  for (Json& element : json.array()) {
    auto item = read(element);
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

// The members of one JSON object, read in the order a reader asks for them.
// The first failure sticks: every later read does nothing and gives an empty
// value, so a reader takes its members straight through and `done` reports
// the first failure in place of the result.
class Fields {
 public:
  // On a non-object `members_` stays null, but every accessor returns early once `error_` is set,
  // so it is never followed.
  explicit Fields(Json& json) {
    if (json.is_object()) {
      members_ = &json.object();
    } else {
      error_ = invalid(jmsg::kExpectedObject);
    }
  }

  // The same, for an object that may hold no member outside `known`; names
  // are tested in byte order, so the first unknown one is reported.
  template <std::size_t N>
  Fields(Json& json, const std::array<std::string_view, N>& known, std::string_view word) : Fields(json) {
    // Nothing to check if the base constructor already failed.
    if (error_) return;
    // Stops at the first name outside `known` and reports it with `word`.
    for (const auto& [name, member] : *members_) {
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        error_ = invalid(msg::kUnknownField, word, name);
        return;
      }
    }
  }

  bool failed() const { return error_.has_value(); }

  // On failure the value built from defaults is dropped and the first error is returned.
  template <class T>
  Result<T> done(T value) {
    if (error_) return std::unexpected(std::move(*error_));
    return value;
  }

  // A required member read with `read`.
  template <class Read>
  ReadType<Read> read(std::string_view name, Read read) {
    // An absent member sets kMissingField and yields a default value.
    Json* json = member(name);
    return json ? adopt(read(*json)) : ReadType<Read>{};
  }

  // A required member that is null for none.
  template <class Read>
  std::optional<ReadType<Read>> nullable(std::string_view name, Read read) {
    // The member must be present, but null reads as none.
    Json* json = member(name);
    if (!json || json->is_null()) return std::nullopt;
    return adopt(read(*json));
  }

  // A member that may be absent or null for none.
  template <class Read>
  std::optional<ReadType<Read>> optional(std::string_view name, Read read) {
    // Absent and null both read as none, without any error.
    Json* json = present(name);
    if (!json) return std::nullopt;
    return adopt(read(*json));
  }

  template <class Read>
  std::vector<ReadType<Read>> array(std::string_view name, Read read) {
    // A required array; absence fails like any required member.
    return this->read(name, [&](Json& json) { return read_array(json, read); });
  }

  // An array that may be absent or null for empty.
  template <class Read>
  std::vector<ReadType<Read>> optional_array(std::string_view name, Read read) {
    // Absent or null gives an empty vector.
    Json* json = present(name);
    return json ? adopt(read_array(*json, read)) : std::vector<ReadType<Read>>{};
  }

  std::string string(std::string_view name) { return read(name, read_string); }
  std::uint32_t u32(std::string_view name) { return read(name, read_u32); }
  std::uint64_t u64(std::string_view name) { return read(name, read_u64); }

  // A required string member looked at in place (tags and words).
  std::string_view text(std::string_view name) {
    Json* json = member(name);
    if (json && !json->is_string()) error_ = invalid(jmsg::kExpectedString);
    return json && !error_ ? std::string_view(json->string()) : std::string_view();
  }

  // An enumeration word; one that `parse` does not know fails with `message`
  // (the word in place of its braces, when it has them).
  template <class Parse>
  auto word(std::string_view name, Parse parse, fmt::format_string<std::string_view> message) {
    // If `text` already failed, its error stays. Otherwise an unknown word is reported through
    // `message` and the default enumerator is returned.
    std::string_view text = this->text(name);
    auto parsed = parse(text);
    if (!parsed && !error_) error_ = invalid(message, std::string_view(text));
    return parsed.value_or(typename decltype(parsed)::value_type{});
  }

 private:
  // Looks nothing up once failed; otherwise a miss records kMissingField naming the member.
  Json* member(std::string_view name) {
    if (error_) return nullptr;
    auto it = members_->find(name);
    if (it != members_->end()) return &it->second;
    error_ = invalid(jmsg::kMissingField, name);
    return nullptr;
  }

  // A null member counts as absent.
  Json* present(std::string_view name) {
    if (error_) return nullptr;
    auto it = members_->find(name);
    return it == members_->end() || it->second.is_null() ? nullptr : &it->second;
  }

  template <class T>
  T adopt(Result<T> result) {
    if (result) return std::move(*result);
    if (!error_) error_ = std::move(result.error());
    return T{};
  }

  Json::Object* members_ = nullptr;
  std::optional<StateError> error_;
};

// Declared ahead because values and object members recurse into each other.
Result<Value> json_to_value(Json& json);

Result<Value::Object> json_to_members(Json& json) {
  if (!json.is_object()) return std::unexpected(invalid(jmsg::kExpectedObject));
  Value::Object out;
  // Both maps keep byte order, so every insertion lands at the end.
  for (auto& [name, member] : json.object()) {
    auto value = json_to_value(member);
    if (!value) return std::unexpected(std::move(value.error()));
    // Both maps keep byte order, so every insertion lands at the end.
    out.emplace_hint(out.end(), name, std::move(*value));
  }
  return out;
}

// Recursion here is bounded by the reader's nesting limit.
Result<Value> json_to_value(Json& json) {
  // Undefined and null ignore any "v". A value tagged "hole" is rejected with its own message, and
  // any other unknown tag gives `unsupported_value_encoding`.
  Fields f(json);
  std::string_view tag = f.text("t");
  // A missing or non-string tag is reported through `done`.
  if (f.failed()) return f.done(Value());
  if (tag == "undefined") return Value::undefined();
  if (tag == "null") return Value::null();
  if (tag == "bool") return f.done(Value::boolean(f.read("v", read_bool)));
  if (tag == "number") return f.done(Value::number(f.read("v", json_to_number)));
  if (tag == "string") return f.done(Value::string(f.string("v")));
  if (tag == "object") return f.done(Value::object(f.read("v", json_to_members)));
  if (tag == "array") return f.done(Value::array(f.array("v", json_to_value)));
  if (tag == "ref") return f.done(Value::ref(f.u32("v")));
  if (tag == "hole") return std::unexpected(invalid(msg::kHoleValue));
  return std::unexpected(StateError::unsupported_value_encoding());
}

// An unknown cell tag puts the tag itself in the message.
Result<HeapCell> json_to_cell(Json& json) {
  Fields f(json);
  std::string_view tag = f.text("t");
  if (f.failed()) return f.done(HeapCell());
  if (tag == "env") return f.done(HeapCell(HeapCell::Env{f.array("v", read_u32)}));
  if (tag == "hole") return HeapCell();
  if (tag == "cell") return f.done(HeapCell(HeapCell::Cell{f.read("v", json_to_value)}));
  if (tag == "array") return f.done(HeapCell(f.array("v", json_to_value)));
  if (tag == "object") return f.done(HeapCell(f.read("v", json_to_members)));
  // Which missing member is reported first follows the order of these reads.
  if (tag == "closure") return f.done(HeapCell(HeapCell::Closure{f.u32("func"), f.u32("env")}));
  return std::unexpected(invalid(msg::kUnknownHeapCell, tag));
}

// Members are read in the order the aggregate lists them: a braced list is
// evaluated left to right.
Result<Frame> json_to_frame(Json& json) {
  // Read in the order func_id, pc, locals, so the first of these to fail decides the error.
  Fields f(json);
  return f.done(Frame{f.u32("func_id"), f.u32("pc"), f.array("locals", json_to_value)});
}

Result<TryHandler> json_to_try_handler(Json& json) {
  Fields f(json);
  // "catch" and "stack_len" are required, and "finally" must be present but may be null. "frame"
  // may be absent and then defaults to 0.
  return f.done(TryHandler{f.u32("catch"), f.nullable("finally", read_u32), f.u32("stack_len"),
                           f.optional("frame", read_u32).value_or(0)});
}

Result<WaitKind> json_to_wait(Json& json) {
  Fields f(json);
  std::string_view type = f.text("type");
  if (f.failed()) return f.done(WaitKind());
  if (type == "timer") return f.done(WaitKind{WaitKind::Timer{f.u64("resume_at_ms")}});
  if (type == "event") {
    // correlation_key must be present but may be null.
    return f.done(WaitKind{WaitKind::Event{f.string("wait_id"), f.string("event_name"),
                                           f.nullable("correlation_key", read_string)}});
  }
  if (type == "child") {
    return f.done(WaitKind{WaitKind::Child{f.string("invoke_id"), f.string("child_execution_id")}});
  }
  return std::unexpected(invalid(msg::kUnknownWaitKind));
}

Result<PendingOp> json_to_pending(Json& json) {
  Fields f(json);
  std::string_view type = f.text("type");
  if (f.failed()) return f.done(PendingOp());
  if (type == "wait") return f.done(PendingOp{PendingOp::Wait{f.read("kind", json_to_wait)}});
  if (type == "effect") {
    return f.done(PendingOp{PendingOp::Effect{f.string("key"), f.string("idempotency_key")}});
  }
  return std::unexpected(invalid(msg::kUnknownPendingOp));
}

Result<BranchOp> json_to_branch_op(Json& json) {
  Fields f(json);
  std::string_view type = f.text("type");
  if (f.failed()) return f.done(BranchOp());
  if (type == "timer") return f.done(BranchOp{BranchOp::Timer{f.u64("resume_at_ms")}});
  if (type == "event") return f.done(BranchOp{BranchOp::Event{f.string("event_name")}});
  if (type == "child") {
    return f.done(BranchOp{
        BranchOp::Child{f.string("program_name"), f.string("invoke_id"), f.string("child_execution_id")}});
  }
  if (type == "effect") return f.done(BranchOp{BranchOp::Effect{f.string("key")}});
  // Unlike waits and pending ops, an unknown branch op type is named in the message.
  return std::unexpected(invalid(msg::kUnknownBranchOp, type));
}

Result<JoinBranch> json_to_branch(Json& json) {
  Fields f(json, kBranchMembers, msg::kBranchWord);
  // op, result and error must be present, each possibly null.
  return f.done(JoinBranch{f.u32("index"), f.string("branch_id"), f.nullable("op", json_to_branch_op),
                           f.word("phase", continuation::parse_phase, msg::kUnknownBranchPhase),
                           f.nullable("result", json_to_value), f.nullable("error", read_string)});
}

Result<JoinState> json_to_join(Json& json) {
  Fields f(json, kJoinMembers, msg::kJoinWord);
  // The word readers fall back to the first enumerator, but `done` drops that value whenever an
  // error was recorded.
  return f.done(JoinState{f.word("kind", continuation::parse_join_kind, msg::kUnknownJoinKind), f.u32("site"),
                          f.u32("reentry"), f.u32("join_pc"),
                          f.word("state", continuation::parse_join_status, msg::kUnknownJoinState),
                          f.nullable("winner_branch", read_u32), f.nullable("failure_branch", read_u32),
                          f.array("branches", json_to_branch)});
}

Result<JoinReentry> json_to_reentry(Json& json) {
  Fields f(json, kReentryMembers, msg::kReentryWord);
  return f.done(JoinReentry{f.u32("site"), f.u32("next")});
}

Result<Continuation> json_to_continuation(Json& json) {
  Fields f(json, kContinuationMembers, msg::kContinuationWord);
  // The list follows Continuation's member order, because aggregate initialisation binds by
  // position. Everything through "stack" is required, pending and result must be present but may
  // be null, and the rest may be absent.
  return f.done(Continuation{
      f.string("execution_id"),
      f.string("artifact_hash"),
      f.u32("engine_format_version"),
      f.string("language_semantics_version"),
      f.u64("revision"),
      f.word("status", continuation::parse_status, msg::kUnknownStatus),
      f.array("frames", json_to_frame),
      f.array("stack", json_to_value),
      f.nullable("pending", json_to_pending),
      f.nullable("result", json_to_value),
      f.optional_array("try_stack", json_to_try_handler),
      f.optional("join", json_to_join),
      f.optional_array("reentries", json_to_reentry),
      f.optional_array("heap", json_to_cell),
      f.optional_array("iterating", read_u32),
      f.optional_array("func_refs", read_func_ref),
  });
}

// UTF-8 is checked first so invalid bytes get the caller's own message rather than a parse error.
Result<Json> parse_utf8(std::string_view bytes, std::string_view not_utf8) {
  if (!nrx_base::utf8::is_valid(bytes)) return std::unexpected(invalid(not_utf8));
  auto tree = Json::parse(bytes);
  if (!tree) return std::unexpected(invalid(tree.error()));
  return std::move(*tree);
}

template <class Write>
Result<std::string> write_text(Write write) {
  std::string out;
  Writer writer(out);
  write(writer);
  if (writer.too_deep()) return std::unexpected(invalid(msg::kEncodeTooDeep));
  return out;
}

}  // namespace

std::expected<std::string, StateError> encode_value(const Value& value) {
  return write_text([&](Writer& writer) { writer.value_to_json(value); });
}

// A lone value is not passed through heap absorption.
std::expected<Value, StateError> decode_value(std::string_view bytes) {
  auto tree = parse_utf8(bytes, msg::kValueNotUtf8);
  if (!tree) return std::unexpected(std::move(tree.error()));
  return json_to_value(*tree);
}

std::expected<std::string, StateError> encode_continuation(const Continuation& continuation) {
  return write_text([&](Writer& writer) { writer.continuation_to_json(continuation); });
}

// A continuation is read and then absorbed; an absorption failure replaces the result.
std::expected<Continuation, StateError> decode_continuation(std::string_view bytes) {
  auto tree = parse_utf8(bytes, msg::kContinuationNotUtf8);
  if (!tree) return std::unexpected(std::move(tree.error()));
  auto continuation = json_to_continuation(*tree);
  // Returns the reading error as it stands.
  if (!continuation) return continuation;
  if (auto absorbed = heap::absorb_continuation(*continuation); !absorbed) {
    return std::unexpected(std::move(absorbed.error()));
  }
  return continuation;
}

}  // namespace nrx_state::encode
