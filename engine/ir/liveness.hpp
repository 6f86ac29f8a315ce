// Which locals are live before each instruction: a backward dataflow over
// local slots that follows jumps, fall-through and the edges an exception can
// take inside try regions. Runs on validated artifacts only.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/ir/artifact.hpp"

namespace nrx_ir {

// A set of local slots of one function: local i is bit i % 64 of word i / 64.
class LiveSet {
 public:
  explicit LiveSet(std::uint32_t length = 0) : words_((std::uint64_t{length} + 63) / 64), length_(length) {}

  std::uint32_t length() const { return length_; }
  const std::vector<std::uint64_t>& words() const { return words_; }

  bool contains(std::uint32_t local) const {
    return local < length_ && (words_[local / 64] >> (local % 64) & 1) != 0;
  }
  void insert(std::uint32_t local) {
    if (local < length_) words_[local / 64] |= std::uint64_t{1} << (local % 64);
  }
  void erase(std::uint32_t local) {
    if (local < length_) words_[local / 64] &= ~(std::uint64_t{1} << (local % 64));
  }
  // Adds the members of a set of the same length.
  void unite(const LiveSet& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] |= other.words_[i];
  }

  bool operator==(const LiveSet&) const = default;

 private:
  std::vector<std::uint64_t> words_;
  std::uint32_t length_;
};

class FunctionLiveness {
 public:
  FunctionLiveness(std::vector<LiveSet> live_before, std::uint32_t local_count)
      : live_before_(std::move(live_before)), empty_(local_count) {}

  // Whether `local` may be read on some path from `pc` before it is written.
  // Positions past the end have no live locals.
  bool is_live_at(Pc pc, std::uint32_t local) const {
    return (pc < live_before_.size() ? live_before_[pc] : empty_).contains(local);
  }

  const std::vector<LiveSet>& live_before() const { return live_before_; }

 private:
  std::vector<LiveSet> live_before_;
  LiveSet empty_;
};

namespace liveness {

using ProgramLiveness = std::unordered_map<FuncId, FunctionLiveness>;

FunctionLiveness analyze_function(const Function& function);

// One entry per function id; a later function with a repeated id replaces the
// earlier one.
ProgramLiveness analyze_program(const artifact::Program& program);

}  // namespace liveness
}  // namespace nrx_ir
