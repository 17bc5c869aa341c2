/*
 * Maps an API host to the provider whose address corrections apply, using a fixed table of
 * documented hosts.
 */
#include "custommodels/providers.h"

#include <string>

#include "core/strings.h"

namespace velmdoc::custommodels {

ProviderHosts KnownProviderHosts() {
  // The array is static, so the returned span stays valid for the whole program.
  static constexpr ProviderHost kHosts[] = {
      {"api.deepseek.com", Provider::kDeepSeek},
      {"api.moonshot.cn", Provider::kMoonshot},
      {"api.moonshot.ai", Provider::kMoonshot},
      {"api.minimaxi.com", Provider::kMiniMax},
      {"api.minimax.io", Provider::kMiniMax},
      {"open.bigmodel.cn", Provider::kZhipu},
      {"dashscope.aliyuncs.com", Provider::kDashScope},
      {"ark.cn-beijing.volces.com", Provider::kVolcengineArk},
  };
  return kHosts;
}

Provider ProviderOfHost(std::string_view host, ProviderHosts hosts) {
  const std::string lower = core::AsciiLower(host);
  for (const auto& entry : hosts) {
    // Matching is exact after lower-casing: an upper-case host matches, but one with a port or
    // another subdomain gives kOther.
    if (lower == entry.host) return entry.provider;
  }
  return Provider::kOther;
}

}  // namespace velmdoc::custommodels
