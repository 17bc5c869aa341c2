#include "support/banner_child.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

namespace velmdoc::testing {

std::string StartAndReadAddress(platform::Process& process, const std::string& banner) {
  constexpr auto kStartBound = std::chrono::seconds(15);
  process.options().std_in = platform::Stdio::Null();
  process.options().std_out = platform::Stdio::Pipe();
  auto st = process.Start();
  EXPECT_TRUE(st) << st.error().text();
  if (!st) return {};
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  // Each poll waits only for the time left before the deadline, so a silent child ends the loop by
  // timeout instead of blocking in read.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{process.StdoutFd(), POLLIN, 0};
    // A poll timeout or error, and a read of 0 (pipe closed) or -1, all stop reading; whatever
    // already arrived is still searched for the banner.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  auto at = line.find(banner);
  EXPECT_NE(at, std::string::npos) << "fake did not start: " << line;
  if (at == std::string::npos) return {};
  std::string url = line.substr(at + banner.size());
  return url.substr(0, url.find('\n'));
}

}  // namespace velmdoc::testing
