// Every text the back end reports, in one place.
#pragma once

#include <string_view>

namespace nrx_backend::message {

// The IR does not follow its documentation.
inline constexpr std::string_view bad_ir = "core IR: {}";
// Each {} is filled by fmt-style formatting; for example, member_type with `v` and "a string"
// reads "member `v` must be a string".
inline constexpr std::string_view missing_member = "missing member `{}`";
inline constexpr std::string_view member_type = "member `{}` must be {}";
// The first placeholder takes the category of node and the second the kind or operator text that
// was not recognised.
inline constexpr std::string_view unknown_kind = "unknown {} kind `{}`";
inline constexpr std::string_view unknown_op = "unknown {} operator `{}`";
// Takes no placeholder: it lists the four strings member `v` may hold in place of a JSON number.
inline constexpr std::string_view bad_number = "member `v` of a number must be a number or \"NaN\", \"Infinity\", \"-Infinity\", \"-0\"";
// The placeholder takes the version that was read; the text names 1 as the only supported version.
inline constexpr std::string_view ir_version = "ir_version {} is not supported (expected 1)";
inline constexpr std::string_view empty_frontend = "member `frontend` must not be empty";
inline constexpr std::string_view bad_semantics = "semantics `{}` is not one of ts.subset.v1, py.subset.v1, rust.subset.v1";
// The count may be zero or more than one, since either refuses the program.
inline constexpr std::string_view entry_count = "exactly one top-level function must be the entry, found {}";
inline constexpr std::string_view duplicate_function = "two top-level functions have the id {}";
inline constexpr std::string_view unknown_function = "no top-level function has the id {}";
// These take the binding's id, so a message names a binding by id rather than by a source name.
inline constexpr std::string_view undeclared = "binding {} is used but never declared";
inline constexpr std::string_view declared_twice = "binding {} is declared twice";
inline constexpr std::string_view bad_target = "an assignment target must be a binding, member or index";
inline constexpr std::string_view out_of_scope = "binding {} is used outside the block that declares it";
// Takes the keyword; the program test expects "`break` outside a loop", with bad_ir's "core IR: "
// prefix in front of it.
inline constexpr std::string_view break_outside = "`{}` outside a loop";
inline constexpr std::string_view no_label = "`{}` names no enclosing loop labelled `{}`";
inline constexpr std::string_view empty_try = "a try needs a catch or a finally";
inline constexpr std::string_view unknown_builtin = "unknown builtin `{}`";
inline constexpr std::string_view builtin_semantics = "builtin `{}` does not exist under {}";
// The four placeholders, in order, are the builtin's name, the count it takes, a word for that
// count, and the count given.
inline constexpr std::string_view builtin_arity = "builtin `{}` takes {} {}, not {}";
inline constexpr std::string_view constant_kind = "a constant's value may not hold a `{}` node";
inline constexpr std::string_view constant_later = "a constant's value may read only an earlier constant, not binding {}";
inline constexpr std::string_view constant_assigned = "binding {} is a constant and cannot be assigned";
inline constexpr std::string_view too_deep = "nodes nested deeper than {} levels";

// These check text in the IR, which must be valid UTF-8 and must not hold a lone surrogate.
inline constexpr std::string_view not_utf8 = "text is not valid UTF-8";
inline constexpr std::string_view lone_surrogate = "text holds a lone surrogate";
inline constexpr std::string_view entry_called = "the entry function cannot be called from the program";
inline constexpr std::string_view durable_outside_entry = "`{}` is a durable operation: it may only run in the entry function";
// The placeholder takes the group's size, which is refused when it is outside 1 to 32.
inline constexpr std::string_view group_size = "a concurrent group takes 1 to 32 operations, this one has {}";
inline constexpr std::string_view group_member = "a concurrent group may only hold effect, sleep, wait and invoke operations, not `{}`";
// Adjacent string literals join into one message, and the single placeholder names the effect
// being called.
inline constexpr std::string_view effect_in_loop =
    "{} is called in a loop with an input that changes on each pass; an effect runs once per execution with one input: "
    "call it once with the whole list and loop over its result";
// The first placeholder takes the instructions counted between durable operations and the second
// the engine's cap.
inline constexpr std::string_view budget = "{} instructions run between two durable operations here; the engine runs at most {}";
inline constexpr std::string_view finally_loop =
    "this loop in a `finally` cannot yield (only the entry function's own code can), so a long one would exhaust "
    "the engine's budget of {} instructions: move it out of the `finally`, or the `try` into the entry function";
// In the limit messages, the first placeholder is the program's figure and the second is the
// engine's maximum.
inline constexpr std::string_view too_many_functions = "the program has {} functions; the engine allows at most {}";
inline constexpr std::string_view too_many_locals = "this function needs {} local slots; the engine allows at most {}";
inline constexpr std::string_view too_many_instructions = "this function compiles to {} instructions; the engine allows at most {}";
inline constexpr std::string_view string_too_long = "this string is {} bytes long; the engine allows at most {}";
inline constexpr std::string_view key_too_long = "this property name is {} bytes long; the engine allows at most {}";
// The placeholder takes the validator's reason for rejecting the built artifact.
inline constexpr std::string_view invalid_artifact = "internal error: the artifact fails validation: {}";
inline constexpr std::string_view internal = "internal error: {}";

}  // namespace nrx_backend::message
