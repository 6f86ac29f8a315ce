// The interpreter of one execution: it runs the artifact against the
// execution's continuation until it needs its host, and applies the host's
// answers. It creates no threads, takes no locks and reads no clock.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/variant.hpp"
#include "engine/core/compute.hpp"
#include "engine/core/error.hpp"
#include "engine/core/protocol.hpp"
#include "engine/ir/artifact.hpp"
#include "engine/ir/caps.hpp"
#include "engine/ir/liveness.hpp"
#include "engine/state/continuation.hpp"

namespace nrx_core::engine {

using error::CoreError;
using nrx_ir::Artifact;
using nrx_ir::FuncId;
using nrx_ir::Instruction;
using nrx_ir::Pc;
using nrx_state::continuation::Continuation;
using nrx_state::heap::HeapCell;
using nrx_state::value::Value;
using protocol::HostRequest;
using protocol::HostResponse;

// What one call of `Engine::run_until_host` reports.
struct EngineOutcome : nrx_base::Tagged<EngineOutcome> {
  // The host must handle the request; its response is applied before the next call.
  struct Request {
    HostRequest request;
  };
  // The execution completed; the result is exported for use outside the engine.
  struct Completed {
    Value value;
  };
  struct Failed {
    std::string message;
  };
  struct Cancelled {};
  // The budget ran out first; a further call continues where this one stopped.
  struct BudgetExhausted {};
  // The execution waits for a wake (timer, event or child) the caller delivers.
  struct Suspended {};

  using Data = std::variant<Request, Completed, Failed, Cancelled, BudgetExhausted, Suspended>;
  enum class Kind : std::uint8_t { Request, Completed, Failed, Cancelled, BudgetExhausted, Suspended };

  template <class T>
    requires std::constructible_from<Data, T>
  EngineOutcome(T&& alternative) : data(std::forward<T>(alternative)) {}

  Data data;
};
static_assert(nrx_base::kinds_name_alternatives<
    EngineOutcome::Data,
    nrx_base::Names<EngineOutcome::Kind::Request, EngineOutcome::Request>,
    nrx_base::Names<EngineOutcome::Kind::Completed, EngineOutcome::Completed>,
    nrx_base::Names<EngineOutcome::Kind::Failed, EngineOutcome::Failed>,
    nrx_base::Names<EngineOutcome::Kind::Cancelled, EngineOutcome::Cancelled>,
    nrx_base::Names<EngineOutcome::Kind::BudgetExhausted, EngineOutcome::BudgetExhausted>,
    nrx_base::Names<EngineOutcome::Kind::Suspended, EngineOutcome::Suspended>>);


// The budget the driver grants each call.
inline constexpr std::uint32_t kDriverBudget = 256;

// `text` followed by the place in the program's source it is about, as
// " at file:line:column" with the span's start; unchanged without a place.
std::string with_place(std::string text, const nrx_ir::SourceSpan* place);

class Engine {
 public:
  // A new execution of a validated artifact, its arguments bound to the entry
  // function's parameters.
  static std::expected<Engine, CoreError> start_with_args(Artifact artifact, std::string_view execution_id,
                                                          const nrx_ir::EngineCaps& caps, std::vector<Value> args);
  // An execution continued from a stored continuation, after checking that
  // the continuation belongs to this artifact.
  static std::expected<Engine, CoreError> resume(Artifact artifact, Continuation continuation,
                                                 const nrx_ir::EngineCaps& caps);

  // Runs at most `budget` continuing instructions.
  EngineOutcome run_until_host(std::uint32_t budget);

  // Applies the host's answer to the outstanding request, or a wake of a
  // suspended execution when nothing is outstanding. A response that does not
  // fit is `ResponseMismatch` and leaves the outstanding request in place.
  std::expected<void, CoreError> apply_host_response(HostResponse response);

  const Artifact& artifact() const { return artifact_; }
  // Where the program stands in its source: the span of the top frame's next
  // instruction, or else of the innermost call below it that has one; null
  // when none has.
  const nrx_ir::SourceSpan* place() const;
  const nrx_ir::liveness::ProgramLiveness& liveness() const { return liveness_; }

  // The execution's whole state. The engine does not trust it: every index
  // it holds is checked where it is used.
  Continuation continuation;
  // The continuation as of the last confirmed checkpoint: the base of deltas.
  std::optional<Continuation> persisted;
  // The request issued and not yet answered.
  std::optional<HostRequest> outstanding;
  // Delta checkpoints confirmed since the last full one.
  std::uint32_t consecutive_deltas = 0;

 private:
  // How an instruction ends when it does not fail: the loop goes on, or it
  // stops and reports the outstanding request or the settled status.
  enum class Flow : std::uint8_t { Continue, Yield };
  using Step = std::expected<Flow, CoreError>;
  enum class Compare : std::uint8_t { Lt, Le, Gt, Ge };

  Engine(Artifact artifact, Continuation continuation);

  // The loop (engine.cpp).
  std::optional<EngineOutcome> settled_outcome() const;
  // The span of instruction `pc` of function `func`, run by frame `frame`,
  // or else of the innermost call below that frame that has one.
  const nrx_ir::SourceSpan* place_from(std::size_t frame, FuncId func, Pc pc) const;
  EngineOutcome fail_with(const CoreError& error, const nrx_ir::SourceSpan* place);
  Step step(const Instruction& instruction);
  const nrx_ir::Function* function_by_id(FuncId id) const;

