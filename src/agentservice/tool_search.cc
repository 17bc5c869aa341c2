// Searching names and text inside the attached folders, without following links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "agentservice/document_text.h"
#include "agentservice/tools.h"
#include "core/files.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// Limits on a single search: at most 2000 files visited and 100 hits. Files over 2 << 20 =
// 2,097,152 bytes are not read.
constexpr int kMaxFiles = 2000;
constexpr int kMaxHits = 100;
constexpr off_t kMaxSearchedBytes = 2 << 20;

// Walks files and folders depth first, counting visited files and collecting hits as "path: name"
// or "path:line: text" strings.
struct Search {
  const ToolEnv& env;
  std::string needle;  // lower case
  int files = 0;
  std::vector<std::string> hits;

  // Checked before each folder entry and each line, so a search can stop partway through a file.
  bool Full() const { return files >= kMaxFiles || static_cast<int>(hits.size()) >= kMaxHits; }

  void File(const std::string& path) {
    ++files;
    std::string name = core::BaseName(path);
    if (core::AsciiLower(name).find(needle) != std::string::npos) hits.push_back(path + ": name");
    // PDFs are matched by name only.
    if (IsPdfName(name)) return;
    auto fd = env.files->Open(path);
    if (!fd) return;
    core::UniqueFd owned(*fd);
    struct stat st {};
    // Files whose size cannot be read, or that exceed the byte limit, are skipped without a hit.
    if (::fstat(owned.get(), &st) != 0 || st.st_size > kMaxSearchedBytes) return;
    auto text = DocumentText(owned.get(), path);
    if (!text) return;
    int line_no = 0;
    std::size_t start = 0;
    while (start < text->size() && !Full()) {
      std::size_t nl = text->find('\n', start);
      if (nl == std::string::npos) nl = text->size();
      std::string line = text->substr(start, nl - start);
      // Line numbers start at 1, and a matching line is cut to its first 200 bytes.
      ++line_no;
      if (core::AsciiLower(line).find(needle) != std::string::npos) {
        hits.push_back(path + ":" + std::to_string(line_no) + ": " + line.substr(0, 200));
      }
      // nl + 1 past the last line ends the loop, so a trailing newline adds no empty line.
      start = nl + 1;
    }
  }

  void Folder(const std::string& path) {
    auto fd = env.files->OpenDirectory(path);
    if (!fd) return;
    // On success fdopendir takes over the descriptor and closedir closes it; only a failed
    // fdopendir leaves it to be closed here.
    DIR* dir = ::fdopendir(*fd);
    if (!dir) {
      ::close(*fd);
      return;
    }
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // AT_SYMLINK_NOFOLLOW reports a link as a link, which is neither a directory nor a regular
      // file, so links are skipped rather than followed.
      if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
        entries.emplace_back(name, S_ISDIR(st.st_mode));
    }
    ::closedir(dir);
    // Entries are gathered and the stream is closed before recursing, so no directory stream stays
    // open during the descent. Sorting by name keeps the order of hits stable.
    std::sort(entries.begin(), entries.end());
    for (const auto& [name, is_dir] : entries) {
      // The walk also stops once the tool's context is done.
      if (Full() || env.ctx.IsDone()) return;
      std::string child = core::JoinPath(path, name);
      if (is_dir) {
        Folder(child);
      } else {
        File(child);
      }
    }
  }
};

ToolOutput Run(const ToolEnv& env, const json& input) {
  std::string query(core::TrimSpace(input.value("query", "")));
  if (query.empty()) return ToolError("query is empty");
  Search s{env, core::AsciiLower(query), 0, {}};
  std::string where = input.value("path", "");
  // Without a path, every attached root is searched. A root that cannot be resolved ends the whole
  // search with an error.
  std::vector<std::string> roots = where.empty() ? env.files->roots() : std::vector{where};
  for (const auto& root : roots) {
    auto resolved = env.files->Resolve(root);
    if (!resolved) return ToolError(root + ": " + resolved.error().text());
    struct stat st {};
    if (::stat(resolved->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      s.Folder(*resolved);
    } else {
      s.File(*resolved);
    }
  }
  if (s.hits.empty()) return {"No match for \"" + query + "\".", false};
  std::string out;
  for (const auto& h : s.hits) out += h + "\n";
  if (s.Full()) out += "[search stopped at its limit]\n";
  return {out, false};
}

}  // namespace

Tool SearchTool() {
  json schema = {
      {"type", "object"},
      {"properties",
       {{"query", {{"type", "string"}, {"description", "text to look for (any case)"}}},
        {"path", {{"type", "string"}, {"description", "an attached folder; all when absent"}}}}},
      {"required", {"query"}}};
  return Tool{{"search_files",
               "Search file names and the text of text and Markdown files in the attached folders.",
               schema},
              false,
              Run};
}

}  // namespace velmdoc::agentservice
