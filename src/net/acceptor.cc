/*
 * Runs one poll loop that accepts connections and reads request heads without blocking. Once
 * ScanHead finds a head complete, too large or malformed, the loop makes the descriptor blocking
 * again and passes the connection to on_head_. Connections handed back through Resume enter a
 * mutex-guarded queue and reach the loop through a signalling eventfd; a second eventfd, written
 * by Stop, ends the loop. Each pending connection has a deadline, and poll waits only until the
 * nearest one. Caps on pending and idle connections evict older ones to make room.
 */
#include "net/acceptor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <list>
#include <vector>

#include "core/gofmt.h"

namespace velmdoc::net {
namespace {

using Clock = std::chrono::steady_clock;

// An entry of the loop's list; entries are appended on arrival, so the front is the oldest.
struct Pending {
  AcceptedConn conn;
  Clock::time_point deadline;
  bool idle = false;  // handed back after an answer, nothing of a next request yet
};

// Closes the oldest idle connection, if there is one.
bool DropOldestIdle(std::list<Pending>& pending) {
  auto idle = std::find_if(pending.begin(), pending.end(), [](auto& p) { return p.idle; });
  if (idle == pending.end()) return false;
  ::close(idle->conn.fd);
  pending.erase(idle);
  return true;
}

// Makes room for one more: an idle connection goes first, else the oldest one.
void MakeRoom(std::list<Pending>& pending, std::size_t max_pending) {
  // Example: with max_pending 256 and 256 entries, none idle, the front one is closed. If some are
  // idle, the oldest idle one goes instead.
  if (pending.size() < max_pending || DropOldestIdle(pending)) return;
  ::close(pending.front().conn.fd);
  pending.pop_front();
}

const char* Reason(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 408:
      return "request timeout";
    case 413:
      return "request entity too large";
    case 431:
      return "request header fields too large";
    case 503:
      return "service unavailable";
    default:
      return "error";
  }
}

void SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return;
  ::fcntl(fd, F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK);
}

// A connection handed back, waiting for its next request's head.
void AdmitIdle(std::list<Pending>& pending, AcceptedConn conn, const AcceptorOptions& options) {
  SetBlocking(conn.fd, false);
  // Only a connection with no leftover bytes counts as idle. One holding part of its next head is
  // treated like a fresh connection, and it can get a 408 at its deadline.
  bool idle = conn.received.empty();
  auto idle_count = std::count_if(pending.begin(), pending.end(), [](auto& p) { return p.idle; });
  // Two evictions may follow. Example: with max_idle 64 and 64 idle entries, an idle newcomer
  // first closes the oldest idle one, then MakeRoom keeps the total under max_pending.
  if (idle && static_cast<std::size_t>(idle_count) >= options.max_idle) DropOldestIdle(pending);
  MakeRoom(pending, options.max_pending);
  pending.push_back(Pending{std::move(conn), Clock::now() + options.head_timeout, idle});
}

int PollTimeout(const std::list<Pending>& pending) {
  if (pending.empty()) return -1;
  auto first = std::min_element(pending.begin(), pending.end(), [](auto& a, auto& b) {
                 return a.deadline < b.deadline;
               })->deadline;
  // Rounded up, so poll never wakes just short of the deadline. A passed deadline gives 0 and the
  // wait is capped at one minute; for example, 2.3 ms left becomes 3.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
  return static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
}

// Reads what is available. False when the client closed or failed.
bool ReadAvailable(Pending& p, std::size_t cap) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(p.conn.fd, buf, sizeof(buf), 0);
    if (n > 0) {
      p.conn.received.append(buf, static_cast<std::size_t>(n));
      // Past the cap, reading stops and reports success, so ScanHead sees the oversized buffer and
      // further bytes stay in the socket.
      if (p.conn.received.size() > cap) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed; only EAGAIN or EWOULDBLOCK means the socket is simply drained
    // for now.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

}  // namespace

void WriteEarlyAnswer(int fd, int status, std::chrono::milliseconds timeout) {
  // Example: status 408 gives the body "408 request timeout\n" of 20 bytes, and a head declaring
  // Content-Length 20.
  std::string body = core::Sprintf("%d %s\n", status, Reason(status));
  std::string text =
      core::Sprintf(
          "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
          "Connection: close\r\n\r\n",
          status, Reason(status), static_cast<int>(body.size())) +
      body;
  auto deadline = Clock::now() + timeout;
  std::string_view rest = text;
  while (!rest.empty()) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. MSG_DONTWAIT lets the deadline, not
    // the socket's mode, decide how long to wait.
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return;
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) return;
  }
}

