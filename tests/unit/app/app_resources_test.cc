// EnsureFeatureResources and FeatureResourcesStatus against the fake gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/app.h"
#include "core/crypto.h"
#include "core/files.h"
#include "fake_desktop.h"
#include "resources/resources.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;

// One FakeGateway serves the whole suite: it is created in SetUpTestSuite and deleted in
// TearDownTestSuite. Each test's SetUp resets it, so call counts and manifests never carry over
// between tests.
class AppResourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new testing::FakeGateway;
    gateway_->Start();
  }
  static void TearDownTestSuite() { delete gateway_; }

  // app_ is declared last, so it is constructed after mu_, progress_ and engine_found_, which the
  // Options callbacks reach through this.
  AppResourcesTest() : app_(Options()) { app_.SetFramework(&framework_); }

  // Component writes each archive into files_ before Control tells the gateway to serve from that
  // folder. The "runtime" profile lists three components and "claude-runtime" lists one.
  void SetUp() override {
    gateway_->Admin("reset");
    ASSERT_TRUE(core::MakeDirs(files_.path()));
    config::Config cfg = config::DefaultConfig();
    cfg.APIBaseURL = gateway_->url();
    ASSERT_TRUE(config::Save(cfg));
    gateway_->Control({{"filesDir", files_.path()},
                       {"resourceManifests",
                        {{"runtime", Manifest({Component("r-4e", "translate"),
                                               Component("r-6g", "pdfmathtranslate-next"),
                                               Component("r-9z", "unrelated")})},
                         {"claude-runtime", Manifest({Component("r-8i", "agent")})}}}});
  }

  AppOptions Options() {
    AppOptions o;
    // Only resource progress events are kept; every other event name is dropped.
    o.emit = [this](const std::string& name, const json& data) {
      std::lock_guard lock(mu_);
      if (name == "velmdoc:resource-progress") progress_.push_back(data);
    };
    // The build folder holds the built-in engine beside this program: the search is decided here.
    o.pdf_engine_found = [this] { return engine_found_.load(); };
    return o;
  }

  // An archive with id/bin/tool, served by the gateway, as a manifest entry.
  json Component(const std::string& slot, const std::string& id) {
    // The size and sha256 are computed from the archive bytes as written, so they describe exactly
    // the file the gateway serves at /files/<id>.zip. For id "translate", the entry is
    // translate/bin/tool with "tool of translate" as its content.
    const std::string path = files_.Join(id + ".zip");
    testing::WriteZip(path, {testing::ZipFile(id + "/bin/tool", "tool of " + id, 0755)});
    const std::string bytes = testing::ReadAll(path);
    return {{"slot", slot},
            {"id", id},
            {"version", "1.0"},
            {"size", bytes.size()},
            {"sha256", core::Sha256Hex(bytes)},
            {"downloadUrl", gateway_->url() + "/files/" + id + ".zip"},
            {"entryRelPath", "bin/tool"}};
  }
  static json Manifest(const json& resources) {
    return {{"schemaVersion", 3}, {"resources", resources}};
  }

  // Collapses consecutive repeats of a phase for one slot. The events checking, downloading,
  // downloading, installing give ["checking", "downloading", "installing"]. A phase that returns
  // after another phase appears again.
  std::vector<std::string> Phases(const std::string& slot) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const json& p : progress_) {
      if (p.value("slot", "") != slot) continue;
      std::string phase = p["phase"];
      if (out.empty() || out.back() != phase) out.push_back(phase);
    }
    return out;
  }

  static testing::FakeGateway* gateway_;
  testing::TempHome home_;
  testing::TempDir files_;
  testing::FakeApplication framework_;
  std::mutex mu_;
  std::vector<json> progress_;  // guarded by mu_
  std::atomic<bool> engine_found_{false};
  App app_;
};

testing::FakeGateway* AppResourcesTest::gateway_ = nullptr;

