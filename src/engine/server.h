// The engine protocol on loopback: GET /health, POST /v1/translate (runs one job to the end),
// POST /v1/cancel. With a secret, every request must carry it in X-Velmdoc-Engine-Secret.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::engine {

inline constexpr char kSecretHeader[] = "X-Velmdoc-Engine-Secret";

struct ServerConfig {
  int port = 0;  // 0: any free port
  std::string secret;
  std::string cache_dir;  // the segment cache; empty: none
  std::function<void(std::string_view line)> log;
};

class EngineServer {
 public:
  explicit EngineServer(ServerConfig config);
  ~EngineServer();  // Stop()

  core::Status Start();
  int port() const;
  // Cancels running jobs, then stops serving.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmdoc::engine
