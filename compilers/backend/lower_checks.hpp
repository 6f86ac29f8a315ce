// Checks of the IR that several phases of the lowering share: the text of
// strings, the word for an expression's kind, a function's defaults.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "compilers/backend/ir.hpp"
#include "compilers/backend/refusal.hpp"

namespace nrx_backend::lower {

using Span = std::optional<ir::Span>;

// Effects, sleeps, waits, invokes and their groups.
bool is_durable(const ir::Expr& expr);

// The IR's word for the kind of an expression, as messages name it.
const char* kind_name(const ir::Expr& expr);

// Notes a refusal of text that is not UTF-8, naming a lone surrogate where
// it finds one.
void check_text(Noted& noted, const std::string& text, const Span& span);
// check_text, and the artifact's bound on a string's length.
void check_string(Noted& noted, const std::string& text, const Span& span,
                  fmt::format_string<std::size_t, std::size_t> too_long);

// The artifact's defaults of a function's parameters: its constants, the
// trailing absent ones left out.
std::vector<std::optional<nrx_ir::ConstValue>> param_defaults(Noted& noted, const ir::Function& def);

}  // namespace nrx_backend::lower
