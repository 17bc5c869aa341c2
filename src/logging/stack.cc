#include "logging/stack.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>

namespace velmdoc::logging {
namespace {

constexpr int kMaxFrames = 128;

std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

}  // namespace

__attribute__((noinline)) std::vector<StackFrame> CurrentStack(int skip) {
  void* addrs[kMaxFrames];
  int n = backtrace(addrs, kMaxFrames);
  // The first frame is our caller's; frames above it (this function, and an interceptor of
  // backtrace under sanitizers) are not part of the trace.
  void* caller = __builtin_return_address(0);
  int first = 1;
  for (int i = 0; i < n; ++i) {
    if (addrs[i] == caller) {
      first = i;
      break;
    }
  }
  std::vector<StackFrame> out;
  for (int i = first + std::max(skip, 0); i < n; ++i) {
    StackFrame frame{{}, {}, reinterpret_cast<std::uintptr_t>(addrs[i])};
    Dl_info info{};
    if (dladdr(addrs[i], &info) != 0) {
      frame.function = Demangle(info.dli_sname);
      if (info.dli_fname != nullptr) frame.module = info.dli_fname;
    }
    out.push_back(std::move(frame));
  }
  return out;
}

}  // namespace velmdoc::logging
