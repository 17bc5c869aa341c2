// Addresses of a custom model service derived from the base URL the user entered, with the
// corrections some providers need for the addresses they document for Anthropic-style use.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "custommodels/providers.h"
#include "net/url.h"

namespace velmdoc::custommodels {

inline constexpr core::ErrorKind kErrInvalidBaseURL{"模型地址无效"};

// The base URL trimmed and parsed: "http" or "https" with a host; the path decoded and without
// trailing "/".
core::Result<net::URL> ParseBase(std::string_view base_url);

// `path` when it ends in "/v" and digits, else `path` + "/v1".
std::string WithVersion(std::string_view path);

// Where the service lists its models; the host picks the provider corrections from `hosts`.
core::Result<std::string> ModelsURL(std::string_view base_url,
                                    ProviderHosts hosts = KnownProviderHosts());

// Where one completion is requested: "/messages" for "agent", "/chat/completions" for
// "translation"; config::kErrUnknownModelUse for any other use. Corrections as for ModelsURL.
core::Result<std::string> CompletionURL(std::string_view base_url, std::string_view use,
                                        ProviderHosts hosts = KnownProviderHosts());

}  // namespace velmdoc::custommodels
