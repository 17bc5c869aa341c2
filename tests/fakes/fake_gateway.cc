// A stand-in for the Kesto gateway on 127.0.0.1: the sign-in, token, console, model, update and
// resource calls the application makes, answered in the envelope {code, msg, data}, plus a
// small control interface under "/__admin/" for the failures tests need.
// See tests/fakes/README.md for the calls, the control switches and the defaults.
//
//   fake_gateway [--port N]      (0 or absent: a free port)
//
// Prints "fake_gateway: listening on http://127.0.0.1:PORT" on its first line. Exits on
// SIGTERM/SIGINT, when its parent goes away, and after thirty minutes in any case.
#include <httplib.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

// Bounds every long wait on the released condition: the process lifetime thread, each stalled
// fault body and each stalled file transfer, so none of them can outlive thirty minutes even if no
// release ever comes.
constexpr auto kLifetime = std::chrono::minutes(30);

// Every control switch with its default; POST /__admin/control merges into it.
json DefaultControl() {
  // Returns a fresh object on each call; reset assigns it back to g.control. A control patch
  // replaces top-level keys whole, so posting {"wallet": {"balance": 5}} drops frozenBalance and
  // currency instead of merging them. The third model's key differs from the first only by
  // surrounding spaces.
  return json{
      {"user",
       {{"id", 7},
        {"username", "tester"},
        {"email", "tester@example.com"},
        {"password", "secret-pass"},
        {"isAdmin", false}}},
      {"emailCode", "123456"},
      {"expiresIn", 7200},
      {"refuseRefresh", false},
      {"keyPrefixMismatch", false},
      {"keyStatus", 1},
      {"wallet", {{"balance", 100.0}, {"frozenBalance", 0.0}, {"currency", "CNY"}}},
      {"models", json::array({
                     {{"modelKey", "velm-swift"},
                      {"displayName", "Velm Swift"},
                      {"providerTypes", {"openai_compatible", "anthropic"}}},
                     {{"modelKey", "velm-bright"},
                      {"displayName", "Velm Bright"},
                      {"providerTypes", {"openai_compatible"}}},
                     {{"modelKey", " velm-swift "},
                      {"displayName", "Velm Swift (again)"},
                      {"providerTypes", {"openai_compatible"}}},
                     {{"modelKey", "velm-genius"},
                      {"displayName", "Velm Genius"},
                      {"providerTypes", {"anthropic"}}},
                     {{"modelKey", "gpt-4o"},
                      {"displayName", "GPT-4o"},
                      {"providerTypes", {"openai_compatible"}}},
                 })},
      {"products", json::array({{{"id", 1},
                                 {"productCode", "p10"},
                                 {"name", "10 点"},
                                 {"description", "十点"},
                                 {"price", 10.0},
                                 {"currency", "CNY"}}})},
      {"orderPaid", true},
      {"orderPendingQueries", 0},
      {"ledgerEntries", 1},
      {"updateManifest", nullptr},
      {"resourceManifest", {{"schemaVersion", 1}, {"resources", json::array()}}},
      // Per profile, a manifest that replaces resourceManifest for that profile.
      {"resourceManifests", json::object()},
      // Folder whose files GET /files/NAME serves (empty: none).
      {"filesDir", ""},
      // Per path under /files/: {"cutAfter": N} closes the connection after N bytes,
      // {"stallAfter": N} sends N bytes, then nothing until released, then the rest.
      {"fileFaults", json::object()},
      {"faults", json::object()},
  };
}

