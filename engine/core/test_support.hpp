// Test helpers for the interpreter: an assembler for artifacts built in code,
// a scripted host that answers requests from a list, and short texts of
// values and outcomes for table rows. Compiled into tests and benchmarks only.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/engine.hpp"
#include "engine/state/json.hpp"

namespace nrx_core::test {

using engine::Engine;
using engine::EngineOutcome;
using engine::kDriverBudget;
using nrx_state::heap::HeapCell;
using nrx_ir::Artifact;
using nrx_ir::ConstValue;
using nrx_ir::FuncId;
using nrx_ir::Instruction;
using nrx_ir::Pc;
using nrx_state::value::Value;
using protocol::HostRequest;
using protocol::HostResponse;

inline constexpr std::string_view kTs = "ts.subset.v1";
inline constexpr std::string_view kPy = "py.subset.v1";
inline constexpr std::string_view kRust = "rust.subset.v1";

// A position in a function's code. Made by `label()` at the current position
// (for backward jumps) or by `forward()` and placed later with `place()`.
struct Label {
  std::size_t id = 0;
};

// Assembles one function: `FunctionBuilder(0).num(1).num(2).add().ret()`.
// The local count defaults to the parameters and every local slot the code
// names; set it with `locals()` when a closure needs room for its environment.
class FunctionBuilder {
 public:
  explicit FunctionBuilder(FuncId id = 0) { function_.id = id; function_.name = "f" + std::to_string(id); }

  FunctionBuilder& name(std::string name) { function_.name = std::move(name); return *this; }
  FunctionBuilder& params(std::uint32_t count) { function_.param_count = count; return *this; }
  FunctionBuilder& locals(std::uint32_t count) { local_count_ = count; return *this; }
  FunctionBuilder& defaults(std::vector<std::optional<ConstValue>> defaults) {
    function_.param_defaults = std::move(defaults);
    return *this;
  }

  Pc here() const { return static_cast<Pc>(function_.instructions.size()); }
  Label label() { positions_.push_back(here()); return Label{positions_.size() - 1}; }
  Label forward() { positions_.push_back(std::nullopt); return Label{positions_.size() - 1}; }
  FunctionBuilder& place(Label label) { positions_[label.id] = here(); return *this; }

  // Any instruction, operands spelled out.
  FunctionBuilder& emit(Instruction::Operands operands) {
    function_.instructions.push_back(Instruction{std::move(operands)});
    return *this;
  }

  // Constants.
  FunctionBuilder& num(double n) { return emit(I::LoadConst{ConstValue{n}}); }
  FunctionBuilder& str(std::string s) { return emit(I::LoadConst{ConstValue{std::move(s)}}); }
  FunctionBuilder& boolean(bool b) { return emit(I::LoadConst{ConstValue{b}}); }
  FunctionBuilder& undef() { return emit(I::LoadConst{ConstValue{ConstValue::Undefined{}}}); }
  FunctionBuilder& null() { return emit(I::LoadConst{ConstValue{ConstValue::Null{}}}); }

  // Control flow, to a label or to an absolute position.
  FunctionBuilder& nop() { return emit(I::Nop{}); }
  FunctionBuilder& jump(Label to) { return fixed(I::Jump{0}, to); }
  FunctionBuilder& jump_if_true(Label to) { return fixed(I::JumpIfTrue{0}, to); }
  FunctionBuilder& jump_if_false(Label to) { return fixed(I::JumpIfFalse{0}, to); }
  FunctionBuilder& jump(Pc to) { return emit(I::Jump{to}); }
  FunctionBuilder& jump_if_true(Pc to) { return emit(I::JumpIfTrue{to}); }
  FunctionBuilder& jump_if_false(Pc to) { return emit(I::JumpIfFalse{to}); }

  FunctionBuilder& load(std::uint32_t local) { return emit(I::LoadLocal{local}); }
  FunctionBuilder& store(std::uint32_t local) { return emit(I::StoreLocal{local}); }
  FunctionBuilder& pop() { return emit(I::Pop{}); }

