#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/ir/instruction.hpp"
#include "engine/state/heap.hpp"
#include "engine/state/value.hpp"

namespace nrx_state::continuation {

using heap::Heap;
using heap::HeapCell;
using nrx_ir::FuncId;
using nrx_ir::Pc;
using value::Value;

// The enumerations keep their order: code compares by it. Each has its wire
// word (`to_string`) and the reverse lookup (`parse_*`), nothing for any other
// word.

// The statuses after Suspended are final.
enum class ExecutionStatus : std::uint8_t { Runnable, Running, Suspended, Completed, Failed, Cancelled };
std::string_view to_string(ExecutionStatus status);
std::optional<ExecutionStatus> parse_status(std::string_view word);

enum class JoinKind : std::uint8_t { All, Any };
std::string_view to_string(JoinKind kind);
std::optional<JoinKind> parse_join_kind(std::string_view word);

enum class JoinStatus : std::uint8_t { Active, Succeeded, Failed };
std::string_view to_string(JoinStatus status);
std::optional<JoinStatus> parse_join_status(std::string_view word);

// A branch is settled once Completed or Failed, still open before Completed.
enum class BranchPhase : std::uint8_t { Planned, Registered, Completed, Failed, Detached };
std::string_view to_string(BranchPhase phase);
std::optional<BranchPhase> parse_phase(std::string_view word);

struct Frame {
  FuncId func_id = 0;
  Pc pc = 0;  // the frame's next instruction
  std::vector<Value> locals;
};

struct TryHandler {
  Pc catch_ = 0;
  std::optional<Pc> finally;
  std::uint32_t stack_len = 0;  // operand stack length when the block was entered
  std::uint32_t frame = 0;      // index in `frames` of the frame that entered it
  bool operator==(const TryHandler&) const = default;
};

struct WaitKind {
  struct Timer {
    std::uint64_t resume_at_ms;  // absolute; the engine has no clock
    bool operator==(const Timer&) const = default;
  };
  struct Event {
    std::string wait_id;
    std::string event_name;
    std::optional<std::string> correlation_key;
    bool operator==(const Event&) const = default;
  };
  struct Child {
    std::string invoke_id;
    std::string child_execution_id;
    bool operator==(const Child&) const = default;
  };

  std::variant<Timer, Event, Child> data;
  bool operator==(const WaitKind&) const = default;
};
// "timer", "event" or "child".
std::string_view to_string(const WaitKind& kind);

// The durable operation an execution waits on outside a concurrent group.
struct PendingOp {
  struct Effect {
    std::string key;
    std::string idempotency_key;
    bool operator==(const Effect&) const = default;
  };
  struct Wait {
    WaitKind kind;
    bool operator==(const Wait&) const = default;
  };

  std::variant<Effect, Wait> data;
  bool operator==(const PendingOp&) const = default;
};
// "effect" or "wait".
std::string_view to_string(const PendingOp& op);

// The durable operation bound to one branch of a concurrent group.
struct BranchOp {
  struct Effect {
    std::string key;
    bool operator==(const Effect&) const = default;
  };
  struct Timer {
    std::uint64_t resume_at_ms;
    bool operator==(const Timer&) const = default;
  };
  struct Event {
    std::string event_name;
    bool operator==(const Event&) const = default;
  };
  struct Child {
    std::string program_name;
    std::string invoke_id;
    std::string child_execution_id;
    bool operator==(const Child&) const = default;
  };

  std::variant<Effect, Timer, Event, Child> data;
  bool operator==(const BranchOp&) const = default;
};
// "effect", "timer", "event" or "child".
std::string_view to_string(const BranchOp& op);

struct JoinBranch {
  std::uint32_t index = 0;  // equals the branch's position in `branches`
  std::string branch_id;
  std::optional<BranchOp> op;  // none while planned and unbound
  BranchPhase phase = BranchPhase::Planned;
  std::optional<Value> result;
  std::optional<std::string> error;

  // Equal in every field, results by `Value::eq`.
  static bool eq(const JoinBranch& a, const JoinBranch& b);
};

// The open concurrent group; at most one at a time.
struct JoinState {
  JoinKind kind = JoinKind::All;
  std::uint32_t site = 0;     // pc of the Fork that opened the group
  std::uint32_t reentry = 0;  // re-entry number of this group at its site
  Pc join_pc = 0;
  JoinStatus state = JoinStatus::Active;
  std::optional<std::uint32_t> winner_branch;
  std::optional<std::uint32_t> failure_branch;
  std::vector<JoinBranch> branches;

  static bool eq(const JoinState& a, const JoinState& b);
};

struct JoinReentry {
  std::uint32_t site = 0;  // pc of a Fork
  std::uint32_t next = 0;  // re-entry number of the next group at that site
  bool operator==(const JoinReentry&) const = default;
};

// The complete resumable state of one execution. Copies are deep.
struct Continuation {
  std::string execution_id;
  std::string artifact_hash;
  std::uint32_t engine_format_version = 0;
  std::string language_semantics_version;
  std::uint64_t revision = 0;  // of the last confirmed checkpoint
  ExecutionStatus status = ExecutionStatus::Runnable;
  std::vector<Frame> frames;  // element 0 runs the entry function
  std::vector<Value> stack;
  std::optional<PendingOp> pending;
  std::optional<Value> result;
  std::vector<TryHandler> try_stack;  // innermost last
  std::optional<JoinState> join;
  std::vector<JoinReentry> reentries;
  Heap heap;
  std::vector<std::uint32_t> iterating;  // innermost last
  // Indexed by FuncId: the closure cell LoadFunc made for that function.
  std::vector<std::optional<std::uint32_t>> func_refs;

  // The first continuation of an execution: one entry frame at pc 0 whose
  // locals are all undefined.
  static Continuation start(std::string_view execution_id, std::string artifact_hash,
                            std::uint32_t engine_format_version,
                            std::string language_semantics_version, FuncId entry,
                            std::size_t local_count);
};

}  // namespace nrx_state::continuation
