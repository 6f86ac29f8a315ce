// Effect bundles: the source files of the small worker that the cloud runs
// for a program's effects, one bundle per program and language. What every
// language's bundle shares is here; each worker sits in its language's folder
// as a real file (TypeScript and Python workers get the callbacks' source
// between the braces of their empty `handlers`; a Rust bundle carries the
// effect harness built for WebAssembly and a fixed worker that drives it).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "adapters/model.hpp"

namespace norvane_adapters::bundles {

// The "effects.json" entry: the effect keys in the program's order.
nlohmann::json bundle_manifest(std::span<const model::Effect> effects);

// Standard Base64 with padding and no line breaks.
std::string base64(std::span<const std::uint8_t> bytes);

// Compact JSON that never throws: a key that is not UTF-8 is written with
// replacement characters.
std::string compact(const nlohmann::json& value);

// One file of a bundle, and its entry point.
nlohmann::json file_entry(std::string_view path, std::string contents);
nlohmann::json worker_entry(std::string_view path, std::string contents);
nlohmann::json bundle(std::string_view language, nlohmann::json files);

// `worker` with `entries` put right after the first `opening` (the line that
// opens its handler table).
std::string with_handlers(std::string_view worker, std::string_view opening,
                          std::string_view entries);

}  // namespace norvane_adapters::bundles