// Everything the handlers share lives in this one object, guarded by mu; both condition variables
// wait on mu. released is notified by /__admin/release and at shutdown, stalled by each stalled
// fault body and at shutdown.
struct State {
  std::mutex mu;
  std::condition_variable released;
  // Used as a generation counter: a waiter records it and wakes when it changes, so one release
  // ends every stall already waiting but none that starts afterwards.
  long releases = 0;  // counts POST /__admin/release; a stall ends at the next one
  // Never reset, not even by /__admin/reset, so counts given to await-stalls are cumulative over
  // the whole process.
  long stalls = 0;    // bodies that have stalled so far
  std::condition_variable stalled;
  // Checked in every wait predicate so that waiters end promptly once the server has stopped.
  bool stopping = false;  // set once the server stopped
  json control = DefaultControl();
  // One entry per request outside /__admin/, in arrival order.
  json calls = json::array();
  // Tokens and keys issued so far; every access token is valid until expired by control.
  json access_tokens = json::array();
  // Refresh tokens are never removed: expire-session clears only access tokens, so a refresh still
  // works afterwards unless refuseRefresh is set.
  json refresh_tokens = json::array();
  // Only entries whose status is 1 are accepted as a bearer, and only for /v1/models.
  json keys = json::array();  // {id, key, keyName, status, createdAt}
  // Shared by keys and orders, so their IDs interleave: a key created before an order gets 1 and
  // the order 2. Reset does not restart it.
  long next_id = 1;
  json orders = json::array();
  // A code is erased only on a successful exchange, so a second callback with the same code fails.
  std::map<std::string, std::string> google_codes;  // code -> state, until exchanged
  // Keyed by the ID string taken from the URL, created at zero on the first query of that ID.
  std::map<std::string, long> order_queries;        // order ID -> queries so far
};

// The single instance shared by all of httplib's handler threads.
State g;

// Produces n lowercase hex characters from a generator seeded once. Every caller in this file
// holds g.mu, which serializes use of the shared static generator.
std::string RandomHex(int n) {
  static std::mt19937_64 rng{std::random_device{}()};
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) out += digits[rng() % 16];
  return out;
}

// Percent-encodes a value for a query string through httplib's detail helper.
std::string Escape(const std::string& value) { return httplib::detail::encode_query_param(value); }

// `to` with `query` appended.
std::string WithQuery(std::string to, const std::string& query) {
  to += (to.find('?') == std::string::npos ? "?" : "&");
  return to + query;
}

// Sets only the body; the HTTP status is left to the caller. Sign-in errors therefore carry code
// 400 in the envelope with an untouched HTTP status, while the 401 paths set both.
void Envelope(httplib::Response& res, const json& data, int code = 200, std::string msg = "ok") {
  res.set_content(json{{"code", code}, {"msg", msg}, {"data", data}}.dump(), "application/json");
}

// Returns the text after the 7-character "Bearer " prefix, or an empty string when the header is
// absent or uses another scheme; the prefix match is case-sensitive.
std::string Bearer(const httplib::Request& req) {
  std::string auth = req.get_header_value("Authorization");
  return auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : std::string();
}

bool Contains(const json& list, const std::string& value) {
  for (const auto& v : list) {
    if (v == value) return true;
  }
  return false;
}

// Issues a session (caller holds g.mu).
json IssueTokens() {
  // Each session is "at-" or "rt-" followed by 24 hex characters. Both lists only grow until
  // expire-session or reset.
  std::string at = "at-" + RandomHex(24);
  std::string rt = "rt-" + RandomHex(24);
  g.access_tokens.push_back(at);
  g.refresh_tokens.push_back(rt);
  // User fields and expiresIn are copied at issue time, so a later control patch changes only
  // sessions issued after it.
  const json& user = g.control["user"];
  return json{{"accessToken", at},
              {"refreshToken", rt},
              {"expiresIn", g.control["expiresIn"]},
              {"userId", user["id"]},
              {"isAdmin", user["isAdmin"]}};
}

