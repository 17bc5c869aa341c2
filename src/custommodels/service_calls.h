// The two calls the settings screen makes to a custom model service before it is saved: listing
// its models and one tiny completion as a connection test. Both work on the record being
// edited, send the key only to the address derived from it, follow no redirects and store
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"

namespace velmdoc::custommodels {

inline constexpr core::ErrorKind kErrServiceNotChosen{"请先选择自定义服务"};
inline constexpr core::ErrorKind kErrModelNotChosen{"请先选择自定义模型"};
inline constexpr core::ErrorKind kErrListUnreachable{
    "获取模型失败，请检查服务地址和网络；也可手动添加模型"};
inline constexpr core::ErrorKind kErrListStatus{"custommodels: model list status"};
inline constexpr core::ErrorKind kErrListInvalid{"服务未返回有效的模型列表，请手动添加模型"};
inline constexpr core::ErrorKind kErrListEmpty{"服务未提供可用模型，请手动添加模型 ID"};
inline constexpr core::ErrorKind kErrTestUnreachable{"连接模型服务失败，请检查地址、网络或超时"};
inline constexpr core::ErrorKind kErrTestInvalid{"服务未返回有效的模型响应"};
inline constexpr core::ErrorKind kErrTestProtocol{"响应与所选接口协议不匹配"};
inline constexpr core::ErrorKind kErrTestStatus{"custommodels: test status"};

// The model IDs the use's service lists, trimmed, each once, in the service's order.
core::Result<std::vector<std::string>> Discover(const core::Context& ctx, std::string_view use,
                                                const config::Config& record);

// One completion of at most 16 tokens with the use's chosen model; success when the answer has
// the shape of the use's protocol.
core::Status TestModelConnection(const core::Context& ctx, std::string_view use,
                                 const config::Config& record);

}  // namespace velmdoc::custommodels
