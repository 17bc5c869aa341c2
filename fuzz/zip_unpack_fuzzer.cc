// Archives as a download server sends them, unpacked into a scratch folder that is emptied
// after every input. Nothing may land outside it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "pdftranslator/assets_unzip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = [] {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/zipfuzz-XXXXXX";
    return std::string(::mkdtemp(tmpl.data()));
  }();
  const std::string archive = root + "/in.zip";
  const std::string dest = root + "/box/dest";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)velmdoc::pdftranslator::UnzipTo(archive, dest, 1 << 20);
  for (const auto& entry : std::filesystem::directory_iterator(root)) {
    auto name = entry.path().filename().string();
    if (name != "in.zip" && name != "box") __builtin_trap();  // written outside the sandbox
  }
  std::error_code ec;
  std::filesystem::remove_all(root + "/box", ec);
  return 0;
}