// A fault configured for this path answers instead of the normal handler. Returns true if so.
bool ApplyFault(const httplib::Request& req, httplib::Response& res) {
  // Faults are matched on the exact request path without its query. The fault is copied under the
  // lock and the response is then built without holding it.
  json fault;
  {
    std::lock_guard lock(g.mu);
    auto& faults = g.control["faults"];
    auto it = faults.find(req.path);
    if (it == faults.end()) return false;
    fault = *it;
    // With "times": 2, the first call stores 1 and the second erases the entry, so exactly N calls
    // see the fault. Without "times", the fault stays until control replaces "faults".
    if (fault.contains("times")) {
      int left = fault["times"].get<int>() - 1;
      if (left <= 0) {
        faults.erase(req.path);
      } else {
        (*it)["times"] = left;
      }
    }
  }
  res.status = fault.value("status", 200);
  std::string body = fault.value("body", "");
  // repeatBytes discards any "body" and sends that many 'x' characters instead.
  if (fault.contains("repeatBytes")) {
    body.assign(fault["repeatBytes"].get<std::size_t>(), 'x');
  }
  if (fault.contains("location")) res.set_header("Location", fault["location"].get<std::string>());
  std::string type = fault.value("contentType", "application/json");
  if (!fault.value("stall", false)) {
    res.set_content(body, type);
    return true;
  }
  // Sends the body, then nothing until released: a stalled transfer.
  res.set_chunked_content_provider(type, [body](size_t, httplib::DataSink& sink) {
    if (!body.empty()) sink.write(body.data(), body.size());
    std::unique_lock lock(g.mu);
    ++g.stalls;
    g.stalled.notify_all();
    // The generation is read only after the stall is counted, so a release sent before this point
    // does not end the stall; tests use await-stalls to know it is safe to release.
    const long seen = g.releases;
    g.released.wait_for(lock, kLifetime, [seen] { return g.releases != seen || g.stopping; });
    sink.done();
    return true;
  });
  return true;
}

// Console and model calls need a bearer: an access token still valid, or (for "/v1/models")
// an API key. An expired token gets the gateway's session-expired envelope.
bool Authorized(const httplib::Request& req, httplib::Response& res, bool api_key_ok) {
  // Tokens are checked first; after expire-session empties the list, only a key with status 1
  // still works, and only where api_key_ok is set.
  std::string bearer = Bearer(req);
  std::lock_guard lock(g.mu);
  if (Contains(g.access_tokens, bearer)) return true;
  if (api_key_ok) {
    for (const auto& k : g.keys) {
      if (k["key"] == bearer && k["status"] == 1) return true;
    }
  }
  // Sets the HTTP status and the envelope code to 401 together.
  res.status = 401;
  Envelope(res, nullptr, 401, "invalid token");
  return false;
}

// Anything that is not a JSON object becomes an empty object, so the value() lookups in the
// handlers fall back to their defaults.
json Body(const httplib::Request& req) {
  json j = json::parse(req.body, nullptr, false);
  return j.is_object() ? j : json::object();
}

// Admin calls are never recorded. req.params can repeat a name; the json map keeps only the last
// value iterated. The body is stored as the raw string.
void RecordCall(const httplib::Request& req) {
  if (req.path.rfind("/__admin/", 0) == 0) return;
  json query = json::object();
  for (const auto& [k, v] : req.params) query[k] = v;
  std::lock_guard lock(g.mu);
  g.calls.push_back({{"method", req.method},
                     {"path", req.path},
                     {"query", query},
                     {"authorization", req.get_header_value("Authorization")},
                     {"via", req.get_header_value("Via")},
                     {"body", req.body}});
}

