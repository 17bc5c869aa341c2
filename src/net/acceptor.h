// Accepts connections on a listening socket and reads each request's head on one thread, off
// the worker pool: a client that sends slowly holds a descriptor and a small buffer, never a
// worker, and is dropped at its deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_head.h"

namespace velmdoc::net {

struct AcceptedConn {
  int fd = -1;           // blocking again; owned by the receiver
  std::string received;  // the head plus any body bytes that came with it
  HeadScan head;         // kComplete, kTooLarge or kMalformed
  std::string remote_ip;
  int remote_port = 0;
  std::size_t served = 0;  // requests already answered on this connection
};

struct AcceptorOptions {
  HeadLimits limits;
  std::chrono::milliseconds head_timeout{10000};  // from accept to the end of the head
  // Connections still sending their head; when full, the oldest is dropped for a new one.
  std::size_t max_pending = 256;
  // Of those, connections handed back to wait for their next request (keep-alive) with
  // nothing received yet; when full, the oldest of them is closed.
  std::size_t max_idle = 64;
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
  // Takes back a connection whose answer is complete, to read its next request's head under
  // the same deadline and caps (`received` holds what already came of it). Any thread; closed
  // at once after Stop.
  void Resume(AcceptedConn conn);

 private:
  void Loop();
  std::vector<AcceptedConn> TakeResumed();

  int listen_fd_;
  int wake_fd_ = -1;
  int resume_fd_ = -1;  // readable while `resumed_` has connections
  std::mutex resume_mu_;
  std::vector<AcceptedConn> resumed_;  // guarded by resume_mu_
  bool stopped_ = false;               // guarded by resume_mu_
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
