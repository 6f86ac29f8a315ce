// The compiler back end: core IR in, program artifact text out.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/version.hpp"
#include "compilers/backend/ir.hpp"

namespace nrx_backend {

// The version every artifact states as its front end's.
inline constexpr std::string_view kFrontendVersion = nrx_base::kCompilerVersion;

// Why a program was refused, and where.
struct CompileError {
  std::string message;
  std::string file;
  std::uint32_t line = 0;  // 0 when no node could be named
  std::uint32_t column = 0;

  // "file:line:column: message", as nrx-rust-compile prints it.
  std::string display() const;
  // The one line that nrx-backend prints on standard error (no line feed).
  std::string json_line() const;
  bool operator==(const CompileError&) const = default;
};
static_assert(nrx_base::DisplayedError<CompileError>);

// Every refusal of a document, in source order, each once; never empty.
using CompileErrors = std::vector<CompileError>;

// Reads IR JSON text into a document; the first fault of its shape.
std::expected<ir::Document, CompileError> read_ir(std::string_view text);

// Lowers a document to artifact JSON text: the same document always gives
// the same bytes. Refused, it gives the front end's refusals that the
// document lists together with its own.
std::expected<std::string, CompileErrors> compile(const ir::Document& document);

// read_ir, then compile.
std::expected<std::string, CompileErrors> compile_json(std::string_view text);

}  // namespace nrx_backend