// pdf-translate needs slots r-4e and r-6g, both from the single "runtime" manifest request. The
// unrelated r-9z archive is never downloaded, and each needed slot reports every phase in order.
TEST_F(AppResourcesTest, PDFTranslateInstallsItsTwoSlotsFromOneManifestWithEveryReport) {
  auto before = app_.FeatureResourcesStatus("pdf-translate");
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ((*before)["ready"], false);

  auto result = app_.EnsureFeatureResources("pdf-translate");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, (json{{"installed", {"r-4e", "r-6g"}}, {"skipped", json::array()}}));
  EXPECT_EQ(gateway_->Calls("GET", "/api/resources/manifest"), 1);
  EXPECT_EQ(gateway_->State()["calls"][0]["query"]["profile"], "runtime");
  EXPECT_EQ(gateway_->Calls("GET", "/files/unrelated.zip"), 0);
  for (const char* slot : {"r-4e", "r-6g"}) {
    EXPECT_EQ(Phases(slot),
              (std::vector<std::string>{"checking", "downloading", "installing", "ready"}))
        << slot;
  }
  auto after = app_.FeatureResourcesStatus("pdf-translate");
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["ready"], true);
  // The engine search finds the packaged engine through the slot.
  auto engine = resources::Resolve("r-6g");
  ASSERT_TRUE(engine);
  EXPECT_EQ(testing::ReadAll(*engine), "tool of pdfmathtranslate-next");
}

// When the engine is found without the installer, pdf-translate needs no slots, reports ready with
// an empty slot list, and makes no manifest request.
TEST_F(AppResourcesTest, AnEngineFoundWithoutTheInstallerLeavesPDFTranslationNothingToInstall) {
  engine_found_ = true;
  auto status = app_.FeatureResourcesStatus("pdf-translate");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status,
            (json{{"feature", "pdf-translate"}, {"ready", true}, {"slots", json::array()}}));

  auto pdf = app_.EnsureFeatureResources("pdf-translate");
  ASSERT_TRUE(pdf) << pdf.error().text();
  EXPECT_EQ(*pdf, (json{{"installed", json::array()}, {"skipped", json::array()}}));
  EXPECT_EQ(gateway_->Calls("GET", "/api/resources/manifest"), 0) << "no network access";

  // Everything at once still installs what the other features need, and only that.
  gateway_->Control({{"resourceManifests",
                      {{"claude-runtime", Manifest(json::array({Component("r-8i", "agent")}))}}}});
  auto all = app_.EnsureResources();
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ((*all)["installed"], json::array({"r-8i"}));
  ASSERT_EQ(gateway_->Calls("GET", "/api/resources/manifest"), 1);
  EXPECT_EQ(gateway_->State()["calls"][0]["query"]["profile"], "claude-runtime");
  EXPECT_FALSE(resources::Resolve("r-6g"));
}

// Unknown feature names fail with their name quoted. A development agent runtime set through
// SetAgentDevRuntime leaves the agent feature with nothing to fetch.
TEST_F(AppResourcesTest, FeatureNamesAndManifestsDecideWhatIsFetched) {
  auto unknown = app_.EnsureFeatureResources("pdf");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown feature \"pdf\"");

  app_.SetAgentDevRuntime("/opt/agent/entry.js", "/opt/agent/claude");
  auto agent = app_.EnsureFeatureResources("agent");
  ASSERT_TRUE(agent) << agent.error().text();
  EXPECT_EQ(*agent, (json{{"installed", json::array()}, {"skipped", json::array()}}));
  EXPECT_EQ(gateway_->Calls("GET", "/api/resources/manifest"), 0) << "no network access";

  // A runtime manifest holding only an unrelated slot installs nothing and is still a success.
  gateway_->Control(
      {{"resourceManifests", {{"runtime", Manifest(json::array({Component("r-9z", "x")}))}}}});
  auto none = app_.EnsureFeatureResources("pdf-translate");
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)["installed"], json::array());

  // An injected 503 on the manifest route fails the whole call, and the error text ends with the
  // HTTP status.
  gateway_->Control({{"faults", {{"/api/resources/manifest", {{"status", 503}}}}}});
  auto failed = app_.EnsureResources();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "获取资源清单失败: resources manifest HTTP 503");
}

}  // namespace
}  // namespace velmdoc::app
