// Rust types as text, as the effect harness writes them: joined from their
// tokens, then taken apart as far as the scan needs (a reference's referent,
// a tuple's items, a vector's element, the arguments of `Option<…>`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rust_extract/tokens.hpp"

namespace norvane_rust_extract::types {

// The type of an integer literal without a suffix: Rust gives it the type
// of what it meets, `i32` when nothing tells.
inline constexpr std::string_view kInteger = "{integer}";
// A closure's type, which no one can write.
inline constexpr std::string_view kClosure = "{closure}";

// Tokens [from, to) as one type's text: `Vec<(String, f64)>`, `&'a str`.
std::string join(const std::vector<Token>& tokens, std::size_t from, std::size_t to);

// `&T`, `&mut T`, `&'a T`: T, the lifetime dropped; none for other types.
std::optional<std::string> referent(std::string_view type);
bool is_mut_reference(std::string_view type);

// The items of a tuple type `(A, B)`; none for other types.
std::optional<std::vector<std::string>> tuple_items(std::string_view type);

// `Head<A, B>`: its arguments when the head's last segment is `head`.
std::optional<std::vector<std::string>> arguments(std::string_view type, std::string_view head);

// What iterating a value of `type` yields by value: `Vec<T>`, `[T; N]`,
// `[T]`, `VecDeque<T>` give T; references are the caller's.
std::optional<std::string> element(std::string_view type);

// A value of `type` that has it without being made: `None::<T>.unwrap()`,
// with `0` for an integer literal's `{integer}` so that Rust infers it as
// it inferred the literal.
std::string witness(std::string_view type);

}  // namespace norvane_rust_extract::types
