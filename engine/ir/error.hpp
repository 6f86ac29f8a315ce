/*
 * Defines IrError, the single value type for every failure of reading or validating an artifact.
 * kind holds one alternative, each carrying the fields its message needs. Every alternative
 * defaults ==, so two errors are equal only with the same alternative and equal fields, which the
 * decode tests rely on. display() renders the text.
 */
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.hpp"
#include "engine/ir/artifact.hpp"

namespace nrx_ir {

// The one error of the artifact module: what the reader and validation report.
struct IrError {
  struct UnsupportedFormatVersion {
    std::uint32_t found;
    std::uint32_t supported;
    bool operator==(const UnsupportedFormatVersion&) const = default;
  };
  struct UnsupportedEngineFeature {
    std::string feature;
    bool operator==(const UnsupportedEngineFeature&) const = default;
  };
  struct UnsupportedHostCapability {
    std::string capability;
    bool operator==(const UnsupportedHostCapability&) const = default;
  };
  struct NoFunctions {
    bool operator==(const NoFunctions&) const = default;
  };
  struct MissingEntry {
    FuncId id;
    bool operator==(const MissingEntry&) const = default;
  };
  struct DuplicateFunction {
    FuncId id;
    bool operator==(const DuplicateFunction&) const = default;
  };
  struct JumpOutOfRange {
    FuncId function;
    Pc target;
    // Instruction count of the function, shown beside the bad target.
    std::uint64_t count;
    bool operator==(const JumpOutOfRange&) const = default;
  };
  struct MissingSpan {
    FuncId function;
    // Position of the instruction that lacks a span.
    std::uint64_t index;
    bool operator==(const MissingSpan&) const = default;
  };
  struct EmptyArtifactHash {
    bool operator==(const EmptyArtifactHash&) const = default;
  };
  struct EmptyFrontendId {
    bool operator==(const EmptyFrontendId&) const = default;
  };
  struct UnsupportedSemantics {
    std::string version;
    bool operator==(const UnsupportedSemantics&) const = default;
  };
  struct LocalOutOfRange {
    FuncId function;
    std::uint32_t local;
    std::uint32_t count;
    bool operator==(const LocalOutOfRange&) const = default;
  };
  struct LimitExceeded {
    // A string_view stores no text of its own, so whatever builds this must pass text that
    // outlives the error.
    std::string_view what;  // always a static text
    std::uint64_t value;
    std::uint64_t limit;
    bool operator==(const LimitExceeded&) const = default;
  };
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };

  using Kind = std::variant<UnsupportedFormatVersion, UnsupportedEngineFeature, UnsupportedHostCapability,
                            NoFunctions, MissingEntry, DuplicateFunction, JumpOutOfRange, MissingSpan,
                            EmptyArtifactHash, EmptyFrontendId, UnsupportedSemantics, LocalOutOfRange,
                            LimitExceeded, Invalid>;

  // Exactly one alternative at a time; the default-constructed value is UnsupportedFormatVersion,
  // the first alternative.
  Kind kind;

  // The display text, used verbatim wherever the error becomes text.
  std::string display() const;

  // Compares kind: same alternative and equal fields.
  bool operator==(const IrError&) const = default;
};

// The build fails if IrError stops meeting nrx_base::DisplayedError.
static_assert(nrx_base::DisplayedError<IrError>);

}  // namespace nrx_ir