  FunctionBuilder& new_object() { return emit(I::NewObject{}); }
  FunctionBuilder& set_prop(std::string key) { return emit(I::SetProp{std::move(key)}); }
  FunctionBuilder& get_prop(std::string key) { return emit(I::GetProp{std::move(key)}); }
  FunctionBuilder& new_array() { return emit(I::NewArray{}); }
  FunctionBuilder& array_push() { return emit(I::ArrayPush{}); }
  FunctionBuilder& array_index(std::uint32_t index) { return emit(I::ArrayIndex{index}); }
  FunctionBuilder& get_index() { return emit(I::GetIndex{}); }
  FunctionBuilder& set_index() { return emit(I::SetIndex{}); }
  FunctionBuilder& length() { return emit(I::Length{}); }
  FunctionBuilder& watch_iter() { return emit(I::WatchIter{}); }
  FunctionBuilder& unwatch_iter() { return emit(I::UnwatchIter{}); }

  FunctionBuilder& strict_eq() { return emit(I::StrictEq{}); }
  FunctionBuilder& strict_neq() { return emit(I::StrictNeq{}); }
  FunctionBuilder& same() { return emit(I::Same{}); }
  FunctionBuilder& lt() { return emit(I::Lt{}); }
  FunctionBuilder& le() { return emit(I::Le{}); }
  FunctionBuilder& gt() { return emit(I::Gt{}); }
  FunctionBuilder& ge() { return emit(I::Ge{}); }
  FunctionBuilder& not_() { return emit(I::Not{}); }

  FunctionBuilder& add() { return emit(I::Add{}); }
  FunctionBuilder& sub() { return emit(I::Sub{}); }
  FunctionBuilder& mul() { return emit(I::Mul{}); }
  FunctionBuilder& div() { return emit(I::Div{}); }
  FunctionBuilder& rem() { return emit(I::Rem{}); }
  FunctionBuilder& neg() { return emit(I::Neg{}); }
  FunctionBuilder& pow() { return emit(I::Pow{}); }
  FunctionBuilder& floor_div() { return emit(I::FloorDiv{}); }

  FunctionBuilder& ret() { return emit(I::Return{}); }
  FunctionBuilder& call(FuncId func, std::uint32_t argc) { return emit(I::Call{func, argc}); }
  FunctionBuilder& new_cell() { return emit(I::NewCell{}); }
  FunctionBuilder& new_env(std::uint32_t count) { return emit(I::NewEnv{count}); }
  FunctionBuilder& new_closure(FuncId func) { return emit(I::NewClosure{func}); }
  FunctionBuilder& env_get(std::uint32_t slot) { return emit(I::EnvGet{slot}); }
  FunctionBuilder& env_set(std::uint32_t slot) { return emit(I::EnvSet{slot}); }
  FunctionBuilder& env_slot(std::uint32_t slot) { return emit(I::EnvSlot{slot}); }
  FunctionBuilder& call_closure(std::uint32_t argc) { return emit(I::CallClosure{argc}); }
  FunctionBuilder& load_func(FuncId func) { return emit(I::LoadFunc{func}); }

  FunctionBuilder& throw_() { return emit(I::Throw{}); }
  FunctionBuilder& push_try(Label catch_to) {
    fixups_.push_back({here(), catch_to.id, Slot::Catch});
    return emit(I::PushTry{0, std::nullopt});
  }
  FunctionBuilder& push_try(Label catch_to, Label finally_to) {
    fixups_.push_back({here(), catch_to.id, Slot::Catch});
    fixups_.push_back({here(), finally_to.id, Slot::Finally});
    return emit(I::PushTry{0, 0});
  }
  FunctionBuilder& pop_try() { return emit(I::PopTry{}); }

  // Durable operations and groups.
  FunctionBuilder& effect(bool has_input = false) { return emit(I::Effect{has_input}); }
  FunctionBuilder& sleep() { return emit(I::Sleep{}); }
  FunctionBuilder& wait_for_event() { return emit(I::WaitForEvent{}); }
  FunctionBuilder& invoke(std::uint32_t arg_count = 0) { return emit(I::Invoke{arg_count}); }
  FunctionBuilder& fork(std::uint32_t count, Label join) { return fixed(I::Fork{count, 0}, join); }
  FunctionBuilder& join_all() { return emit(I::JoinAll{}); }
  FunctionBuilder& join_any() { return emit(I::JoinAny{}); }

