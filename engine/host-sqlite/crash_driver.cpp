// Drives a fixture in a process of its own, for the test that kills a drive
// for real: with a crash target the process ends itself with SIGKILL at that
// point. Each effect call is appended to a log first; the effect "second"
// fails with a provider error, as an effect server that is gone does.
//   nrx_host_crash_driver DB ARTIFACT CHILD_ARTIFACT CALL_LOG start|resume|cancel [TARGET]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "engine/host-sqlite/driver.hpp"
#include "engine/host-sqlite/test_support.hpp"

namespace {

using namespace nrx_host_sqlite;

// Appends "execution|key" lines; a killed process keeps what it wrote.
class CallLog {
 public:
  explicit CallLog(const std::string& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600)) {}
  ~CallLog() {
    if (fd_ >= 0) ::close(fd_);
  }
  CallLog(const CallLog&) = delete;
  CallLog& operator=(const CallLog&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool append(const std::string& line) const {
    const std::string text = line + "\n";
    return ::write(fd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  int fd_;
};

int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7)
    return fail("usage: DB ARTIFACT CHILD_ARTIFACT CALL_LOG start|resume|cancel [TARGET]");
  const std::string mode = argv[5];
  auto opened = SqliteHost::open(argv[1], "e1");
  if (!opened) return fail(opened.error().display());
  SqliteHost& host = *opened;
  CallLog log(argv[4]);
  if (!log.ok()) return fail("cannot open the call log");
  host.set_effect_provider(
      [&log](std::string_view key, const Value&,
             const EffectCaller& caller) -> std::expected<Value, HostError> {
        if (!log.append(std::string(caller.execution_id) + "|" + std::string(key)))
          return std::unexpected(HostError{"log write failed"});
        if (key == "flaky") return Value::string("__fail__");
        if (key == "second") return std::unexpected(HostError{"effect server down"});
        return Value::string("r-" + std::string(key));
      });
  host.payload_armed = false;
  host.crash.kill = true;
  if (argc == 7) host.crash.target = argv[6];
  try {
    host.child_programs["kid"] = test::read_text_file(argv[3]);
    std::expected<runtime::RunResult, HostError> run;
    if (mode == "start") {
      for (const auto& [name, payload] :
           {std::pair{"approve", "yes"}, {"approve", "again"}, {"ship", "now"}}) {
        if (auto queued = host.store.enqueue_event("e1", name, test::json(Value::string(payload)));
            !queued) {
          return fail(queued.error().display());
        }
      }
      run = runtime::start_execution_with_args(host, test::read_text_file(argv[2]), "e1",
                                               {Value::object({{"amount", Value::number(3)}})});
    } else if (mode == "cancel") {
      run = runtime::cancel_execution(host, "e1");
    } else {
      run = runtime::resume_execution(host, std::nullopt, "e1");
    }
    if (!run) return fail(run.error().display());
    std::printf("%s %s %llu\n", std::string(to_string(run->status)).c_str(),
                run->result ? test::json(*run->result).c_str() : "-",
                static_cast<unsigned long long>(run->revision));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  return 0;
}
