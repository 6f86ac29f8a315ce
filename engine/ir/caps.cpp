#include "engine/ir/caps.hpp"

#include <algorithm>

namespace nrx_ir {

bool EngineFeature::is_known(std::string_view name) {
  return std::ranges::find(kEngineFeatureNames, name) != kEngineFeatureNames.end();
}

bool HostCapability::is_known(std::string_view name) {
  return std::ranges::find(kHostCapabilityNames, name) != kHostCapabilityNames.end();
}

}  // namespace nrx_ir
