// The providers whose documented API hosts get address corrections.
#pragma once

#include <string_view>

namespace velmdoc::custommodels {

enum class Provider { kOther, kDeepSeek, kMoonshot, kMiniMax, kZhipu, kDashScope, kVolcengineArk };

// By the lower-cased host without port.
Provider ProviderOfHost(std::string_view host);

}  // namespace velmdoc::custommodels
