// Result<T>: a value or an Error. TRY / TRY_WRAP propagate errors.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace velmdoc::core {

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return Fail(Error(kind)); }
inline Status Ok() { return {}; }

}  // namespace velmdoc::core

// Evaluates a Result; on error returns it from the enclosing function, else yields the value.
#define TRY(expr)                                                         \
  ({                                                                      \
    auto&& try_result_ = (expr);                                          \
    if (!try_result_) return ::velmdoc::core::Fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                       \
  })

// Like TRY, but the returned error is "context: cause".
#define TRY_WRAP(expr, context)                                                       \
  ({                                                                                  \
    auto&& try_result_ = (expr);                                                      \
    if (!try_result_)                                                                 \
      return ::velmdoc::core::Fail(                                                   \
          ::velmdoc::core::Error::Wrap((context), std::move(try_result_).error()));   \
    std::move(try_result_).value();                                                   \
  })
