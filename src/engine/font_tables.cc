/*
 * Builds the bytes of an OpenType 'name' and 'cmap' table, every number big-endian, to stand in
 * for a subset's own tables.
 */
#include "engine/font_tables.h"

#include <iterator>
#include <utility>

namespace velmdoc::engine {
namespace {

// Most significant byte first; PutU32 writes the high half, then the low.
void PutU16(std::string& out, unsigned v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void PutU32(std::string& out, unsigned v) {
  PutU16(out, v >> 16);
  PutU16(out, v & 0xFFFF);
}

}  // namespace

std::string NameTable(const std::string& family, const std::string& postscript) {
  const std::pair<unsigned, std::string> names[] = {
      {1, family}, {2, "Regular"}, {4, family}, {6, postscript.empty() ? family : postscript}};
  std::string strings;
  std::string records;
  for (const auto& [id, text] : names) {
    std::string utf16;
    // Each byte becomes one UTF-16 code unit, and in the PostScript name (ID 6) spaces become
    // hyphens.
    for (char c : text) PutU16(utf16, static_cast<unsigned char>(c) == ' ' && id == 6 ? '-' : c);
    for (unsigned v : {3u, 1u, 0x409u, id, static_cast<unsigned>(utf16.size()),
                       static_cast<unsigned>(strings.size())}) {
      PutU16(records, v);
    }
    strings += utf16;
  }
  std::string out;
  PutU16(out, 0);
  PutU16(out, static_cast<unsigned>(std::size(names)));
  // The strings follow the 6-byte header and the 12-byte records, so four names put them at byte
  // 54.
  PutU16(out, static_cast<unsigned>(6 + records.size()));
  return out + records + strings;
}

std::string CmapTable(const std::map<hb_codepoint_t, hb_codepoint_t>& glyphs) {
  // A 16-byte subtable header plus 12 bytes per group: two mappings give 40.
  const unsigned length = 16 + 12 * static_cast<unsigned>(glyphs.size());
  std::string out;
  PutU16(out, 0);   // version
  PutU16(out, 1);   // one encoding record
  PutU16(out, 3);   // Windows
  PutU16(out, 10);  // full Unicode
  PutU32(out, 12);  // subtable offset
  PutU16(out, 12);  // format
  PutU16(out, 0);
  PutU32(out, length);
  PutU32(out, 0);  // language
  PutU32(out, static_cast<unsigned>(glyphs.size()));
  // One group per code point, with start equal to end; the map's order keeps the groups ascending
  // by code.
  for (const auto& [c, g] : glyphs) {
    PutU32(out, c);
    PutU32(out, c);
    PutU32(out, g);
  }
  return out;
}

}  // namespace velmdoc::engine