  // The finished function; every label used must have been placed.
  nrx_ir::Function build() const {
    nrx_ir::Function function = function_;
    for (const Fixup& fixup : fixups_) {
      Pc target = positions_[fixup.label].value_or(0);
      if (!positions_[fixup.label]) ADD_FAILURE() << "label " << fixup.label << " was never placed";
      auto& operands = function.instructions[fixup.at].operands;
      if (auto* jump = std::get_if<I::Jump>(&operands)) jump->target = target;
      if (auto* jump = std::get_if<I::JumpIfTrue>(&operands)) jump->target = target;
      if (auto* jump = std::get_if<I::JumpIfFalse>(&operands)) jump->target = target;
      if (auto* fork = std::get_if<I::Fork>(&operands)) fork->join_pc = target;
      if (auto* push = std::get_if<I::PushTry>(&operands)) {
        (fixup.slot == Slot::Catch ? push->catch_ : *push->finally) = target;
      }
    }
    function.local_count = local_count_.value_or(std::max(function.param_count, used_locals(function)));
    function.spans.resize(function.instructions.size());
    return function;
  }

 private:
  using I = Instruction;
  enum class Slot : std::uint8_t { Target, Catch, Finally };
  struct Fixup {
    Pc at;
    std::size_t label;
    Slot slot;
  };

  FunctionBuilder& fixed(Instruction::Operands operands, Label to) {
    fixups_.push_back({here(), to.id, Slot::Target});
    return emit(std::move(operands));
  }

  static std::uint32_t used_locals(const nrx_ir::Function& function) {
    std::uint32_t count = 0;
    for (const auto& instruction : function.instructions) {
      if (const auto* load = std::get_if<I::LoadLocal>(&instruction.operands)) count = std::max(count, load->local + 1);
      if (const auto* store = std::get_if<I::StoreLocal>(&instruction.operands)) count = std::max(count, store->local + 1);
    }
    return count;
  }

  nrx_ir::Function function_;
  std::optional<std::uint32_t> local_count_;
  std::vector<std::optional<Pc>> positions_;
  std::vector<Fixup> fixups_;
};

// Assembles an artifact that requires every engine feature. The entry is the
// first function added unless set.
class ArtifactBuilder {
 public:
  ArtifactBuilder& semantics(std::string_view version) {
    artifact_.envelope.language_semantics_version = std::string(version);
    return *this;
  }
  ArtifactBuilder& hash(std::string hash) { artifact_.envelope.artifact_hash = std::move(hash); return *this; }
  ArtifactBuilder& entry(FuncId id) { entry_ = id; return *this; }
  ArtifactBuilder& function(const FunctionBuilder& function) {
    artifact_.program.functions.push_back(function.build());
    return *this;
  }

  Artifact build() const {
    Artifact artifact = artifact_;
    if (!artifact.program.functions.empty()) artifact.program.entry = entry_.value_or(artifact.program.functions[0].id);
    return artifact;
  }

 private:
  static Artifact blank() {
    Artifact artifact;
    artifact.envelope.artifact_hash = "test-artifact";
    artifact.envelope.frontend_id = "test";
    artifact.envelope.frontend_version = "1";
    artifact.envelope.language_semantics_version = std::string(kTs);
    artifact.envelope.engine_format_version = 1;
    for (std::string_view name : nrx_ir::kEngineFeatureNames) {
      artifact.envelope.required_engine_features.push_back(nrx_ir::EngineFeature{std::string(name)});
    }
    return artifact;
  }

  Artifact artifact_ = blank();
  std::optional<FuncId> entry_;
};

// An artifact of one entry function.
inline Artifact program(const FunctionBuilder& entry, std::string_view semantics = kTs) {
  return ArtifactBuilder().semantics(semantics).function(entry).build();
}

// Starts an engine for execution "run1"; a failed start fails the test.
inline std::optional<Engine> start(Artifact artifact, std::vector<Value> args = {},
                                   std::string_view execution_id = "run1") {
  auto engine = Engine::start_with_args(std::move(artifact), execution_id, nrx_ir::EngineCaps::current(),
                                        std::move(args));
  if (!engine) {
    ADD_FAILURE() << "start failed: " << engine.error().message();
    return std::nullopt;
  }
  return std::move(*engine);
}

// Short texts for table rows: undefined, null, true, 3, -0, NaN, "a", [1,"b"],
// {"k":1}, ref 4.
inline std::string show(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Undefined: return "undefined";
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return *value.get_if<Value::Bool>() ? "true" : "false";
    case Value::Kind::Number: {
      double n = *value.get_if<Value::Number>();
      if (std::isnan(n)) return "NaN";
      if (std::isinf(n)) return n > 0 ? "Infinity" : "-Infinity";
      return nrx_state::json::Json(n).stringify();
    }
    case Value::Kind::String: return nrx_state::json::Json(*value.get_if<Value::String>()).stringify();
    case Value::Kind::Array: {
      std::string text = "[";
      for (const Value& element : *value.get_if<Value::Array>()) text += (text.size() > 1 ? "," : "") + show(element);
      return text + "]";
    }
    case Value::Kind::Object: {
      std::string text = "{";
      for (const auto& [key, member] : *value.get_if<Value::Object>()) {
        text += (text.size() > 1 ? "," : "") + nrx_state::json::Json(key).stringify() + ":" + show(member);
      }
      return text + "}";
    }
    case Value::Kind::Ref: return "ref " + std::to_string(value.get_if<Value::Ref>()->index);
  }
  return "?";
}

