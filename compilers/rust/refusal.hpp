// A refusal names the place in the source where the program leaves the
// subset. Inside the front end it unwinds the recursive descent as an
// exception; `compile` turns it into the CompileError it returns, so it never
// leaves the module.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace nrx_rust {

// Lines and columns from 1; columns count characters, not bytes.
struct Pos {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  bool operator==(const Pos&) const = default;
};

// `begin` and `end` are byte offsets into the source, end exclusive.
struct Span {
  Pos start;
  Pos end;
  std::size_t begin = 0;
  std::size_t finish = 0;
};

struct Refusal {
  Span span;  // of the construct refused; `span.start` is the place reported
  std::string message;
};

template <class... Args>
[[noreturn]] void refuse(const Span& span, fmt::format_string<Args...> format, Args&&... args) {
  throw Refusal{span, fmt::format(format, std::forward<Args>(args)...)};
}

// A place without an extent: a character the lexer stops at.
template <class... Args>
[[noreturn]] void refuse(Pos pos, fmt::format_string<Args...> format, Args&&... args) {
  refuse(Span{pos, pos, 0, 0}, format, std::forward<Args>(args)...);
}

}  // namespace nrx_rust
