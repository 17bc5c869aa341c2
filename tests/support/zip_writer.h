// Writes ZIP archives byte by byte, so that tests can build the archives a real tool would not:
// names with links or device bits, declared sizes that lie, names with NUL bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmdoc::testing {

struct ZipEntry {
  std::string name;  // may hold any byte
  std::string data;  // the content the entry unpacks to
  // Unix type and permission bits (e.g. S_IFREG | 0644); absent: no Unix attributes.
  std::optional<std::uint32_t> mode;
  // The uncompressed size written into the headers; absent: data.size().
  std::optional<std::uint64_t> declared_size;
  bool deflate = false;
};

// Fails the current test on I/O errors.
void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

// A folder entry ("name/") and a regular file entry with permission bits.
ZipEntry ZipDir(std::string name);
ZipEntry ZipFile(std::string name, std::string data, std::uint32_t perm = 0644);

}  // namespace velmdoc::testing
