/*
 * Estimates a translation's price from its character count and checks the price against the
 * account wallet. EstimateForChars prices the input plus an assumed output one and a half times as
 * long. CheckAffordable reads the wallet summary through the console client and compares the two,
 * letting the translation proceed when the wallet can't be reached. CheckTranslationAffordable
 * counts the text's code points and repackages that result.
 */
#include "modelcatalog/cost.h"

#include <fmt/format.h>

#include "kestoapi/console.h"
#include "logging/logging.h"

namespace velmdoc::modelcatalog {
namespace {

std::int64_t CountCodePoints(std::string_view text) {
  std::int64_t n = 0;
  for (unsigned char c : text) {
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each encoded code
    // point counts once however many bytes it takes.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct Wallet {
  double balance = 0;
  double frozenBalance = 0;
};

}  // namespace

CostEstimate EstimateForChars(std::int64_t n) {
  // Example: n = 1000 gives m = 1500 and a cost of 1000/1000*0.023 + 1500/1000*0.023 = 0.0575. For
  // n = 3, 4.5 truncates to m = 4.
  const auto m = static_cast<std::int64_t>(1.5 * static_cast<double>(n));
  CostEstimate e;
  e.inputChars = n;
  e.estimatedCost = static_cast<double>(n) / 1000 * kInputPricePerK +
                    static_cast<double>(m) / 1000 * kOutputPricePerK;
  return e;
}

CostEstimate EstimateTranslationCost(std::string_view text) {
  return EstimateForChars(CountCodePoints(text));
}

AffordCheck CheckAffordable(const core::Context& ctx, std::int64_t n) {
  AffordCheck out;
  out.cost = EstimateForChars(n).estimatedCost;
  auto console = kestoapi::NewConsoleFromConfig();
  if (!console) {
    logging::Error("翻译计费: 无法连接账户钱包, 允许翻译继续", {"error", console.error()});
    return out;
  }
  Wallet wallet;
  auto st = console->Do(ctx, "GET", "/api/console/wallet/summary", {}, std::nullopt,
                        [&wallet](const nlohmann::json& j) -> core::Status {
                          try {
                            wallet.balance = j.value("balance", 0.0);
                            wallet.frozenBalance = j.value("frozenBalance", 0.0);
                            return core::Ok();
                          } catch (const nlohmann::json::exception& e) {
                            return core::Fail(core::Error(e.what()));
                          }
                        });
  if (!st) {
    logging::Error("翻译计费: 获取钱包余额失败, 允许翻译继续", {"error", st.error()});
    return out;
  }
  // Frozen funds are not spendable. For example, a balance of 10 with 2 frozen leaves 8 available.
  out.available = wallet.balance - wallet.frozenBalance;
  if (out.cost > out.available) {
    out.error = core::Error(fmt::format(
        "点数不足，本次需要 {:.2f} 点，当前可用 {:.2f} 点，请购买后重试", out.cost, out.available));
  }
  return out;
}

Affordability CheckTranslationAffordable(const core::Context& ctx, std::string_view text) {
  const std::int64_t n = CountCodePoints(text);
  AffordCheck check = CheckAffordable(ctx, n);
  Affordability a;
  a.inputChars = n;
  a.estimatedCost = check.cost;
  a.balance = check.available;
  a.affordable = !check.error;
  if (check.error) a.message = check.error->text();
  return a;
}

}  // namespace velmdoc::modelcatalog
