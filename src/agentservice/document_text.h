// The text of a document for the model: a PDF page by page with "[page N]" markers (the
// built-in engine's parser and layout), Markdown and plain text as they are.
#pragma once

#include <string>

#include "core/result.h"

namespace velmdoc::agentservice {

inline constexpr std::size_t kMaxDocumentChars = 200000;

// `fd` is an open, readable regular file (the caller keeps it); `name` decides the format.
// At most kMaxDocumentChars characters, with a note when cut.
core::Result<std::string> DocumentText(int fd, const std::string& name, int first_page = 1,
                                       int last_page = 0);

bool IsPdfName(const std::string& name);

}  // namespace velmdoc::agentservice
