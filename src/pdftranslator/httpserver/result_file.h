// Serving a result PDF with byte ranges and conditional requests, streamed from disk.
#pragma once

#include <string>

#include "net/http_server.h"

namespace velmdoc::pdftranslator::httpserver {

// Answers `req` with the file at `path` ("application/pdf"): Last-Modified with
// If-Modified-Since / If-Unmodified-Since / If-Range, one byte range (206, or 416 when it
// cannot be satisfied). Several ranges get the whole file. 404 "result not available" when
// the file cannot be opened as a regular file.
void ServeResultFile(const net::ServerRequest& req, net::ServerResponse& res,
                     const std::string& path);

}  // namespace velmdoc::pdftranslator::httpserver
