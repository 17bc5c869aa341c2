// A PDF upload as any local program may send it: the multipart body goes through the server's
// parser into the upload receiver. Input: the boundary, a newline, then the body. A refused
// upload must leave nothing behind; an accepted one leaves exactly its file.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_server.h"
#include "pdftranslator/httpserver/upload.h"
#include "scratch.h"
#include "support/raw_http.h"

namespace {

namespace hs = velmdoc::pdftranslator::httpserver;

int CountEntries(const std::string& dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      n += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
    ::closedir(d);
  }
  return n;
}

struct UploadServer {
  std::string uploads;
  velmdoc::net::HttpServer server;

  UploadServer() : uploads(velmdoc::fuzz::ScratchDir() + "/uploads"), server(Options()) {
    server.HandleStreamedBody("POST", "/upload", [this](const auto& req, auto& res) {
      auto form = hs::ReceiveUpload(req, uploads);
      int left = CountEntries(uploads);
      if (!form) {
        if (left != 0) __builtin_trap();  // a refused upload left a file
        res.SetJSON(form.error().status, {{"error", form.error().text}});
        return;
      }
      if (left != 1 || !form->file_path.starts_with(uploads + "/")) __builtin_trap();
      ::unlink(form->file_path.c_str());
      res.SetJSON(200, {{"fields", form->fields.size()}});
    });
    if (!server.Start()) std::abort();
  }

  static velmdoc::net::ServerOptions Options() {
    velmdoc::net::ServerOptions options;
    options.log = [](std::string_view) {};
    return options;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static UploadServer* upload = new UploadServer();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  if (newline == std::string_view::npos || newline > 70) return 0;
  std::string_view boundary = input.substr(0, newline);
  if (boundary.find('\r') != std::string_view::npos) return 0;
  std::string_view body = input.substr(newline + 1);
  std::string request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  request += "Content-Type: multipart/form-data; boundary=" + std::string(boundary) + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  std::string answer = velmdoc::testing::Exchange(upload->server.port(), request);
  if (velmdoc::testing::StatusOf(answer) == 0) __builtin_trap();  // no answer at all
  return 0;
}
