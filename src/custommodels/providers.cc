#include "custommodels/providers.h"

#include <utility>

#include "core/strings.h"

namespace velmdoc::custommodels {

Provider ProviderOfHost(std::string_view host) {
  static constexpr std::pair<std::string_view, Provider> kHosts[] = {
      {"api.deepseek.com", Provider::kDeepSeek},
      {"api.moonshot.cn", Provider::kMoonshot},
      {"api.moonshot.ai", Provider::kMoonshot},
      {"api.minimaxi.com", Provider::kMiniMax},
      {"api.minimax.io", Provider::kMiniMax},
      {"open.bigmodel.cn", Provider::kZhipu},
      {"dashscope.aliyuncs.com", Provider::kDashScope},
      {"ark.cn-beijing.volces.com", Provider::kVolcengineArk},
  };
  const std::string lower = core::AsciiLower(host);
  for (const auto& [name, provider] : kHosts) {
    if (lower == name) return provider;
  }
  return Provider::kOther;
}

}  // namespace velmdoc::custommodels
