/*
 * Wires the loopback API onto the HTTP server. A middleware first filters requests under
 * kRoutePrefix by loopback address, token and body size. Handlers then read a Snapshot of the
 * Server's shared state and delegate to the Module. Each route that uses the module also carries
 * module_guard, which answers 503 while no module is set. Handlers still check the module
 * themselves, because it is read again and may have changed since the guard ran. The upload route
 * alone may send a large or chunked body.
 */
#include "pdftranslator/httpserver/routes.h"

#include <unistd.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/strings.h"
#include "pdftranslator/httpserver/auth.h"
#include "pdftranslator/httpserver/events.h"
#include "pdftranslator/httpserver/result_file.h"
#include "pdftranslator/httpserver/upload.h"

namespace velmdoc::pdftranslator::httpserver {
namespace {

using net::ServerRequest;
using net::ServerResponse;
using net::Verdict;

constexpr char kJSONType[] = "application/json; charset=utf-8";
// Bodies of every route but the upload are tiny; larger ones are refused before being read.
constexpr std::int64_t kMaxPlainBodyBytes = 64 << 10;

void WriteJSON(ServerResponse& res, int status, const nlohmann::ordered_json& body) {
  res.SetStatus(status);
  // Invalid UTF-8 in a text is replaced rather than making dump throw.
  res.SetBody(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), kJSONType);
}

// Error texts often name files; other programs get the names without the folders.
void WriteError(ServerResponse& res, int status, std::string_view text) {
  WriteJSON(res, status, {{"error", core::WithoutAbsolutePaths(text)}});
}

void WriteJob(ServerResponse& res, const Job& job) {
  res.SetStatus(200);
  res.SetBody(EncodeJob(job), kJSONType);
}

bool UnderPrefix(std::string_view path) {
  std::string_view prefix = kRoutePrefix;
  // Matching is by whole segment: "/local/pdfmathtranslate/jobs" matches, and
  // "/local/pdfmathtranslatex" does not. path[prefix.size()] exists because a path that starts
  // with the prefix and differs from it is longer.
  return path == prefix || (path.starts_with(prefix) && path[prefix.size()] == '/');
}

bool IsUpload(const ServerRequest& req) {
  // Only the exact path counts, so a trailing slash does not make a request the upload.
  return req.method() == "POST" && req.path() == std::string(kRoutePrefix) + "/jobs";
}

std::vector<std::string> OutputKindsFor(std::string_view output_kind) {
  // Example: " Both " becomes "both" and asks for both kinds. Empty or unknown values fall back to
  // the translated kind only.
  std::string kind = core::AsciiLower(core::TrimASCIISpace(output_kind));
  if (kind == "both") return {std::string(kResultTranslated), std::string(kResultBilingual)};
  if (kind == "bilingual") return {std::string(kResultBilingual)};
  return {std::string(kResultTranslated)};
}

std::string FieldOf(const UploadedForm& form, const std::string& name) {
  auto it = form.fields.find(name);
  // A missing field and a blank one both give an empty string.
  return it == form.fields.end() ? std::string() : std::string(core::TrimASCIISpace(it->second));
}

}  // namespace

