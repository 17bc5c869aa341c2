/*
 * Tests the update-manifest code: semantic version parsing and ordering, building the request URL,
 * evaluating a manifest into an optional Release for this host, and fetching one over HTTP from a
 * loopback httplib server. Options fixes the host the tests compare against (linux/amd64 at
 * 1.2.20). Manifest gives a valid manifest that each error case edits. A found release is a value,
 * no update is an empty optional, and a problem is an error whose text is checked exactly.
 */
#include "desktop/updater/manifest.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "desktop/updater/semver.h"

namespace velmdoc::desktop::updater {
namespace {

using nlohmann::json;

// current_version 1.2.20 is the baseline against which manifests count as newer, the same or
// older.
EndpointOptions Options(std::string url) {
  EndpointOptions o;
  o.manifest_url = std::move(url);
  o.current_version = "1.2.20";
  o.platform = "linux";
  o.arch = "amd64";
  return o;
}

TEST(SemVerTest, Precedence) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Numeric fields compare as numbers (1.10 beats 1.9). A prerelease sorts below its release, and
  // numeric identifiers compare as numbers and below alphanumeric ones. With equal shared
  // identifiers, more identifiers win. Build metadata is ignored, and a leading v or missing patch
  // is accepted.
  const Case cases[] = {
      {"1.2.20", "1.2.20", 0},  {"1.2.21", "1.2.20", 1},       {"1.10.0", "1.9.9", 1},
      {"v2.0.0", "1.99.99", 1}, {"1.3.0-beta", "1.3.0", -1},   {"1.3.0-alpha", "1.3.0-beta", -1},
      {"1.3.0-2", "1.3.0-10", -1}, {"1.3.0-rc.1", "1.3.0-rc", 1}, {"1.3.0-1", "1.3.0-a", -1},
      {"1.3.0+build.9", "1.3.0", 0}, {"1.3", "1.3.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = ParseSemVer(c.a);
    auto b = ParseSemVer(c.b);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(CompareSemVer(*a, *b), c.want);
  }
  // Refused: empty, four parts, a leading zero, non-numeric parts, an empty prerelease, a leading
  // zero in a numeric prerelease, and a plain word.
  for (const char* bad : {"", "1.2.3.4", "01.2.3", "1.x", "1.2.3-", "1.2.3-01", "latest"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseSemVer(bad));
  }
  // A version that does not parse is not treated as newer.
  EXPECT_FALSE(IsNewerVersion("garbage", "1.2.20"));
}

TEST(ManifestURLTest, FillsPlaceholdersAndAddsTheRest) {
  auto o = Options("https://gw.test/api/app/velmdoc/update-manifest?x=1&v={{version}}");
  o.current_version = "1.2.20 beta";
  // {{version}} is replaced with the form-encoded version, so the space becomes "+". Platform,
  // arch and channel are appended after the existing query, with channel stable although Options
  // sets none.
  EXPECT_EQ(ManifestRequestURL(o).value(),
            "https://gw.test/api/app/velmdoc/update-manifest?x=1&v=1.2.20+beta"
            "&platform=linux&arch=amd64&channel=stable");
  // An empty manifest URL gives an error instead of a URL.
  EXPECT_FALSE(ManifestRequestURL(Options("")));
}

// Evaluates manifests without a network; the base URL only matters for relative artifact URLs.
core::Result<std::optional<Release>> Eval(const json& manifest) {
  return EvaluateManifest(manifest.dump(), "https://gw.test/api/app/velmdoc/update-manifest",
                          Options("https://gw.test/api/app/velmdoc/update-manifest"));
}

// Only the second artifact suits the host: its platform matches despite its case and x86_64 counts
// as amd64. Its url is relative, and it carries a base64 digest.
json Manifest() {
  return json{{"schemaVersion", 1},
              {"version", "v1.3.0"},
              {"channel", "stable"},
              {"notes", "new things"},
              {"publishedAt", "2026-12-01T10:00:00Z"},
              {"artifacts",
               json::array({json{{"platform", "windows"}, {"arch", "amd64"}, {"url", "/w.exe"}},
                            json{{"platform", "Linux"},
                                 {"arch", "x86_64"},
                                 {"url", "../files/Velmdoc%201.3.0.AppImage?sig=1"},
                                 {"digest", "q83vEjRWeJA="},
                                 {"digestAlgo", "sha256"}}})},
              {"metadata", {{"downloadUrl", "https://dl.test/v"}, {"mandatory", "true"}}}};
}

TEST(EvaluateManifestTest, PicksTheHostArtifactAndFillsTheRelease) {
  auto r = Eval(Manifest());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  const Release& rel = **r;
  EXPECT_EQ(rel.version, "1.3.0");
  EXPECT_EQ(rel.notes, "new things");
  ASSERT_TRUE(rel.published_at);
  // Relative resolution: the base directory is .../api/app/velmdoc/, and ".." climbs to
  // .../api/app/, giving .../api/app/files/... with the query kept.
  EXPECT_EQ(rel.artifact.url, "https://gw.test/api/app/files/Velmdoc%201.3.0.AppImage?sig=1");
  // The filename is the percent-decoded last path segment without the query; the filetype comes
  // from its extension in lower case.
  EXPECT_EQ(rel.artifact.filename, "Velmdoc 1.3.0.AppImage");
  EXPECT_EQ(rel.artifact.filetype, "appimage");
  // The digest is kept as the bytes decoded from base64, not as the base64 text.
  EXPECT_EQ(rel.artifact.digest, "\xab\xcd\xef\x12\x34\x56\x78\x90");
  EXPECT_EQ(rel.metadata["endpoint.artifact.url"], rel.artifact.url);
  EXPECT_EQ(rel.metadata["mandatory"], "true") << "kept as sent; the caller reads only a bool";
}

// A different channel, the same version or an older one each give an empty optional; the channel
// comparison ignores case, as "STABLE" shows.
TEST(EvaluateManifestTest, NoUpdateCases) {
  json other_channel = Manifest();
  other_channel["channel"] = "beta";
  json same = Manifest();
  same["version"] = "1.2.20";
  json older = Manifest();
  older["version"] = "1.2.3";
  json upper_channel = Manifest();
  upper_channel["channel"] = "STABLE";
  EXPECT_FALSE(Eval(other_channel).value().has_value());
  EXPECT_FALSE(Eval(same).value().has_value());
  EXPECT_FALSE(Eval(older).value().has_value());
  EXPECT_TRUE(Eval(upper_channel).value().has_value());
}

TEST(EvaluateManifestTest, ErrorTexts) {
  auto with = [](auto edit) {
    json m = Manifest();
    edit(m);
    return m;
  };
  struct Case {
    json manifest;
    std::string want;
  };
  // The "no artifact" text quotes the version as sent, v1.3.0. The later cases show that an
  // artifact without a platform or arch still matches this host, and that x64 counts as amd64.
  const Case cases[] = {
      {with([](json& m) { m["schemaVersion"] = 2; }),
       "endpoint: manifest schemaVersion 2 is newer than supported version 1"},
      {with([](json& m) { m.erase("version"); }), "endpoint: manifest missing version"},
      {with([](json& m) { m["artifacts"] = json::array({json{{"platform", "darwin"}}}); }),
       "endpoint: manifest v1.3.0 has no artifact for linux/amd64"},
      {with([](json& m) { m["artifacts"] = json::array({json{{"arch", "x64"}}}); }),
       "endpoint: artifact for linux/amd64 has no url"},
      {with([](json& m) { m["artifacts"] = json::array({json{{"url", "ftp://x.test/a"}}}); }),
       "unsupported scheme \"ftp\""},
      {with([](json& m) {
         m["artifacts"] = json::array({json{{"url", "/a"}, {"digest", "!!"}}});
       }),
       "artifact digest is not valid base64"},
      {with([](json& m) {
         m["artifacts"] = json::array({json{{"url", "/a"}, {"signature", "!!"}}});
       }),
       "artifact signature is not valid base64"},
      {with([](json& m) {
         m["artifacts"] = json::array({json{{"url", "/a"}, {"signature", "AAEC"}}});
       }),
       "artifact has a signature but no signatureAlgo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = Eval(c.manifest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  // JSON that does not parse is reported under the decode prefix.
  auto bad_json = EvaluateManifest("{not json", "https://gw.test/m", Options("https://gw.test/m"));
  ASSERT_FALSE(bad_json);
  EXPECT_TRUE(bad_json.error().text().starts_with("endpoint: decode manifest: "));
}

// A loopback update server whose answer each test sets.
class ManifestServer {
 public:
  // The handler runs on the server thread, so it stores the Accept header and version parameter
  // under mu_ for the test thread to read.
  ManifestServer() {
    server_.Get("/api/app/velmdoc/update-manifest", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
      std::lock_guard lock(mu_);
      last_accept_ = req.get_header_value("Accept");
      last_query_ = req.params.count("version") ? req.get_param_value("version") : "";
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    // The port is bound before the thread starts, so URL() is valid as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ManifestServer() {
    // stop() must come first, or listen_after_bind never returns and the join blocks.
    server_.stop();
    thread_.join();
  }
  // Sets the status and body for every later request until changed.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/app/velmdoc/update-manifest";
  }
  std::string last_accept() {
    std::lock_guard lock(mu_);
    return last_accept_;
  }
  std::string last_version_param() {
    std::lock_guard lock(mu_);
    return last_query_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;          // guarded by mu_
  std::string body_;          // guarded by mu_
  std::string last_accept_;   // guarded by mu_
  std::string last_query_;    // guarded by mu_
};

TEST(CheckManifestTest, ExchangeWithAServer) {
  ManifestServer server;
  net::Client client;
  auto ctx = core::Context::Background();
  auto opts = Options(server.URL());

  server.Answer(200, Manifest().dump());
  auto found = CheckManifest(ctx, client, opts);
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_TRUE(found->has_value());
  // The relative artifact URL resolves against the server's own URL, so it stays on the loopback
  // server.
  EXPECT_EQ((*found)->artifact.url.rfind("http://127.0.0.1:", 0), 0u);
  // The client asks for JSON and sends the current version as a query parameter.
  EXPECT_EQ(server.last_accept(), "application/json");
  EXPECT_EQ(server.last_version_param(), "1.2.20");

  // 204 and 404 both mean no update instead of failure.
  for (int status : {204, 404}) {
    SCOPED_TRACE(status);
    server.Answer(status, "");
    auto none = CheckManifest(ctx, client, opts);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
  }

  server.Answer(500, "{}");
  auto failed = CheckManifest(ctx, client, opts);
  ASSERT_FALSE(failed);
  // Any other status is an error naming the HTTP code.
  EXPECT_EQ(failed.error().text(), "endpoint: manifest request failed: HTTP 500");

  // A body over kMaxManifestBytes is reported as a decode error, not a fetch error.
  server.Answer(200, std::string(kMaxManifestBytes + 16, ' '));
  auto too_big = CheckManifest(ctx, client, opts);
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().text().starts_with("endpoint: decode manifest: "));
}

TEST(CheckManifestTest, UnreachableServerIsAFetchError) {
  net::Client client;
  // Nothing is expected to listen on loopback port 1, so the connection fails before any HTTP
  // exchange.
  auto r = CheckManifest(core::Context::Background(), client,
                         Options("http://127.0.0.1:1/api/app/velmdoc/update-manifest"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("endpoint: fetch manifest: "));
}

}  // namespace
}  // namespace velmdoc::desktop::updater
