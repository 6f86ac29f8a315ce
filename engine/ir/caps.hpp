// Engine features and host capabilities: what an artifact may require and
// what this build offers.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace nrx_ir {

// The known names, in this build's order.
inline constexpr std::array<std::string_view, 8> kEngineFeatureNames = {
    "ts.control_flow", "durable.effect", "durable.sleep", "durable.wait_for_event",
    "durable.invoke", "durable.concurrent_group", "ts.exceptions", "lang.compute",
};
inline constexpr std::array<std::string_view, 7> kHostCapabilityNames = {
    "host.persist_checkpoint", "host.persist_checkpoint_delta", "host.effect", "host.timer",
    "host.event", "host.child", "host.fetch_artifact",
};

struct EngineFeature {
  std::string name;
  static bool is_known(std::string_view name);
  bool operator==(const EngineFeature&) const = default;
};

struct HostCapability {
  std::string name;
  static bool is_known(std::string_view name);
  bool operator==(const HostCapability&) const = default;
};

// The engine features a build supports.
struct FeatureSet {
  std::vector<EngineFeature> features;

  static FeatureSet current_engine();
  bool contains(std::string_view name) const;
  bool operator==(const FeatureSet&) const = default;
};

// What the running build offers; built fresh on each call.
struct EngineCaps {
  FeatureSet engine_features;
  std::vector<HostCapability> host_capabilities;

  static EngineCaps current();
  bool operator==(const EngineCaps&) const = default;
};

}  // namespace nrx_ir