void Server::Routes::Register(Server& server, net::HttpServer& http) {
  Server* s = &server;

  // Runs before any body is read, so an unauthorized client cannot make us store anything.
  http.Use([s](const ServerRequest& req, ServerResponse& res) {
    // Paths outside the prefix skip authorization and the body limit entirely.
    if (!UnderPrefix(req.path())) return Verdict::kNext;
    std::string authorization = req.Header("Authorization");
    std::string access_token = req.Query("access_token");
    std::string token = req.Query("token");
    // The string_views handed to Authorize point into the locals above, which outlive the call.
    switch (Authorize({req.remote_addr(), authorization, access_token, token}, s->token_)) {
      case AuthVerdict::kNotLoopback:
        WriteError(res, 403, "loopback only");
        return Verdict::kAnswered;
      case AuthVerdict::kUnauthorized:
        WriteError(res, 401, "unauthorized");
        return Verdict::kAnswered;
      case AuthVerdict::kAllowed:
        break;
    }
    // The upload keeps the larger server-wide body limit set in Server::Start.
    if (IsUpload(req)) return Verdict::kNext;
    std::string length = req.Header("Content-Length");
    std::int64_t n = 0;
    auto [ptr, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // Example: Content-Length "70000" exceeds 65536 and "abc" does not parse, so both get 413. An
    // absent header passes. Any Transfer-Encoding header is refused, since its length is unknown
    // in advance.
    bool too_large = (!length.empty() && (ec != std::errc() || n > kMaxPlainBodyBytes)) ||
                     req.HasHeader("Transfer-Encoding");
    if (too_large) {
      WriteError(res, 413, "request body too large");
      return Verdict::kAnswered;
    }
    return Verdict::kNext;
  });

  auto module_guard = [s](const ServerRequest&, ServerResponse& res) {
    if (s->Read().module) return Verdict::kNext;
    WriteError(res, 503, "PDF translator is not ready");
    return Verdict::kAnswered;
  };
  const std::string p = kRoutePrefix;

  http.Handle("GET", p + "/health", [s](const ServerRequest&, ServerResponse& res) {
    Snapshot snap = s->Read();
    // No auth_check counts as ready; otherwise readiness is whatever the check reports now.
    bool auth_ready = !snap.auth_check || snap.auth_check().has_value();
    WriteJSON(res, 200,
              {{"status", "ok"}, {"workerReady", snap.worker_ready}, {"authReady", auth_ready}});
  });

  http.Handle("GET", p + "/events",
              [s](const ServerRequest&, ServerResponse& res) {
                std::shared_ptr<Module> module = s->Read().module;
                if (!module) {
                  WriteError(res, 503, "PDF translator is not ready");
                  return;
                }
                // The slot is captured by the stream callback, so the open-stream count drops only
                // when that callback is destroyed.
                auto slot = s->TakeStreamSlot();
                if (!slot) return WriteError(res, 503, "too many event streams");
                res.SetHeader("Cache-Control", "no-cache");
                std::chrono::milliseconds ping = s->options_.ping_interval;
                res.Stream("text/event-stream", [module, ping, slot](net::StreamWriter& writer) {
                  StreamJobEvents(module, writer, ping);
                });
              },
              {module_guard});

  http.HandleStreamedBody(
      "POST", p + "/jobs",
      [s](const ServerRequest& req, ServerResponse& res) {
        Snapshot snap = s->Read();
        if (!snap.module) {
          WriteError(res, 503, "PDF translator is not ready");
          return;
        }
        if (snap.auth_check) {
          // The model-credential check runs before the body is received, so a refusal stores
          // nothing. The "auth_required" code lets clients tell it apart from a token 401.
          if (auto ok = snap.auth_check(); !ok) {
            WriteJSON(res, 401, {{"error", ok.error().text()}, {"code", "auth_required"}});
            return;
          }
        }
        // The header is trimmed here; an absent one gives an empty request ID.
        std::string request_id(core::TrimASCIISpace(req.Header("X-Velmdoc-Request-ID")));
        auto uploads_dir = UploadsDir(s->options_.data_dir);
        if (!uploads_dir) {
          WriteError(res, 500, "cannot create upload directory");
          return;
        }
        auto form = ReceiveUpload(req, *uploads_dir);
        if (!form) {
          WriteError(res, form.error().status, form.error().text);
          return;
        }
        SubmitRequest request;
        request.SourcePath = form->file_path;
        request.SourceLanguage = FieldOf(*form, "sourceLanguage");
        request.TargetLanguage = FieldOf(*form, "targetLanguage");
        request.OutputKinds = OutputKindsFor(FieldOf(*form, "outputKind"));
        request.ClientRequestID = request_id;
        // Each upload asks the callback anew, so a change in engine settings applies to later
        // jobs.
        request.Engine = s->options_.engine_options ? s->options_.engine_options()
                                                    : EngineOptions{}.Normalized();
        // The upload file is unlinked right after Submit whether or not it succeeds, so neither
        // outcome leaves it on disk.
        auto job = snap.module->Submit(req.context(), request);
        // The job holds its own copy of the document; nothing reads the upload again.
        ::unlink(form->file_path.c_str());
        if (!job) {
          WriteError(res, 500, job.error().text());
          return;
        }
        WriteJob(res, *job);
      },
      {module_guard});

  http.Handle("GET", p + "/jobs",
              [s](const ServerRequest& req, ServerResponse& res) {
                std::shared_ptr<Module> module = s->Read().module;
                if (!module) return WriteError(res, 503, "PDF translator is not ready");
                auto listing = module->Listing(req.context());
                if (!listing) return WriteError(res, 500, listing.error().text());
                res.SetStatus(200);
                // The snapshot is shared and never changes: sent from where it is.
                std::shared_ptr<const JobListing> shared = *listing;
                // The aliasing constructor makes the string pointer share ownership with the
                // listing, so the whole JobListing lives until the body has been sent.
                res.SetSharedBody(std::shared_ptr<const std::string>(shared, &shared->array),
                                  kJSONType);
              },
              {module_guard});

  http.Handle("GET", p + "/jobs/{jobID}",
              [s](const ServerRequest& req, ServerResponse& res) {
                std::shared_ptr<Module> module = s->Read().module;
                if (!module) return WriteError(res, 503, "PDF translator is not ready");
                auto job = module->Get(req.context(), req.Param("jobID"));
                if (!job) return WriteError(res, 404, "job not found");
                WriteJob(res, *job);
              },
              {module_guard});

  using Operation = core::Status (Module::*)(const core::Context&, const std::string&);
  // Builds one handler per job operation from a Module member-function pointer; `status` is the
  // text reported on success.
  auto operation = [s](Operation op, std::string status) {
    return [s, op, status](const ServerRequest& req, ServerResponse& res) {
      std::shared_ptr<Module> module = s->Read().module;
      if (!module) return WriteError(res, 503, "PDF translator is not ready");
      // Existence is checked first, so an unknown ID gets 404 instead of the operation's error as
      // 400.
      if (!module->Get(req.context(), req.Param("jobID"))) {
        return WriteError(res, 404, "job not found");
      }
      // A failed operation on an existing job, such as one not in a state that allows it, becomes
      // 400 with the module's text.
      if (auto done = ((*module).*op)(req.context(), req.Param("jobID")); !done) {
        return WriteError(res, 400, done.error().text());
      }
      WriteJSON(res, 200, {{"status", status}});
    };
  };
  http.Handle("POST", p + "/jobs/{jobID}/cancel", operation(&Module::Cancel, "cancelling"),
              {module_guard});
  http.Handle("POST", p + "/jobs/{jobID}/resume", operation(&Module::Resume, "queued"),
              {module_guard});
  http.Handle("POST", p + "/jobs/{jobID}/retry", operation(&Module::Retry, "queued"),
              {module_guard});
  http.Handle("DELETE", p + "/jobs/{jobID}", operation(&Module::Delete, "deleted"), {module_guard});

  http.Handle("GET", p + "/jobs/{jobID}/files/{kind}",
              [s](const ServerRequest& req, ServerResponse& res) {
                std::shared_ptr<Module> module = s->Read().module;
                if (!module) return WriteError(res, 503, "PDF translator is not ready");
                // The kind segment is lowercased first, so its case does not matter.
                auto kind = ParseResultKind(core::AsciiLower(req.Param("kind")));
                if (!kind) return WriteError(res, 400, "unknown result kind");
                auto path = module->ResultPath(req.context(), req.Param("jobID"), *kind);
                // Any ResultPath error becomes 404, the same answer ServeResultFile gives for an
                // unopenable file.
                if (!path) return WriteError(res, 404, "result not available");
                ServeResultFile(req, res, *path);
              },
              {module_guard});
}

}  // namespace velmdoc::pdftranslator::httpserver
