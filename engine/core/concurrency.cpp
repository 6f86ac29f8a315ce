// Concurrent groups: Fork opens one, the durable instructions that follow bind
// its branches in index order, the host settles the branches in any order, and
// JoinAll or JoinAny closes it.
#include <algorithm>
#include <limits>

#include "engine/core/engine.hpp"
#include "engine/core/messages.hpp"
#include "engine/state/heap.hpp"

namespace nrx_core::engine {

using nrx_state::continuation::BranchOp;
using nrx_state::continuation::BranchPhase;
using nrx_state::continuation::ExecutionStatus;
using nrx_state::continuation::JoinBranch;
using nrx_state::continuation::JoinKind;
using nrx_state::continuation::JoinReentry;
using nrx_state::continuation::JoinState;
using nrx_state::continuation::JoinStatus;

namespace {

constexpr std::uint32_t kMaxBranches = 32;

bool any_in(const JoinState& join, BranchPhase phase) {
  return std::any_of(join.branches.begin(), join.branches.end(), [phase](const auto& b) { return b.phase == phase; });
}

bool is_settled(const JoinBranch& branch) {
  return branch.phase == BranchPhase::Completed || branch.phase == BranchPhase::Failed;
}

// Planned and not yet bound to an operation.
bool is_unbound(const JoinBranch& branch) { return branch.phase == BranchPhase::Planned && !branch.op; }

// Bound and issued, not yet answered: the branch the host's answer is for.
bool is_issued(const JoinBranch& branch) { return branch.phase == BranchPhase::Planned && branch.op.has_value(); }

template <class Pred>
JoinBranch* first_branch(JoinState& join, Pred pred) {
  auto it = std::find_if(join.branches.begin(), join.branches.end(), pred);
  return it == join.branches.end() ? nullptr : &*it;
}

const JoinBranch* branch_by_index(const JoinState& join, std::optional<std::uint32_t> index) {
  if (!index) return nullptr;
  auto it =
      std::find_if(join.branches.begin(), join.branches.end(), [index](const auto& b) { return b.index == *index; });
  return it == join.branches.end() ? nullptr : &*it;
}

// Every branch still waiting to be issued or answered is dropped.
void detach_open_branches(JoinState& join) {
  for (auto& branch : join.branches) {
    if (branch.phase == BranchPhase::Planned || branch.phase == BranchPhase::Registered) {
      branch.phase = BranchPhase::Detached;
    }
  }
}

CoreError runtime(std::string_view message) { return CoreError::runtime(message); }

}  // namespace

JoinState* Engine::active_group() {
  auto& join = continuation.join;
  return join && join->state == JoinStatus::Active ? &*join : nullptr;
}

// ---------------------------------------------------------------------------
// Sites and their re-entry numbers

std::uint32_t Engine::site_reentry(Pc site) const {
  const auto& reentries = continuation.reentries;
  auto it = std::find_if(reentries.begin(), reentries.end(), [site](const auto& r) { return r.site == site; });
  return it == reentries.end() ? 0 : it->next;
}

void Engine::advance_site(Pc site, std::uint32_t reentry) {
  std::uint32_t next = reentry == std::numeric_limits<std::uint32_t>::max() ? reentry : reentry + 1;
  auto& reentries = continuation.reentries;
  auto it = std::find_if(reentries.begin(), reentries.end(), [site](const auto& r) { return r.site == site; });
  if (it == reentries.end()) {
    reentries.push_back(JoinReentry{site, next});
  } else {
    it->next = next;
  }
}

// A group that ends, whichever way, gives its site a new number for the next
// group there, so a Fork in a loop makes new ids.
void Engine::close_group() {
  advance_site(continuation.join->site, continuation.join->reentry);
  continuation.join.reset();
}

// ---------------------------------------------------------------------------
// Fork, JoinAll, JoinAny

Engine::Step Engine::begin_join(std::uint32_t count, Pc join_pc) {
  auto& c = continuation;
  if (c.join) return std::unexpected(runtime(msg::kNestedGroups));
  if (count < 1 || count > kMaxBranches) {
    return std::unexpected(CoreError::runtime_format(msg::kBranchCount, count, kMaxBranches));
  }
  if (c.frames.empty()) return std::unexpected(CoreError::no_active_frame());
  const Pc site = c.frames.back().pc;
  const nrx_ir::Function* function = function_by_id(c.frames.back().func_id);
  if (!function) return std::unexpected(CoreError::no_active_frame());
  const auto& code = function->instructions;
  auto join_op = join_pc < code.size() ? std::optional(code[join_pc].opcode()) : std::nullopt;
  if (join_op != nrx_ir::Opcode::JoinAll && join_op != nrx_ir::Opcode::JoinAny) {
    return std::unexpected(runtime(msg::kJoinPc));
  }
  JoinState join;
  join.kind = join_op == nrx_ir::Opcode::JoinAll ? JoinKind::All : JoinKind::Any;
  join.site = site;
  join.reentry = site_reentry(site);
  join.join_pc = join_pc;
  const std::string site_id = protocol::group_site(c.execution_id, site, join.reentry);
  for (std::uint32_t i = 0; i < count; ++i) {
    join.branches.push_back(
        JoinBranch{i, protocol::branch_id(site_id, i), std::nullopt, BranchPhase::Planned, std::nullopt, std::nullopt});
  }
  c.join = std::move(join);
  return next();
}

// Waits until every branch has its result, then pushes them as one array.
Engine::Step Engine::finish_join() {
  auto& c = continuation;
  if (!c.join) return std::unexpected(runtime(msg::kJoinAllWithoutFork));
  if (c.join->kind == JoinKind::Any) return std::unexpected(runtime(msg::kJoinAllOnRace));
  const auto& branches = c.join->branches;
  bool all_completed =
      std::all_of(branches.begin(), branches.end(), [](const auto& b) { return b.phase == BranchPhase::Completed; });
  if (c.join->state != JoinStatus::Active || !all_completed) {
    // The driver delivers the registered branches; this runs again on resume.
    c.status = ExecutionStatus::Suspended;
    return Flow::Yield;
  }
  Value::Array results;
  results.reserve(branches.size());
  for (const auto& branch : branches) results.push_back(branch.result.value_or(Value::undefined()));
  close_group();
  return new_collection(HeapCell{std::move(results)});
}

Engine::Step Engine::finish_any() {
  auto& c = continuation;
  if (!c.join) return std::unexpected(runtime(msg::kJoinAnyWithoutFork));
  if (c.join->kind == JoinKind::All) return std::unexpected(runtime(msg::kJoinAnyOnAll));
  switch (c.join->state) {
    case JoinStatus::Succeeded: {
      if (auto published = publish_race_success(); !published) return std::unexpected(published.error());
      return Flow::Continue;
    }
    case JoinStatus::Failed: {
      if (auto thrown = throw_join_failure(); !thrown) return std::unexpected(thrown.error());
      return outstanding ? Flow::Yield : Flow::Continue;
    }
    case JoinStatus::Active:
      break;
  }
  if (any_in(*c.join, BranchPhase::Planned)) return std::unexpected(runtime(msg::kJoinAnyEarly));
  if (any_in(*c.join, BranchPhase::Completed) || any_in(*c.join, BranchPhase::Failed)) {
    settle_race();
    if (auto queued = queue_persist(); !queued) return std::unexpected(queued.error());
    return Flow::Yield;
  }
  c.status = ExecutionStatus::Suspended;
  return Flow::Yield;
}

// ---------------------------------------------------------------------------
// Binding durable operations to branches

std::expected<std::string, CoreError> Engine::next_planned_branch_id() const {
  const auto& join = continuation.join;
  if (!join) return std::unexpected(runtime(msg::kOutsideJoin));
  auto it = std::find_if(join->branches.begin(), join->branches.end(), is_unbound);
  if (it == join->branches.end()) return std::unexpected(runtime(msg::kNoPlannedBranch));
  return it->branch_id;
}

std::expected<std::string, CoreError> Engine::bind_planned_branch(BranchOp op) {
  auto& join = continuation.join;
  if (!join) return std::unexpected(runtime(msg::kOutsideJoin));
  JoinBranch* branch = first_branch(*join, is_unbound);
  if (!branch) return std::unexpected(runtime(msg::kNoPlannedBranch));
  branch->op = std::move(op);
  return branch->branch_id;
}

std::expected<void, CoreError> Engine::complete_planned_branch(Value value) {
  auto& join = continuation.join;
  if (!join) return std::unexpected(runtime(msg::kNoJoin));
  JoinBranch* branch = first_branch(*join, is_issued);
  if (!branch) return std::unexpected(runtime(msg::kNoBranchToComplete));
  branch->phase = BranchPhase::Completed;
  branch->result = std::move(value);
  return {};
}

// The host registered the timer, wait or child of the issued branch, which
// now waits for its wake; the group alone says what is awaited.
std::expected<void, CoreError> Engine::register_issued_branch() {
  auto& c = continuation;
  if (JoinBranch* branch = first_branch(*c.join, is_issued)) branch->phase = BranchPhase::Registered;
  c.pending.reset();
  if (c.join->kind == JoinKind::Any) return after_race_branch_progress();
  c.status = status_after_checkpoint();
  return queue_persist();
}

// ---------------------------------------------------------------------------
// Settling

void Engine::record_race_branch_failure(std::string message) {
  if (!continuation.join) return;
  if (JoinBranch* branch = first_branch(*continuation.join, is_issued)) {
    branch->phase = BranchPhase::Failed;
    branch->error = std::move(message);
  }
}

// In an all-group the first failed effect fails the whole group.
void Engine::fail_active_branch(std::string message) {
  auto& c = continuation;
  c.pending.reset();
  c.status = ExecutionStatus::Runnable;
  if (!c.join) return;
  JoinBranch* branch = first_branch(*c.join, is_issued);
  if (!branch) return;
  branch->phase = BranchPhase::Failed;
  branch->error = std::move(message);
  c.join->state = JoinStatus::Failed;
  c.join->failure_branch = branch->index;
  detach_open_branches(*c.join);
}

// A race never settles while one of its operations is still to be issued.
std::expected<void, CoreError> Engine::after_race_branch_progress() {
  auto& c = continuation;
  if (c.join && any_in(*c.join, BranchPhase::Planned)) {
    c.status = ExecutionStatus::Runnable;
  } else if (c.join && (any_in(*c.join, BranchPhase::Completed) || any_in(*c.join, BranchPhase::Failed))) {
    settle_race();
  } else {
    c.status = ExecutionStatus::Suspended;
  }
  return queue_persist();
}

// The winner is the settled branch of lowest index, not the first to settle.
void Engine::settle_race() {
  auto& c = continuation;
  if (!c.join) return;
  JoinState& join = *c.join;
  JoinBranch* winner = nullptr;
  for (auto& branch : join.branches) {
    if (is_settled(branch) && (!winner || branch.index < winner->index)) winner = &branch;
  }
  if (!winner) return;
  detach_open_branches(join);
  join.winner_branch = winner->index;
  if (winner->phase == BranchPhase::Failed) {
    join.failure_branch = winner->index;
    join.state = JoinStatus::Failed;
  } else {
    join.state = JoinStatus::Succeeded;
  }
  c.pending.reset();
  c.status = ExecutionStatus::Runnable;
}

// ---------------------------------------------------------------------------
// Wakes of branches

std::expected<void, CoreError> Engine::wake_branch(HostResponse response) {
  auto& c = continuation;
  auto branch_id = protocol::addressed_branch(response);
  // Late deliveries to a decided group are dropped.
  if (c.join->state != JoinStatus::Active) return {};
  if (!branch_id) return std::unexpected(runtime(msg::kDeliveryNeedsBranch));
  auto& branches = c.join->branches;
  auto branch =
      std::find_if(branches.begin(), branches.end(), [&branch_id](const auto& b) { return b.branch_id == *branch_id; });
  if (branch == branches.end()) {
    return std::unexpected(CoreError::runtime_format(msg::kUnknownBranch, *branch_id));
  }
  // A detached or finished branch ignores a late delivery.
  if (branch->phase != BranchPhase::Registered) return {};
  branch->phase = BranchPhase::Completed;
  auto result = absorbed(*protocol::wake_value(std::move(response)));
  if (!result) return std::unexpected(result.error());
  branch->result = std::move(*result);
  c.pending.reset();
  if (c.join->kind == JoinKind::Any) return after_race_branch_progress();
  c.status = any_in(*c.join, BranchPhase::Registered) ? ExecutionStatus::Suspended : ExecutionStatus::Runnable;
  return queue_persist();
}

// ---------------------------------------------------------------------------
// Closing a decided group

// A failed group throws its failure; a race with a winner hands the winner's
// result to the program. Any other group stays open.
std::expected<void, CoreError> Engine::close_decided_group() {
  const auto& join = continuation.join;
  if (!join) return {};
  if (join->state == JoinStatus::Failed) return throw_join_failure();
  if (join->kind == JoinKind::Any && join->state == JoinStatus::Succeeded) return publish_race_success();
  return {};
}

std::expected<void, CoreError> Engine::throw_join_failure() {
  auto& c = continuation;
  if (!c.join) return std::unexpected(runtime(msg::kNoFailedJoin));
  const JoinBranch* failed = branch_by_index(*c.join, c.join->failure_branch);
  std::string message = failed && failed->error ? *failed->error : std::string(msg::kBranchFailed);
  close_group();
  // A caught failure moves the program to its handler, which is checkpointed;
  // an uncaught one queues the failed execution's own checkpoint.
  bool handled = !c.try_stack.empty();
  auto thrown = throw_value(Value::string(std::move(message)));
  if (!thrown) return std::unexpected(thrown.error());
  if (handled && !outstanding) return queue_persist();
  return {};
}

std::expected<void, CoreError> Engine::publish_race_success() {
  auto& c = continuation;
  if (!c.join) return std::unexpected(runtime(msg::kNoRaceWinner));
  const JoinBranch* winner = branch_by_index(*c.join, c.join->winner_branch);
  Value result = winner && winner->result ? *winner->result : Value::undefined();
  const Pc join_pc = c.join->join_pc;
  close_group();
  c.stack.push_back(std::move(result));
  c.status = ExecutionStatus::Runnable;
  if (c.frames.empty()) return std::unexpected(CoreError::no_active_frame());
  // The race was decided with the pc on its JoinAny; the run goes on past it.
  if (c.frames.back().pc == join_pc) ++c.frames.back().pc;
  return {};
}

}  // namespace nrx_core::engine
