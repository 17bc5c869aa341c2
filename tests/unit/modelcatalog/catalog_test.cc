/*
 * Tests model catalogues, gateway credentials and cost checks against a FakeGateway. Each test
 * runs in a TempHome with a saved config pointing at the fake gateway and carrying its session
 * tokens. Tests call the code under test, then check the config read back from disk, the gateway's
 * recorded calls and the returned messages. A global test environment sets up the process-wide
 * file logger once for the binary, so a test can check what was or was not logged.
 */
#include "modelcatalog/catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "kestoapi/credentials.h"
#include "logging/logging.h"
#include "modelcatalog/cost.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"

namespace velmdoc::modelcatalog {
namespace {

using nlohmann::json;
using testing::FakeGateway;
using testing::TempDir;
using testing::TempHome;

// One background context built on first use and shared by all calls.
const core::Context& Bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

// The file logger of this test program, so tests can read what was logged.
class LogEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test. The process-wide Init accepts only its first call, so the
  // environment owns it.
  void SetUp() override { logging::Init(dir_.path()); }
  void TearDown() override { logging::Shutdown(); }
  // Flushes before reading so lines logged just before are on disk.
  static std::string Read() {
    EXPECT_TRUE(logging::Flush(std::chrono::seconds(10)));
    return testing::ReadAll(dir_.Join("velmdoc.log"));
  }

 private:
  // Static so Read, itself static, can reach it; it lives until the program exits.
  static TempDir dir_;
};
TempDir LogEnvironment::dir_;
// Registered at static initialisation; gtest takes ownership of the environment it is given.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new LogEnvironment);

class GatewayModelsTest : public ::testing::Test {
 protected:
  // The gateway must be started before its url and session are read into the config.
  void SetUp() override {
    gateway_.Start();
    json session = gateway_.Session();
    config::Config cfg = config::DefaultConfig();
    cfg.KestoAPIURL = gateway_.url();
    cfg.AccessToken = session["accessToken"];
    cfg.RefreshToken = session["refreshToken"];
    cfg.UserID = 7;
    ASSERT_TRUE(config::Save(cfg));
  }

  // Loads from disk each time, so tests see exactly what the code under test saved.
  config::Config Stored() { return *config::Load(); }
  // Read, modify, save, so one field can change without touching the rest.
  void Store(const std::function<void(config::Config&)>& change) {
    config::Config cfg = Stored();
    change(cfg);
    ASSERT_TRUE(config::Save(cfg));
  }
  int KeysCreated() { return gateway_.Calls("POST", "/api/console/api-keys"); }

  TempHome home_;
  FakeGateway gateway_;
};

TEST_F(GatewayModelsTest, RejectedStoredKeyIsReplacedByANewOne) {
  // A key the fake gateway does not recognise.
  Store([](config::Config& c) { c.KestoAPIKey = "sk-velm-0000000000000000stale"; });
  auto rejected = ListGatewayModels(Bg(), Stored());
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().text(), "invalid token");

  // The rejection is cured by EnsureGatewayCredentials, which creates and stores one new key.
  auto ensured = kestoapi::EnsureGatewayCredentials(Bg());
  ASSERT_TRUE(ensured) << ensured.error().text();
  const std::string key = ensured->KestoAPIKey;
  EXPECT_NE(key, "sk-velm-0000000000000000stale");
  EXPECT_EQ(Stored().KestoAPIKey, key);
  EXPECT_EQ(KeysCreated(), 1);
  // The creation is the most recent gateway call, and its body names the key.
  json created = gateway_.State()["calls"].back();
  EXPECT_EQ(json::parse(created["body"].get<std::string>()), json({{"name", "Velmdoc"}}));

  auto models = ListGatewayModels(Bg(), Stored());
  ASSERT_TRUE(models) << models.error().text();
  EXPECT_EQ(models->size(), 5u);

  // The key is now listed and active: nothing more is created.
  ASSERT_TRUE(kestoapi::EnsureGatewayCredentials(Bg()));
  // A key that is listed and active is reused, so the creation count stays at one.
  EXPECT_EQ(KeysCreated(), 1);

