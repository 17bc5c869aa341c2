/*
 * Builds ZIP archives field by field. Each entry gets a local header followed by its name and
 * payload, while a matching central-directory record builds up separately. The central records are
 * appended after all entries, then the end-of-central-directory record closes the archive. Sizes,
 * CRC and Unix mode are written exactly as the ZipEntry gives them, so declared sizes need not
 * match the data.
 */
#include "support/zip_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "support/temp_dir.h"

namespace velmdoc::testing {
namespace {

// ZIP fields are little-endian: 0x0102 is written as the bytes 02 01.
void Put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>(v >> 8);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, static_cast<std::uint16_t>(v & 0xffff));
  Put16(out, static_cast<std::uint16_t>(v >> 16));
}

std::string RawDeflate(const std::string& data) {
  z_stream zs{};
  // A window of -15 makes zlib emit raw deflate data with no zlib header or checksum, which is
  // what ZIP method 8 stores.
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the whole result, so a single Z_FINISH call suffices.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace

// A folder entry carries no data and has mode S_IFDIR | 0755; the caller's name is used exactly as
// given.
ZipEntry ZipDir(std::string name) { return {std::move(name), "", S_IFDIR | 0755, {}, false}; }

ZipEntry ZipFile(std::string name, std::string data, std::uint32_t perm) {
  return {std::move(name), std::move(data), S_IFREG | perm, {}, false};
}

void WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    std::string payload = e.deflate ? RawDeflate(e.data) : e.data;
    std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    // A declared size is cut to 32 bits. Only the uncompressed-size fields take it; the compressed
    // size is always the real payload length.
    std::uint32_t size = static_cast<std::uint32_t>(e.declared_size.value_or(e.data.size()));
    std::uint32_t csize = static_cast<std::uint32_t>(payload.size());
    std::uint16_t method = e.deflate ? 8 : 0;
    // The offset of this local header is kept for the central record, which points back to it.
    std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, 0);
    Put16(out, method);
    Put32(out, 0);  // time and date
    Put32(out, crc);
    Put32(out, csize);
    Put32(out, size);
    Put16(out, static_cast<std::uint16_t>(e.name.size()));
    Put16(out, 0);
    out += e.name;
    out += payload;

    Put32(central, 0x02014b50);
    Put16(central, e.mode ? (3 << 8) | 20 : 20);  // made by Unix when it has Unix bits
    Put16(central, 20);
    Put16(central, 0);
    Put16(central, method);
    Put32(central, 0);
    Put32(central, crc);
    Put32(central, csize);
    Put32(central, size);
    Put16(central, static_cast<std::uint16_t>(e.name.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    // External attributes carry the Unix mode in their upper 16 bits; S_IFREG | 0644 (octal
    // 0100644) becomes 0x81A40000.
    Put32(central, e.mode ? *e.mode << 16 : 0);
    Put32(central, offset);
    central += e.name;
  }
  std::uint32_t central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint16_t>(entries.size()));
  // Entries on this disk and entries in total are the same count, because the archive has a single
  // disk.
  Put16(out, static_cast<std::uint16_t>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, central_offset);
  Put16(out, 0);
  WriteAll(path, out);
}

}  // namespace velmdoc::testing
