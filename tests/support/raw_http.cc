/*
 * Opens a plain TCP connection to a loopback port so tests can send arbitrary bytes and read the
 * reply under a deadline. ReadUntil does all the reading: it polls the socket and passes
 * everything received so far to a stop test. ReadResponse stops once WholeResponse sees a complete
 * response, while ReadAll stops only at close or the deadline. StatusOf and Exchange build on
 * these for one-shot requests.
 */
#include "support/raw_http.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <string>

namespace velmdoc::testing {

using Clock = std::chrono::steady_clock;

RawConn::RawConn(int port) {
  // SOCK_CLOEXEC keeps the socket out of any child processes the test starts.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return;
  }
  // fd_ is set only after connect succeeds, so ok() is false after either failure.
  fd_ = fd;
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
    // would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// True once `data` holds one whole response: its head, then as much body as it announces (a
// response that announces neither a length nor chunks ends when the connection does).
bool WholeResponse(std::string_view data) {
  std::size_t head_end = data.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return false;
  std::string head(data.substr(0, head_end));
  // The head is lowercased so header names match whatever their case.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view body = data.substr(head_end + 4);
  // Searching for "\r\ncontent-length:" skips the status line; 17 is the length of that pattern. A
  // value that does not parse leaves length at 0, so the head alone then counts as whole.
  if (std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    std::size_t length = 0;
    std::string_view value = std::string_view(head).substr(at + 17);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    std::from_chars(value.data(), value.data() + value.size(), length);
    return body.size() >= length;
  }
  if (head.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
    // The final chunk "0\r\n\r\n" is either the whole body or follows the CRLF of an earlier
    // chunk.
    return body.starts_with("0\r\n\r\n") || body.find("\r\n0\r\n\r\n") != std::string::npos;
  }
  return false;
}

}  // namespace

std::string RawConn::ReadResponse(std::chrono::milliseconds bound) {
  return ReadUntil(bound, WholeResponse);
}

std::string RawConn::ReadAll(std::chrono::milliseconds bound) {
  return ReadUntil(bound, [](std::string_view) { return false; });
}

std::string RawConn::ReadUntil(std::chrono::milliseconds bound,
                               const std::function<bool(std::string_view)>& done) {
  std::string out;
  auto deadline = Clock::now() + bound;
  char buf[16384];
  for (;;) {
    // Rounding up keeps a remainder under one millisecond from turning into a zero timeout; once
    // no time is left, reading stops.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd_, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A result of 0 means the deadline passed with no data.
    if (ready <= 0) break;
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the server closed the connection.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (done(out)) break;
  }
  return out;
}

int StatusOf(std::string_view response) {
  // The code expects "HTTP/1.x SSS", with the three status digits at bytes 9 to 11; "HTTP/1.1 431
  // ..." gives 431.
  if (!response.starts_with("HTTP/1.") || response.size() < 12) return 0;
  int status = 0;
  std::from_chars(response.data() + 9, response.data() + 12, status);
  return status;
}

std::string Exchange(int port, std::string_view request, std::chrono::milliseconds bound) {
  RawConn conn(port);
  if (!conn.ok()) return {};
  // The result of the send is not checked, so a server that answers and closes early, for example
  // on an oversized head, still has its reply read.
  conn.Send(request);
  return conn.ReadResponse(bound);
}

}  // namespace velmdoc::testing