void Admin(httplib::Server& s) {
  // A body that is not a JSON object gets a bare 400 with no content. The answer is the whole
  // control after the patch.
  s.Post("/__admin/control", [](const httplib::Request& req, httplib::Response& res) {
    json patch = json::parse(req.body, nullptr, false);
    if (!patch.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(g.mu);
    for (auto& [k, v] : patch.items()) g.control[k] = v;
    res.set_content(g.control.dump(), "application/json");
  });
  // Issues a session without going through any sign-in call, and leaves nothing in calls.
  s.Post("/__admin/session", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g.mu);
    res.set_content(IssueTokens().dump(), "application/json");
  });
  s.Post("/__admin/expire-session", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g.mu);
    g.access_tokens = json::array();
    res.set_content("{}", "application/json");
  });
  // Seeds a key with any field the test gives, defaulting to a random key of status 1.
  s.Post("/__admin/keys", [](const httplib::Request& req, httplib::Response& res) {
    json k = Body(req);
    std::lock_guard lock(g.mu);
    json entry = {{"id", g.next_id++},
                  {"key", k.value("key", "sk-velm-" + RandomHex(32))},
                  {"keyName", k.value("keyName", "seeded")},
                  {"status", k.value("status", 1)},
                  {"createdAt", 1700000000}};
    g.keys.push_back(entry);
    res.set_content(entry.dump(), "application/json");
  });
  // Increments under the lock and notifies after releasing it, which wakes every stall and file
  // waiter holding an older generation.
  s.Post("/__admin/release", [](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(g.mu);
      ++g.releases;
    }
    g.released.notify_all();
    res.set_content("{}", "application/json");
  });
  // Answers once `count` bodies have stalled (or after a bound), with how many have.
  s.Post("/__admin/await-stalls", [](const httplib::Request& req, httplib::Response& res) {
    // count defaults to 1. The answer comes after at most 60 seconds and reports the current
    // total, which can be below count on a timeout, so the test must compare it itself.
    const long count = Body(req).value("count", 1L);
    std::unique_lock lock(g.mu);
    g.stalled.wait_for(lock, std::chrono::seconds(60),
                       [count] { return g.stalls >= count || g.stopping; });
    res.set_content(json{{"stalls", g.stalls}}.dump(), "application/json");
  });
  s.Get("/__admin/state", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g.mu);
    res.set_content(json{{"calls", g.calls},
                         {"keys", g.keys},
                         {"accessTokens", g.access_tokens},
                         {"refreshTokens", g.refresh_tokens},
                         {"orders", g.orders},
                         {"control", g.control}}
                        .dump(),
                    "application/json");
  });
  // Resets control and recorded data, but not next_id, stalls or releases. Access tokens are
  // cleared too, so existing sessions stop working.
  s.Post("/__admin/reset", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g.mu);
    g.control = DefaultControl();
    g.calls = g.access_tokens = g.refresh_tokens = g.keys = g.orders = json::array();
    g.google_codes.clear();
    g.order_queries.clear();
    res.set_content("{}", "application/json");
  });
}

