// Finding the effect calls of a Rust program in its source text.
//
// A textual scan, not a parser: strings and comments are masked, the local
// names under which `effect` is imported are collected, and each call of one
// of them yields its key, its closure body and the bindings the body takes
// from the enclosing code, each with the type declared for it before the call.
// `nrx-rust-compile` builds an effect's input from these captures and the
// effect harness binds them back, so both must use this one scan.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane_rust_extract {

// A binding the closure body uses from outside the closure.
struct Capture {
  std::string name;
  std::string type_name;  // "f64", "bool" or "String"
};

// One effect call, in source order.
struct Closure {
  std::string key;
  std::string body;               // everything after the closure's second bar, trimmed
  std::vector<Capture> captures;  // in order of first use in the body
  // Where the body starts in the source, from 1; columns count characters.
  std::size_t line = 0;
  std::size_t column = 0;
};

// The effect calls of `source`, or the text of the first error found.
std::expected<std::vector<Closure>, std::string> extract(std::string_view source);

// The program's own `use` declarations at the top of the file, as written,
// but those of the product's crates and of the program's own modules: an
// effect body may name what they import.
std::vector<std::string> imports(std::string_view source);

// The names that `let`, `for` and closure parameters bind inside a closure
// body.
std::vector<std::string> declared_in_body(std::string_view body);

// Appends `word` to `captures` when it names a binding taken from outside the
// closure. `previous` is the character right before the word, `next` the first
// non-blank one after it (none when absent).
void consider_capture(std::string_view word, std::optional<char32_t> previous,
                      std::optional<char32_t> next, const std::vector<std::string>& declared,
                      std::vector<std::string>& captures);

}  // namespace norvane_rust_extract
