// Which PDFs a "translate" request names: files as given, folders searched recursively without
// following symbolic links, up to a bound.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmdoc::pdfcli {

inline constexpr std::size_t kMaxPDFs = 500;
// Folder entries looked at in all; a huge tree ends the search instead of stalling it.
inline constexpr std::size_t kMaxEntries = 100000;

struct Collected {
  std::vector<std::string> pdfs;     // absolute, without duplicates, in a stable order
  std::vector<std::string> skipped;  // "path: reason" for arguments that name no PDF
  bool truncated = false;            // a bound stopped the search
};

// A PDF is a regular file named *.pdf (any case) that starts with "%PDF-".
Collected CollectPDFs(const std::vector<std::string>& paths, std::size_t max_pdfs = kMaxPDFs);

}  // namespace velmdoc::pdfcli
