#include "kestoapi/console_ops.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "config/config.h"
#include "kestoapi/console.h"
#include "logging/logging.h"
#include "support/fake_gateway.h"
#include "support/temp_dir.h"

namespace velmdoc::kestoapi {
namespace {

using nlohmann::json;
using testing::FakeGateway;
using testing::TempDir;
using testing::TempHome;

// The file logger of this program, so the audit lines can be read back.
class ConsoleLog : public ::testing::Environment {
 public:
  void SetUp() override { logging::Init(dir_.path()); }
  void TearDown() override { logging::Shutdown(); }
  static std::string Read() {
    EXPECT_TRUE(logging::Flush(std::chrono::seconds(10)));
    return testing::ReadAll(dir_.Join("velmdoc.log"));
  }

 private:
  static TempDir dir_;
};
TempDir ConsoleLog::dir_;
const auto* const kConsoleLog = ::testing::AddGlobalTestEnvironment(new ConsoleLog);

const core::Context& Bg() {
  static const core::Context ctx = core::Context::Background();
  return ctx;
}

class ConsoleOpsTest : public ::testing::Test {
 protected:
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
  json CallsTo(const std::string& path) {
    json out = json::array();
    const json state = gateway_.State();
    for (const auto& c : state["calls"]) {
      if (c["path"] == path) out.push_back(c);
    }
    return out;
  }

  TempHome home_;
  FakeGateway gateway_;
};

TEST_F(ConsoleOpsTest, KeysAreCreatedListedByPrefixAndDeletedWithoutLoggingThem) {
  auto named = CreateKESTOApiKey(Bg(), "");
  ASSERT_TRUE(named) << named.error().text();
  json created = CallsTo("/api/console/api-keys").back();
  EXPECT_EQ(json::parse(created["body"].get<std::string>()), json({{"name", "Velmdoc"}}));

  auto keys = GetKESTOApiKeys(Bg());
  ASSERT_TRUE(keys) << keys.error().text();
  ASSERT_EQ(keys->size(), 1u);
  const KESTOApiKeyItem& item = keys->front();
  EXPECT_EQ(item.keyName, "Velmdoc");
  EXPECT_EQ(item.status, 1);
  EXPECT_FALSE(item.keyPrefix.empty());
  EXPECT_TRUE(named->starts_with(item.keyPrefix));
  EXPECT_LT(item.keyPrefix.size(), named->size());

  ASSERT_TRUE(DeleteKESTOApiKey(Bg(), item.id));
  EXPECT_EQ(CallsTo("/api/console/api-keys/" + std::to_string(item.id)).back()["method"], "DELETE");
  keys = GetKESTOApiKeys(Bg());
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  // Deleting the key leaves the stored one alone.
  EXPECT_EQ(config::Load()->KestoAPIKey, "");

  const std::string log = ConsoleLog::Read();
  EXPECT_NE(log.find("高危操作: 创建 API Key"), std::string::npos);
  EXPECT_NE(log.find("高危操作: 删除 API Key"), std::string::npos);
  EXPECT_NE(log.find(named->substr(0, 10) + "..."), std::string::npos);
  EXPECT_EQ(log.find(*named), std::string::npos);
  EXPECT_EQ(log.find(named->substr(0, 11)), std::string::npos);
}

TEST_F(ConsoleOpsTest, LedgerPagesAskForTheirSlice) {
  gateway_.Control({{"ledgerEntries", 32}});
  auto second = GetKESTOWalletLedger(Bg(), 2, 15);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->total, 32);
  ASSERT_EQ(second->list.size(), 15u);
  EXPECT_EQ(second->list.front().id, 1000 - 15);
  auto last = GetKESTOWalletLedger(Bg(), 3, 15);
  ASSERT_TRUE(last);
  ASSERT_EQ(last->list.size(), 2u);
  EXPECT_EQ(last->list.back().id, 1000 - 31);
  EXPECT_EQ(last->list.front().direction, "debit");
  json query = CallsTo("/api/console/wallet/ledger").front()["query"];
  EXPECT_EQ(query, json({{"page", "2"}, {"pageSize", "15"}}));
}

TEST_F(ConsoleOpsTest, TopUpOrderIsPolledUntilPaidWithoutLoggingItsPaymentAddress) {
  gateway_.Control({{"orderPendingQueries", 2}});
  auto products = GetKESTOProducts(Bg());
  ASSERT_TRUE(products) << products.error().text();
  ASSERT_FALSE(products->empty());
  auto order = CreateKESTOOrder(Bg(), products->front().id, "wechat_native");
  ASSERT_TRUE(order) << order.error().text();
  EXPECT_EQ(order->payMode, "qr");
  EXPECT_EQ(json::parse(CallsTo("/api/console/orders").back()["body"].get<std::string>()),
            json({{"productId", products->front().id}, {"payMethod", "wechat_native"}}));

  auto paid = PollKESTOOrderUntilPaid(Bg(), order->orderId,
                                      {std::chrono::seconds(60), std::chrono::milliseconds(10)});
  ASSERT_TRUE(paid) << paid.error().text();
  EXPECT_EQ(paid->paymentStatus, "paid");
  EXPECT_EQ(CallsTo("/api/console/orders/" + std::to_string(order->orderId)).size(), 3u);

  auto orders = GetKESTOOrders(Bg());
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->size(), 1u);

