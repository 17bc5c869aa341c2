/*
 * Turns an open file into text for the model. A name ending in ".pdf", in any case, goes through
 * the engine's parser and layout page by page. Any other file is read as raw bytes and must be
 * valid UTF-8. Both paths stop at kMaxDocumentChars bytes and append a cut note.
 */
#include "agentservice/document_text.h"

#include <unistd.h>

#include "core/gofmt.h"
#include "core/strings.h"
#include "engine/layout.h"
#include "engine/source_document.h"

namespace velmdoc::agentservice {
namespace {

constexpr const char* kCutNote = "\n[... cut: the document is longer]\n";

core::Result<std::string> PdfText(int fd, int first_page, int last_page) {
  // The parser opens by name; the descriptor's own name keeps the confined file.
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  auto doc = TRY(engine::SourceDocument::Open(path));
  int count = doc->page_count();
  // First page below 1 becomes 1; a last page of 0 or less means every page, and one above the
  // count is clamped. With 10 pages, first 3 and last 0 read pages 3 to 10.
  int last = last_page > 0 ? std::min(last_page, count) : count;
  std::string out;
  for (int i = std::max(first_page, 1); i <= last; ++i) {
    out += "[page " + std::to_string(i) + "]\n";
    auto page = doc->ParsePage(i - 1);
    if (!page) {
      out += "(this page could not be read)\n";
      continue;
    }
    engine::PageLayout layout = engine::AnalyzeLayout(*page);
    for (const auto& block : layout.blocks) {
      for (const auto& line : block.lines) out += engine::LineText(*page, line) + "\n";
      out += "\n";
    }
    // The size is checked after each whole page, so this cut is by bytes and can fall inside a
    // character.
    if (out.size() > kMaxDocumentChars) return out.substr(0, kMaxDocumentChars) + kCutNote;
  }
  return out;
}

core::Result<std::string> PlainText(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return core::Fail(core::Error::FromErrno("read", "", errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxDocumentChars) {
      std::size_t cut = kMaxDocumentChars;
      while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
      out.resize(cut);
      out += kCutNote;
      break;
    }
  }
  if (!core::IsValidUTF8(out)) return core::Fail(core::Error("not a text file"));
  return out;
}

}  // namespace

bool IsPdfName(const std::string& name) { return core::AsciiLower(name).ends_with(".pdf"); }

core::Result<std::string> DocumentText(int fd, const std::string& name, int first_page,
                                       int last_page) {
  if (IsPdfName(name)) return PdfText(fd, first_page, last_page);
  return PlainText(fd);
}

}  // namespace velmdoc::agentservice
