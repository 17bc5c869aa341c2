// Accepts connections on a listening socket and reads each request's head on one thread, off
// the worker pool: a client that sends slowly holds a descriptor and a small buffer, never a
// worker, and is dropped at its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

#include "net/http_head.h"

namespace velmdoc::net {

struct AcceptedConn {
  int fd = -1;           // blocking again; owned by the receiver
  std::string received;  // the head plus any body bytes that came with it
  HeadScan head;         // kComplete, kTooLarge or kMalformed
  std::string remote_ip;
  int remote_port = 0;
};

struct AcceptorOptions {
  HeadLimits limits;
  std::chrono::milliseconds head_timeout{10000};  // from accept to the end of the head
  // Connections still sending their head; when full, the oldest is dropped for a new one.
  std::size_t max_pending = 256;
};

class Acceptor {
 public:
  using OnHead = std::function<void(AcceptedConn conn)>;
  // Takes `listen_fd` (listening, any blocking mode).
  Acceptor(int listen_fd, AcceptorOptions options, OnHead on_head);
  ~Acceptor();  // Stop()
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // False when the wake-up descriptor cannot be made.
  bool Start();
  // Stops accepting, closes the listener and every pending connection. Idempotent.
  void Stop();

 private:
  void Loop();

  int listen_fd_;
  int wake_fd_ = -1;
  AcceptorOptions options_;
  OnHead on_head_;
  std::thread thread_;
};

// Writes a short plain-text answer with `Connection: close` (best effort, within `timeout`).
void WriteEarlyAnswer(int fd, int status, std::chrono::milliseconds timeout);
// Ends a connection without cutting off an answer the client has not read yet: stops sending,
// then discards what the client still sends (bounded in bytes and time) before closing.
void CloseGracefully(int fd);

}  // namespace velmdoc::net
