/*
 * Turns a note into a Markdown file below the vault's Velmdoc folder. Validate checks sizes, ID
 * hashes the note, SafeTitle makes a file-name stem from the title and FileContent gives the bytes
 * written. Save creates names with O_EXCL and O_NOFOLLOW inside the opened folder. It tries
 * suffixes until a name is free or already holds the same bytes, so saving the same note again
 * returns its existing path.
 */
#include "notes/notestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "core/crypto.h"
#include "core/files.h"
#include "core/strings.h"
#include "core/unique_fd.h"

namespace velmdoc::notes {
namespace {

constexpr std::string_view kFolder = "Velmdoc";
// Attempt 0 has no suffix, so the suffixes run from -1 to -99.
constexpr int kMaxAttempts = 100;
// Room for "-" + 8 ID characters + "-99" + ".md" within a 255-byte file name.
constexpr std::size_t kMaxStemBytes = 200;

std::size_t CountChars(std::string_view s) {
  std::size_t n = 0;
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx), which gives code points: "研究" is
  // 6 bytes and counts as 2.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool IsUnsafeChar(char32_t c) {
  if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  return std::u32string_view(U"/\\:*?\"<>|").find(c) != std::u32string_view::npos;
}

// Length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

char32_t DecodeAt(std::string_view s, std::size_t i, std::size_t len) {
  auto lead = static_cast<unsigned char>(s[i]);
  if (len == 1) return lead;
  // The lead byte keeps 7 - len bits. For "é" (C3 A9), 0xC3 & 0x1F = 3, then (3 << 6) | 0x29 =
  // 0xE9.
  char32_t c = lead & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

std::string_view TrimSpacesAndDots(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '.')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

std::string CutToBytes(std::string_view s, std::size_t max) {
  std::size_t end = 0;
  while (end < s.size()) {
    // The length is clamped to the bytes left, so a cut-off sequence at the end is never read
    // past. A sequence that would cross `max` is dropped whole.
    std::size_t len = std::min(SequenceLength(static_cast<unsigned char>(s[end])), s.size() - end);
    if (end + len > max) break;
    end += len;
  }
  return std::string(s.substr(0, end));
}

core::Error OsError(std::string_view op, const std::string& path, int err) {
  return core::Error::FromErrno(op, path, err);
}

// The "Velmdoc" folder inside the vault, opened without following a link in its place.
core::Result<int> OpenNotesFolder(int vault_fd, const std::string& vault_path) {
  std::string folder_path = core::JoinPath(vault_path, kFolder);
  if (::mkdirat(vault_fd, kFolder.data(), 0700) != 0 && errno != EEXIST)
    return core::Fail(OsError("mkdir", folder_path, errno));
  // O_NOFOLLOW makes the open fail when Velmdoc is a symbolic link, and O_DIRECTORY makes it fail
  // when Velmdoc is another kind of file.
  int fd = ::openat(vault_fd, kFolder.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return core::Fail(OsError("open", folder_path, errno));
  return fd;
}

// True when `name` in `dir_fd` is a regular file holding exactly `content`.
bool HoldsExactly(int dir_fd, const std::string& name, std::string_view content) {
  core::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A size mismatch answers without reading. Short reads are resumed, EINTR is retried, and an
  // early end of file means no match.
  if (static_cast<std::size_t>(st.st_size) != content.size()) return false;
  std::string data(content.size(), '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return data == content;
}

// Writes the freshly created file; on any failure it is removed again.
core::Status Fill(int dir_fd, const std::string& name, int raw_fd, std::string_view content,
                  const std::string& path) {
  core::UniqueFd fd(raw_fd);
  core::Status st = core::WriteAll(fd.get(), content, path);
  if (st && ::fsync(fd.get()) != 0) st = core::Fail(OsError("fsync", path, errno));
  if (core::Status closed = fd.Close(); st && !closed) st = closed;
  // The first failure of write, fsync or close is kept, and the file is removed so that a partial
  // copy does not hold the name.
  if (!st) ::unlinkat(dir_fd, name.c_str(), 0);
  return st;
}

std::string FileName(const std::string& stem, const std::string& id, int attempt) {
  // Stem "Plan" with ID "a1b2c3d4…" gives "Plan-a1b2c3d4.md", and attempt 2 gives
  // "Plan-a1b2c3d4-2.md".
  std::string name = stem + "-" + id.substr(0, 8);
  if (attempt > 0) name += "-" + std::to_string(attempt);
  return name + ".md";
}

}  // namespace

core::Status Validate(const Note& note) {
  // The title limit is counted in code points; the Markdown and source limits are counted in
  // bytes.
  if (core::TrimSpace(note.Title).empty() || CountChars(note.Title) > kMaxTitleChars)
    return core::Fail(kErrNoteTitle);
  if (core::TrimSpace(note.Markdown).empty() || note.Markdown.size() > kMaxMarkdownBytes)
    return core::Fail(kErrNoteMarkdown);
  if (note.SourceID.empty() || note.SourceID.size() > kMaxSourceBytes)
    return core::Fail(kErrNoteSource);
  return {};
}

std::string ID(const Note& note) {
  std::string data = note.SourceID;
  // NUL separators keep ("ab", "c") and ("a", "bc") from hashing the same.
  data += '\0';
  data += note.Title;
  data += '\0';
  data += note.Markdown;
  return core::Sha256Hex(data).substr(0, 24);
}

std::string SafeTitle(const std::string& title) {
  std::string_view trimmed = core::TrimSpace(title);
  std::string out;
  for (std::size_t i = 0; i < trimmed.size();) {
    std::size_t len =
        std::min(SequenceLength(static_cast<unsigned char>(trimmed[i])), trimmed.size() - i);
    // Each unsafe code point becomes one "-": "a/b." becomes "a-b." here, and "a-b" after the trim
    // below.
    if (IsUnsafeChar(DecodeAt(trimmed, i, len))) {
      out += '-';
    } else {
      out.append(trimmed.substr(i, len));
    }
    i += len;
  }
  std::string safe(TrimSpacesAndDots(out));
  if (safe.size() > kMaxStemBytes)
    safe = std::string(TrimSpacesAndDots(CutToBytes(safe, kMaxStemBytes)));
  return safe.empty() ? std::string("研究笔记") : safe;
}

std::string FileContent(const Note& note) {
  // The ID is part of the stored bytes, so an existing file matches only a note with the same
  // source, title and Markdown.
  return "# " + note.Title + "\n\n" + note.Markdown +
         "\n\n---\n来源：Velmdoc 对话\n<!-- velmdoc-source: " + ID(note) + " -->\n";
}

core::Result<std::string> Save(const std::string& vault_path, const Note& note) {
  TRY(Validate(note));
  if (vault_path.empty() || vault_path.front() != '/') return core::Fail(kErrNoVault);
  std::string vault = core::CleanPath(vault_path);
  // The vault itself may be reached through a link; nothing below it may.
  core::UniqueFd vault_fd(::open(vault.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (vault_fd.get() < 0) return core::Fail(kErrVaultUnreachable);
  core::UniqueFd dir(TRY(OpenNotesFolder(vault_fd.get(), vault)));
  const std::string folder = core::JoinPath(vault, kFolder);
  const std::string id = ID(note);
  const std::string stem = SafeTitle(note.Title);
  const std::string content = FileContent(note);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    std::string name = FileName(stem, id, attempt);
    std::string path = core::JoinPath(folder, name);
    // O_EXCL never overwrites. An existing name is either this note's earlier copy or a reason to
    // try the next suffix.
    int fd = ::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                      0600);
    if (fd < 0 && errno == EEXIST) {
      if (HoldsExactly(dir.get(), name, content)) return path;
      continue;
    }
    if (fd < 0) {
      core::Error cause = OsError("open", path, errno);
      return core::Fail(core::Error::WithCauses(
          std::string(kErrNoteCreate.text) + ": " + cause.text(), {cause}, &kErrNoteCreate));
    }
    TRY(Fill(dir.get(), name, fd, content, path));
    return path;
  }
  return core::Fail(kErrTooManyNames);
}

}  // namespace velmdoc::notes