  // Operand stack and frame helpers (engine.cpp).
  std::expected<Value, CoreError> pop();
  std::expected<std::vector<Value>, CoreError> pop_args(std::uint32_t count);
  Step next();
  template <class V>
  Step push_next(V&& value) {
    continuation.stack.emplace_back(std::forward<V>(value));
    return next();
  }
  Step jump(Pc target);
  Step jump_if(Pc target, bool when);
  Step load_local(std::uint32_t local);
  Step store_local(std::uint32_t local);
  Step logical_not();
  Step return_value();
  std::expected<void, CoreError> result_leaves_engine(const Value& result) const;
  Step push_try(const Instruction::PushTry& push);
  Step pop_try();
  CoreError unknown_instruction_here() const;

  // Arithmetic and comparison (engine.cpp, rules in compute.cpp).
  Step arith(compute::ArithOp op);
  std::expected<void, CoreError> need_operands(std::size_t count);
  Step replace_operands(std::size_t count, Value result);
  Step numeric_cmp(Compare compare);
  Step compare_equal(bool negate);
  Step same();
  Step throw_arith(const compute::ArithError& error);

  // Collections (collections.cpp).
  std::expected<std::uint32_t, CoreError> alloc_cell(HeapCell cell);
  // The value with its collections moved into the heap.
  std::expected<Value, CoreError> absorbed(Value value);
  std::expected<std::uint32_t, CoreError> expect_ref(const Value& value, std::string_view message) const;
  std::expected<void, CoreError> guard_structure(std::uint32_t index) const;
  // The cell of kind T at `index`, or null for an index past the heap or a
  // cell of another kind.
  template <class T>
  T* cell_at(std::uint32_t index) {
    auto& heap = continuation.heap;
    return index < heap.size() ? heap[index].get_if<T>() : nullptr;
  }
  // The cell of kind T that `value` refers to, or null.
  template <class T>
  T* cell_of(const Value& value) {
    const auto* ref = value.get_if<Value::Ref>();
    return ref ? cell_at<T>(ref->index) : nullptr;
  }
  Step new_collection(HeapCell cell);
  template <class T, class Store>
  Step store_into(std::string_view message, Store store);
  Step set_prop(const std::string& key);
  Step get_prop(const std::string& key);
  Step array_push();
  Step array_index(std::uint32_t index);
  Step get_index();
  Step set_index();
  Step collection_length();
  Step watch_iter();
  Step unwatch_iter();

  // Calls, closures, environments, exceptions (calls.cpp).
  Step call(FuncId func, std::uint32_t argc);
  Step call_closure(std::uint32_t argc);
  Step enter_function(const nrx_ir::Function& function, std::vector<Value> args, std::optional<Value> env);
  Step new_closure(FuncId func);
  Step load_func(FuncId func);
  Step new_cell();
  Step new_env(std::uint32_t count);
  std::expected<std::uint32_t, CoreError> env_slot_cell(std::uint32_t slot, std::string_view not_env);
  Step env_get(std::uint32_t slot);
  Step env_set(std::uint32_t slot);
  Step env_slot(std::uint32_t slot);
  Step throw_instruction();
  Step throw_value(Value value);

  // Durable boundaries and checkpoints (durable.cpp).
  std::expected<void, CoreError> require_entry_frame() const;
  template <class Op>
  Step in_entry_frame(Op op);
  std::expected<std::string, CoreError> pop_text_operand();
  std::expected<Pc, CoreError> current_pc() const;
  Value exported(const Value& value) const;
  Step issue(HostRequest request);
  Step yield_effect(bool has_input);
  Step yield_sleep();
  Step yield_wait();
  Step yield_invoke(std::uint32_t arg_count);
  std::expected<void, CoreError> queue_persist();
  std::expected<void, CoreError> clear_wait_and_persist();
  nrx_state::continuation::ExecutionStatus status_after_checkpoint() const;
  std::expected<void, CoreError> answer_checkpoint(const HostRequest::PersistCheckpoint& request,
                                                   const HostResponse& response);
  std::expected<void, CoreError> answer_run_effect(HostRequest::RunEffect request, HostResponse response);
  std::expected<void, CoreError> answer_persist_effect(HostRequest::PersistEffect request);
  std::expected<void, CoreError> answer_registration();
  std::expected<void, CoreError> apply_wake(HostResponse response);
  std::expected<void, CoreError> wake_pending(HostResponse response);
  std::expected<void, CoreError> cancel();
  void count_invocation();

  // Concurrent groups (concurrency.cpp).
  nrx_state::continuation::JoinState* active_group();
  std::uint32_t site_reentry(Pc site) const;
  void advance_site(Pc site, std::uint32_t reentry);
  void close_group();
  Step begin_join(std::uint32_t count, Pc join_pc);
  Step finish_join();
  Step finish_any();
  std::expected<std::string, CoreError> next_planned_branch_id() const;
  std::expected<std::string, CoreError> bind_planned_branch(nrx_state::continuation::BranchOp op);
  std::expected<void, CoreError> complete_planned_branch(Value value);
  std::expected<void, CoreError> register_issued_branch();
  void record_race_branch_failure(std::string message);
  void fail_active_branch(std::string message);
  std::expected<void, CoreError> after_race_branch_progress();
  void settle_race();
  std::expected<void, CoreError> wake_branch(HostResponse response);
  std::expected<void, CoreError> close_decided_group();
  std::expected<void, CoreError> throw_join_failure();
  std::expected<void, CoreError> publish_race_success();

  Artifact artifact_;
  nrx_ir::liveness::ProgramLiveness liveness_;
  // Position in the artifact's function list of the first function with each id.
  std::unordered_map<FuncId, std::size_t> function_index_;
  compute::Rules rules_ = compute::Rules::JavaScript;
};

}  // namespace nrx_core::engine