void CloseGracefully(int fd) {
  constexpr std::size_t kMaxDrain = 4 << 20;
  constexpr auto kMaxWait = std::chrono::milliseconds(1000);
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + kMaxWait;
  std::size_t drained = 0;
  char buf[16384];
  while (drained < kMaxDrain) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

Acceptor::Acceptor(int listen_fd, AcceptorOptions options, OnHead on_head)
    : listen_fd_(listen_fd), options_(options), on_head_(std::move(on_head)) {}

Acceptor::~Acceptor() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (resume_fd_ >= 0) ::close(resume_fd_);
}

bool Acceptor::Start() {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return false;
  resume_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (resume_fd_ < 0) return false;
  SetBlocking(listen_fd_, false);
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void Acceptor::Resume(AcceptedConn conn) {
  {
    std::lock_guard lock(resume_mu_);
    // Checking stopped_ under Stop's lock keeps a connection from being queued after Stop has
    // emptied the queue, where nothing would close it.
    if (!stopped_) {
      resumed_.push_back(std::move(conn));
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(resume_fd_, &one, sizeof(one));
      return;
    }
  }
  ::close(conn.fd);
}

void Acceptor::Stop() {
  std::vector<AcceptedConn> resumed;
  {
    std::lock_guard lock(resume_mu_);
    stopped_ = true;
    // Queued connections are closed here; connections already in the loop's list are closed when
    // Loop returns.
    resumed.swap(resumed_);
  }
  for (auto& conn : resumed) ::close(conn.fd);
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
}

void Acceptor::Loop() {
  std::list<Pending> pending;
  std::vector<pollfd> fds;
  // order[i] is the list entry polled at fds[i + 3], after the wake, listen and resume
  // descriptors.
  std::vector<std::list<Pending>::iterator> order;
  for (;;) {
    fds.clear();
    order.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({resume_fd_, POLLIN, 0});
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      fds.push_back({it->conn.fd, POLLIN, 0});
      order.push_back(it);
    }
    int ready = ::poll(fds.data(), fds.size(), PollTimeout(pending));
    // On EINTR every revents is still zero, so that pass only handles expired deadlines.
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents) break;
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (!fds[i + 3].revents) continue;
      auto it = order[i];
      if (!ReadAvailable(*it, options_.limits.max_bytes)) {
        ::close(it->conn.fd);
        pending.erase(it);
        continue;
      }
      // An idle connection stops counting as idle once any byte of its next request arrives.
      it->idle = it->idle && it->conn.received.empty();
      it->conn.head = ScanHead(it->conn.received, options_.limits);
      if (it->conn.head.state == HeadState::kIncomplete) continue;
      // From here the receiver owns the descriptor, so the entry is erased without closing it.
      SetBlocking(it->conn.fd, true);
      on_head_(std::move(it->conn));
      pending.erase(it);
    }
    auto now = Clock::now();
    // A connection still sending its head gets a best-effort 408 with no wait, then is closed.
    for (auto it = pending.begin(); it != pending.end();) {
      if (it->deadline > now) {
        ++it;
        continue;
      }
      // An idle connection simply ends: a 408 could cross a request already on its way.
      if (!it->idle) WriteEarlyAnswer(it->conn.fd, 408, std::chrono::milliseconds(0));
      ::close(it->conn.fd);
      it = pending.erase(it);
    }
    // Resumed connections are admitted after the expiry sweep with a fresh deadline, and are
    // polled from the next pass.
    if (fds[2].revents) {
      for (AcceptedConn& conn : TakeResumed()) {
        conn.head = ScanHead(conn.received, options_.limits);
        // Pipelined: the next head came with the last request.
        if (conn.head.state != HeadState::kIncomplete) {
          on_head_(std::move(conn));
          continue;
        }
        AdmitIdle(pending, std::move(conn), options_);
      }
    }
    if (!fds[1].revents) continue;
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof(addr);
      int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;  // EAGAIN, or out of descriptors until some close
      // An answer goes out in several writes; on a kept-alive connection Nagle's algorithm
      // would hold the last one back until the client's delayed acknowledgement.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      // Room is made before each new entry, so a burst of clients displaces older pending ones.
      MakeRoom(pending, options_.max_pending);
      Pending p;
      p.conn.fd = fd;
      p.deadline = Clock::now() + options_.head_timeout;
      // Only IPv4 peers get an address and port; others keep an empty remote_ip and port 0.
      if (addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof(ip));
        p.conn.remote_ip = ip;
        p.conn.remote_port = ntohs(in->sin_port);
      }
      pending.push_back(std::move(p));
    }
  }
  for (auto& p : pending) ::close(p.conn.fd);
}

std::vector<AcceptedConn> Acceptor::TakeResumed() {
  std::uint64_t count;
  // The eventfd is read before the queue is swapped. A Resume that races in afterwards writes
  // again, which keeps the eventfd readable for the next pass.
  [[maybe_unused]] auto n = ::read(resume_fd_, &count, sizeof(count));
  std::vector<AcceptedConn> resumed;
  std::lock_guard lock(resume_mu_);
  resumed.swap(resumed_);
  return resumed;
}

}  // namespace velmdoc::net
