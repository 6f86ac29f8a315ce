// For tests: effect bundles written out as files and their workers run by the
// shims in testdata/bundles, which stand in for the cloud's worker runtime.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace norvane_adapters::bundles::test {

// Writes every file of `bundle` into `dir`, Base64 contents decoded, beside a
// package.json that makes its JavaScript files modules.
void write_bundle(const std::filesystem::path& dir, const nlohmann::json& bundle);

// Runs the worker written in `dir` (worker.py under python3, else worker.js
// under node, with the module loader when there is an effects.wasm). Each
// call is a JSON array of request bodies sent at once; the answer is the
// shim's standard output: "STATUS BODY" per request, then "TOKEN=..." per call.
std::string run_worker(const std::filesystem::path& dir, const std::vector<nlohmann::json>& calls);

}  // namespace norvane_adapters::bundles::test
