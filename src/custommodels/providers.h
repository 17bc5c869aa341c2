// The providers whose documented API hosts get address corrections.
#pragma once

#include <span>
#include <string_view>

namespace velmdoc::custommodels {

enum class Provider { kOther, kDeepSeek, kMoonshot, kMiniMax, kZhipu, kDashScope, kVolcengineArk };

// One host a provider documents, lower-case and without port.
struct ProviderHost {
  std::string_view host;
  Provider provider;
};
using ProviderHosts = std::span<const ProviderHost>;

// The hosts of the providers above, as they document them.
ProviderHosts KnownProviderHosts();

// By the host (any case, without port) in `hosts`; kOther when it is not there.
Provider ProviderOfHost(std::string_view host, ProviderHosts hosts = KnownProviderHosts());

}  // namespace velmdoc::custommodels
