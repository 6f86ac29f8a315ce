// Every text the interpreter produces, in one place. Templates take their
// arguments through fmt in the order the braces appear.
#pragma once

#include <string_view>

namespace nrx_core::msg {

// CoreError display texts.
inline constexpr std::string_view kArtifactPinned = "continuation is pinned to artifact `{}`, got `{}`";
// The continuation's version comes first, then the engine's: "version 2 is incompatible with
// engine format 1".
inline constexpr std::string_view kFormatVersion =
    "continuation format version {} is incompatible with engine format {}";
inline constexpr std::string_view kHostProtocolVersionRequired = "host_protocol_version is required";
// The version received goes first, then the version the engine supports.
inline constexpr std::string_view kUnsupportedHostProtocolVersion =
    "unsupported host_protocol_version {} (engine supports {})";
// The continuation's version comes first, then the artifact's.
inline constexpr std::string_view kLanguageMismatch =
    "continuation language_semantics_version `{}` does not match artifact `{}`";
// The response name comes first, then the request name; kWake takes the request's place when
// nothing is outstanding.
inline constexpr std::string_view kResponseMismatch = "host response `{}` does not match outstanding request `{}`";
inline constexpr std::string_view kStackUnderflow = "operand stack underflow";
// The function id comes first, then the pc.
inline constexpr std::string_view kUnknownInstruction = "unknown instruction in function {} at pc {}";
inline constexpr std::string_view kNoActiveFrame = "no active frame";

// Names of requests and responses in mismatch messages; "wake" stands for the
// request when nothing was outstanding.
inline constexpr std::string_view kWake = "wake";

// Resume checks.
inline constexpr std::string_view kFrameFunctionMissing = "frame function {} is missing";
// The frame's stored local count comes first, then the function's declared local_count, the order
// validate_resume_frames passes them.
inline constexpr std::string_view kFrameLocals = "frame locals {} does not match local_count {}";
// The arguments are the pc, the function id and that function's instruction count, in that order.
inline constexpr std::string_view kFramePc = "pc {} is out of range in function {} ({} instructions)";

// Argument binding and start arguments.
inline constexpr std::string_view kTooManyArgs = "run() takes {} positional arguments but {} were given";
// The count is everything from the first missing parameter to the declared count, defaulted ones
// included.
inline constexpr std::string_view kMissingArgs = "run() missing {} required positional argument(s)";
// Binding's own text; starting an execution refuses an unknown version earlier with a different
// wording.
inline constexpr std::string_view kUnsupportedSemantics = "unsupported language semantics `{}`";
// The error when a stored argument list's top-level value is not an array.
inline constexpr std::string_view kArgsNotArray = "program args must be an array";

// Outcomes.
inline constexpr std::string_view kExecutionFailed = "execution failed";
// Follows an engine error's text: the file, line and column of its place.
inline constexpr std::string_view kAtPlace = " at {}:{}:{}";

// Arithmetic and comparison.
inline constexpr std::string_view kAddOperands = "add requires two operands";
// There are several wordings for operand failures, each used where its text is formatted.
inline constexpr std::string_view kTwoNumbers = "arithmetic requires two numbers";
inline constexpr std::string_view kTwoOperands = "arithmetic requires two operands";
inline constexpr std::string_view kRequiresNumbers = "arithmetic requires numbers";
inline constexpr std::string_view kUnsupportedPlus = "unsupported + operands";
// Floor division has no JavaScript counterpart, so JavaScript semantics refuse it with this text.
inline constexpr std::string_view kFloorDivJs = "floor division is not a JavaScript operator";
// Named after the Python exception it stands for, like kIndexError below.
inline constexpr std::string_view kZeroDivision = "ZeroDivisionError";
inline constexpr std::string_view kUnsupportedNumeric = "unsupported numeric result";
inline constexpr std::string_view kCompareNumbers = "numeric compare requires numbers";
// The index must be an integer value; the range is checked by the next text.
inline constexpr std::string_view kIndexInteger = "index must be an integer";
inline constexpr std::string_view kIndexRange = "index is out of range";

// Collections.
inline constexpr std::string_view kHeapFull = "heap is full";
inline constexpr std::string_view kSetPropObject = "SetProp requires an object";
inline constexpr std::string_view kGetPropObject = "GetProp requires an object";
inline constexpr std::string_view kArrayPushArray = "ArrayPush requires an array";
inline constexpr std::string_view kArrayIndexArray = "ArrayIndex requires an array";
// Refuses changes to a collection while it is being iterated.
inline constexpr std::string_view kIterating = "cannot change a collection while it is being iterated";
inline constexpr std::string_view kIndexCollection = "index requires a collection";
// These "list or array" wordings sit beside "collection" ones, in parallel for index, assignment
// and length.
inline constexpr std::string_view kIndexList = "index requires a list or array";
inline constexpr std::string_view kIndexError = "IndexError";
inline constexpr std::string_view kAssignCollection = "index assignment requires a collection";
inline constexpr std::string_view kAssignList = "index assignment requires a list or array";
inline constexpr std::string_view kAssignRange = "index assignment is out of range";
inline constexpr std::string_view kLengthCollection = "length requires a collection";
inline constexpr std::string_view kLengthList = "length requires a list or array";
inline constexpr std::string_view kForList = "for requires a list or array";
// Unwatch when no for is active.
inline constexpr std::string_view kUnwatch = "unwatch without an active for";

// Calls, closures, environments, exceptions.
inline constexpr std::string_view kMissingFunction = "missing function {}";
// Carries no count, unlike kMissingFunction, which names the function id.
inline constexpr std::string_view kTooManyLocals = "too many locals";
inline constexpr std::string_view kNotAFunction = "callback is not a function";
// A closure's locals must hold its environment and its parameters.
inline constexpr std::string_view kClosureLocals = "closure locals do not cover its environment and parameters";
inline constexpr std::string_view kClosureEnv = "closure requires an environment";
inline constexpr std::string_view kEnvSlotCell = "environment slot requires a cell";
inline constexpr std::string_view kEnvGetEnv = "EnvGet requires an environment";
inline constexpr std::string_view kEnvSetEnv = "EnvSet requires an environment";
inline constexpr std::string_view kEnvSlotEnv = "EnvSlot requires an environment";
inline constexpr std::string_view kBindingEnv = "captured binding requires an environment";
// The slot index goes in the text.
inline constexpr std::string_view kEnvSlotRange = "environment slot {} is out of range";
inline constexpr std::string_view kBindingCell = "captured binding is not a cell";
// The frame that set up the try handler is no longer active.
inline constexpr std::string_view kHandlerFrame = "try handler frame is no longer active";

// Durable boundaries.
inline constexpr std::string_view kEntryFrameOnly =
    "a durable boundary may execute only while the program entry frame is active";
// Shown when an effect fails.
inline constexpr std::string_view kEffectFailed = "effect failed";
// Only a concurrent group may use branch.
inline constexpr std::string_view kBranchOutsideGroup = "branch is only valid for a concurrent group";

// Concurrent groups.
inline constexpr std::string_view kNestedGroups = "nested concurrent groups are not supported";
// The requested branch count comes first, then the limit.
inline constexpr std::string_view kBranchCount = "join branch count {} exceeds {}";
// join_pc must point at a JoinAll or JoinAny.
inline constexpr std::string_view kJoinPc = "join_pc must be JoinAll or JoinAny";
inline constexpr std::string_view kOutsideJoin = "durable op outside a join";
inline constexpr std::string_view kNoPlannedBranch = "no planned join branch";
inline constexpr std::string_view kNoJoin = "no join";
inline constexpr std::string_view kNoBranchToComplete = "no planned branch to complete";
inline constexpr std::string_view kJoinAllWithoutFork = "JoinAll without Fork";
inline constexpr std::string_view kJoinAllOnRace = "JoinAll on a race";
inline constexpr std::string_view kJoinAnyWithoutFork = "JoinAny without Fork";
inline constexpr std::string_view kJoinAnyOnAll = "JoinAny on an all-join";
// JoinAny before all its branches are registered.
inline constexpr std::string_view kJoinAnyEarly = "JoinAny before every branch is registered";
inline constexpr std::string_view kNoRaceWinner = "no race winner";
inline constexpr std::string_view kNoFailedJoin = "no failed join";
inline constexpr std::string_view kBranchFailed = "branch failed";
inline constexpr std::string_view kDeliveryNeedsBranch = "join delivery requires branch";
// The text quotes the unknown branch id.
inline constexpr std::string_view kUnknownBranch = "unknown branch `{}`";

}  // namespace nrx_core::msg
