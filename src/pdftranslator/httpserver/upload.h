// Receiving a multipart PDF upload straight to disk, never holding the document in memory.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "net/http_server.h"

namespace velmdoc::pdftranslator::httpserver {

inline constexpr std::int64_t kMaxUploadBytes = 268435456;  // 256 MiB for the "file" part
// Room for the part headers and the small form fields around the document.
inline constexpr std::int64_t kMaxUploadOverheadBytes = 1 << 20;
inline constexpr std::size_t kMaxFormFieldBytes = 64 << 10;

struct UploadedForm {
  std::string file_path;                      // the new "upload-*.pdf" file in the uploads folder
  std::map<std::string, std::string> fields;  // first value of each known field
};

struct UploadFailure {
  int status;
  std::string text;
};

// tmp/uploads in the data folder.
[[nodiscard]] core::Result<std::string> UploadsDir(const std::string& data_dir);
// Removes the "upload-*.pdf" files an earlier run left behind (killed during an upload). Only
// at start-up, before any upload can be in progress.
void SweepUploads(const std::string& uploads_dir);

// Streams the body of `req`: the first "file" part (one with a file name) into a new
// "upload-*.pdf" in `uploads_dir` (created 0700), the fields "sourceLanguage",
// "targetLanguage" and "outputKind" into memory (bounded), anything else discarded.
// On failure nothing is left on disk.
std::expected<UploadedForm, UploadFailure> ReceiveUpload(const net::ServerRequest& req,
                                                         const std::string& uploads_dir);

}  // namespace velmdoc::pdftranslator::httpserver
