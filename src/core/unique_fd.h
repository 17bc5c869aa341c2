// A file descriptor closed when it goes out of scope.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/result.h"

namespace velmdoc::core {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { IgnoreError(Close(), "an owner that wants the close error calls Close"); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this object no longer closes it.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now, reporting the failure a write-back on close can bring.
  Status Close() {
    if (fd_ < 0) return Ok();
    int rc = ::close(Release());
    if (rc != 0) return Fail(Error::FromErrno("close", "", errno));
    return Ok();
  }

 private:
  int fd_;
};

}  // namespace velmdoc::core
