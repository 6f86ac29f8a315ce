// A stand-in for the development session's effect server, for the service's
// benchmarks: one thread over epoll answers every POST with {"value":"ok"} at
// once and closes, so that it is never what limits the service. It keeps the
// arrival times of each execution's calls; "GET /stats" answers the median
// interval between an execution's successive calls in ms and the number of
// calls, and forgets them.
//   effect_server                 serves on a free port of 127.0.0.1, printed first
//   effect_server probe PORT [N]  times N callbacks to a server on PORT the way
//                                 the service makes them (connect, one write,
//                                 read to the end) and prints the median in ms
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 14\r\n"
    "Connection: close\r\n\r\n{\"value\":\"ok\"}";

struct Connection {
  std::string received;
};

// The text of the member "executionId" of a compact body; empty when none.
std::string execution_id(std::string_view body) {
  constexpr std::string_view key = "\"executionId\":\"";
  const std::size_t start = body.find(key);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + key.size();
  const std::size_t end = body.find('"', from);
  return std::string(body.substr(from, end == std::string_view::npos ? 0 : end - from));
}

// The request once it is whole: its head and its body; false while bytes are missing.
bool complete(const std::string& received, std::string_view& head, std::string_view& body) {
  const std::size_t end = received.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  head = std::string_view(received).substr(0, end);
  std::size_t length = 0;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t eol = std::min(head.find("\r\n", at), head.size());
    const std::string_view line = head.substr(at, eol - at);
    constexpr std::string_view name = "content-length:";
    if (line.size() > name.size() &&
        std::equal(name.begin(), name.end(), line.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
      length = std::strtoul(std::string(line.substr(name.size())).c_str(), nullptr, 10);
    }
    at = eol + 2;
  }
  if (received.size() < end + 4 + length) return false;
  body = std::string_view(received).substr(end + 4, length);
  return true;
}

class Server {
 public:
  int serve() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4096) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      std::perror("effect_server");
      return 1;
    }
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    watch(listener_);
    std::vector<epoll_event> events(256);
    for (;;) {
      const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
      for (int i = 0; i < count; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          accept_all();
        } else {
          read_from(fd);
        }
      }
    }
  }

 private:
  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void accept_all() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      connections_[fd] = Connection{};
      watch(fd);
    }
  }

  void finish(int fd) {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    connections_.erase(fd);
  }

  void read_from(int fd) {
    Connection& connection = connections_[fd];
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        connection.received.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      finish(fd);  // closed or failed before a whole request
      return;
    }
    std::string_view head;
    std::string_view body;
    if (!complete(connection.received, head, body)) return;
    // Small answers fit the socket's buffer: one write, never blocked.
    if (head.starts_with("GET /stats")) {
      const std::string text = stats();
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                                "\r\nConnection: close\r\n\r\n" + text;
      (void)!::write(fd, reply.data(), reply.size());
    } else {
      calls_[execution_id(body)].push_back(Clock::now());
      ++count_;
      (void)!::write(fd, kReply.data(), kReply.size());
    }
    finish(fd);
  }

  std::string stats() {
    std::vector<double> gaps;
    for (const auto& [id, times] : calls_) {
      for (std::size_t i = 1; i < times.size(); ++i) {
        gaps.push_back(std::chrono::duration<double, std::milli>(times[i] - times[i - 1]).count());
      }
    }
    std::string median = "-";
    if (!gaps.empty()) {
      std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
      char text[32];
      std::snprintf(text, sizeof text, "%.3f", gaps[gaps.size() / 2]);
      median = text;
    }
    const std::string answer = median + " " + std::to_string(count_);
    calls_.clear();
    count_ = 0;
    return answer;
  }

  int listener_ = -1;
  int epoll_ = -1;
  std::unordered_map<int, Connection> connections_;
  std::unordered_map<std::string, std::vector<Clock::time_point>> calls_;
  std::uint64_t count_ = 0;
};

// One callback as the service makes it; false when it failed.
bool callback(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  char buffer[4096];
  ssize_t n = 0;
  while (ok && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
  }
  ok = ok && n == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

int probe(int port, int count) {
  const std::string body =
      R"({"executionId":"probe","input":{"t":"x"},"key":"probe:0","programId":"probe"})";
  const std::string request = "POST /effects HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer k\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (!callback(port, request)) {
      std::perror("probe");
      return 1;
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  std::printf("%.3f\n", times[times.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "probe") {
    return probe(std::atoi(argv[2]), argc >= 4 ? std::max(1, std::atoi(argv[3])) : 1000);
  }
  return Server().serve();
}
