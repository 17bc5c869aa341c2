/*
 * Checks that UpdateErrorKey sorts updater failures into a small set of message keys, and that
 * UpdateErrorState turns an error into a page state holding only the translated sentence. A
 * loopback httplib server produces real manifest failures through CheckManifest: a 502 status, an
 * HTML body and an unsupported schema. A closed port produces a connection failure the same way.
 * Other cases build errors by hand, wrapping sentinel errors, errno failures and causes. The last
 * test also checks that every key has a sentence in both catalogues.
 */
#include "app/update_errors.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "core/gofmt.h"
#include "core/zip.h"
#include "desktop/updater/manifest.h"
#include "i18n/i18n.h"
#include "net/download.h"
#include "net/http.h"
#include "net/stall_guard.h"
#include "support/fixtures.h"
#include "updater/updater.h"

namespace velmdoc::app {
namespace {

// A manifest server on loopback whose answers are the failures a real server gives.
class ManifestServer {
 public:
  ManifestServer() {
    server_.Get("/status",
                [](const httplib::Request&, httplib::Response& res) { res.status = 502; });
    server_.Get("/garbage", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<html>maintenance</html>", "text/html");
    });
    server_.Get("/too-new", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"schemaVersion": 9, "version": "9.0.0"})", "application/json");
    });
    server_.set_keep_alive_max_count(1);
    // Binds a port the system picks on loopback, then serves on its own thread so the constructor
    // returns once the socket is bound.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // stop makes listen_after_bind return, which lets join finish.
  ~ManifestServer() {
    server_.stop();
    thread_.join();
  }

  // The check's error for `path`.
  core::Error Check(const std::string& path) const { return CheckAt(Url(path)); }
  // Checks the manifest as version 1.2.20 on linux/amd64. A successful check is turned into an
  // error with fixed text, so every case still has an error to classify.
  static core::Error CheckAt(const std::string& url) {
    desktop::updater::EndpointOptions options;
    options.manifest_url = url;
    options.current_version = "1.2.20";
    options.platform = "linux";
    options.arch = "amd64";
    auto found =
        desktop::updater::CheckManifest(core::Context::Background(), net::Client(), options);
    return found ? core::Error("no error") : found.error();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // An address where nothing listens.
  static std::string ClosedAddress() {
    // Looks up a free loopback port without binding it, so a connection there is refused.
    return "http://127.0.0.1:" + std::to_string(testing::FreeLoopbackPort()) + "/m";
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Both cancellation and the stall are causes of the wrapped error. The expected key is the stall
// one, so the stall cause must decide the sentence.
core::Error Stalled() {
  // As a stall guard ends a body: the transfer's context is cancelled with the stall as cause.
  return core::Errorf("updater: download: %w",
                      core::Error::WithCauses(
                          "GET \"http://127.0.0.1:9/a.zip\": response body stalled",
                          {core::Error(core::kErrCanceled), core::Error(net::kErrBodyStalled)}));
}

TEST(UpdateErrorsTest, EachFailureGetsTheSentenceForWhatWentWrong) {
  ManifestServer server;
  const struct Case {
    const char* name;
    std::function<core::Error()> error;
    const char* key;
  } cases[] = {
      {"nothing listens", [] { return ManifestServer::CheckAt(ManifestServer::ClosedAddress()); },
       "updater.errorNetwork"},
      {"host not found",
       [] {
         // Carries the name-resolution kind and a connect cause; both must lead to the network
         // key.
         return core::Errorf(
             "endpoint: fetch manifest: %w",
             core::Error::WithCauses("could not resolve host", {core::Error(net::kErrConnect)},
                                     &net::kErrNameResolution));
       },
       "updater.errorNetwork"},
      {"request timed out",
       [] { return core::Errorf("endpoint: fetch manifest: %w", core::Error(net::kErrTimeout)); },
       "updater.errorNetwork"},
      {"manifest answered 502", [&] { return server.Check("/status"); }, "updater.errorServer"},
      {"manifest is not JSON", [&] { return server.Check("/garbage"); }, "updater.errorServer"},
      {"manifest schema too new", [&] { return server.Check("/too-new"); }, "updater.errorServer"},
      {"artifact answered 404",
       [] {
         // A download that returns 404 gets the server key, the same as the manifest's 502.
         return core::Errorf("updater: download: %w",
                             core::Error(net::kErrDownloadStatus, "HTTP 404"));
       },
       "updater.errorServer"},
      {"unsigned", [] { return core::Error(updater::kErrUnsigned); }, "updater.errorSignature"},
      {"signature does not verify", [] { return core::Error(updater::kErrBadSignature); },
       "updater.errorSignature"},
      {"digest differs", [] { return core::Error(updater::kErrDigestMismatch); },
       "updater.errorSignature"},
      {"download stalled", Stalled, "updater.errorStalled"},
      {"disk full",
       [] {
         // ENOSPC from a write during download maps to the disk key, as does EACCES from mkdtemp
         // below.
         return core::Errorf(
             "updater: download: %w",
             core::Error::FromErrno("write", "/r/.download-1/artifact.zip", ENOSPC));
       },
       "updater.errorDisk"},
      {"folder not writable",
       [] { return core::Error::FromErrno("mkdtemp", "/r/.download-XXXXXX", EACCES); },
       "updater.errorDisk"},
      {"not a side-by-side install", [] { return core::Error(updater::kErrNotSideBySide); },
       "updater.errorUnsupported"},
      {"corrupt archive", [] { return core::Error(core::kErrZipCorrupt); }, "updater.errorDefault"},
      {"anything else", [] { return core::Error("updater: version 1.3.0 is already installed"); },
       "updater.errorDefault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Errors are produced inside the loop, so the server cases make their requests here, while
    // server is alive.
    const core::Error err = c.error();
    EXPECT_EQ(UpdateErrorKey(err), c.key) << err.text();
  }
}

// The page gets the catalogue's sentence in its language, never the technical text.
TEST(UpdateErrorsTest, ThePageStateCarriesTheLocalesSentenceOnly) {
  const core::Error err = ManifestServer::CheckAt(ManifestServer::ClosedAddress());
  // Confirms the error carries technical text, so the state checks below show that text is
  // replaced.
  ASSERT_NE(err.text().find("endpoint: fetch manifest"), std::string::npos) << err.text();
  const struct Case {
    const char* locale;
    const char* sentence;
  } cases[] = {
      {"zh-CN", "无法连接更新服务器，请检查网络连接后重试。"},
      {"en", "Can't reach the update server. Check your internet connection and try again."},
      {"", "Can't reach the update server. Check your internet connection and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(UpdateErrorState(c.locale, err),
              (nlohmann::json{{"state", "error"}, {"error", c.sentence}}));
  }
  // Every sentence the mapping names exists in both catalogues.
  for (const char* key : {"updater.errorNetwork", "updater.errorServer", "updater.errorSignature",
                          "updater.errorStalled", "updater.errorDisk", "updater.errorUnsupported",
                          "updater.errorDefault"}) {
    SCOPED_TRACE(key);
    // These checks treat a returned key as a missing sentence. A zh-CN text that differs from the
    // English one shows it is not an English fallback.
    EXPECT_NE(i18n::T("en", key), key);
    EXPECT_NE(i18n::T("zh-CN", key), i18n::T("en", key));
  }
}

}  // namespace
}  // namespace velmdoc::app
