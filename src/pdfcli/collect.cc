/*
 * Turns command-line arguments into a sorted, duplicate-free list of absolute PDF paths, plus the
 * arguments skipped and whether a bound cut the search short. CollectPDFs feeds each argument to
 * one Collector. The Collector follows a link named directly and walks a named folder recursively.
 * It accepts only regular files whose extension is .pdf in any case and whose first five bytes are
 * "%PDF-". Add removes duplicates by canonical path through seen_ and stops at max_pdfs, while
 * Folder also stops once kMaxEntries entries have been counted across all folders. Result sorts
 * the list and is called last, on an rvalue.
 */
#include "pdfcli/collect.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/strings.h"

namespace velmdoc::pdfcli {
namespace {

namespace fs = std::filesystem;

bool HasPDFName(const fs::path& path) {
  return core::AsciiLower(path.extension().string()) == ".pdf";
}

bool StartsLikePDF(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[5] = {};
  // A file shorter than five bytes fails the read, so it counts as not a PDF.
  return in.read(head, sizeof head) && std::string_view(head, sizeof head) == "%PDF-";
}

class Collector {
 public:
  explicit Collector(std::size_t max_pdfs) : max_pdfs_(max_pdfs) {}

  void Argument(const std::string& arg) {
    std::error_code ec;
    fs::path path = fs::absolute(arg, ec);
    // The user named this path: a link given here is followed, unlike links inside folders.
    fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) return Skip(arg, "not found");
    if (fs::is_directory(st)) return Folder(path);
    if (!fs::is_regular_file(st) || !HasPDFName(path) || !StartsLikePDF(path)) {
      return Skip(arg, "not a PDF file");
    }
    Add(path);
  }

  Collected Result() && {
    std::sort(out_.pdfs.begin(), out_.pdfs.end());
    return std::move(out_);
  }

 private:
  void Skip(const std::string& arg, const char* reason) {
    out_.skipped.push_back(arg + ": " + reason);
  }

  void Add(const fs::path& path) {
    if (out_.pdfs.size() >= max_pdfs_) {
      out_.truncated = true;
      return;
    }
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    // Canonical paths make one file reached through two links or two arguments a single entry; if
    // canonicalisation fails, the normalised absolute path is the key instead.
    std::string key = ec ? path.lexically_normal().string() : canonical.string();
    if (seen_.insert(key).second) out_.pdfs.push_back(key);
  }

  // Symbolic links inside a folder are never followed: a link to a folder could loop, and a
  // link to a file may lie anywhere.
  void Folder(const fs::path& root) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Add may already have reached max_pdfs on an earlier file; the remaining entries are then
      // not walked.
      if (out_.truncated) return;
      if (++entries_ > kMaxEntries) {
        out_.truncated = true;
        return;
      }
      fs::file_status st = it->symlink_status(ec);
      if (ec) continue;
      if (fs::is_regular_file(st) && HasPDFName(it->path()) && StartsLikePDF(it->path())) {
        Add(it->path());
      }
    }
  }

  const std::size_t max_pdfs_;
  std::size_t entries_ = 0;
  std::set<std::string> seen_;
  Collected out_;
};

}  // namespace

Collected CollectPDFs(const std::vector<std::string>& paths, std::size_t max_pdfs) {
  Collector collector(max_pdfs);
  for (const auto& p : paths) collector.Argument(p);
  return std::move(collector).Result();
}

}  // namespace velmdoc::pdfcli
