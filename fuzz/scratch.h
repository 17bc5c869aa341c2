// A scratch folder per fuzz process, under TMPDIR, removed when the process exits.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace velmdoc::fuzz {

inline const std::string& ScratchDir() {
  // Never destroyed: the exit handler below runs after static destructors would have.
  static const std::string* dir = [] {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/velmdoc-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return new std::string(std::move(tmpl));
  }();
  return *dir;
}

}  // namespace velmdoc::fuzz
