/*
 * Runs the norvane-local program for tests in two ways: in process, as a runtime on a temporary
 * database, or as a child process whose pipes are read under a 60-second deadline. It also talks
 * raw HTTP to that program over loopback TCP. EffectServer listens on a loopback port the kernel
 * picks, with one acceptor thread and a detached thread per connection. All of EffectServer's
 * state sits under one mutex, and one condition variable wakes waiters when calls arrive, keys are
 * released, workers finish or it stops. Service takes the child's first stdout line as its ready
 * line, then drains the rest so the child never blocks on a full pipe.
 */
#include "testing.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "engine/host-sqlite/sqlite.hpp"
#include "json_access.hpp"

namespace norvane_local::testing {
namespace {

namespace paths = norvane_system::paths;

// How long a test waits on the service or a child before calling it hung. Generous,
// because a slow machine under load (or a sanitizer build) answers in seconds.
constexpr auto kDeadline = std::chrono::seconds(60);

// Reads the descriptor until it closes, `count` bytes arrived or the
// deadline passes.
std::string read_all(int fd, std::chrono::steady_clock::time_point deadline,
                     std::size_t count = SIZE_MAX) {
  std::string text;
  char buffer[65536];
  while (text.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return text;
    pollfd p{fd, POLLIN, 0};
    // A timeout or poll failure loops back so the time left is recomputed; once it reaches zero
    // the partial text is returned.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Reads no more than what is still missing, so with count 10 and 7 bytes held at most 3 are
    // read.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - text.size()));
    if (n < 0 && errno == EINTR) continue;
    // End of file, or an error other than EINTR, ends the read with what has arrived.
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Its exit code once it ends; -1 when a signal ended it.
int exit_code(paths::Child& child) {
  const auto status = child.wait();
  // A failed wait, or a status with no exit code, gives -1.
  return status ? status->code().value_or(-1) : -1;
}

// The program with its output and error piped. `open_files`, when not 0,
// becomes its open-file limit, soft and hard.
paths::PipedChild spawn(const std::vector<std::string>& args, rlim_t open_files = 0,
                        const Environment& env = {}) {
  // Standard input is inherited, while output and error are piped for the caller to read.
  auto child = paths::spawn(program_path(), args,
                            {.streams = {paths::Stream::inherit, paths::Stream::pipe,
                                         paths::Stream::pipe},
                             .extra_env = env,
                             .open_files = open_files});
  // A program that cannot be started aborts the whole test binary instead of failing one test.
  if (!child) std::abort();
  return std::move(*child);
}

}  // namespace

// dir_ is declared before out_, so the temporary directory exists here; appending lets each
// runtime made by reopen write after the earlier ones' lines.
RuntimeTest::RuntimeTest()
    : out_(::open((dir_.file("out")).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}

RuntimeTest::~RuntimeTest() { ::close(out_); }

void RuntimeTest::reopen() {
  // The old runtime is released before the new one opens the same database file.
  runtime_.reset();
  auto opened = LocalRuntime::open(db(), effect_, Emitter(std::make_shared<OutputSink>(out_)));
  // ASSERT_TRUE returns from reopen on failure, leaving runtime_ empty.
  ASSERT_TRUE(opened) << opened.error().display();
  runtime_ = std::move(*opened);
}

std::vector<std::string> RuntimeTest::lines() const {
  std::ifstream in(dir_.file("out"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Json::Array RuntimeTest::listed() {
  auto list = runtime_->list_executions();
  EXPECT_TRUE(list) << list.error().display();
  // On failure the expectation is recorded and an empty array is returned so the test can go on.
  return list ? list->object().at("executions").array() : Json::Array();
}

void RuntimeTest::sql(const std::string& statements) {
  auto conn = nrx_host_sqlite::store::open_connection(db(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(conn) << conn.error().display();
  // Waits up to 5 seconds for a lock held by the runtime's own connection instead of failing at
  // once with SQLITE_BUSY.
  sqlite3_busy_timeout(conn->get(), 5000);
  auto done = nrx_host_sqlite::store::exec_batch(conn->get(), statements);
  ASSERT_TRUE(done) << statements << ": " << done.error().display();
}

std::string artifact(std::string_view name) {
  const char* source = std::getenv("NORVANE_SOURCE_DIR");
  // Without NORVANE_SOURCE_DIR, paths resolve against the working directory: "a.json" becomes
  // "./local/testdata/a.json" and "x/a.json" becomes "./x/a.json".
  const std::string root = source != nullptr ? source : ".";
  const std::string path = name.find('/') == std::string_view::npos
                               ? fmt::format("{}/local/testdata/{}", root, name)
                               : fmt::format("{}/{}", root, name);
  std::ifstream in(path);
  // A missing file is recorded as a failure, but the function still returns, with empty text.
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

EffectServer::EffectServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0 from the zeroed address, so the kernel picks a free port, which getsockname
  // reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, SOMAXCONN) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  port_ = ntohs(address.sin_port);
  // The thread starts only after listener_ and port_ are set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// stop_ is set under the lock; it ends the accept loop and also frees every call waiting in answer
// on a held key.
EffectServer::~EffectServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  // Joining first means no new worker can start, so the wait below for workers_ to reach zero is
  // final.
  acceptor_.join();
  ::close(listener_);
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return workers_ == 0; });
}

Json EffectServer::Call::body() const {
  auto body = parse_json(request.substr(request.find("\r\n\r\n") + 4));
  return body ? std::move(*body) : Json();
}

std::string EffectServer::url() const { return fmt::format("http://127.0.0.1:{}/effects", port_); }

void EffectServer::reply(const std::string& key, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  replies_[key] = std::move(body);
}

void EffectServer::hold(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  held_.insert(key);
}

void EffectServer::release(const std::string& key) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.erase(key);
  }
  changed_.notify_all();
}

std::vector<EffectServer::Call> EffectServer::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::string EffectServer::keys() const {
  std::string keys;
  // Calls of a, b, a give "a b a".
  for (const Call& call : calls()) keys += (keys.empty() ? "" : " ") + call.key;
  return keys;
}

bool EffectServer::wait_for(const std::string& key, std::size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts every call of key recorded so far, so calls that arrived before the wait count too.
  return changed_.wait_for(lock, kDeadline, [&] {
    return static_cast<std::size_t>(std::count_if(calls_.begin(), calls_.end(),
                                                  [&](const Call& c) { return c.key == key; })) >= count;
  });
}

std::size_t EffectServer::most_at_once() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return most_at_once_;
}

void EffectServer::accept_loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms poll bounds how long the loop takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Counted before the thread starts, so the destructor never sees zero while a connection is
      // being set up.
      ++workers_;
    }
    std::thread([this, fd] {
      serve(fd);
      ::close(fd);
      std::lock_guard<std::mutex> lock(mutex_);
      --workers_;
      changed_.notify_all();
    }).detach();
  }
}

// The reply body for a call of `key`, once the key is not held.
std::string EffectServer::answer(const std::string& key) {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::size_t now_in_progress = ++in_progress_[key];
  most_at_once_ = std::max(most_at_once_, now_in_progress);
  changed_.notify_all();
  // A held key blocks here until release or stop; the wait gives up the mutex meanwhile.
  changed_.wait(lock, [&] { return stop_ || !held_.contains(key); });
  --in_progress_[key];
  const auto it = replies_.find(key);
  // A key without a stored reply, say "k", gets {"value":"k:ok"}; the doubled braces are fmt
  // escapes.
  return it != replies_.end() ? it->second : fmt::format(R"({{"value":"{}:ok"}})", key);
}

void EffectServer::serve(int fd) {
  // A client that stalls for 10 seconds makes recv fail, which ends this worker without recording
  // a call.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string request;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  std::size_t length = 0;
  for (;;) {
    // Complete once the head and Content-Length body bytes are in; without that header length
    // stays 0 and the head alone is enough.
    if (head_end != std::string::npos && request.size() >= head_end + 4 + length) break;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = request.find("\r\n\r\n")) != std::string::npos) {
      const std::size_t at = request.find("Content-Length: ");
      // Only a header before the blank line counts, matched case-sensitively with exactly one
      // space; stoul stops at the "\r".
      if (at != std::string::npos && at < head_end) length = std::stoul(request.substr(at + 16));
    }
  }
  auto body = parse_json(request.substr(head_end + 4));
  // A body that is not JSON is recorded under the empty key.
  const std::string key = body ? json_string(*body, "key") : std::string();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before answering, so wait_for sees a call even while its key is held.
    calls_.push_back({request, key, std::chrono::steady_clock::now()});
  }
  const std::string reply = answer(key);
  const std::string text = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                       "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                       reply.size(), reply);
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

