/*
 * Interprets one execution of an IR artifact against its continuation. `start_with_args` and
 * `resume` validate the artifact and build or check the continuation before the private
 * constructor runs. `run_until_host` then fetches the top frame's instruction, and `step`
 * dispatches on its opcode to a handler that changes the operand stack, the frames or the try
 * stack. A handler ends with `Flow::Continue` to keep looping or `Flow::Yield` to stop for an
 * outstanding host request or a settled status. A failed step becomes a `Failed` outcome that
 * carries the source place of the instruction as it stood before that step.
 */
#include "engine/core/engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "engine/core/lifecycle.hpp"
#include "engine/core/messages.hpp"
#include "engine/core/wire.hpp"
#include "engine/ir/validate.hpp"
#include "engine/state/heap.hpp"

namespace nrx_core::engine {

using nrx_ir::Opcode;
using nrx_state::continuation::ExecutionStatus;
using nrx_state::continuation::Frame;
using nrx_state::continuation::TryHandler;
using Status = ExecutionStatus;

namespace {

// Callers pass the operand type that belongs to the opcode `step` has just matched, so the variant
// is expected to hold alternative T.
template <class T>
const T& operands(const Instruction& instruction) {
  return *std::get_if<T>(&instruction.operands);
}

}  // namespace

Engine::Engine(Artifact artifact, Continuation continuation)
    : continuation(std::move(continuation)), artifact_(std::move(artifact)) {
  const auto& functions = artifact_.program.functions;
  // `emplace` never overwrites, so when two functions share an id the index keeps the first one's
  // position.
  for (std::size_t i = 0; i < functions.size(); ++i) function_index_.emplace(functions[i].id, i);
  liveness_ = nrx_ir::liveness::analyze_program(artifact_.program);
  // `this->` is needed here because the parameter of the same name has already been moved into the
  // member.
  rules_ = compute::rules_for(this->continuation.language_semantics_version);
}

// Steps run in order: validate the artifact, start a one-frame continuation at the entry function,
// absorb each argument into the heap, then bind the arguments to the entry locals. The first
// failure returns an error and no engine is built.
std::expected<Engine, CoreError> Engine::start_with_args(Artifact artifact, std::string_view execution_id,
                                                         const nrx_ir::EngineCaps& caps, std::vector<Value> args) {
  if (auto valid = nrx_ir::validate::validate(artifact, caps); !valid) {
    return std::unexpected(CoreError{CoreError::Ir{valid.error()}});
  }
  const nrx_ir::Function* entry = artifact.function(artifact.program.entry);
  const auto& envelope = artifact.envelope;
  Continuation continuation = Continuation::start(execution_id, envelope.artifact_hash, envelope.engine_format_version,
                                                  envelope.language_semantics_version, entry->id, entry->local_count);
  // Each argument is replaced in place by its absorbed form, so the binding step only sees
  // heap-backed values.
  for (Value& arg : args) {
    auto absorbed = nrx_state::heap::absorb_value(continuation.heap, std::move(arg));
    // Any failure to absorb an argument is reported as the heap-full message.
    if (!absorbed) return std::unexpected(CoreError::runtime(msg::kHeapFull));
    arg = std::move(*absorbed);
  }
  // The arguments and defaults are written into the locals of the single frame that
  // `Continuation::start` created.
  auto bound = lifecycle::bind_program_args(continuation.language_semantics_version, entry->param_count,
                                            entry->param_defaults, std::move(args), continuation.frames.front().locals);
  if (!bound) return std::unexpected(bound.error());
  return Engine(std::move(artifact), std::move(continuation));
}

// The identity checks run before any heap work: artifact validity, the pinned hash, the
// continuation's format version against the engine's supported constant, and the semantics version
// against the envelope. Only then is the heap absorbed and the frames checked against the
// artifact.
std::expected<Engine, CoreError> Engine::resume(Artifact artifact, Continuation continuation,
                                                const nrx_ir::EngineCaps& caps) {
  if (auto valid = nrx_ir::validate::validate(artifact, caps); !valid) {
    return std::unexpected(CoreError{CoreError::Ir{valid.error()}});
  }
  const auto& envelope = artifact.envelope;
  if (continuation.artifact_hash != envelope.artifact_hash) {
    return std::unexpected(CoreError{CoreError::ArtifactPinned{continuation.artifact_hash, envelope.artifact_hash}});
  }
  // The format version is compared with the engine's own supported constant, not with the artifact
  // envelope.
  if (continuation.engine_format_version != nrx_ir::validate::kSupportedFormatVersion) {
    return std::unexpected(CoreError{
        CoreError::FormatVersion{continuation.engine_format_version, nrx_ir::validate::kSupportedFormatVersion}});
  }
  if (continuation.language_semantics_version != envelope.language_semantics_version) {
    return std::unexpected(CoreError{
        CoreError::LanguageMismatch{continuation.language_semantics_version, envelope.language_semantics_version}});
  }
  if (!nrx_state::heap::absorb_continuation(continuation)) {
    return std::unexpected(CoreError::runtime(msg::kHeapFull));
  }
  if (auto frames = lifecycle::validate_resume_frames(artifact, continuation); !frames) {
    return std::unexpected(frames.error());
  }
  return Engine(std::move(artifact), std::move(continuation));
}

// ---------------------------------------------------------------------------
// The loop

EngineOutcome Engine::run_until_host(std::uint32_t budget) {
  // A request still unanswered is reported again and nothing runs until `apply_host_response`
  // clears it.
  if (outstanding) return {EngineOutcome::Request{*outstanding}};
  // A decided group is closed before anything else: its failure is thrown or
  // its race winner handed to the program.
  if (continuation.join) {
    // Closing a group can fail, or it can issue a request of its own, which is why the outstanding
    // request is checked a second time.
    if (auto closed = close_decided_group(); !closed) return fail_with(closed.error(), place());
    if (outstanding) return {EngineOutcome::Request{*outstanding}};
  }
  // A settled execution is reported again on every call, and its status is never reset to Running.
  if (auto settled = settled_outcome()) return std::move(*settled);
  continuation.status = Status::Running;
  // A zero budget still closes decided groups and marks the execution Running, but it executes no
  // instruction.
  if (budget == 0) return {EngineOutcome::BudgetExhausted{}};

  // The top frame's function is looked up only when the frame changes.
  const nrx_ir::Function* function = nullptr;
  // The id 0 placed here never matches by accident, because the null `function` forces a lookup on
  // the first pass.
  FuncId function_id = 0;
  for (;;) {
    if (continuation.frames.empty()) return fail_with(CoreError::no_active_frame(), nullptr);
    const Frame& frame = continuation.frames.back();
    if (!function || frame.func_id != function_id) {
      function = function_by_id(frame.func_id);
      function_id = frame.func_id;
      if (!function) return fail_with(CoreError::no_active_frame(), place());
    }
    // This bounds check also covers targets set by jumps, which `jump` itself does not check.
    if (frame.pc >= function->instructions.size()) {
      return fail_with(CoreError::unknown_instruction(frame.func_id, frame.pc), place());
    }
    // The failing instruction is named as it stood before its step: a step
    // may move the pc or the frames before it fails.
    const Pc pc = frame.pc;
    // Captured before the step because calls and returns change the frame count.
    const std::size_t frame_index = continuation.frames.size() - 1;
    auto flow = step(function->instructions[pc]);
    if (!flow) return fail_with(flow.error(), place_from(frame_index, function_id, pc));
    // A yield with no request and no settled status falls through and keeps looping within the
    // budget.
    if (*flow == Flow::Yield) {
      if (outstanding) return {EngineOutcome::Request{*outstanding}};
      if (auto settled = settled_outcome()) return std::move(*settled);
    }
    // Every completed step costs one unit of budget. With a budget of 2 the loop runs two
    // instructions and then reports `BudgetExhausted`, and the next call resumes at the pc where
    // this one stopped.
    if (--budget == 0) return {EngineOutcome::BudgetExhausted{}};
  }
}

// Maps the continuation's status to the outcome it reports. `Runnable` and `Running` give nothing,
// which tells the loop to keep executing.
std::optional<EngineOutcome> Engine::settled_outcome() const {
  switch (continuation.status) {
    case Status::Suspended:
      return EngineOutcome{EngineOutcome::Suspended{}};
    case Status::Cancelled:
      return EngineOutcome{EngineOutcome::Cancelled{}};
    case Status::Completed: {
      // A completion with no stored result reports undefined.
      Value result = continuation.result.value_or(Value::undefined());
      auto exported = nrx_state::heap::export_value(continuation.heap, result);
      // A result that cannot leave the heap is reported as it stands.
      return EngineOutcome{EngineOutcome::Completed{exported ? std::move(*exported) : std::move(result)}};
    }
    case Status::Failed: {
      // Only a string result becomes the failure message; any other result, or none, gives the
      // generic execution-failed text.
      const auto* text = continuation.result ? continuation.result->get_if<Value::String>() : nullptr;
      return EngineOutcome{EngineOutcome::Failed{text ? *text : std::string(msg::kExecutionFailed)}};
    }
    case Status::Runnable:
    case Status::Running:
      return std::nullopt;
  }
  // Reached only for status values outside the enumerators.
  return std::nullopt;
}

// An engine error ends the call; nothing is checkpointed, so the host keeps
// the last checkpoint it has.
EngineOutcome Engine::fail_with(const CoreError& error, const nrx_ir::SourceSpan* place) {
  // Only the status changes and the result is left as it was. A later `settled_outcome` therefore
  // reports that result's string if it holds one, or else the generic message, not this error's
  // text.
  continuation.status = Status::Failed;
  return {EngineOutcome::Failed{with_place(error.display(), place)}};
}

std::string with_place(std::string text, const nrx_ir::SourceSpan* place) {
  if (place) fmt::format_to(std::back_inserter(text), msg::kAtPlace, place->file, place->start_line, place->start_column);
  return text;
}

const nrx_ir::SourceSpan* Engine::place() const {
  const auto& frames = continuation.frames;
  if (frames.empty()) return nullptr;
  return place_from(frames.size() - 1, frames.back().func_id, frames.back().pc);
}

// Helpers the compiler adds and its own yields carry no span: the user's
// place is then the call that led there. A frame below the top one stands
// just past its call.
const nrx_ir::SourceSpan* Engine::place_from(std::size_t frame, FuncId func, Pc pc) const {
  // Gives null for an unknown function, a pc past the spans table, or an instruction with no span.
  const auto span_of = [this](FuncId id, Pc at) -> const nrx_ir::SourceSpan* {
    const nrx_ir::Function* function = function_by_id(id);
    if (!function || at >= function->spans.size() || !function->spans[at]) return nullptr;
    return &*function->spans[at];
  };
  if (const auto* span = span_of(func, pc)) return span;
  const auto& frames = continuation.frames;
  // Starts at the frame just below `frame` and walks down. The start is clamped to the current
  // frame count because the failing step may have popped frames. With frame = 2 and three frames,
  // the loop looks at frames 1 and then 0.
  for (std::size_t i = std::min(frame, frames.size()); i-- > 0;) {
    // A frame at pc 0 has made no call yet. Any other frame below the top one is read at pc - 1,
    // the call that led up.
    if (frames[i].pc == 0) continue;
    if (const auto* span = span_of(frames[i].func_id, frames[i].pc - 1)) return span;
  }
  return nullptr;
}

// Gives null for an id missing from the index, so callers report it as having no active frame.
const nrx_ir::Function* Engine::function_by_id(FuncId id) const {
  auto it = function_index_.find(id);
  return it == function_index_.end() ? nullptr : &artifact_.program.functions[it->second];
}

// Durable instructions and groups run only while the entry frame is the only one.
template <class Op>
Engine::Step Engine::in_entry_frame(Op op) {
  // Failure to be in the entry frame short-circuits, and `op` never runs.
  if (auto entry = require_entry_frame(); !entry) return std::unexpected(entry.error());
  return op();
}

Engine::Step Engine::step(const Instruction& instruction) {
  using I = Instruction;
  using compute::ArithOp;
  // Each handler moves the pc itself through `next`, `jump` or a call or return. The switch only
  // selects the handler.
  switch (instruction.opcode()) {
    case Opcode::Nop:
      return next();
    case Opcode::Jump:
      return jump(operands<I::Jump>(instruction).target);
    case Opcode::JumpIfTrue:
      return jump_if(operands<I::JumpIfTrue>(instruction).target, true);
    case Opcode::JumpIfFalse:
      return jump_if(operands<I::JumpIfFalse>(instruction).target, false);
    case Opcode::LoadLocal:
      return load_local(operands<I::LoadLocal>(instruction).local);
    case Opcode::StoreLocal:
      return store_local(operands<I::StoreLocal>(instruction).local);
    case Opcode::LoadConst:
      return push_next(lifecycle::const_to_value(operands<I::LoadConst>(instruction).value));
    // The popped value is discarded; only a stack underflow is an error.
    case Opcode::Pop: {
      if (auto value = pop(); !value) return std::unexpected(value.error());
      return next();
    }
    case Opcode::NewObject:
      return new_collection(HeapCell{HeapCell::Object{}});
    case Opcode::SetProp:
      return set_prop(operands<I::SetProp>(instruction).key);
    case Opcode::GetProp:
      return get_prop(operands<I::GetProp>(instruction).key);
    case Opcode::NewArray:
      return new_collection(HeapCell{HeapCell::Array{}});
    case Opcode::ArrayPush:
      return array_push();
    case Opcode::StrictEq:
      return compare_equal(false);
    case Opcode::StrictNeq:
      return compare_equal(true);
    case Opcode::Lt:
      return numeric_cmp(Compare::Lt);
    case Opcode::Le:
      return numeric_cmp(Compare::Le);
    case Opcode::Gt:
      return numeric_cmp(Compare::Gt);
    case Opcode::Ge:
      return numeric_cmp(Compare::Ge);
    case Opcode::Not:
      return logical_not();
    case Opcode::Return:
      return return_value();
    case Opcode::Call: {
      const auto& call_ops = operands<I::Call>(instruction);
      return call(call_ops.func, call_ops.argc);
    }
    case Opcode::Effect:
      // Each lambda captures `instruction` by reference and runs at once inside `in_entry_frame`,
      // so the reference outlives every use.
      return in_entry_frame([&] { return yield_effect(operands<I::Effect>(instruction).has_input); });
    case Opcode::Sleep:
      return in_entry_frame([&] { return yield_sleep(); });
    case Opcode::WaitForEvent:
      return in_entry_frame([&] { return yield_wait(); });
    case Opcode::Invoke:
      return in_entry_frame([&] { return yield_invoke(operands<I::Invoke>(instruction).arg_count); });
    case Opcode::Fork: {
      const auto& fork = operands<I::Fork>(instruction);
      return in_entry_frame([&] { return begin_join(fork.count, fork.join_pc); });
    }
    case Opcode::JoinAll:
      return in_entry_frame([&] { return finish_join(); });
    case Opcode::JoinAny:
      return in_entry_frame([&] { return finish_any(); });
    case Opcode::ArrayIndex:
      return array_index(operands<I::ArrayIndex>(instruction).index);
    case Opcode::Add:
      return arith(ArithOp::Add);
    case Opcode::Sub:
      return arith(ArithOp::Sub);
    case Opcode::Mul:
      return arith(ArithOp::Mul);
    case Opcode::Div:
      return arith(ArithOp::Div);
    case Opcode::Rem:
      return arith(ArithOp::Rem);
    case Opcode::Neg:
      return arith(ArithOp::Neg);
    case Opcode::Pow:
      return arith(ArithOp::Pow);
    case Opcode::FloorDiv:
      return arith(ArithOp::FloorDiv);
    case Opcode::GetIndex:
      return get_index();
    case Opcode::SetIndex:
      return set_index();
    case Opcode::Length:
      return collection_length();
    case Opcode::WatchIter:
      return watch_iter();
    case Opcode::UnwatchIter:
      return unwatch_iter();
    case Opcode::Same:
      return same();
    case Opcode::NewCell:
      return new_cell();
    case Opcode::NewEnv:
      return new_env(operands<I::NewEnv>(instruction).count);
    case Opcode::NewClosure:
      return new_closure(operands<I::NewClosure>(instruction).func);
    case Opcode::EnvGet:
      return env_get(operands<I::EnvGet>(instruction).index);
    case Opcode::EnvSet:
      return env_set(operands<I::EnvSet>(instruction).index);
    case Opcode::EnvSlot:
      return env_slot(operands<I::EnvSlot>(instruction).index);
    case Opcode::CallClosure:
      return call_closure(operands<I::CallClosure>(instruction).argc);
    case Opcode::LoadFunc:
      return load_func(operands<I::LoadFunc>(instruction).func);
    case Opcode::Throw:
      return throw_instruction();
    case Opcode::PushTry:
      return push_try(operands<I::PushTry>(instruction));
    case Opcode::PopTry:
      return pop_try();
  }
  // Reached only for an opcode value that matches none of the cases.
  return std::unexpected(unknown_instruction_here());
}

// ---------------------------------------------------------------------------
// Operand stack and frames

std::expected<Value, CoreError> Engine::pop() {
  auto& stack = continuation.stack;
  if (stack.empty()) return std::unexpected(CoreError::stack_underflow());
  Value value = std::move(stack.back());
  stack.pop_back();
  return value;
}

// The top `count` values in push order.
std::expected<std::vector<Value>, CoreError> Engine::pop_args(std::uint32_t count) {
  if (auto enough = need_operands(count); !enough) return std::unexpected(enough.error());
  auto& stack = continuation.stack;
  auto first = stack.end() - static_cast<std::ptrdiff_t>(count);
  std::vector<Value> values(std::make_move_iterator(first), std::make_move_iterator(stack.end()));
  stack.erase(first, stack.end());
  return values;
}

Engine::Step Engine::next() {
  if (continuation.frames.empty()) return std::unexpected(CoreError::no_active_frame());
  // Advances only the top frame, which is the frame that ran the instruction.
  ++continuation.frames.back().pc;
  return Flow::Continue;
}

Engine::Step Engine::jump(Pc target) {
  // The loop checks the target against the function before running it.
  if (continuation.frames.empty()) return std::unexpected(CoreError::no_active_frame());
  continuation.frames.back().pc = target;
  return Flow::Continue;
}

Engine::Step Engine::jump_if(Pc target, bool when) {
  auto value = pop();
  if (!value) return std::unexpected(value.error());
  // Jumps when the value's truthiness equals `when`; otherwise it falls through to the next
  // instruction.
  return compute::truthy(*value) == when ? jump(target) : next();
}

CoreError Engine::unknown_instruction_here() const {
  if (continuation.frames.empty()) return CoreError::no_active_frame();
  const Frame& frame = continuation.frames.back();
  return CoreError::unknown_instruction(frame.func_id, frame.pc);
}

Engine::Step Engine::load_local(std::uint32_t local) {
  if (continuation.frames.empty()) return std::unexpected(CoreError::no_active_frame());
  const auto& locals = continuation.frames.back().locals;
  // A local index past the frame's locals is reported as an unknown instruction at the current pc.
  if (local >= locals.size()) return std::unexpected(unknown_instruction_here());
  return push_next(locals[local]);
}

Engine::Step Engine::store_local(std::uint32_t local) {
  // The value is popped before the frame checks, so it is consumed even when the store fails.
  auto value = pop();
  if (!value) return std::unexpected(value.error());
  if (continuation.frames.empty()) return std::unexpected(CoreError::no_active_frame());
  auto& locals = continuation.frames.back().locals;
  if (local >= locals.size()) return std::unexpected(unknown_instruction_here());
  locals[local] = std::move(*value);
  return next();
}

Engine::Step Engine::logical_not() {
  auto value = pop();
  if (!value) return std::unexpected(value.error());
  return push_next(Value::boolean(!compute::truthy(*value)));
}

Engine::Step Engine::return_value() {
  Value value = Value::undefined();
  // Dereferencing the result of `pop` cannot meet an error here, because the stack was checked as
  // non-empty first.
  if (!continuation.stack.empty()) value = *pop();  // an empty stack returns undefined
  auto& frames = continuation.frames;
  if (frames.empty()) return std::unexpected(CoreError::no_active_frame());
  // Only the entry frame's return must be exportable, because only that value leaves the engine.
  if (frames.size() == 1) {
    if (auto kept = result_leaves_engine(value); !kept) return std::unexpected(kept.error());
  }
  // `removed` is the index of the frame being popped. With three frames it is 2, so every try
  // handler registered by frame 2 or deeper is dropped.
  std::size_t removed = frames.size() - 1;
  frames.pop_back();
  std::erase_if(continuation.try_stack, [removed](const TryHandler& h) { return h.frame >= removed; });
  if (!frames.empty()) {
    // The caller receives the value on the operand stack and keeps running without a yield.
    continuation.stack.push_back(std::move(value));
    return Flow::Continue;
  }
  // The last frame has returned: the completion and its result are stored, a checkpoint is queued,
  // and the yield lets the loop report the persist request.
  continuation.status = Status::Completed;
  continuation.result = std::move(value);
  if (auto queued = queue_persist(); !queued) return std::unexpected(queued.error());
  return Flow::Yield;
}

// The result of a completed execution leaves the engine as a plain tree; one
// that cannot (it holds itself, a function, or nests too deeply) fails the
// execution before its completion is stored, so that nothing completes with a
// result it lost. The message is the export's own.
std::expected<void, CoreError> Engine::result_leaves_engine(const Value& result) const {
  auto exported = nrx_state::heap::export_value(continuation.heap, result);
  if (exported) return {};
  const auto* invalid = std::get_if<nrx_state::error::StateError::Invalid>(&exported.error().kind);
  // A state error of kind `Invalid` contributes its bare message; any other kind uses its full
  // display text.
  return std::unexpected(CoreError::runtime(invalid ? invalid->message : exported.error().display()));
}

Engine::Step Engine::push_try(const Instruction::PushTry& push) {
  auto& c = continuation;
  if (c.frames.empty()) return std::unexpected(CoreError::no_active_frame());
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Handlers record lengths and frame positions as u32.
  if (c.stack.size() > kMax || c.frames.size() > kMax) return std::unexpected(unknown_instruction_here());
  // The handler records its catch and finally targets, the operand stack length at the push, and
  // the index of the frame that pushed it.
  c.try_stack.push_back(TryHandler{push.catch_, push.finally, static_cast<std::uint32_t>(c.stack.size()),
                                   static_cast<std::uint32_t>(c.frames.size() - 1)});
  return next();
}

Engine::Step Engine::pop_try() {
  // Popping with no handler left is a no-op, not an error.
  if (!continuation.try_stack.empty()) continuation.try_stack.pop_back();
  return next();
}

// ---------------------------------------------------------------------------
// Arithmetic and comparison

Engine::Step Engine::throw_arith(const compute::ArithError& error) {
  // A thrown arithmetic error becomes a program-level exception that try handlers can catch. Any
  // other arithmetic error ends the call as an engine error.
  if (error.thrown) return throw_value(Value::string(std::string(error.message)));
  return std::unexpected(CoreError::runtime(error.message));
}

// The operators read their operands where they stand and replace them with
// the result: no operand is moved off the stack and back.

// Popping them one by one would have dropped whatever was there.
std::expected<void, CoreError> Engine::need_operands(std::size_t count) {
  if (continuation.stack.size() >= count) return {};
  // On a shortage the entire stack is cleared before the underflow is reported.
  continuation.stack.clear();
  return std::unexpected(CoreError::stack_underflow());
}

Engine::Step Engine::replace_operands(std::size_t count, Value result) {
  auto& stack = continuation.stack;
  // Stack [x, a, b] with count 2 shrinks to [x, a], and the result then overwrites a to give [x,
  // r]. The caller must have checked that `count` lies between 1 and the stack size.
  stack.resize(stack.size() - count + 1);
  stack.back() = std::move(result);
  return next();
}

Engine::Step Engine::arith(compute::ArithOp op) {
  // Negation is the only unary operator and reads one operand.
  std::size_t count = op == compute::ArithOp::Neg ? 1 : 2;
  if (auto enough = need_operands(count); !enough) return std::unexpected(enough.error());
  auto& stack = continuation.stack;
  const Value* right = count == 2 ? &stack.back() : nullptr;
  // The left operand sits `count` below the top, so for negation it is the top value itself and
  // `right` is null.
  auto result = compute::apply_arith(rules_, op, stack[stack.size() - count], right);
  if (!result) {
    // A failed operation drops its operands before it throws.
    stack.resize(stack.size() - count);
    return throw_arith(result.error());
  }
  return replace_operands(count, std::move(*result));
}

Engine::Step Engine::numeric_cmp(Compare compare) {
  if (auto enough = need_operands(2); !enough) return std::unexpected(enough.error());
  auto& stack = continuation.stack;
  const auto* a = stack[stack.size() - 2].get_if<Value::Number>();
  const auto* b = stack.back().get_if<Value::Number>();
  // Both operands must be numbers; otherwise both are dropped and the execution fails without a
  // throw.
  if (!a || !b) {
    stack.resize(stack.size() - 2);
    return std::unexpected(CoreError::runtime(msg::kCompareNumbers));
  }
  bool result = false;
  switch (compare) {
    case Compare::Lt:
      result = *a < *b;
      break;
    case Compare::Le:
      result = *a <= *b;
      break;
    case Compare::Gt:
      result = *a > *b;
      break;
    case Compare::Ge:
      result = *a >= *b;
      break;
  }
  return replace_operands(2, Value::boolean(result));
}

Engine::Step Engine::compare_equal(bool negate) {
  if (auto enough = need_operands(2); !enough) return std::unexpected(enough.error());
  auto& stack = continuation.stack;
  const Value& left = stack[stack.size() - 2];
  const Value& right = stack.back();
  bool equal = false;
  // Under Python rules equality is structural and walks the heap, which can fail. Under the other
  // rules `js_equal` decides.
  if (rules_ == compute::Rules::Python) {
    auto structural = nrx_state::heap::structural_eq(continuation.heap, left, right);
    if (!structural) {
      stack.resize(stack.size() - 2);
      // A heap walk error is turned into a core error, and both operands are dropped first.
      return std::unexpected(wire::core_state(structural.error()));
    }
    equal = *structural;
  } else {
    equal = compute::js_equal(left, right);
  }
  // The comparison acts as an XOR with `negate`: StrictNeq of two equal values pushes false.
  return replace_operands(2, Value::boolean(equal != negate));
}

Engine::Step Engine::same() {
  if (auto enough = need_operands(2); !enough) return std::unexpected(enough.error());
  const auto& stack = continuation.stack;
  // Uses `js_equal` whatever the active rules, unlike `compare_equal`.
  return replace_operands(2, Value::boolean(compute::js_equal(stack[stack.size() - 2], stack.back())));
}

}  // namespace nrx_core::engine
