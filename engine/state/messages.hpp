// Every message text of the state module's errors, in one place. Texts with
// braces are fmt formats.
#pragma once

#include <string_view>

namespace nrx_state::msg {

// StateError display forms.
inline constexpr std::string_view kInvalidDisplay = "continuation encoding is invalid: {}";
inline constexpr std::string_view kUnsupportedValueEncoding = "unsupported value encoding";

// Export and structural comparison through the heap.
inline constexpr std::string_view kCyclicExport = "cyclic collection cannot cross a host boundary";
// One fmt argument fills the braces.
inline constexpr std::string_view kDanglingRef = "dangling collection ref {}";
inline constexpr std::string_view kClosureExport = "a closure cannot cross a host boundary";
inline constexpr std::string_view kCapturedExport = "a captured binding cannot cross a host boundary";
inline constexpr std::string_view kExportTooDeep =
    "collection nests too deeply to cross a host boundary";
// Has no placeholder; it is the comparison counterpart of kCyclicExport.
inline constexpr std::string_view kCyclicComparison = "cyclic collection comparison";
inline constexpr std::string_view kHeapFull = "heap is full";

// Writing value and continuation JSON.
inline constexpr std::string_view kEncodeTooDeep = "value nests too deeply to be written as JSON";

// Reading value and continuation JSON.
inline constexpr std::string_view kValueNotUtf8 = "value is not utf-8";
// The counterpart of kValueNotUtf8, for continuation text.
inline constexpr std::string_view kContinuationNotUtf8 = "continuation is not utf-8";
// Takes two fmt arguments: one of the object words below, then the field name, shown in backticks.
// fmt::format(kUnknownField, kJoinWord, "x") gives "unknown join field `x`".
inline constexpr std::string_view kUnknownField = "unknown {} field `{}`";
inline constexpr std::string_view kUnknownStatus = "unknown status";
// This message and the two after it take one argument, the unrecognized word, shown in backticks.
inline constexpr std::string_view kUnknownJoinKind = "unknown join kind `{}`";
inline constexpr std::string_view kUnknownJoinState = "unknown join state `{}`";
inline constexpr std::string_view kUnknownBranchPhase = "unknown branch phase `{}`";
// This message and the next take no argument, so they name no offending word.
inline constexpr std::string_view kUnknownPendingOp = "unknown pending op";
inline constexpr std::string_view kUnknownWaitKind = "unknown wait kind";
inline constexpr std::string_view kUnknownBranchOp = "unknown branch op `{}`";
inline constexpr std::string_view kUnknownHeapCell = "unknown heap cell `{}`";
inline constexpr std::string_view kBoolValue = "bool value";
inline constexpr std::string_view kNumberWord = "number value must be finite or NaN/Infinity/-Infinity";
inline constexpr std::string_view kNumberValue = "number value";
inline constexpr std::string_view kHoleValue = "hole is a heap cell, not a value";

// The object words of kUnknownField.
inline constexpr std::string_view kContinuationWord = "continuation";
// kBranchWord has two words, so kUnknownField with it reads, for example, "unknown join branch
// field `x`".
inline constexpr std::string_view kJoinWord = "join";
inline constexpr std::string_view kBranchWord = "join branch";
inline constexpr std::string_view kReentryWord = "reentry";

}  // namespace nrx_state::msg
