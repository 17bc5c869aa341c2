// Research notes: validation, identity, and writing a note as a Markdown file into the
// "Velmdoc" folder of an Obsidian vault.
#pragma once

#include <string>

#include "core/result.h"

namespace velmdoc::notes {

inline constexpr core::ErrorKind kErrNoteTitle{"笔记标题应为 1–160 个字符"};
inline constexpr core::ErrorKind kErrNoteMarkdown{"笔记内容为空或超过 1 MB"};
inline constexpr core::ErrorKind kErrNoteSource{"笔记缺少有效对话来源"};
inline constexpr core::ErrorKind kErrNoVault{"请先选择 Obsidian 知识库"};
inline constexpr core::ErrorKind kErrVaultUnreachable{"知识库不存在或不可访问"};
inline constexpr core::ErrorKind kErrNoteCreate{"无法在所选知识库中创建笔记"};
inline constexpr core::ErrorKind kErrTooManyNames{"同名文件过多，请更改标题"};

inline constexpr std::size_t kMaxTitleChars = 160;
inline constexpr std::size_t kMaxMarkdownBytes = 1 << 20;
inline constexpr std::size_t kMaxSourceBytes = 512;

struct Note {
  std::string Title;
  std::string Markdown;
  std::string SourceID;
};

core::Status Validate(const Note& note);
// 24 lower-case hex characters of SHA-256 over source, NUL, title, NUL, Markdown.
std::string ID(const Note& note);
// The file name stem the title gives (unsafe characters replaced, "研究笔记" when empty).
std::string SafeTitle(const std::string& title);
// The exact bytes a note is stored as.
std::string FileContent(const Note& note);

// Writes the note below `vault_path`/Velmdoc and returns the file's path. A note saved before
// returns the existing file; a name taken by other content moves on to "-1", "-2", ...
core::Result<std::string> Save(const std::string& vault_path, const Note& note);

}  // namespace velmdoc::notes
