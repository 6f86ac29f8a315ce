#include "adapters/typescript/helper.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "adapters/discovery.hpp"
#include "base/utf8.hpp"
#include "cli/json_access.hpp"
#include "cli/text.hpp"
#include "system/process.hpp"
#include "system/tools.hpp"

namespace norvane_adapters::compile {
namespace {

using nlohmann::json;
using norvane_cli::json_access::member;
using norvane_system::paths::UniqueFd;

constexpr std::string_view kNode = "node";
constexpr std::string_view kDefaultExportPrefix = "export default async function ";
constexpr std::string_view kInvalidJson = "The TypeScript compiler returned invalid JSON: {}";
constexpr std::string_view kStopped = "The TypeScript compiler stopped before it replied ({}).";
constexpr std::string_view kShutdownLine = "{\"id\":0,\"op\":\"shutdown\"}\n";
constexpr std::string_view kCompileFailed = "Compilation failed";
constexpr std::string_view kCompileFailedText = "Compilation failed.";
constexpr std::string_view kEffectFailed = "effect failed";
constexpr std::size_t kBufferSize = 8 * 1024;
constexpr std::size_t kTailLimit = 4000;
// How long a reply that ended with the stream waits for the process's last
// standard-error lines to reach the tail, and then for its end.
constexpr std::chrono::seconds kTailSettle{2};
constexpr std::chrono::milliseconds kEndPoll{10};

std::error_code last_error() { return {errno, std::system_category()}; }

// The last output of the process on standard error, shared with its reader.
struct Tail {
  mutable std::mutex mutex;
  std::condition_variable ended_cv;
  std::string text;
  bool ended = false;

  // Keeps at most kTailLimit bytes, dropping whole characters from the front.
  void append(std::string_view line) {
    const std::lock_guard lock(mutex);
    text += line;
    if (text.size() <= kTailLimit) return;
    std::size_t cut = text.size() - kTailLimit;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
    text.erase(0, cut);
  }

  void end() {
    {
      const std::lock_guard lock(mutex);
      ended = true;
    }
    ended_cv.notify_all();
  }
};

// Reads the process's standard error line by line until it ends. A line that
// is not UTF-8 is kept with replacement characters: stopping would leave the
// pipe undrained, and a process writing to it would block or fail.
void read_stderr(UniqueFd fd, std::shared_ptr<Tail> tail) {
  std::vector<char> buffer(kBufferSize);
  std::string line;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buffer.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t end; (end = line.find('\n', start)) != std::string::npos; start = end + 1) {
      tail->append(
          nrx_base::utf8::lossy(std::string_view(line).substr(start, end + 1 - start)));
    }
    line.erase(0, start);
  }
  if (!line.empty()) tail->append(nrx_base::utf8::lossy(line));
  tail->end();
}

// The buffered reader over the process's standard output.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)), buffer_(kBufferSize) {}

  // Everything up to and including the next line feed, or up to the end of
  // the stream; a reply holding a whole artifact may be megabytes long.
  std::expected<std::string, std::error_code> read_line() {
    std::string line;
    for (;;) {
      const std::string_view pending(buffer_.data() + begin_, end_ - begin_);
      if (const std::size_t lf = pending.find('\n'); lf != std::string_view::npos) {
        line.append(pending.substr(0, lf + 1));
        begin_ += lf + 1;
        return line;
      }
      line.append(pending);
      begin_ = end_ = 0;
      const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(last_error());
      if (n == 0) return line;
      end_ = static_cast<std::size_t>(n);
    }
  }

 private:
  UniqueFd fd_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The JSON reader's own words, without the library's exception tag.
std::string parse_error_text(const json::parse_error& error) {
  std::string_view what = error.what();
  if (what.starts_with("[json.exception.")) {
    if (const std::size_t close = what.find("] "); close != std::string_view::npos)
      what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// A string member; none when absent, of another type, or when the reply is
// not an object.
std::optional<std::string> string_member(const json& object, std::string_view key) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Only the boolean false marks a failure.
bool failed(const json& reply) {
  const json* ok = member(reply, "ok");
  return ok != nullptr && ok->is_boolean() && !ok->get<bool>();
}

model::Effect effect_from(const json& element) {
  model::Effect effect;
  effect.key = string_member(element, "key").value_or("");
  effect.id = string_member(element, "id");
  effect.source = string_member(element, "source");
  return effect;
}

}  // namespace

struct Helper::State {
  std::mutex mutex;
  norvane_system::paths::Child child;
  UniqueFd stdin_fd;
  LineReader stdout_reader;
  std::uint64_t next_id = 0;
  std::shared_ptr<Tail> stderr_tail;
  // How the process ended, once a request found it gone.
  std::optional<norvane_system::paths::ExitStatus> ended;

  // The process's last standard-error lines, trimmed. Once its output has
  // ended they are given a moment (kTailSettle) to reach the tail.
  std::string last_words(bool output_ended) {
    std::unique_lock tail_lock(stderr_tail->mutex);
    if (output_ended) {
      stderr_tail->ended_cv.wait_for(tail_lock, kTailSettle, [&] { return stderr_tail->ended; });
    }
    return std::string(norvane_cli::text::trim(stderr_tail->text));
  }

  // Why a request got no reply when the process has ended: how it ended,
  // then its last words. None while it still runs.
  std::optional<CliError> stopped() {
    std::string tail = last_words(true);
    const auto deadline = std::chrono::steady_clock::now() + kTailSettle;
    while (!ended) {
      const auto status = child.try_wait();
      if (status && *status) {
        ended = **status;
      } else if (!status || std::chrono::steady_clock::now() >= deadline) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(kEndPoll);
      }
    }
    std::string text = fmt::format(kStopped, ended->text());
    if (!tail.empty()) text += "\n" + tail;
    return CliError::plain(std::move(text));
  }

  // Closing standard input first lets a process that reads to the end stop
  // by itself; the child is then killed and reaped if it was never waited for.
  ~State() { stdin_fd.reset(); }
};