void SignIn(httplib::Server& s) {
  // Credentials are compared with the control user; any mismatch answers the error envelope.
  s.Post("/api/iam/login-email", [](const httplib::Request& req, httplib::Response& res) {
    json b = Body(req);
    std::lock_guard lock(g.mu);
    const json& user = g.control["user"];
    if (b.value("email", "") != user["email"] || b.value("password", "") != user["password"]) {
      Envelope(res, nullptr, 400, "invalid email or password");
      return;
    }
    Envelope(res, IssueTokens());
  });
  s.Post("/api/iam/send-email-code",
         [](const httplib::Request&, httplib::Response& res) { Envelope(res, nullptr); });
  s.Post("/api/iam/register-email", [](const httplib::Request& req, httplib::Response& res) {
    json b = Body(req);
    std::lock_guard lock(g.mu);
    // The code is checked before the duplicate email, so a wrong code wins even for the existing
    // address. A successful registration issues tokens for the control user whatever email was
    // sent.
    if (b.value("code", "") != g.control["emailCode"]) {
      Envelope(res, nullptr, 400, "验证码错误");
      return;
    }
    if (b.value("email", "") == g.control["user"]["email"]) {
      Envelope(res, nullptr, 400, "email already registered");
      return;
    }
    Envelope(res, IssueTokens());
  });
  // The gateway's own sign-in page: "授权登录" returns a token set to the loopback redirect,
  // "取消" returns error=access_denied; both carry the state back.
  s.Get("/static/desktop_oauth.html", [](const httplib::Request& req, httplib::Response& res) {
    // Both links carry the same escaped redirect and state so that approve and deny can send them
    // back.
    std::string query = "redirect=" + Escape(req.get_param_value("redirect")) +
                        "&state=" + Escape(req.get_param_value("state"));
    res.set_content(
        "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>Kesto 登录</title>"
        "<h1>Ardel 账户登录</h1><p>fake sign-in page</p>"
        "<a id=\"approve\" href=\"/static/desktop_oauth/approve?" +
            query +
            "\">授权登录</a> "
            "<a id=\"deny\" href=\"/static/desktop_oauth/deny?" +
            query + "\">取消</a></html>",
        "text/html; charset=utf-8");
  });
  // Issues a session and returns it in the redirect query rather than in a body.
  s.Get("/static/desktop_oauth/approve", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(g.mu);
    json t = IssueTokens();
    res.set_redirect(WithQuery(req.get_param_value("redirect"),
                               "accessToken=" + t["accessToken"].get<std::string>() +
                                   "&refreshToken=" + t["refreshToken"].get<std::string>() +
                                   "&expiresIn=" + std::to_string(t["expiresIn"].get<long>()) +
                                   "&userId=" + std::to_string(t["userId"].get<long>()) +
                                   "&isAdmin=" + (t["isAdmin"].get<bool>() ? "true" : "false") +
                                   "&state=" + Escape(req.get_param_value("state"))));
  });
  s.Get("/static/desktop_oauth/deny", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(
        WithQuery(req.get_param_value("redirect"),
                  "error=access_denied&state=" + Escape(req.get_param_value("state"))));
  });
  // Google's sign-in returns a one-time code that the application exchanges.
  s.Get("/api/iam/desktop/oauth/google", [](const httplib::Request& req, httplib::Response& res) {
    // Each visit mints a fresh code bound to the state it was given, then redirects with both.
    std::lock_guard lock(g.mu);
    std::string code = "gc-" + RandomHex(16);
    g.google_codes[code] = req.get_param_value("state");
    res.set_redirect(WithQuery(req.get_param_value("redirect"),
                               "code=" + code + "&state=" + Escape(req.get_param_value("state"))));
  });
  s.Post("/api/iam/oauth/google/callback", [](const httplib::Request& req, httplib::Response& res) {
    json b = Body(req);
    std::lock_guard lock(g.mu);
    auto it = g.google_codes.find(b.value("code", ""));
    // The code must exist and its state must match exactly; a mismatch leaves the code in place
    // for a later, correct attempt.
    if (it == g.google_codes.end() || it->second != b.value("state", "")) {
      Envelope(res, nullptr, 400, "invalid code");
      return;
    }
    g.google_codes.erase(it);
    Envelope(res, IssueTokens());
  });
  s.Post("/api/iam/oauth/refresh", [](const httplib::Request& req, httplib::Response& res) {
    json b = Body(req);
    std::lock_guard lock(g.mu);
    // A successful refresh issues a new pair but leaves the old refresh token valid; the answer
    // omits userId and isAdmin.
    if (g.control["refuseRefresh"].get<bool>() ||
        !Contains(g.refresh_tokens, b.value("refreshToken", ""))) {
      res.status = 401;
      Envelope(res, nullptr, 401, "refresh token invalid");
      return;
    }
    json t = IssueTokens();
    Envelope(res, {{"accessToken", t["accessToken"]},
                   {"refreshToken", t["refreshToken"]},
                   {"expiresIn", t["expiresIn"]}});
  });
}

// The prefix is the first 20 characters of the key. With keyPrefixMismatch, the first 9 are
// replaced by "sk-other-": "sk-velm-0123456789ab" becomes "sk-other-123456789ab", still 20
// characters.
json KeyItem(const json& k) {
  std::string key = k["key"];
  std::string prefix = key.substr(0, 20);
  if (g.control["keyPrefixMismatch"].get<bool>()) prefix = "sk-other-" + prefix.substr(9);
  return {{"id", k["id"]},         {"keyName", k["keyName"]}, {"keyPrefix", prefix},
          {"status", k["status"]}, {"lastUsedAt", 0},         {"createdAt", k["createdAt"]}};
}

