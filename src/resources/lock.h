// The install transaction's exclusion: an in-process gate per resource root and a byte-range
// lock on the root's lock file against other processes.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"

namespace velmdoc::resources {

class ResourceLock {
 public:
  // Waits for the gate, then for the file lock, until `ctx` ends (its error is returned).
  static core::Result<std::unique_ptr<ResourceLock>> Acquire(const core::Context& ctx,
                                                             const std::string& root);
  ~ResourceLock();  // releases what Release has not
  ResourceLock(const ResourceLock&) = delete;
  ResourceLock& operator=(const ResourceLock&) = delete;

  // Unlocks the byte, closes the file, opens the gate. The lock file stays.
  core::Status Release();

  struct Gate;

 private:
  ResourceLock(std::shared_ptr<Gate> gate, int fd) : gate_(std::move(gate)), fd_(fd) {}

  std::shared_ptr<Gate> gate_;
  int fd_ = -1;
};

}  // namespace velmdoc::resources