// "completed 3", "failed: <text>", "request persist_checkpoint", "cancelled",
// "budget exhausted", "suspended".
inline std::string show(const EngineOutcome& outcome) {
  using K = EngineOutcome::Kind;
  switch (outcome.kind()) {
    case K::Request: return "request " + std::string(outcome.get_if<EngineOutcome::Request>()->request.name());
    case K::Completed: return "completed " + show(outcome.get_if<EngineOutcome::Completed>()->value);
    case K::Failed: return "failed: " + outcome.get_if<EngineOutcome::Failed>()->message;
    case K::Cancelled: return "cancelled";
    case K::BudgetExhausted: return "budget exhausted";
    case K::Suspended: return "suspended";
  }
  return "?";
}

// One scripted answer: the name of the request expected next and the response to it.
struct Exchange {
  std::string request;
  HostResponse response;
};

// Answers a persist_checkpoint by confirming `revision`.
inline Exchange confirm(std::uint64_t revision) {
  return {"persist_checkpoint", HostResponse::persist_confirmed(revision)};
}

// What a scripted run saw: every request in order, the outcome that ended
// it, and the error text of a response the engine refused (the run stops there).
struct Transcript {
  std::vector<HostRequest> requests;
  EngineOutcome outcome{EngineOutcome::Suspended{}};
  std::optional<std::string> error;

  std::vector<std::string> request_names() const {
    std::vector<std::string> names;
    for (const auto& request : requests) names.emplace_back(request.name());
    return names;
  }
};

// Runs the engine as a driver would, answering each request with the next
// exchange after checking its name, until an outcome that is not a request.
// A request beyond the script ends the run with that request as outcome;
// exchanges left over fail the test.
inline Transcript drive(Engine& engine, std::vector<Exchange> script, std::uint32_t budget = engine::kDriverBudget) {
  Transcript transcript;
  std::size_t next = 0;
  for (;;) {
    transcript.outcome = engine.run_until_host(budget);
    const auto* request = transcript.outcome.get_if<EngineOutcome::Request>();
    if (!request || next == script.size()) break;
    transcript.requests.push_back(request->request);
    const Exchange& exchange = script[next++];
    if (request->request.name() != exchange.request) {
      ADD_FAILURE() << "expected request " << exchange.request << ", got " << request->request.name();
      return transcript;
    }
    if (auto applied = engine.apply_host_response(exchange.response); !applied) {
      transcript.error = applied.error().message();
      return transcript;
    }
  }
  if (next != script.size()) ADD_FAILURE() << (script.size() - next) << " scripted exchanges were not used";
  return transcript;
}

// Runs to the end, confirming every checkpoint; any other request ends the run.
inline Transcript run_to_end(Engine& engine, std::uint32_t budget = engine::kDriverBudget) {
  Transcript transcript;
  for (;;) {
    transcript.outcome = engine.run_until_host(budget);
    const auto* request = transcript.outcome.get_if<EngineOutcome::Request>();
    if (!request) return transcript;
    transcript.requests.push_back(request->request);
    const auto* persist = request->request.get_if<HostRequest::PersistCheckpoint>();
    if (!persist) return transcript;
    if (auto applied = engine.apply_host_response(HostResponse::persist_confirmed(persist->revision)); !applied) {
      transcript.error = applied.error().message();
      return transcript;
    }
  }
}

// Starts `artifact` and runs it to the end: the outcome's text.
inline std::string run(Artifact artifact, std::vector<Value> args = {}) {
  auto engine = start(std::move(artifact), std::move(args));
  if (!engine) return "start failed";
  return show(run_to_end(*engine).outcome);
}

}  // namespace nrx_core::test
