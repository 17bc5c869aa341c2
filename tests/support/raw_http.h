// A bare loopback HTTP connection for tests that send what no well-behaved client sends: huge
// or endless heads, bodies that never arrive, framing the server must refuse.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace velmdoc::testing {

class RawConn {
 public:
  explicit RawConn(int port);  // connects to 127.0.0.1:port; ok() tells whether it did
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }
  // Sends all of `bytes`; false once the server closed or reset the connection.
  bool Send(std::string_view bytes);
  // Reads until the server closes the connection or `bound` passes.
  std::string ReadAll(std::chrono::milliseconds bound);
  // Reads one whole response (or until the server closes, or `bound` passes).
  std::string ReadResponse(std::chrono::milliseconds bound);

 private:
  std::string ReadUntil(std::chrono::milliseconds bound,
                        const std::function<bool(std::string_view)>& done);

  int fd_ = -1;
};

// The status code of a raw response ("HTTP/1.1 431 ..." -> 431); 0 when there is none.
int StatusOf(std::string_view response);

// One request sent whole, then its answer read to its end.
std::string Exchange(int port, std::string_view request,
                     std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace velmdoc::testing