  // It is never logged whole, but the high-risk line is there.
  std::string log = LogEnvironment::Read();
  // The full key never reaches the log. Its logged prefix and the high-risk marker do.
  EXPECT_EQ(log.find(key), std::string::npos);
  EXPECT_NE(log.find("高危操作: "), std::string::npos);
  EXPECT_NE(log.find(kestoapi::KeyPrefixForLog(key)), std::string::npos);
}

TEST_F(GatewayModelsTest, KeyListDecidesByPrefix) {
  struct Case {
    const char* name;
    int listed_status;     // the stored key's entry; 0: not listed
    bool prefix_mismatch;  // the list shows other prefixes
    int want_created;
    std::string want_error;
  };
  const Case cases[] = {
      {"listed and active", 1, false, 0, ""},
      {"listed and disabled", 2, false, 0, "当前模型访问凭据已停用，请在账户设置中处理"},
      {"prefix does not match", 1, true, 1, ""},
      {"not listed", 0, false, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One gateway serves all cases, so it is reset and a new session is stored each time.
    gateway_.Admin("reset");
    json session = gateway_.Session();
    const std::string key = "sk-velm-" + std::string(32, 'a');
    if (c.listed_status != 0) gateway_.Admin("keys", {{"key", key}, {"status", c.listed_status}});
    gateway_.Control({{"keyPrefixMismatch", c.prefix_mismatch}});
    Store([&](config::Config& cfg) {
      cfg.KestoAPIKey = key;
      cfg.AccessToken = session["accessToken"];
    });
    auto got = kestoapi::EnsureGatewayCredentials(Bg());
    EXPECT_EQ(KeysCreated(), c.want_created);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      // The stored key is kept exactly when no key was created.
      EXPECT_EQ(got->KestoAPIKey == key, c.want_created == 0);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_error);
      // A disabled key is an error, and the stored key is left as it was.
      EXPECT_EQ(Stored().KestoAPIKey, key);
    }
  }
}

TEST_F(GatewayModelsTest, ConcurrentEnsureCreatesOneKey) {
  // Prefilled with a failure so a thread that never assigns its slot fails the checks.
  std::vector<core::Result<config::Config>> results(4, core::Fail(core::Error("not run")));
  std::vector<std::thread> callers;
  for (auto& r : results) {
    callers.emplace_back([&r] { r = kestoapi::EnsureGatewayCredentials(Bg()); });
  }
  for (auto& t : callers) t.join();
  // Four concurrent callers still cause a single creation, and all end with the stored key.
  EXPECT_EQ(KeysCreated(), 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->KestoAPIKey, Stored().KestoAPIKey);
  }
}

TEST_F(GatewayModelsTest, SignedOutEnsureAndModelsFail) {
  Store([](config::Config& c) {
    c.AccessToken.clear();
    c.KestoAPIKey.clear();
  });
  auto ensured = kestoapi::EnsureGatewayCredentials(Bg());
  ASSERT_FALSE(ensured);
  // With no access token, the credential call, the model list and the gateway auth all fail.
  EXPECT_EQ(ensured.error().text(), "登录已过期，请重新登录");
  auto models = ListGatewayModels(Bg(), Stored());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().text(), "Ardel AI 未登录，请先登录账号");
  auto auth = kestoapi::KestoGatewayAuth();
  ASSERT_FALSE(auth);
}

TEST_F(GatewayModelsTest, GatewayCatalogueKeepsTheProductFamily) {
  auto catalog = TranslationModels(Bg());
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(catalog->Models, (std::vector<std::string>{"velm-swift", "velm-bright"}));
  EXPECT_EQ(catalog->DefaultModel, "velm-bright");
  EXPECT_FALSE(catalog->Custom);

  // Surrounding spaces are trimmed before the name is checked and stored.
  ASSERT_TRUE(SelectTranslationModel(Bg(), "  velm-swift "));
  EXPECT_EQ(Stored().PdfTranslatorModel, "velm-swift");
  auto refused = SelectTranslationModel(Bg(), "velm-genius");
  ASSERT_FALSE(refused);
  // An unknown model is refused and the previous choice stays stored.
  EXPECT_EQ(refused.error().text(), "所选模型不属于当前翻译服务，请刷新模型列表");
  EXPECT_EQ(Stored().PdfTranslatorModel, "velm-swift");
}

