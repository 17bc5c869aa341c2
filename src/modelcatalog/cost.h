// What a translation is expected to cost, and whether the wallet covers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace velmdoc::modelcatalog {

inline constexpr double kInputPricePerK = 0.023;
inline constexpr double kOutputPricePerK = 0.023;

struct CostEstimate {
  std::int64_t inputChars = 0;
  double estimatedCost = 0;
  double inputPricePerK = kInputPricePerK;
  double outputPricePerK = kOutputPricePerK;
};

// n input characters plus an expected output of 1.5 n (truncated), priced per thousand.
CostEstimate EstimateForChars(std::int64_t n);
// EstimateForChars of the text's Unicode characters.
CostEstimate EstimateTranslationCost(std::string_view text);

struct AffordCheck {
  std::optional<core::Error> error;  // set when the cost exceeds the available balance
  double cost = 0;
  double available = 0;
};

// Compares the cost with the wallet's balance minus its frozen part. Fails open: when the
// wallet cannot be read the translation may proceed (available 0).
AffordCheck CheckAffordable(const core::Context& ctx, std::int64_t n);

struct Affordability {
  std::int64_t inputChars = 0;
  double estimatedCost = 0;
  double balance = 0;
  bool affordable = true;
  std::string message;  // only when not affordable
};

Affordability CheckTranslationAffordable(const core::Context& ctx, std::string_view text);

}  // namespace velmdoc::modelcatalog