// Entry `i` of the ledger, newest first: a top-up every tenth entry, model usage otherwise.
json LedgerEntry(long i) {
  // Entries 9, 19, 29 and so on are credits. For i = 2: id 998, a debit of 0.0575, balanceAfter
  // 99.885 and createdAt 120 seconds before entry 0. Even debits name velm-bright, odd ones
  // gpt-4o.
  const bool credit = i % 10 == 9;
  return {{"id", 1000 - i},
          {"bizType", credit ? "topup" : "usage"},
          {"direction", credit ? "credit" : "debit"},
          {"amount", credit ? 10.0 : 0.0575},
          {"balanceAfter", 100.0 - 0.0575 * static_cast<double>(i)},
          {"currency", "CNY"},
          {"remark", credit ? "" : (i % 2 == 0 ? "model:velm-bright" : "model:gpt-4o")},
          {"createdAt", 1700000100 - 60 * i}};
}

void Console(httplib::Server& s) {
  // The only console route that also accepts an API key as the bearer.
  s.Get("/v1/models", [](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, true)) return;
    std::lock_guard lock(g.mu);
    Envelope(res, {{"list", g.control["models"]}});
  });
  s.Get("/api/console/api-keys", [](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, false)) return;
    std::lock_guard lock(g.mu);
    json list = json::array();
    for (const auto& k : g.keys) list.push_back(KeyItem(k));
    Envelope(res, {{"list", list}});
  });
  s.Post("/api/console/api-keys", [](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, false)) return;
    json b = Body(req);
    std::lock_guard lock(g.mu);
    // The new key's status comes from keyStatus, so a test can create keys that /v1/models
    // refuses.
    std::string key = "sk-velm-" + RandomHex(32);
    g.keys.push_back({{"id", g.next_id++},
                      {"key", key},
                      {"keyName", b.value("name", "")},
                      {"status", g.control["keyStatus"]},
                      {"createdAt", 1700000000}});
    Envelope(res, {{"key", key}});
  });
  // Rebuilds the list without that ID; an unknown ID still gets a successful empty envelope.
  s.Delete(R"(/api/console/api-keys/(\d+))",
           [](const httplib::Request& req, httplib::Response& res) {
             if (!Authorized(req, res, false)) return;
             long id = std::stol(req.matches[1]);
             std::lock_guard lock(g.mu);
             json kept = json::array();
             for (const auto& k : g.keys) {
               if (k["id"] != id) kept.push_back(k);
             }
             g.keys = kept;
             Envelope(res, nullptr);
           });
  s.Get("/api/console/me", [](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, false)) return;
    std::lock_guard lock(g.mu);
    const json& u = g.control["user"];
    Envelope(res, {{"id", u["id"]},
                   {"username", u["username"]},
                   {"phone", ""},
                   {"email", u["email"]},
                   {"oauthProvider", "email"},
                   {"isAdmin", u["isAdmin"]},
                   {"status", 1},
                   {"createdAt", 1700000000}});
  });
  s.Get("/api/console/wallet/summary", [](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, false)) return;
    std::lock_guard lock(g.mu);
    Envelope(res, g.control["wallet"]);
  });
  s.Get("/api/console/wallet/ledger", [](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, false)) return;
    // Missing or non-numeric values read as 0 and are clamped to 1. With 25 entries, page 3 of
    // size 10 yields entries 20 to 24 and page 4 an empty list; total is always the full count.
    const long page = std::max(1L, std::atol(req.get_param_value("page").c_str()));
    const long size = std::max(1L, std::atol(req.get_param_value("pageSize").c_str()));
    std::lock_guard lock(g.mu);
    const long total = g.control["ledgerEntries"].get<long>();
    json list = json::array();
    for (long i = (page - 1) * size; i < std::min(total, page * size); ++i)
      list.push_back(LedgerEntry(i));
    Envelope(res, {{"list", list}, {"total", total}});
  });
  s.Get("/api/console/products", [](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, false)) return;
    std::lock_guard lock(g.mu);
    Envelope(res, {{"list", g.control["products"]}});
  });
  s.Post("/api/console/orders", [](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, false)) return;
    json b = Body(req);
    std::lock_guard lock(g.mu);
    // payMode is "qr" only for wechat_native and "page" for every other method, including none.
    long id = g.next_id++;
    json order = {{"orderId", id},
                  {"orderNo", "NO" + std::to_string(id)},
                  {"totalAmount", 10.0},
                  {"currency", "CNY"},
                  {"payMethod", b.value("payMethod", "")},
                  {"payMode", b.value("payMethod", "") == "wechat_native" ? "qr" : "page"},
                  {"payParams", "weixin://fake/" + std::to_string(id)}};
    g.orders.push_back(order);
    Envelope(res, order);
  });
  // Every listed order reports "paid" whatever orderPaid and the per-order query count say.
  s.Get("/api/console/orders", [](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, false)) return;
    std::lock_guard lock(g.mu);
    json list = json::array();
    for (const auto& o : g.orders) {
      list.push_back({{"id", o["orderId"]},
                      {"productName", "10 点"},
                      {"amount", o["totalAmount"]},
                      {"status", "paid"},
                      {"createdAt", 1700000000}});
    }
    Envelope(res, {{"list", list}, {"total", list.size()}});
  });
  s.Get(R"(/api/console/orders/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    if (!Authorized(req, res, false)) return;
    std::lock_guard lock(g.mu);
    // Pending for the first `orderPendingQueries` queries of each order, then paid.
    long& queried = g.order_queries[req.matches[1].str()];
    const bool paid = g.control["orderPaid"].get<bool>() &&
                      ++queried > g.control["orderPendingQueries"].get<long>();
    Envelope(res, {{"order",
                    {{"orderNo", "NO" + req.matches[1].str()},
                     {"paymentStatus", paid ? "paid" : "pending"},
                     {"orderStatus", paid ? "completed" : "created"}}}});
  });
}

