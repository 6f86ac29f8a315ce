// For tests: an adapter whose every answer the test sets.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "adapters/adapter.hpp"

namespace norvane_adapters::test {

class ScriptedAdapter final : public LanguageAdapter {
 public:
  ScriptedAdapter(std::string id, std::vector<std::string_view> extensions)
      : id_(std::move(id)), extensions_(std::move(extensions)) {}

  // What `version` answers; "26.10.3" unless set.
  CliResult<std::string> version_answer = std::string(kRequiredCompilerVersion);
  // What `available` answers; usable unless set.
  CliResult<> available_answer = {};
  // Artifact JSON by project-relative file; a file missing here compiles to
  // a program whose entry function is named "main".
  std::map<std::string, std::string> artifacts;
  // The files `compile` was asked for, in order.
  std::vector<std::string> compiled;
  // The effects of every program compiled here.
  std::vector<model::Effect> effects;
  // What `run_effect` answers by key; no local handler for a key missing here.
  std::map<std::string, CliResult<std::optional<nlohmann::json>>> effect_answers;
  // The keys `run_effect` was asked for, in order, and the number of shutdowns.
  std::vector<std::string> effect_calls;
  int shutdowns = 0;
  // What `effect_bundle` answers; none unless set.
  CliResult<std::optional<nlohmann::json>> bundle_answer = std::nullopt;
  // The ids of the programs `effect_bundle` was asked for, in order.
  std::vector<std::string> bundled;

  std::string_view language_id() const override { return id_; }
  std::span<const std::string_view> aliases() const override { return {}; }
  std::string_view semantics_version() const override { return "test.v1"; }
  bool matches(std::string_view file) const override {
    return adapter::matches_extension(file, extensions_);
  }
  CliResult<> available() override { return available_answer; }
  CliResult<std::string> version() override { return version_answer; }
  std::string program_id(std::string_view stem, const std::filesystem::path&,
                         const std::filesystem::path&, std::string_view) const override {
    return std::string(stem);
  }
  CliResult<Compiled> compile(const CompileRequest& request) override {
    compiled.emplace_back(request.file);
    const auto found = artifacts.find(std::string(request.file));
    std::string artifact = found != artifacts.end()
                               ? found->second
                               : R"({"program":{"entry":0,"functions":[{"id":0,"name":"main"}]}})";
    return Compiled{std::move(artifact), "hash", std::string(kRequiredCompilerVersion), effects};
  }
  CliResult<std::optional<nlohmann::json>> run_effect(const model::Effect&, std::string_view key,
                                                      const nlohmann::json&) override {
    effect_calls.emplace_back(key);
    const auto found = effect_answers.find(std::string(key));
    if (found == effect_answers.end()) return std::nullopt;
    return found->second;
  }
  CliResult<std::optional<nlohmann::json>> effect_bundle(const model::Program& program,
                                                         const std::filesystem::path&) override {
    bundled.push_back(program.id);
    return bundle_answer;
  }
  std::optional<std::vector<ScaffoldFile>> scaffold(std::string_view, bool) const override {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> watch_paths(const std::filesystem::path&,
                                                 std::span<const model::Program>) const override {
    return {};
  }
  void shutdown() override { ++shutdowns; }

 private:
  std::string id_;
  std::vector<std::string_view> extensions_;
};

}  // namespace norvane_adapters::test
