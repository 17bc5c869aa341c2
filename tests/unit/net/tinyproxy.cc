/*
 * Runs a real tinyproxy process on a free loopback port for tests, using a config file written
 * into the object's temporary directory. Start counts the proxy as ready only after its
 * standard-output log reports that the main loop has started. Stop kills and reaps it. Url is
 * meaningful only after a successful Start, because port_ is 0 until then.
 */
#include "tinyproxy.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "support/fixtures.h"

namespace velmdoc::net {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartBound = std::chrono::seconds(10);

// Reads the proxy's log until it reports that it listens, bounded by `deadline`.
bool WaitForListening(int fd, Clock::time_point deadline, std::string* log) {
  char buf[512];
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // The poll timeout is the time left in milliseconds; a result of 0 (timed out) or below 0
    // (error) ends the wait as a failure.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file means the process closed its output, usually by exiting, so it will never report
    // listening.
    if (n <= 0) return false;
    log->append(buf, static_cast<std::size_t>(n));
    // The marker is searched for in the whole accumulated log, so it is found even when it is
    // split across two reads.
    if (log->find("Starting main loop") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool TinyProxy::Start(std::string* why) {
  port_ = testing::FreeLoopbackPort();
  const std::string conf = dir_.Join("tinyproxy.conf");
  std::string text = "Port " + std::to_string(port_) +
                     "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 32\n"
                     "LogLevel Info\n";
  // When run as root, the config tells the proxy which user and group to run as.
  if (::geteuid() == 0) text += "User nobody\nGroup nogroup\n";
  testing::WriteAll(conf, text);
  process_ =
      std::make_unique<platform::Process>(platform::Command("tinyproxy", {"-d", "-c", conf}));
  process_->options().std_in = platform::Stdio::Null();
  // It logs to standard output in the foreground.
  process_->options().std_out = platform::Stdio::Pipe();
  process_->options().std_err = platform::Stdio::Null();
  if (auto st = process_->Start(); !st) {
    *why = st.error().text();
    return false;
  }
  std::string log;
  if (!WaitForListening(process_->StdoutFd(), Clock::now() + kStartBound, &log)) {
    *why = "tinyproxy did not start listening: " + log;
    return false;
  }
  return true;
}

void TinyProxy::Stop() {
  if (!process_) return;
  process_->Kill();
  (void)process_->Wait(std::chrono::seconds(10));
  process_.reset();
}

}  // namespace velmdoc::net
