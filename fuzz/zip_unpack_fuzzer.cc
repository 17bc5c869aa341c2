// Archives as a download server sends them, unpacked into a scratch folder that is emptied
// after every input. Nothing may land outside the destination, a failed unpack leaves nothing,
// and a finished one holds only folders and regular files within the cap.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "pdftranslator/assets_unzip.h"
#include "scratch.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kCap = 1 << 20;

bool OnlyPlainEntriesWithinCap(const fs::path& dest) {
  std::uint64_t total = 0;
  std::error_code ec;
  if (!fs::exists(dest, ec)) return true;  // an archive without entries
  for (fs::recursive_directory_iterator it(dest, ec), end; !ec && it != end; it.increment(ec)) {
    auto status = it->symlink_status();
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return false;
    total += it->file_size();
  }
  return !ec && total <= kCap;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& root = velmdoc::fuzz::ScratchDir();
  const fs::path archive = root + "/in.zip";
  const fs::path box = root + "/box";
  const fs::path dest = box / "dest";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto unpacked = velmdoc::pdftranslator::UnzipTo(archive, dest, kCap);
  for (const auto& entry : fs::directory_iterator(root)) {
    auto name = entry.path().filename();
    if (name != "in.zip" && name != "box") __builtin_trap();  // written outside the box
  }
  std::error_code ec;
  if (!unpacked) {
    if (fs::exists(box, ec) && !fs::is_empty(box, ec)) __builtin_trap();  // partial output
  } else {
    for (const auto& entry : fs::directory_iterator(box)) {
      if (entry.path() != dest) __builtin_trap();  // scratch folder left next to dest
    }
    if (!OnlyPlainEntriesWithinCap(dest)) __builtin_trap();
  }
  fs::remove_all(box, ec);
  return 0;
}