std::string program_path() {
  const char* dir = std::getenv("NORVANE_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/norvane-local";
}

Finished run_program(const std::vector<std::string>& args, const Environment& env) {
  paths::PipedChild child = spawn(args, 0, env);
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  std::string err;
  // Standard error is read on its own thread while output is read here, so neither pipe fills and
  // stalls the child.
  std::thread err_reader([&] { err = read_all(child.error.get(), deadline); });
  std::string out = read_all(child.output.get(), deadline);
  err_reader.join();
  // Past the deadline the child is killed, so the wait in exit_code cannot hang.
  if (std::chrono::steady_clock::now() >= deadline) ::kill(child.process.pid(), SIGKILL);
  return {exit_code(child.process), std::move(out), std::move(err)};
}

Service::Service(const std::vector<std::string>& args, rlim_t open_files, const Environment& env) {
  paths::PipedChild child = spawn(args, open_files, env);
  process_ = std::move(child.process);
  out_ = std::move(child.output);
  // If no line arrives before the deadline, error() gets standard error and no drain thread
  // starts.
  ready_line_ = paths::read_line(out_.get(), std::chrono::steady_clock::now() + kDeadline);
  if (!ready_line_) {
    error_ = read_all(child.error.get(), std::chrono::steady_clock::now() + kDeadline);
    return;
  }
  drain_ = std::thread([this] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(output_mutex_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
  });
  auto line = parse_json(*ready_line_);
  // A ready line that is not a JSON object leaves both ports 0 and the token empty.
  if (!line || !line->is_object()) return;
  const auto& members = line->object();
  port_ = static_cast<std::uint16_t>(members.at("port").number());
  control_port_ = static_cast<std::uint16_t>(members.at("controlPort").number());
  token_ = members.at("controlToken").string();
}

void Service::stop() { end(SIGTERM); }

void Service::kill() { end(SIGKILL); }

void Service::end(int signal) {
  if (process_.pid() <= 0) return;
  ::kill(process_.pid(), signal);
  (void)process_.wait();
  // The drain thread ends when its read returns end of file or an error.
  if (drain_.joinable()) drain_.join();
  out_.reset();
}

std::string Service::output() {
  std::lock_guard<std::mutex> lock(output_mutex_);
  return output_;
}

Service::~Service() { stop(); }

int connect_local(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // On failure the socket is closed before returning -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string receive(int fd, std::size_t count) {
  return read_all(fd, std::chrono::steady_clock::now() + kDeadline, count);
}

std::string exchange(std::uint16_t port, const std::vector<std::string>& parts,
                     std::chrono::milliseconds pause) {
  const int fd = connect_local(port);
  if (fd < 0) return {};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The pause goes only between parts, never before the first.
    if (i > 0) std::this_thread::sleep_for(pause);
    // The server may answer and stop reading before everything is sent.
    if (::send(fd, parts[i].data(), parts[i].size(), MSG_NOSIGNAL) < 0) break;
  }
  // Reads until the server closes, because the whole answer is wanted.
  std::string answer = read_all(fd, std::chrono::steady_clock::now() + kDeadline);
  ::close(fd);
  return answer;
}

