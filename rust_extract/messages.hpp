// What the effect scan says, in one place. Each text is the reason of a
// problem at its place; the compiler shows it as a refusal, the effect
// harness as the reason it cannot build.
#pragma once

#include <string_view>

namespace norvane_rust_extract::msg {

inline constexpr std::string_view kUnclosedCall = "this effect call is not closed";
inline constexpr std::string_view kNotAClosure =
    "an effect takes a key and a closure, as in `effect(\"key\", move || …)`";
inline constexpr std::string_view kHasParameters =
    "an effect closure takes no parameters: it captures the bindings it uses, as in "
    "`move || amount * 2.0`";
inline constexpr std::string_view kDuplicateKey =
    "the effect key `{}` is used twice: give each effect a key of its own";
// {0}: the closure's line; {1}: the capture; {2}: the rewrite.
inline constexpr std::string_view kNeedsType =
    "the effect closure at line {0} captures `{1}`, whose type the effect harness cannot tell "
    "from where it is bound: {2}";
// The rewrites of kNeedsType, by the way the capture is bound; {0} is
// `mut ` or nothing, {1} the name, {2} the type.
inline constexpr std::string_view kWriteTypeInLet = "write it there, as in `let {0}{1}: {2} = …;`";
inline constexpr std::string_view kWriteTypeOnParameter = "write it there, as in `{1}: {2}`";
inline constexpr std::string_view kBindWithType =
    "bind it with its type before the effect, as in `let {0}{1}: {2} = {1}.clone();`";
inline constexpr std::string_view kUnknownType = "<its type>";
inline constexpr std::string_view kNotBound =
    "the effect closure captures `{}`, which is not a binding here";
inline constexpr std::string_view kCapturedClosure =
    "the effect closure uses `{0}`, a closure of the program, which cannot travel in the "
    "effect's input: write `{0}` as a function of the file (`fn {0}(…) -> … {{ … }}`), which "
    "the effect harness takes along";
inline constexpr std::string_view kDurableInEffect =
    "`{}` is a durable operation: it runs in `main`, not inside an effect closure";
inline constexpr std::string_view kMutCapture =
    "the effect closure at line {0} captures `{1}`, a `&mut` borrow, which cannot travel in the "
    "effect's input: the effect changes a copy of its own, so capture a copy (`let {1}_copy = "
    "{1}.clone();`) and return what it computes";

}  // namespace norvane_rust_extract::msg