Helper::Helper(std::unique_ptr<State> state) : state_(std::move(state)) {}
Helper::Helper(Helper&&) noexcept = default;
Helper& Helper::operator=(Helper&&) noexcept = default;
Helper::~Helper() = default;

CliResult<Helper> Helper::spawn(const std::filesystem::path& script) {
  const std::vector<std::string> args = {script.string()};
  auto started = norvane_system::paths::spawn(std::string(kNode), args,
                                              {.extra_env = norvane_system::paths::compiler_env()});
  if (!started) {
    return std::unexpected(
        CliError::plain(fmt::format("{} {}", kMissingCompiler, started.error().message())));
  }
  auto tail = std::make_shared<Tail>();
  try {
    std::thread(read_stderr, std::move(started->error), tail).detach();
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "norvane: cannot start a thread: %s\n", error.what());
    std::abort();
  }
  auto state = std::unique_ptr<State>(new State{
      .mutex = {},
      .child = std::move(started->process),
      .stdin_fd = std::move(started->input),
      .stdout_reader = LineReader(std::move(started->output)),
      .next_id = 0,
      .stderr_tail = std::move(tail),
      .ended = std::nullopt,
  });
  return Helper(std::move(state));
}

CliResult<json> Helper::call(json request) {
  State& state = *state_;
  const std::lock_guard lock(state.mutex);
  request["id"] = ++state.next_id;
  // Keys come out in byte order: nlohmann keeps object members sorted.
  std::string line = request.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  if (auto written = norvane_cli::text::write_all(state.stdin_fd.get(), line); !written) {
    // A broken pipe: the process is gone, and how it went is the news.
    if (written.error() == std::errc::broken_pipe) {
      if (auto stopped = state.stopped()) return std::unexpected(std::move(*stopped));
    }
    return std::unexpected(CliError::plain(written.error().message()));
  }
  auto reply = state.stdout_reader.read_line();
  if (!reply) return std::unexpected(CliError::plain(reply.error().message()));
  // Cut short by the end of the stream: the process is going.
  const bool cut_short = reply->empty() || reply->back() != '\n';
  try {
    return json::parse(norvane_cli::text::trim(*reply));
  } catch (const json::parse_error& error) {
    if (cut_short) {
      if (auto stopped = state.stopped()) return std::unexpected(std::move(*stopped));
    }
    const std::string tail = state.last_words(cut_short);
    std::string message = fmt::format(kInvalidJson, parse_error_text(error));
    if (!tail.empty()) message += "\n" + tail;
    return std::unexpected(CliError::plain(std::move(message)));
  }
}

void Helper::shutdown() {
  if (!state_) return;
  {
    State& state = *state_;
    const std::lock_guard lock(state.mutex);
    (void)norvane_cli::text::write_all(state.stdin_fd.get(), kShutdownLine);
    state.stdin_fd.reset();
    (void)state.child.wait();
  }
  state_.reset();
}

std::string Helper::stderr_tail() const {
  const std::lock_guard lock(state_->stderr_tail->mutex);
  return state_->stderr_tail->text;
}

CliResult<Compiled> compile_typescript(Helper& helper, std::string_view source,
                                       std::string_view file, std::string_view program_id) {
  auto reply = helper.call(
      json{{"op", "compile"}, {"source", source}, {"filename", file}, {"programId", program_id}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (failed(*reply)) {
    return std::unexpected(
        compile_failure(kCompileFailed, file,
                        string_member(*reply, "error").value_or(std::string(kCompileFailedText))));
  }
  Compiled compiled{
      .artifact_json = string_member(*reply, "artifactJson").value_or(""),
      .artifact_hash = string_member(*reply, "artifactHash").value_or(""),
      .frontend_version = string_member(*reply, "compilerVersion").value_or(""),
      .effects = {},
  };
  if (const json* effects = member(*reply, "effects"); effects != nullptr && effects->is_array()) {
    for (const json& element : *effects) compiled.effects.push_back(effect_from(element));
  }
  return compiled;
}

CliResult<std::string> compiler_version(Helper& helper) {
  auto reply = helper.call(json{{"op", "version"}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  return string_member(*reply, "compilerVersion").value_or("");
}

CliResult<json> run_handler(Helper& helper, std::string_view handler_id, const json& input) {
  auto reply = helper.call(json{{"op", "effect"}, {"handlerId", handler_id}, {"input", input}});
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (failed(*reply)) {
    return std::unexpected(
        CliError::plain(string_member(*reply, "error").value_or(std::string(kEffectFailed))));
  }
  const json* value = member(*reply, "value");
  return value != nullptr ? *value : json(nullptr);
}

std::string default_export(std::string_view source) {
  const auto is_name_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$';
  };
  while (!source.empty()) {
    const std::size_t end = source.find('\n');
    std::string_view line = source.substr(0, end);
    source = end == std::string_view::npos ? std::string_view() : source.substr(end + 1);
    // Trimming also drops the carriage return of a CRLF line end.
    line = norvane_cli::text::trim(line);
    if (!line.starts_with(kDefaultExportPrefix)) continue;
    line.remove_prefix(kDefaultExportPrefix.size());
    const auto name_end = std::ranges::find_if_not(line, is_name_char);
    if (name_end != line.begin()) return std::string(line.begin(), name_end);
  }
  return "default";
}

}  // namespace norvane_adapters::compile
