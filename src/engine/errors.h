// The engine's error kinds. Their texts are what the user reads as the job's error.
#pragma once

#include "core/error.h"

namespace velmdoc::engine {

// Each kind's text is the message the user sees as the job's error, so editing a text changes what
// is shown. The model-service texts name HTTP 401 and 429, and several of them say they come only
// after repeated retries.
inline constexpr core::ErrorKind kErrEncrypted{"PDF 已加密，无法翻译。请先解除密码保护后再提交。"};
inline constexpr core::ErrorKind kErrDamaged{"PDF 文件已损坏或不完整，无法读取。"};
inline constexpr core::ErrorKind kErrNoPages{"PDF 中没有任何页面，无需翻译。"};
inline constexpr core::ErrorKind kErrWrite{"生成译文 PDF 失败。"};
inline constexpr core::ErrorKind kErrModelAuth{
    "翻译模型服务拒绝了 API 密钥（401），请检查翻译服务设置中的密钥。"};
inline constexpr core::ErrorKind kErrModelRateLimited{
    "翻译模型服务请求过于频繁（429），多次重试后仍被拒绝，请稍后再试。"};
inline constexpr core::ErrorKind kErrModelServer{"翻译模型服务出错，多次重试后仍失败。"};
inline constexpr core::ErrorKind kErrModelTimeout{"翻译模型服务响应超时，多次重试后仍无结果。"};
inline constexpr core::ErrorKind kErrModelReply{"翻译模型服务返回的内容无法解析。"};
inline constexpr core::ErrorKind kErrModelUnreachable{"无法连接翻译模型服务，请检查服务地址。"};
inline constexpr core::ErrorKind kErrCancelled{"翻译已取消。"};

}  // namespace velmdoc::engine