Reply parse_reply(const std::string& raw) {
  Reply reply;
  const std::size_t end = raw.find("\r\n\r\n");
  // Needs at least "HTTP/1.1 200" (12 bytes) and a blank line; otherwise status stays 0 and head
  // and body stay empty.
  if (raw.size() < 12 || end == std::string::npos) return reply;
  // The status is the three characters at offsets 9 to 11, so "HTTP/1.1 404 Not Found" gives 404.
  reply.status = std::atoi(raw.substr(9, 3).c_str());
  reply.head = raw.substr(0, end);
  auto body = parse_json(raw.substr(end + 4));
  // A body that is not JSON leaves body as a default Json.
  if (body) reply.body = std::move(*body);
  return reply;
}

Reply request(std::uint16_t port, std::string_view method, std::string_view path,
              std::string_view body, std::vector<std::string> headers) {
  std::string text = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, path);
  for (const std::string& header : headers) text += header + "\r\n";
  // Content headers are added only with a body; a body of "{}" gets Content-Length: 2.
  if (!body.empty()) text += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  return parse_reply(exchange(port, {text}));
}

std::string error_of(const Reply& reply) {
  // Returns "(no error)" when the body has no error member.
  if (!reply.body.is_object() || !reply.body.object().contains("error")) return "(no error)";
  const Json& error = reply.body.object().at("error");
  return error.object().at("code").string() + ": " + error.object().at("message").string();
}

}  // namespace norvane_local::testing
