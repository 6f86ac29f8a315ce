// Calls, closures, captured bindings, and how a thrown value finds its handler.
#include "engine/core/engine.hpp"
#include "engine/core/lifecycle.hpp"
#include "engine/core/messages.hpp"
#include "engine/ir/validate.hpp"

namespace nrx_core::engine {

using nrx_state::continuation::ExecutionStatus;
using nrx_state::continuation::Frame;
using nrx_state::continuation::TryHandler;

namespace {

CoreError missing_function(FuncId func) {
  return CoreError::runtime_format(msg::kMissingFunction, func);
}

}  // namespace

// Direct call. The arguments are popped before the callee is looked up, so a bad id still consumes
// them. A local count over the validator's limit is refused here, before enter_function sizes a
// vector of that many values.
Engine::Step Engine::call(FuncId func, std::uint32_t argc) {
  auto args = pop_args(argc);
  if (!args) return std::unexpected(args.error());
  const nrx_ir::Function* function = function_by_id(func);
  if (!function) return std::unexpected(missing_function(func));
  if (function->local_count > nrx_ir::validate::kMaxLocals)
    return std::unexpected(CoreError::runtime(msg::kTooManyLocals));
  return enter_function(*function, std::move(*args), std::nullopt);
}

// The closure sits beneath its argc arguments, so the arguments are popped first and the callee
// second. Only a Closure heap cell is callable: a number or an Env fails as not a function. Local
// 0 holds the environment, so local_count must exceed param_count. For example, 1 parameter with 2
// locals passes, while 1 parameter with 1 local fails.
Engine::Step Engine::call_closure(std::uint32_t argc) {
  auto args = pop_args(argc);
  if (!args) return std::unexpected(args.error());
  auto callee = pop();
  if (!callee) return std::unexpected(callee.error());
  const auto* closure = cell_of<HeapCell::Closure>(*callee);
  if (!closure) return std::unexpected(CoreError::runtime(msg::kNotAFunction));
  const nrx_ir::Function* function = function_by_id(closure->func);
  if (!function) return std::unexpected(missing_function(closure->func));
  if (function->local_count <= function->param_count) {
    return std::unexpected(CoreError::runtime(msg::kClosureLocals));
  }
  return enter_function(*function, std::move(*args), Value::ref(closure->env));
}

// Binds the arguments (after the environment, for a closure), moves the
// caller past its call and pushes the callee's frame.
Engine::Step Engine::enter_function(const nrx_ir::Function& function, std::vector<Value> args,
                                    std::optional<Value> env) {
  // The frame's locals start as default Values. For a closure, the check in call_closure
  // guarantees at least one local, so locals[0] exists.
  std::vector<Value> locals(function.local_count);
  std::span<Value> params(locals);
  // params is a view onto locals. Dropping its first element makes the parameters land after the
  // environment, so values bound through it end up in the frame's own locals.
  if (env) {
    locals[0] = std::move(*env);
    params = params.subspan(1);
  }
  // Binding follows the continuation's language semantics. Per the tests, TS leaves missing
  // parameters undefined and drops extras, while Py fills defaults and fails on too many
  // arguments.
  auto bound = lifecycle::bind_program_args(continuation.language_semantics_version, function.param_count,
                                            function.param_defaults, std::move(args), params);
  if (!bound) return std::unexpected(bound.error());
  // next() moves the current top frame, so it must run before the callee's frame is pushed.
  // Otherwise the callee's pc would advance instead, and the caller would re-execute its call on
  // return.
  if (auto moved = next(); !moved) return moved;
  continuation.frames.push_back(Frame{function.id, 0, std::move(locals)});
  return Flow::Continue;
}

// Unlike call, the function id is checked before the environment is popped, so a missing id leaves
// the stack untouched.
Engine::Step Engine::new_closure(FuncId func) {
  if (!function_by_id(func)) return std::unexpected(missing_function(func));
  auto env = pop();
  if (!env) return std::unexpected(env.error());
  if (!cell_of<HeapCell::Env>(*env)) return std::unexpected(CoreError::runtime(msg::kClosureEnv));
  return new_collection(HeapCell{HeapCell::Closure{func, env->get_if<Value::Ref>()->index}});
}

Engine::Step Engine::load_func(FuncId func) {
  if (!function_by_id(func)) return std::unexpected(missing_function(func));
  // Validation bounds the ids LoadFunc names, which bounds this list.
  auto& func_refs = continuation.func_refs;
  // func_refs is indexed by function id and grows on demand. For example, LoadFunc of id 3 makes
  // it 4 entries long.
  if (func_refs.size() <= func) func_refs.resize(std::size_t{func} + 1);
  // Repeat loads of one id push the same closure reference, so every LoadFunc of a function yields
  // an identical value.
  if (func_refs[func]) return push_next(Value::ref(*func_refs[func]));
  // The first load builds an empty Env and a Closure over it, taking two heap cells.
  auto env = alloc_cell(HeapCell{HeapCell::Env{}});
  if (!env) return std::unexpected(env.error());
  auto closure = alloc_cell(HeapCell{HeapCell::Closure{func, *env}});
  if (!closure) return std::unexpected(closure.error());
  func_refs[func] = *closure;
  return push_next(Value::ref(*closure));
}

Engine::Step Engine::new_cell() {
  auto value = pop();
  if (!value) return std::unexpected(value.error());
  return new_collection(HeapCell{HeapCell::Cell{std::move(*value)}});
}

// The environment stores heap indices of Cells, not their values. Closures whose environments name
// the same cell therefore see each other's writes.
Engine::Step Engine::new_env(std::uint32_t count) {
  auto cells = pop_args(count);
  if (!cells) return std::unexpected(cells.error());
  HeapCell::Env env;
  env.slots.reserve(cells->size());
  for (const Value& value : *cells) {
    if (!cell_of<HeapCell::Cell>(value)) return std::unexpected(CoreError::runtime(msg::kEnvSlotCell));
    env.slots.push_back(value.get_if<Value::Ref>()->index);
  }
  return new_collection(HeapCell{std::move(env)});
}

// Pops the environment and gives the heap index its slot names.
std::expected<std::uint32_t, CoreError> Engine::env_slot_cell(std::uint32_t slot, std::string_view not_env) {
  auto env = pop();
  if (!env) return std::unexpected(env.error());
  // The caller's message covers a non-reference. A reference to something other than an Env gets
  // the shared binding-environment error instead.
  auto index = expect_ref(*env, not_env);
  if (!index) return std::unexpected(index.error());
  const auto* slots = cell_at<HeapCell::Env>(*index);
  if (!slots) return std::unexpected(CoreError::runtime(msg::kBindingEnv));
  // For example, slot 3 of a one-slot environment fails as "environment slot 3 is out of range".
  if (slot >= slots->slots.size()) {
    return std::unexpected(CoreError::runtime_format(msg::kEnvSlotRange, slot));
  }
  return slots->slots[slot];
}

Engine::Step Engine::env_get(std::uint32_t slot) {
  auto index = env_slot_cell(slot, msg::kEnvGetEnv);
  if (!index) return std::unexpected(index.error());
  // The Env's slot may point at a heap cell that is no longer a Cell. That is only detected here,
  // at use.
  const auto* binding = cell_at<HeapCell::Cell>(*index);
  if (!binding) return std::unexpected(CoreError::runtime(msg::kBindingCell));
  return push_next(binding->value);
}

// The value is popped before the environment, so the program pushes the environment first and the
// new value on top.
Engine::Step Engine::env_set(std::uint32_t slot) {
  auto value = pop();
  if (!value) return std::unexpected(value.error());
  auto index = env_slot_cell(slot, msg::kEnvSetEnv);
  if (!index) return std::unexpected(index.error());
  auto* binding = cell_at<HeapCell::Cell>(*index);
  if (!binding) return std::unexpected(CoreError::runtime(msg::kBindingCell));
  binding->value = std::move(*value);
  return next();
}

Engine::Step Engine::env_slot(std::uint32_t slot) {
  // The slot's cell is not looked at: a stale one fails only when used.
  auto index = env_slot_cell(slot, msg::kEnvSlotEnv);
  if (!index) return std::unexpected(index.error());
  // This pushes a reference to the Cell itself rather than its value, which lets NewEnv build
  // another environment sharing that binding.
  return push_next(Value::ref(*index));
}

Engine::Step Engine::throw_instruction() {
  auto value = pop();
  if (!value) return std::unexpected(value.error());
  return throw_value(std::move(*value));
}

Engine::Step Engine::throw_value(Value value) {
  auto& c = continuation;
  // The Yield lets the host see the persist request. The arith table test relies on this to tell
  // an uncaught throw apart from an engine error.
  if (c.try_stack.empty()) {
    // Uncaught: the failure is checkpointed with the thrown value as result.
    c.status = ExecutionStatus::Failed;
    c.result = std::move(value);
    if (auto queued = queue_persist(); !queued) return std::unexpected(queued.error());
    return Flow::Yield;
  }
  // The handler is copied out before the pops and resizes below change try_stack.
  TryHandler handler = c.try_stack.back();
  c.try_stack.pop_back();
  // Frames above the handler's frame are discarded; the handler's own frame is kept.
  std::size_t keep = std::size_t{handler.frame} + 1;
  if (c.frames.size() > keep) c.frames.resize(keep);
  // Fewer frames than the handler needs means its frame already returned, so unwinding fails
  // rather than jumping into another function.
  if (c.frames.size() < keep) return std::unexpected(CoreError::runtime(msg::kHandlerFrame));
  // Drops handlers of frames that were just cut away.
  std::erase_if(c.try_stack, [&handler](const TryHandler& h) { return h.frame > handler.frame; });
  // Cuts the operand stack back to its depth when the try opened. For example, [100, 5, 1, 2]
  // becomes [100], and then the thrown "x" is pushed.
  if (c.stack.size() > handler.stack_len) c.stack.resize(handler.stack_len);
  c.stack.push_back(std::move(value));
  // catch_ is a pc within the handler's frame, which is now the top frame.
  c.frames.back().pc = handler.catch_;
  return Flow::Continue;
}

}  // namespace nrx_core::engine
