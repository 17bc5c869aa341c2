// A real HTTP proxy (Debian's tinyproxy) on a loopback port, started and stopped by a test.
#pragma once

#include <memory>
#include <string>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace velmdoc::net {

class TinyProxy {
 public:
  TinyProxy() = default;
  ~TinyProxy() { Stop(); }

  // Starts it and waits (bounded) until it accepts connections; false with a message on failure.
  bool Start(std::string* why);
  void Stop();
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  testing::TempDir dir_;
  std::unique_ptr<platform::Process> process_;
  int port_ = 0;
};

}  // namespace velmdoc::net
