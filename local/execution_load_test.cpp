// Load on loopback: 64 clients start executions of a program with three
// effects and send each its event, for NORVANE_LOAD_SECONDS (2 by default).
// Every execution must complete, no request may fail, and standard output
// must hold one JSON object per line and one closing line per execution.
// Prints executions per second and latencies; run it by hand for longer:
//   NORVANE_LOAD_SECONDS=30 build/local/norvane_local_execution_load_test
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "json_access.hpp"
#include "testing.hpp"

namespace norvane_local::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;

// Each of the 64 client threads runs run_client against the same deadline and writes into one
// shared ClientLog.
constexpr int kClients = 64;

// If the variable is unset, zero, negative or not a number (atoi then gives 0), the run lasts 2
// seconds.
int load_seconds() {
  const char* text = std::getenv("NORVANE_LOAD_SECONDS");
  const int seconds = text != nullptr ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 2;
}

// Takes the samples by value, so sorting here leaves the caller's vector unchanged; an empty set
// prints "none" instead of indexing.
std::string percentiles(std::vector<Micros> samples) {
  if (samples.empty()) return "none";
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    // The index is truncated, not rounded: with 101 samples, q 0.99 picks index 99 and q 1.0 picks
    // index 100, the maximum. Dividing microseconds by 1000 gives milliseconds.
    return static_cast<double>(samples[static_cast<std::size_t>(q * (samples.size() - 1))].count()) / 1000.0;
  };
  return fmt::format("p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms", at(0.5), at(0.99), at(1.0));
}

// Every client thread writes here, always under mutex. completed, starts and sends each gain one
// entry per successful execution, so their indexes line up.
struct ClientLog {
  std::mutex mutex;
  std::vector<std::string> completed;  // execution ids
  std::vector<std::string> failures;
  std::vector<Micros> starts;
  std::vector<Micros> sends;
};

void run_client(std::uint16_t port, int client, Clock::time_point deadline, ClientLog& log) {
  // n counts this client's executions, so every input "client-n" is distinct across all threads.
  for (int n = 0; Clock::now() < deadline; ++n) {
    const auto t0 = Clock::now();
    const Reply started = request(port, "POST", "/v1/executions",
                                  fmt::format(R"({{"programId":"three","input":"{}-{}"}})", client, n));
    const auto t1 = Clock::now();
    // If the start is not answered 201, id stays empty and no event is sent; the check below then
    // sees the default-constructed Reply.
    const std::string id =
        started.status == 201 ? json_string(started.body.object().at("execution"), "id") : "";
    Reply sent;
    if (!id.empty()) sent = request(port, "POST", "/v1/executions/" + id + "/events", R"({"name":"go"})");
    const auto t2 = Clock::now();
    // The lock is taken only after both requests, so it never holds up other clients' network
    // time. It lasts to the end of the iteration, and the continue below releases it as well.
    std::lock_guard<std::mutex> lock(log.mutex);
    // An execution counts only if the event got a 200 and its execution reads "completed";
    // otherwise both replies are kept for the failure message.
    if (sent.status != 200 || json_string(sent.body.object().at("execution"), "status") != "completed") {
      log.failures.push_back(fmt::format("{} {} / {} {}", started.status, to_text(started.body), sent.status,
                                         to_text(sent.body)));
      continue;
    }
    log.completed.push_back(id);
    // starts times the start request, which covers the three effects and the wait; sends times the
    // event up to completion.
    log.starts.push_back(std::chrono::duration_cast<Micros>(t1 - t0));
    log.sends.push_back(std::chrono::duration_cast<Micros>(t2 - t1));
  }
}

