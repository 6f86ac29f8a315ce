// `norvane bench` and `norvane verify`: select one program of the project,
// gather its input, events and effect source, measure it (and for `verify`
// crash and resume it), print the summary, write the report when asked, and
// fail when a recovery failed.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/model.hpp"
#include "cli/faults.hpp"
#include "cli/config.hpp"
#include "verify/effects.hpp"
#include "verify/report.hpp"

namespace norvane_verify::bench {

// The raw values of the command line.
struct LaunchArgs {
  bool verify = false;
  std::string program{};
  std::optional<std::string> input{};
  std::optional<std::string> effects{};
  std::optional<std::string> events{};
  // Absent for `bench`.
  std::optional<norvane_cli::cli::Faults> faults{};
  std::optional<std::string> out{};
};

// Where the summary and the closing line go: standard output, unless a test
// says otherwise.
using Print = std::function<void(std::string_view)>;

CliResult<> launch(bool verify, const std::string& program, const std::optional<std::string>& input,
                   const std::optional<std::string>& effects,
                   const std::optional<std::string>& events,
                   std::optional<norvane_cli::cli::Faults> faults,
                   const std::optional<std::string>& out);

// Everything after the adapters exist, from discovery to the verdict. Every
// adapter of the registry is shut down before it returns, whatever the outcome.
CliResult<> launch_with(const LaunchArgs& args, const norvane_cli::config::ProjectConfig& config,
                        SharedRegistry registry, const Print& print);

// The one program whose id, or whose cloud slug, is `name`.
CliResult<const norvane_adapters::model::Program*> select_program(
    std::span<const norvane_adapters::model::Program> programs, std::string_view name);

// The events to queue, from an object of name to payload or payload array:
// names in byte order, each array's payloads in order.
CliResult<std::vector<std::pair<std::string, nlohmann::json>>> read_events(
    const std::optional<std::string>& events);

// The input of the run. Without `--input` a program receives one empty
// object, unless its entry function takes no parameter: then nothing, since
// some languages refuse an argument they did not declare.
CliResult<nlohmann::json> read_input(const std::optional<std::string>& input,
                                     std::string_view artifact_json);

// The error of a `verify` whose probes found a failed recovery; success for
// `bench`.
CliResult<> verdict_error(const Report& report);

}  // namespace norvane_verify::bench
