/*
 * Answers name questions against the fixed name arrays: whether a feature or capability name is
 * known, and the full sets this build offers, listed in array order.
 */
#include "engine/ir/caps.hpp"

#include <algorithm>

namespace nrx_ir {

bool EngineFeature::is_known(std::string_view name) {
  return std::ranges::find(kEngineFeatureNames, name) != kEngineFeatureNames.end();
}

bool HostCapability::is_known(std::string_view name) {
  return std::ranges::find(kHostCapabilityNames, name) != kHostCapabilityNames.end();
}

FeatureSet FeatureSet::current_engine() {
  FeatureSet set;
  // Each call builds a new set, ordered as kEngineFeatureNames is.
  for (std::string_view name : kEngineFeatureNames) set.features.push_back({std::string(name)});
  return set;
}

bool FeatureSet::contains(std::string_view name) const {
  return std::ranges::any_of(features, [name](const EngineFeature& f) { return f.name == name; });
}

EngineCaps EngineCaps::current() {
  EngineCaps caps{FeatureSet::current_engine(), {}};
  for (std::string_view name : kHostCapabilityNames) caps.host_capabilities.push_back({std::string(name)});
  return caps;
}

}  // namespace nrx_ir