void Manifests(httplib::Server& s) {
  // Needs no bearer and is not wrapped in an envelope: a null manifest answers 204 with no body,
  // anything else is sent as it stands.
  s.Get("/api/app/velmdoc/update-manifest", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g.mu);
    if (g.control["updateManifest"].is_null()) {
      res.status = 204;
      return;
    }
    res.set_content(g.control["updateManifest"].dump(), "application/json");
  });
  // Looks up the exact "profile" parameter; when it is absent the lookup uses an empty name and
  // normally falls back to resourceManifest.
  s.Get("/api/resources/manifest", [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(g.mu);
    const json& per_profile = g.control["resourceManifests"];
    auto it = per_profile.find(req.get_param_value("profile"));
    Envelope(res, it != per_profile.end() ? *it : g.control["resourceManifest"]);
  });
}

// Waits for the next POST /__admin/release (or shutdown).
void WaitForRelease() {
  // Uses the same generation check as the stalled fault bodies, so a release sent before the call
  // does not count.
  std::unique_lock lock(g.mu);
  const long seen = g.releases;
  g.released.wait_for(lock, kLifetime, [seen] { return g.releases != seen || g.stopping; });
}

// Archives and update artifacts, streamed from disk so that large ones need no memory.
void Files(httplib::Server& s) {
  // The name pattern admits no slash. A missing filesDir or an unopenable file answers 404.
  s.Get(R"(/files/([A-Za-z0-9._-]+))", [](const httplib::Request& req, httplib::Response& res) {
    std::string path;
    json fault;
    {
      std::lock_guard lock(g.mu);
      std::string dir = g.control["filesDir"].get<std::string>();
      if (dir.empty()) {
        res.status = 404;
        return;
      }
      path = dir + "/" + req.matches[1].str();
      // fileFaults is keyed by the full request path, for example "/files/a.zip".
      fault = g.control["fileFaults"].value(req.path, json::object());
    }
    // The FILE pointer is shared by the provider and the releaser, which closes it when the
    // transfer ends.
    auto file = std::make_shared<std::FILE*>(std::fopen(path.c_str(), "rb"));
    if (*file == nullptr) {
      res.status = 404;
      return;
    }
    std::fseek(*file, 0, SEEK_END);
    const std::size_t size = static_cast<std::size_t>(std::ftell(*file));
    // The default of size + 1 is past every offset, so without a fault neither branch below
    // triggers.
    const std::size_t cut = fault.value("cutAfter", size + 1);
    const std::size_t stall = fault.value("stallAfter", size + 1);
    auto stalled = std::make_shared<bool>(false);
    res.set_content_provider(
        size, "application/zip",
        [file, cut, stall, stalled](std::size_t offset, std::size_t length,
                                    httplib::DataSink& sink) {
          // Returning false makes httplib abort the response, which the client sees as a
          // connection closed mid-body.
          if (offset >= cut) return false;  // the connection is closed mid-body
          // Waits only the first time the stall offset is reached; the flag lets every later call
          // go on to the cut or the end.
          if (offset >= stall && !*stalled) {
            *stalled = true;
            WaitForRelease();
          }
          // For a 1000-byte file with stallAfter 300, the first call sends bytes 0 to 299, the
          // next call at offset 300 waits for a release, and then the rest follows up to the cut.
          std::size_t end = *stalled ? cut : std::min(cut, stall);
          // At most 64 KiB per call, and never past the current end.
          std::size_t n = std::min({length, std::size_t{64} << 10, end - offset});
          std::vector<char> buf(n);
          // Seeks on every call because httplib passes the offset to read from.
          std::fseek(*file, static_cast<long>(offset), SEEK_SET);
          n = std::fread(buf.data(), 1, n, *file);
          // A short read or a failed write ends the transfer.
          return n > 0 && sink.write(buf.data(), n);
        },
        [file](bool) { std::fclose(*file); });
  });
}

