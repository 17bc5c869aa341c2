// The account pages' calls on the console client: wallet, ledger, API keys, products and
// top-up orders. Key and payment operations log an audit line before acting and never log a
// whole key or the payment parameters.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace velmdoc::kestoapi {

// Each struct is read from the gateway's JSON through keys named exactly like its fields, and keys
// that are absent keep the defaults shown.
struct KESTOWalletSummary {
  double balance = 0;
  double frozenBalance = 0;
  std::string currency;
};

struct KESTOLedgerItem {
  std::int64_t id = 0;
  std::string bizType;
  std::string direction;
  double amount = 0;
  double balanceAfter = 0;
  std::string currency;
  std::string remark;
  std::int64_t createdAt = 0;
};

// list holds the items of one requested page, and total is read as sent.
struct KESTOLedgerResp {
  std::vector<KESTOLedgerItem> list;
  std::int64_t total = 0;
};

// There is no field for the full key text; keyPrefix is the only part of the key kept here.
struct KESTOApiKeyItem {
  std::int64_t id = 0;
  std::string keyName;
  std::string keyPrefix;
  std::int64_t status = 0;
  std::int64_t lastUsedAt = 0;
  std::int64_t createdAt = 0;
};

struct KESTOProduct {
  std::int64_t id = 0;
  std::string productCode;
  std::string name;
  std::string description;
  double price = 0;
  std::string currency;
};

// CreateKESTOOrder logs payParams only by its length.
struct KESTOCreateOrderResp {
  std::int64_t orderId = 0;
  std::string orderNo;
  double totalAmount = 0;
  std::string currency;
  std::string payMethod;
  std::string payMode;
  std::string payParams;
};

struct KESTOOrderStatus {
  std::string orderNo;
  // PollKESTOOrderUntilPaid stops only when paymentStatus is exactly "paid".
  std::string paymentStatus;
  std::string orderStatus;
};

struct KESTOOrderItem {
  std::int64_t id = 0;
  std::string productName;
  double amount = 0;
  std::string status;
  std::int64_t createdAt = 0;
};

// Each macro supplies to_json and from_json. from_json falls back to a default-constructed
// object's values for missing keys, but a present key of the wrong type throws, and Into turns
// that into a failed status.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(KESTOWalletSummary, balance, frozenBalance,
                                                currency)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(KESTOLedgerItem, id, bizType, direction, amount,
                                                balanceAfter, currency, remark, createdAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(KESTOLedgerResp, list, total)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(KESTOApiKeyItem, id, keyName, keyPrefix, status,
                                                lastUsedAt, createdAt)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(KESTOProduct, id, productCode, name, description,
                                                price, currency)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(KESTOCreateOrderResp, orderId, orderNo, totalAmount,
                                                currency, payMethod, payMode, payParams)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(KESTOOrderStatus, orderNo, paymentStatus,
                                                orderStatus)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(KESTOOrderItem, id, productName, amount, status,
                                                createdAt)

inline constexpr core::ErrorKind kErrPollTimeout{"kestoapi: payment poll timed out"};

// Each call below builds its own console client from the stored configuration, so each fails with
// kErrSessionExpired when no access token is stored.
core::Result<KESTOWalletSummary> GetKESTOWalletSummary(const core::Context& ctx);
// page and page_size are sent in decimal exactly as given, with no range checks.
core::Result<KESTOLedgerResp> GetKESTOWalletLedger(const core::Context& ctx, std::int64_t page,
                                                   std::int64_t page_size);
core::Result<std::vector<KESTOApiKeyItem>> GetKESTOApiKeys(const core::Context& ctx);
// The whole new key (an empty name becomes "Velmdoc"); nothing is stored.
core::Result<std::string> CreateKESTOApiKey(const core::Context& ctx, std::string_view name);
// Success carries no data, and any data in the reply is ignored.
core::Status DeleteKESTOApiKey(const core::Context& ctx, std::int64_t key_id);
core::Result<std::vector<KESTOProduct>> GetKESTOProducts(const core::Context& ctx);
// product_id and pay_method are sent in the JSON body as "productId" and "payMethod".
core::Result<KESTOCreateOrderResp> CreateKESTOOrder(const core::Context& ctx,
                                                    std::int64_t product_id,
                                                    std::string_view pay_method);
// Reads the "order" member of the data; if that member is absent, every field stays empty.
core::Result<KESTOOrderStatus> QueryKESTOOrder(const core::Context& ctx, std::int64_t order_id);
// The first ten orders.
core::Result<std::vector<KESTOOrderItem>> GetKESTOOrders(const core::Context& ctx);

// With the defaults, the query runs every 2 s for up to 300 s, which is about 150 queries when
// each one returns quickly.
struct PollTiming {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(300);
  std::chrono::steady_clock::duration interval = std::chrono::seconds(2);
};

// Queries the order until it is paid, a query fails or `timing.limit` passes
// (kErrPollTimeout: "支付超时，请稍后检查订单 <id> 的状态"); ends early with the context.
core::Result<KESTOOrderStatus> PollKESTOOrderUntilPaid(const core::Context& ctx,
                                                       std::int64_t order_id,
                                                       PollTiming timing = {});

}  // namespace velmdoc::kestoapi