  const std::string log = ConsoleLog::Read();
  EXPECT_NE(log.find("金融操作: 创建充值订单"), std::string::npos);
  EXPECT_NE(log.find("金融操作: 轮询充值支付状态"), std::string::npos);
  EXPECT_NE(log.find("payParamsLen"), std::string::npos);
  EXPECT_EQ(log.find(order->payParams), std::string::npos);
}

TEST_F(ConsoleOpsTest, UnpaidOrderEndsWithTheTimeoutNamingIt) {
  gateway_.Control({{"orderPaid", false}});
  auto order = CreateKESTOOrder(Bg(), 1, "alipay_page");
  ASSERT_TRUE(order);
  auto polled = PollKESTOOrderUntilPaid(
      Bg(), order->orderId, {std::chrono::milliseconds(50), std::chrono::milliseconds(5)});
  ASSERT_FALSE(polled);
  EXPECT_TRUE(polled.error().Is(kErrPollTimeout));
  EXPECT_EQ(polled.error().text(),
            "支付超时，请稍后检查订单 " + std::to_string(order->orderId) + " 的状态");
  // The order is still there to be queried later.
  auto later = QueryKESTOOrder(Bg(), order->orderId);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->paymentStatus, "pending");
}

TEST_F(ConsoleOpsTest, ExpiredSessionIsRefreshedOnceMidCall) {
  gateway_.Admin("expire-session");
  auto wallet = GetKESTOWalletSummary(Bg());
  ASSERT_TRUE(wallet) << wallet.error().text();
  EXPECT_DOUBLE_EQ(wallet->balance, 100.0);
  EXPECT_EQ(wallet->currency, "CNY");
  EXPECT_EQ(gateway_.Calls("POST", "/api/iam/oauth/refresh"), 1);
  EXPECT_EQ(gateway_.Calls("GET", "/api/console/wallet/summary"), 2);

  // Refused refresh: the session is over, and the key is not created.
  gateway_.Admin("expire-session");
  gateway_.Control({{"refuseRefresh", true}});
  auto refused = CreateKESTOApiKey(Bg(), "x");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrSessionExpired));
  EXPECT_NE(ConsoleLog::Read().find("创建 API Key 失败"), std::string::npos);
}

TEST_F(ConsoleOpsTest, SignedOutCallsFailBeforeReachingTheGateway) {
  config::Config cfg = *config::Load();
  cfg.AccessToken.clear();
  ASSERT_TRUE(config::Save(cfg));
  auto wallet = GetKESTOWalletSummary(Bg());
  ASSERT_FALSE(wallet);
  EXPECT_EQ(wallet.error().text(), "登录已过期，请重新登录");
  EXPECT_FALSE(DeleteKESTOApiKey(Bg(), 3));
  EXPECT_FALSE(CreateKESTOOrder(Bg(), 1, "wechat_native"));
  EXPECT_TRUE(gateway_.State()["calls"].empty());
}

}  // namespace
}  // namespace velmdoc::kestoapi