TEST_F(GatewayModelsTest, CustomServiceCatalogue) {
  Store([](config::Config& c) {
    c.TranslationCustom = true;
    c.TranslationBaseURL = "http://127.0.0.1:9/v1/";
    c.TranslationAPIKey = "sk-own";
    // The expected catalogue is deduplicated, trimmed, has empty entries dropped and keeps
    // first-seen order. The default falls to the first entry because no model is chosen.
    c.TranslationModels = {"m-one", " m-two ", "m-one", ""};
    c.TranslationModel = "";
  });
  auto catalog = TranslationModels(Bg());
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ(*catalog, (TranslationModelCatalog{{"m-one", "m-two"}, "m-one", true}));
  ASSERT_TRUE(SelectTranslationModel(Bg(), "m-two"));
  EXPECT_EQ(Stored().TranslationModel, "m-two");
  // Selecting in the custom catalogue leaves PdfTranslatorModel unchanged.
  EXPECT_EQ(Stored().PdfTranslatorModel, "velm-bright");
  // The custom list comes from settings; the service's model endpoint is not queried.
  EXPECT_EQ(gateway_.Calls("GET", "/v1/models"), 0);

  Store([](config::Config& c) { c.TranslationAPIKey = ""; });
  auto broken = TranslationModels(Bg());
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "请填写自己的模型 API Key");
}

TEST_F(GatewayModelsTest, CostOfATenPagePaperAgainstTheWallet) {
  // Ten pages of about 2,000 Chinese characters each.
  std::string paper;
  for (int i = 0; i < 10 * 2000; ++i) paper += "译";
  CostEstimate e = EstimateTranslationCost(paper);
  EXPECT_EQ(e.inputChars, 20000);
  // Both checks fit 0.023 per thousand input characters plus one and a half times that for output.
  // That is 20 + 30 thousands giving 1.15 for the paper, and 0.023 + 0.0345 for a thousand
  // characters.
  EXPECT_DOUBLE_EQ(e.estimatedCost, 20 * 0.023 + 30 * 0.023);
  std::string thousand;
  for (int i = 0; i < 1000; ++i) thousand += "中";
  EXPECT_DOUBLE_EQ(EstimateTranslationCost(thousand).estimatedCost, 0.0575);

  gateway_.Control({{"wallet", {{"balance", 1.5}, {"frozenBalance", 0.5}, {"currency", "CNY"}}}});
  Affordability poor = CheckTranslationAffordable(Bg(), paper);
  EXPECT_FALSE(poor.affordable);
  // Available points are balance minus frozenBalance: 1.5 - 0.5 = 1.0, below the 1.15 needed.
  EXPECT_DOUBLE_EQ(poor.balance, 1.0);
  EXPECT_EQ(poor.message, "点数不足，本次需要 1.15 点，当前可用 1.00 点，请购买后重试");

  gateway_.Control({{"wallet", {{"balance", 100.0}, {"frozenBalance", 0.0}, {"currency", "CNY"}}}});
  Affordability rich = CheckTranslationAffordable(Bg(), paper);
  EXPECT_TRUE(rich.affordable);
  EXPECT_TRUE(rich.message.empty());
  EXPECT_DOUBLE_EQ(rich.balance, 100.0);

  // Fails open when the wallet cannot be read.
  Store([](config::Config& c) { c.AccessToken.clear(); });
  Affordability unknown = CheckTranslationAffordable(Bg(), paper);
  EXPECT_TRUE(unknown.affordable);
  // Without an access token the wallet cannot be read. The check then allows the job and reports a
  // zero balance.
  EXPECT_EQ(unknown.balance, 0);
}

}  // namespace
}  // namespace velmdoc::modelcatalog
