/*
 * Talks to the Zotero plug-in over a local HTTP endpoint. Every request reads or creates the
 * shared token file and sends the token in X-Velmdoc-Notes-Token. Target reads the selected item
 * with GET. Save validates the note and target, POSTs both with the note's ID, and accepts only an
 * answer that names the new note.
 */
#include "notes/zotero_bridge.h"

#include <fcntl.h>

#include <chrono>

#include "core/crypto.h"
#include "core/files.h"
#include "core/unique_fd.h"
#include "net/curl_transport.h"

namespace velmdoc::notes {
namespace {

using nlohmann::json;

constexpr std::size_t kTokenLength = 64;
constexpr std::int64_t kMaxAnswerBytes = 1 << 20;
constexpr auto kBridgeTimeout = std::chrono::seconds(12);

core::Result<std::string> CheckedToken(std::string content) {
  // Only the length is checked; a new token is 32 random bytes in hex, which is 64 characters.
  if (content.size() != kTokenLength) return core::Fail(kErrTokenFormat);
  return content;
}

std::string StringField(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

json TargetToJSON(const ZoteroNoteTarget& t) {
  return {{"libraryId", t.libraryId}, {"itemKey", t.itemKey}, {"title", t.title}};
}

ZoteroNoteTarget TargetFromJSON(const json& j) {
  ZoteroNoteTarget t;
  // Missing or wrongly typed fields stay 0 or empty, which Save rejects through its libraryId and
  // itemKey checks.
  if (!j.is_object()) return t;
  if (auto it = j.find("libraryId"); it != j.end() && it->is_number_integer())
    t.libraryId = it->get<std::int64_t>();
  t.itemKey = StringField(j, "itemKey");
  t.title = StringField(j, "title");
  return t;
}

core::Result<std::string> NotesBridgeToken(const std::string& app_data_dir) {
  TRY(core::MakeDirs(app_data_dir, 0700));
  const std::string path = core::JoinPath(app_data_dir, kNotesBridgeTokenFile);
  // Any read failure, not only a missing file, falls through to creating one.
  if (auto existing = core::ReadFile(path)) return CheckedToken(std::move(*existing));
  std::string token = core::HexEncode(TRY(core::RandomBytes(kTokenLength / 2)));
  // O_EXCL lets exactly one caller create the file. A second caller gets EEXIST and reads that
  // file instead of writing its own token.
  core::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    // Another call created it first: its token is the one.
    if (errno == EEXIST) return CheckedToken(TRY(core::ReadFile(path)));
    return core::Fail(core::Error::FromErrno("open", path, errno));
  }
  TRY(core::WriteAll(fd.get(), token, path));
  TRY(fd.Close());
  return token;
}

ZoteroNotesBridge::ZoteroNotesBridge(std::string url, std::string app_data_dir,
                                     std::shared_ptr<net::Transport> transport)
    : url_(std::move(url)),
      app_data_dir_(std::move(app_data_dir)),
      transport_(std::move(transport)) {}

core::Result<json> ZoteroNotesBridge::Request(const core::Context& ctx, const std::string& method,
                                              const json* body) const {
  std::string token = TRY(NotesBridgeToken(app_data_dir_));
  net::Request req;
  req.method = method;
  req.url = url_;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-Velmdoc-Notes-Token", token);
  if (body != nullptr) req.body = body->dump();
  req.timeout = kBridgeTimeout;
  // Redirects are not followed and no proxy is used, so the request and its token go only to url_.
  req.follow_redirects = false;
  req.proxy = net::Proxy::Direct();
  req.max_response_bytes = kMaxAnswerBytes;
  // A client of its own, dropped afterwards with its connections.
  auto transport = transport_ ? transport_ : std::make_shared<net::CurlTransport>();
  auto res = net::Client(transport).Do(ctx, std::move(req));
  if (!res) {
    // An oversized answer keeps its own error; every other transport failure is reported as Zotero
    // being unreachable.
    if (core::Is(res.error(), net::kErrResponseTooLarge)) return core::Fail(res.error());
    return core::Fail(
        core::Error::WithCauses(kErrZoteroUnreachable.text, {res.error()}, &kErrZoteroUnreachable));
  }
  if (res->status != 200) {
    return core::Fail(
        core::Error(kErrZoteroStatus, "Zotero 笔记连接返回 " + std::to_string(res->status) +
                                          "，请确认插件版本、所选文献及资料库写入权限"));
  }
  json answer = json::parse(res->body, nullptr, false);
  // Any JSON value passes here; the callers check its shape.
  if (answer.is_discarded()) return core::Fail(core::Error("zotero notes: invalid JSON answer"));
  return answer;
}

core::Result<ZoteroNoteTarget> ZoteroNotesBridge::Target(const core::Context& ctx) const {
  return TargetFromJSON(TRY(Request(ctx, "GET", nullptr)));
}

core::Result<json> ZoteroNotesBridge::Save(const core::Context& ctx, const Note& note,
                                           const ZoteroNoteTarget& target) const {
  TRY(Validate(note));
  // Item keys are 8 characters long, so a target from an empty selection fails here before any
  // request is made.
  if (target.libraryId <= 0 || target.itemKey.size() != 8) return core::Fail(kErrZoteroNoTarget);
  // exportId is the same ID that the Markdown file carries in its source marker.
  json body = {
      {"note", {{"title", note.Title}, {"markdown", note.Markdown}, {"sourceId", note.SourceID}}},
      {"target", TargetToJSON(target)},
      {"exportId", ID(note)}};
  json answer = TRY(Request(ctx, "POST", &body));
  std::string key = answer.is_object() ? StringField(answer, "key") : "";
  std::string url = answer.is_object() ? StringField(answer, "url") : "";
  if (key.size() != 8 || !url.starts_with("zotero://select/"))
    return core::Fail(kErrZoteroBadResult);
  return answer;
}

}  // namespace velmdoc::notes
