// The TypeScript compiler helper: one long-lived `node` process per adapter,
// spoken to with one JSON request line and one JSON reply line at a time.
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "adapters/model.hpp"

namespace norvane_adapters::compile {

// The start of every error for a helper script or `node` that cannot be had.
inline constexpr std::string_view kMissingCompiler =
    "The TypeScript compiler is missing. Reinstall the CLI with `npm install -g norvane`.";

// The running helper process. It owns the process's pipes; a thread of its
// own keeps the last 4000 bytes of the process's standard error (and so keeps
// that pipe drained). A process that has exited or misbehaves is not
// restarted: every later call fails until the owner shuts it down.
//
// Lock order: the Helper's own lock, then its standard-error tail's lock.
class Helper {
 public:
  // Starts `node script` with all three streams piped, the environment and
  // working directory inherited.
  static CliResult<Helper> spawn(const std::filesystem::path& script);

  Helper(Helper&&) noexcept;
  Helper& operator=(Helper&&) noexcept;
  ~Helper();

  // Numbers the request (`id` from 1 per process), writes it as one compact
  // line with its keys in byte order and reads one reply line. Replies are
  // matched to requests by order alone.
  CliResult<nlohmann::json> call(nlohmann::json request);

  // Asks the process to stop and waits for it; every failure is ignored. The
  // Helper is empty afterwards.
  void shutdown();

  // The standard-error tail as it is now.
  std::string stderr_tail() const;

 private:
  struct State;
  explicit Helper(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Compiles one TypeScript or JavaScript file in the helper.
CliResult<Compiled> compile_typescript(Helper& helper, std::string_view source,
                                       std::string_view file, std::string_view program_id);

// The helper's compiler version; empty when its reply names none.
CliResult<std::string> compiler_version(Helper& helper);

// Runs the effect callback the helper knows as `handler_id` on `input`; its
// value, null when the reply carries none.
CliResult<nlohmann::json> run_handler(Helper& helper, std::string_view handler_id,
                                      const nlohmann::json& input);

// The name of the function exported by a line "export default async function
// NAME", or "default".
std::string default_export(std::string_view source);

}  // namespace norvane_adapters::compile
