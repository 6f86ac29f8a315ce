// The effect bundle of a TypeScript or JavaScript program: worker.js with the
// callbacks' source as its handlers.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "adapters/model.hpp"

namespace norvane_adapters::bundles {

// Never fails; a program without effects gets a worker with no handlers.
nlohmann::json typescript_effect_bundle(const model::Program& program);
std::string javascript_worker(std::span<const model::Effect> effects);

}  // namespace norvane_adapters::bundles
