// Inside the back end a refusal that leaves nothing sound to go on with (a
// document that does not follow the IR, an internal fault) unwinds the deep
// recursion of reading and lowering as an exception; compile and read_ir
// turn it into the CompileError they return, so it never leaves the module.
// A refusal of a program that is otherwise whole is noted instead and the
// lowering goes on, so that one compile reports every such refusal.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "compilers/backend/backend.hpp"
#include "compilers/backend/ir.hpp"
#include "compilers/backend/messages.hpp"

namespace nrx_backend {

struct Refusal {
  std::string message;
  std::optional<ir::Span> span;
};

template <class... Args>
[[noreturn]] void refuse(const std::optional<ir::Span>& span, fmt::format_string<Args...> format, Args&&... args) {
  throw Refusal{fmt::format(format, std::forward<Args>(args)...), span};
}

// Refusals noted so far, in the order they were found.
using Noted = std::vector<Refusal>;

template <class... Args>
void note(Noted& into, const std::optional<ir::Span>& span, fmt::format_string<Args...> format, Args&&... args) {
  into.push_back(Refusal{fmt::format(format, std::forward<Args>(args)...), span});
}

// A document that does not follow the IR's documentation.
template <class... Args>
[[noreturn]] void refuse_ir(const std::optional<ir::Span>& span, fmt::format_string<Args...> format, Args&&... args) {
  refuse(span, message::bad_ir, fmt::format(format, std::forward<Args>(args)...));
}

// The error a refusal becomes at the module's boundary.
CompileError error_at(const Refusal& refusal, const std::string& file);

}  // namespace nrx_backend