// Lets the signal handler reach the server, which lives on main's stack.
httplib::Server* g_server = nullptr;

void Shutdown(int) {
  if (g_server != nullptr) g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[i + 1]);
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  httplib::Server server;
  g_server = &server;
  // Bodies are read after pre-routing: calls with a fault are recorded there, the rest once
  // handled.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    // Without a fault, Unhandled passes the request on to the normal routes.
    if (!ApplyFault(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    RecordCall(req);
    return httplib::Server::HandlerResponse::Handled;
  });
  // Routed calls are recorded here, after their handler has run.
  server.set_post_routing_handler(
      [](const httplib::Request& req, httplib::Response&) { RecordCall(req); });
  Admin(server);
  SignIn(server);
  Console(server);
  Manifests(server);
  Files(server);

  // Port 0 asks the system for a free port; a failed bind on a fixed port is folded into the same
  // error path.
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::fprintf(stderr, "fake_gateway: cannot listen\n");
    return 2;
  }
  // Printed only after a successful bind, so a test reading this line can connect at once.
  std::printf("fake_gateway: listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);

  ::signal(SIGTERM, Shutdown);
  ::signal(SIGINT, Shutdown);
  // Waits on released with a predicate that checks only stopping: a release wakes it, but it goes
  // back to waiting until shutdown or the lifetime runs out, then stops the server.
  std::thread lifetime([&server] {
    std::unique_lock lock(g.mu);
    g.released.wait_for(lock, kLifetime, [] { return g.stopping; });
    lock.unlock();
    server.stop();
  });
  // Blocks until stop() is called by a signal or by the lifetime thread.
  server.listen_after_bind();
  {
    // Set under the lock before notifying, so every waiter's predicate sees it and the lifetime
    // thread can be joined.
    std::lock_guard lock(g.mu);
    g.stopping = true;
  }
  g.released.notify_all();
  g.stalled.notify_all();
  lifetime.join();
  return 0;
}