// For each execution, the time from the arrival of one effect call to the
// next: the service's side of an effect (store the result, checkpoint, call
// back the next) plus the effect server's answer.
std::vector<Micros> effect_intervals(const std::vector<EffectServer::Call>& calls) {
  // Times are grouped by execution id and kept in the order calls lists them, so an execution with
  // three calls gives two intervals.
  std::map<std::string, std::vector<Clock::time_point>> by_execution;
  for (const EffectServer::Call& call : calls) {
    by_execution[json_string(call.body(), "executionId")].push_back(call.at);
  }
  std::vector<Micros> intervals;
  for (const auto& [id, times] : by_execution) {
    for (std::size_t i = 1; i < times.size(); ++i) {
      intervals.push_back(std::chrono::duration_cast<Micros>(times[i] - times[i - 1]));
    }
  }
  return intervals;
}

TEST(ExecutionLoad, EveryExecutionCompletesWithOneClosingLine) {
  TempDir dir;
  EffectServer server;
  Service service(
      {"--db", dir.file("s.db"), "--port", "0", "--effect-url", server.url(), "--effect-secret", "k"});
  ASSERT_TRUE(service.ready()) << service.error();
  const std::string registration = to_text(Json(Json::Object{
      {"programs", Json(Json::Array{Json(Json::Object{{"id", Json("three")},
                                                      {"artifactJson", Json(artifact("three_effects.json"))},
                                                      {"artifactHash", Json("lt-three-effects")}})})}}));
  // Registration goes to the control port with the bearer token, while the load uses
  // service.port() without one.
  ASSERT_EQ(request(service.control_port(), "POST", "/programs", registration,
                    {"Authorization: Bearer " + service.token()})
                .status,
            200);

  const int seconds = load_seconds();
  ClientLog log;
  const auto begin = Clock::now();
  // All clients share one deadline, so a request already under way when it passes still finishes.
  // elapsed can therefore run slightly past seconds.
  const auto deadline = begin + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(run_client, service.port(), c, deadline, std::ref(log));
  }
  for (std::thread& client : clients) client.join();
  // elapsed is measured after every join, so executions per second includes the requests that
  // finished after the deadline.
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  service.stop();

  // gtest evaluates the streamed message only when the expectation fails, so front() is never
  // called on an empty vector.
  EXPECT_TRUE(log.failures.empty()) << log.failures.size() << " failed, the first: " << log.failures.front();
  ASSERT_FALSE(log.completed.empty());
  std::map<std::string, int> closing;
  std::map<std::string, int> waiting;
  std::size_t lines = 0;
  std::string text = service.output();
  // Each complete line is counted and then erased together with its newline; anything left without
  // a newline is checked after the loop.
  for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1), ++lines) {
    auto line = parse_json(text.substr(0, end));
    ASSERT_TRUE(line && line->is_object()) << text.substr(0, end);
    const std::string type = json_string(*line, "type");
    const std::string id = json_string(line->object().at("execution"), "id");
    if (type == "completed" || type == "failed" || type == "cancelled") ++closing[id];
    if (type == "waiting") ++waiting[id];
  }
  EXPECT_TRUE(text.empty()) << "an unfinished line: " << text;
  // If closing has as many ids as there were completions, and each completed id has exactly one
  // closing line, then no other execution printed a closing line.
  EXPECT_EQ(closing.size(), log.completed.size());
  for (const std::string& id : log.completed) {
    // operator[] inserts 0 for an id that was never seen, so a missing line shows up as a failed
    // comparison instead of an exception.
    EXPECT_EQ(closing[id], 1) << id;
    EXPECT_EQ(waiting[id], 1) << id;
  }
  // started, three effects, waiting, resumed, completed
  EXPECT_EQ(lines, 7 * log.completed.size());

  std::printf("%zu executions by %d clients in %.1f s: %.1f executions/s\n", log.completed.size(), kClients,
              elapsed, static_cast<double>(log.completed.size()) / elapsed);
  std::printf("start (three effects, then the wait): %s\n", percentiles(log.starts).c_str());
  std::printf("send (resume to completion): %s\n", percentiles(log.sends).c_str());
  // Each execution makes three effect calls, so it contributes two intervals here.
  std::printf("effect to next effect: %s\n", percentiles(effect_intervals(server.calls())).c_str());
}

}  // namespace
}  // namespace norvane_local::testing
