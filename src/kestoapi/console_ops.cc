/*
 * Implements the account calls by building a new console client for each call and mapping each
 * endpoint's data onto a typed result. Reads go through Get with a decoder factory picked by
 * overload: Whole reads the whole data object, while ListOf and OrderOf read one member. Key and
 * order operations log before and after the call. PollKESTOOrderUntilPaid repeats the order query
 * until the order is paid or time runs out.
 */
#include "kestoapi/console_ops.h"

#include <cstdio>

#include "core/gofmt.h"
#include "core/strings.h"
#include "kestoapi/console.h"
#include "kestoapi/credentials.h"
#include "logging/logging.h"

namespace velmdoc::kestoapi {
namespace {

using nlohmann::json;

// A decoder of one key of the data object.
template <typename T>
Decoder Field(const char* key, T* out) {
  // A missing or null member leaves *out unchanged, so a reply without "list" gives an empty
  // vector rather than an error. Data that is not an object fails.
  return [key, out](const json& data) -> core::Status {
    if (!data.is_object()) return core::Fail(core::Error("json: console answer is not an object"));
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return core::Ok();
    return Into(out)(*it);
  };
}

// decoder is a function pointer, so passing &Whole, &ListOf or &OrderOf picks the overload that
// matches T. Each call loads the configuration again, so a token refreshed during one call is not
// reused by the next.
template <typename T>
core::Result<T> Get(const core::Context& ctx, std::string_view path, const Query& query,
                    Decoder (*decoder)(T*)) {
  Client console = TRY(NewConsoleFromConfig());
  // If the envelope has no data, dest never runs and this default T is returned.
  T out{};
  TRY(console.Do(ctx, "GET", path, query, std::nullopt, decoder(&out)));
  return out;
}

Decoder Whole(KESTOWalletSummary* out) { return Into(out); }
Decoder Whole(KESTOLedgerResp* out) { return Into(out); }
Decoder ListOf(std::vector<KESTOApiKeyItem>* out) { return Field("list", out); }
Decoder ListOf(std::vector<KESTOProduct>* out) { return Field("list", out); }
Decoder ListOf(std::vector<KESTOOrderItem>* out) { return Field("list", out); }
Decoder OrderOf(KESTOOrderStatus* out) { return Field("order", out); }

// For example, 12.5 is logged as "12.50".
std::string TwoDecimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

}  // namespace

core::Result<KESTOWalletSummary> GetKESTOWalletSummary(const core::Context& ctx) {
  return Get<KESTOWalletSummary>(ctx, "/api/console/wallet/summary", {}, &Whole);
}

core::Result<KESTOLedgerResp> GetKESTOWalletLedger(const core::Context& ctx, std::int64_t page,
                                                   std::int64_t page_size) {
  // For example, page 2 with size 20 gives "page=2&pageSize=20".
  const Query query = {{"page", {std::to_string(page)}}, {"pageSize", {std::to_string(page_size)}}};
  return Get<KESTOLedgerResp>(ctx, "/api/console/wallet/ledger", query, &Whole);
}

core::Result<std::vector<KESTOApiKeyItem>> GetKESTOApiKeys(const core::Context& ctx) {
  return Get<std::vector<KESTOApiKeyItem>>(ctx, "/api/console/api-keys", {}, &ListOf);
}

core::Result<std::vector<KESTOProduct>> GetKESTOProducts(const core::Context& ctx) {
  return Get<std::vector<KESTOProduct>>(ctx, "/api/console/products", {}, &ListOf);
}

core::Result<std::vector<KESTOOrderItem>> GetKESTOOrders(const core::Context& ctx) {
  return Get<std::vector<KESTOOrderItem>>(ctx, "/api/console/orders",
                                          {{"page", {"1"}}, {"pageSize", {"10"}}}, &ListOf);
}

core::Result<KESTOOrderStatus> QueryKESTOOrder(const core::Context& ctx, std::int64_t order_id) {
  return Get<KESTOOrderStatus>(ctx, "/api/console/orders/" + std::to_string(order_id), {},
                               &OrderOf);
}

core::Result<std::string> CreateKESTOApiKey(const core::Context& ctx, std::string_view name) {
  // A name made only of white space falls back to kKeyName; any other name is sent untrimmed.
  const std::string key_name = core::TrimSpace(name).empty() ? kKeyName : std::string(name);
  logging::Info("高危操作: 创建 API Key", {"name", key_name});
  auto console = NewConsoleFromConfig();
  std::string key;
  // A failure to build the client is folded into st, so both kinds of failure share the same
  // log-and-return path.
  core::Status st = console ? console->Do(ctx, "POST", "/api/console/api-keys", {},
                                          json{{"name", key_name}}, Field("key", &key))
                            : core::Status(core::Fail(console.error()));
  if (!st) {
    logging::Error("创建 API Key 失败", {"error", st.error()});
    return core::Fail(st.error());
  }
  logging::Info("API Key 已创建", {"prefix", KeyPrefixForLog(key)});
  return key;
}

core::Status DeleteKESTOApiKey(const core::Context& ctx, std::int64_t key_id) {
  logging::Info("高危操作: 删除 API Key", {"keyId", key_id});
  auto console = NewConsoleFromConfig();
  if (!console) {
    logging::Error("删除 API Key 失败", {"error", console.error()});
    return core::Fail(console.error());
  }
  // With no decoder, any data in the reply is ignored, and success needs only code 200 or an empty
  // 2xx body.
  if (auto st = console->Do(ctx, "DELETE", "/api/console/api-keys/" + std::to_string(key_id), {},
                            std::nullopt, nullptr);
      !st) {
    logging::Error("删除 API Key 失败", {"keyId", key_id, "error", st.error()});
    return st;
  }
  logging::Info("API Key 已删除", {"keyId", key_id});
  return core::Ok();
}

core::Result<KESTOCreateOrderResp> CreateKESTOOrder(const core::Context& ctx,
                                                    std::int64_t product_id,
                                                    std::string_view pay_method) {
  logging::Info("金融操作: 创建充值订单", {"productId", product_id, "payMethod", pay_method});
  auto console = NewConsoleFromConfig();
  if (!console) {
    logging::Error("创建充值订单失败", {"error", console.error()});
    return core::Fail(console.error());
  }
  KESTOCreateOrderResp order;
  if (auto st =
          console->Do(ctx, "POST", "/api/console/orders", {},
                      json{{"productId", product_id}, {"payMethod", pay_method}}, Into(&order));
      !st) {
    logging::Error("创建充值订单失败", {"productId", product_id, "error", st.error()});
    return core::Fail(st.error());
  }
  // The payment parameters are a payable address: only their length is logged.
  logging::Info("充值订单已创建",
                {"orderNo", order.orderNo, "amount", TwoDecimals(order.totalAmount), "payMethod",
                 order.payMethod, "payMode", order.payMode, "payParamsLen",
                 static_cast<long long>(order.payParams.size())});
  return order;
}

core::Result<KESTOOrderStatus> PollKESTOOrderUntilPaid(const core::Context& ctx,
                                                       std::int64_t order_id, PollTiming timing) {
  logging::Info("金融操作: 轮询充值支付状态", {"orderId", order_id});
  // The steady clock keeps the limit unaffected by changes to the wall clock. With a limit of zero
  // or less, no query runs and the result is kErrPollTimeout.
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  while (std::chrono::steady_clock::now() < deadline) {
    KESTOOrderStatus status = TRY(QueryKESTOOrder(ctx, order_id));
    // Only the exact text "paid" ends the loop; every other status keeps polling.
    if (status.paymentStatus == "paid") return status;
    // The wait is the shorter of the interval and the time left: with 1.5 s left and a 2 s
    // interval, it waits 1.5 s and the loop condition then ends polling. A true result from
    // WaitFor returns the context's cause.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (ctx.WaitFor(std::min(timing.interval, left))) return core::Fail(*ctx.Cause());
  }
  return core::Fail(core::KindErrorf(kErrPollTimeout, "支付超时，请稍后检查订单 %s 的状态",
                                     std::to_string(order_id)));
}

}  // namespace velmdoc::kestoapi
