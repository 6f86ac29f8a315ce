/*
 * Turns each enumeration and each operation variant into its wire word and back, compares join
 * state field by field, and builds the first continuation of an execution. The word arrays are
 * indexed by enumerator value or variant alternative index, so `to_string` is a direct lookup and
 * `parse_word` a linear scan. Both directions hold only while each array lists its words in the
 * same order as the type it serves. Results inside join branches are compared with `Value::eq`,
 * not `operator==`.
 */
#include "engine/state/continuation.hpp"

#include <array>
#include <utility>

namespace nrx_state::continuation {

namespace {

// The wire words, indexed by each enumeration's order.
constexpr std::array<std::string_view, 6> kStatusWords = {
    "runnable", "running", "suspended", "completed", "failed", "cancelled"};
constexpr std::array<std::string_view, 2> kJoinKindWords = {"all", "any"};
constexpr std::array<std::string_view, 3> kJoinStatusWords = {"active", "succeeded", "failed"};
constexpr std::array<std::string_view, 5> kPhaseWords = {
    "planned", "registered", "completed", "failed", "detached"};
// Must follow `WaitKind`'s alternatives Timer, Event, Child, because `to_string` indexes by
// `data.index()`.
constexpr std::array<std::string_view, 3> kWaitKindWords = {"timer", "event", "child"};
// Must follow `PendingOp`'s alternatives Effect, Wait.
constexpr std::array<std::string_view, 2> kPendingOpWords = {"effect", "wait"};
// Must follow `BranchOp`'s alternatives Effect, Timer, Event, Child.
constexpr std::array<std::string_view, 4> kBranchOpWords = {"effect", "timer", "event", "child"};

// Exact, case-sensitive byte match, so "Running" and "" find nothing. Position i becomes the
// enumerator, which relies on enumerators numbered from 0 without gaps.
template <class Enum, std::size_t N>
std::optional<Enum> parse_word(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

// Two empty optionals are equal, and an empty one never equals a filled one. Only two filled ones
// reach `Value::eq`.
bool optional_values_eq(const std::optional<Value>& a, const std::optional<Value>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || Value::eq(*a, *b);
}

}  // namespace

// The underlying value picks the word. Suspended is 2, so it gives "suspended".
std::string_view to_string(ExecutionStatus status) { return kStatusWords[std::to_underlying(status)]; }
std::optional<ExecutionStatus> parse_status(std::string_view word) {
  return parse_word<ExecutionStatus>(kStatusWords, word);
}

std::string_view to_string(JoinKind kind) { return kJoinKindWords[std::to_underlying(kind)]; }
std::optional<JoinKind> parse_join_kind(std::string_view word) {
  return parse_word<JoinKind>(kJoinKindWords, word);
}

std::string_view to_string(JoinStatus status) { return kJoinStatusWords[std::to_underlying(status)]; }
std::optional<JoinStatus> parse_join_status(std::string_view word) {
  return parse_word<JoinStatus>(kJoinStatusWords, word);
}

std::string_view to_string(BranchPhase phase) { return kPhaseWords[std::to_underlying(phase)]; }
std::optional<BranchPhase> parse_phase(std::string_view word) {
  return parse_word<BranchPhase>(kPhaseWords, word);
}

// Uses the alternative, not its contents. A Child wait has index 2 and gives "child".
std::string_view to_string(const WaitKind& kind) { return kWaitKindWords[kind.data.index()]; }
std::string_view to_string(const PendingOp& op) { return kPendingOpWords[op.data.index()]; }
std::string_view to_string(const BranchOp& op) { return kBranchOpWords[op.data.index()]; }

// The result goes through `optional_values_eq`, so `Value::eq` decides it. Every other field uses
// plain `==`.
bool JoinBranch::eq(const JoinBranch& a, const JoinBranch& b) {
  return a.index == b.index && a.branch_id == b.branch_id && a.op == b.op && a.phase == b.phase &&
         optional_values_eq(a.result, b.result) && a.error == b.error;
}

// Scalar fields and the branch count are checked first, then the branches pairwise in order. The
// same branches in another order compare unequal.
bool JoinState::eq(const JoinState& a, const JoinState& b) {
  if (a.kind != b.kind || a.site != b.site || a.reentry != b.reentry || a.join_pc != b.join_pc ||
      a.state != b.state || a.winner_branch != b.winner_branch ||
      a.failure_branch != b.failure_branch || a.branches.size() != b.branches.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.branches.size(); ++i) {
    if (!JoinBranch::eq(a.branches[i], b.branches[i])) return false;
  }
  return true;
}

// `execution_id` is copied from the view, while the two owned strings are moved in. Every other
// member keeps its default: revision 0, Runnable, and empty stacks, heap and optionals.
Continuation Continuation::start(std::string_view execution_id, std::string artifact_hash,
                                 std::uint32_t engine_format_version,
                                 std::string language_semantics_version, FuncId entry,
                                 std::size_t local_count) {
  Continuation c;
  c.execution_id = std::string(execution_id);
  c.artifact_hash = std::move(artifact_hash);
  c.engine_format_version = engine_format_version;
  c.language_semantics_version = std::move(language_semantics_version);
  // `local_count` default Values, which the tests expect to be Undefined; 0 gives an empty locals
  // vector.
  c.frames.push_back(Frame{entry, 0, std::vector<Value>(local_count)});
  return c;
}

}  // namespace nrx_state::continuation
