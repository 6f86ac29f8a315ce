/*
 * Checks the text of IR strings and names, and collects function parameter defaults, for use
 * during lowering. Each check records its finding in the caller's Noted through note() and does
 * not stop the lowering. check_string runs check_text first and then checks the length, so a
 * string that is both bad and too long gets two notes.
 */
#include "compilers/backend/lower_checks.hpp"

#include "base/utf8.hpp"
#include "compilers/backend/messages.hpp"
#include "compilers/backend/refusal.hpp"
#include "engine/ir/validate.hpp"

namespace nrx_backend::lower {

bool is_durable(const ir::Expr& expr) {
  return std::holds_alternative<ir::Effect>(expr.node) || std::holds_alternative<ir::Sleep>(expr.node) ||
         std::holds_alternative<ir::Wait>(expr.node) || std::holds_alternative<ir::Invoke>(expr.node) ||
         std::holds_alternative<ir::Group>(expr.node);
}

const char* kind_name(const ir::Expr& expr) {
  // The names must stay in the same order as the alternatives of ir::Expr::Node, because an
  // expression's kind is read by its variant index.
  static constexpr const char* names[] = {"constant", "binding", "unary", "binary", "logical", "cond", "object",
                                          "array", "member", "index", "length", "call", "call_value",
                                          "function", "function_ref", "effect", "sleep", "wait", "invoke",
                                          "group", "builtin"};
  // Fails the build whenever an alternative is added to or removed from Node without the table
  // changing with it.
  static_assert(std::size(names) == std::variant_size_v<ir::Expr::Node>);
  // A group is named by its kind ("all" or "any") rather than by the table's "group" entry.
  if (auto* group = std::get_if<ir::Group>(&expr.node)) return group->kind == ir::GroupKind::All ? "all" : "any";
  return names[expr.node.index()];
}

void check_text(Noted& noted, const std::string& text, const Span& span) {
  if (nrx_base::utf8::is_valid(text)) return;
  // A lone surrogate read from a \u escape is kept as ED A0..BF xx.
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (byte(i) == 0xED && byte(i + 1) >= 0xA0 && byte(i + 1) <= 0xBF && (byte(i + 2) & 0xC0) == 0x80) {
      note(noted, span, message::lone_surrogate);
      return;
    }
  }
  // No surrogate pattern was found, so the generic refusal is used.
  note(noted, span, message::not_utf8);
}

void check_string(Noted& noted, const std::string& text, const Span& span,
                  fmt::format_string<std::size_t, std::size_t> too_long) {
  check_text(noted, text, span);
  if (text.size() > nrx_ir::validate::kMaxStringLength) {
    note(noted, span, too_long, text.size(), std::size_t{nrx_ir::validate::kMaxStringLength});
  }
}

// Each default string is checked at the function's span, since a parameter has no span of its own.
std::vector<std::optional<nrx_ir::ConstValue>> param_defaults(Noted& noted, const ir::Function& def) {
  std::vector<std::optional<nrx_ir::ConstValue>> out;
  for (const ir::Param& param : def.params) {
    if (param.default_value) {
      if (auto* text = std::get_if<std::string>(&param.default_value->value)) {
        check_string(noted, *text, def.span, message::string_too_long);
      }
    }
    // Absent defaults are kept at their positions, so index i still matches parameter i.
    out.push_back(param.default_value);
  }
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

}  // namespace nrx_backend::lower
