// Checks an artifact once against what this build can run, before anything runs.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/ir/artifact.hpp"
#include "engine/ir/caps.hpp"
#include "engine/ir/error.hpp"

namespace nrx_ir::validate {

inline constexpr std::uint32_t kSupportedFormatVersion = 1;
inline constexpr std::array<std::string_view, 3> kSupportedSemantics = {"ts.subset.v1", "py.subset.v1",
                                                                          "rust.subset.v1"};
inline constexpr std::uint64_t kMaxFunctions = 1024;
inline constexpr std::uint64_t kMaxLocals = 4096;
inline constexpr std::uint64_t kMaxInstructions = 100000;
inline constexpr std::uint64_t kMaxJoinBranches = 32;
inline constexpr std::uint64_t kMaxStringLength = 1048576;
// The continuation keeps one closure entry per function id up to the largest
// id a LoadFunc names, so that id bounds the entry list's size.
inline constexpr std::uint64_t kMaxLoadFuncId = 65535;

// Success, or the first fault found.
std::expected<void, IrError> validate(const Artifact& artifact, const EngineCaps& caps);

}  // namespace nrx_ir::validate
