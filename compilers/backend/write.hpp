// The artifact's text. Compact, object members in byte order of their keys.
// Strings escape only the quote, the backslash, LF, CR and TAB (the artifact
// reader refuses \u, so everything else is written raw); numbers take the
// shortest form that reads back as the same double, -0 included, and NaN
// and the infinities are written as the strings the reader expects.
#pragma once

#include <string>
#include <string_view>

#include "engine/ir/artifact.hpp"

namespace nrx_backend::write {

std::string artifact_text(const nrx_ir::Artifact& artifact);

// "sha256:" and the lower-case hex digest of the text.
std::string sha256(std::string_view text);

}  // namespace nrx_backend::write
