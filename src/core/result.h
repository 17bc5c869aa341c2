// Result<T>: a value or an Error, which the caller must look at. TRY / TRY_WRAP propagate
// errors; IgnoreError drops one on purpose and says why.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace velmdoc::core {

template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind) { return Fail(Error(kind)); }
inline Status Ok() { return {}; }

// Drops `result` on purpose; `why` names the reason at the call site (e.g. "best effort:
// the temp file is removed again at the next start").
template <typename T>
void IgnoreError(const Result<T>& result, std::string_view why) {
  static_cast<void>(result);
  static_cast<void>(why);
}

}  // namespace velmdoc::core

// Evaluates a Result; on error returns it from the enclosing function, else yields the value.
#define TRY(expr)                                                                   \
  ({                                                                                \
    auto&& try_result_ = (expr);                                                    \
    if (!try_result_) return ::velmdoc::core::Fail(std::move(try_result_).error()); \
    std::move(try_result_).value();                                                 \
  })

// Like TRY, but the returned error is "context: cause".
#define TRY_WRAP(expr, context)                                                     \
  ({                                                                                \
    auto&& try_result_ = (expr);                                                    \
    if (!try_result_)                                                               \
      return ::velmdoc::core::Fail(                                                 \
          ::velmdoc::core::Error::Wrap((context), std::move(try_result_).error())); \
    std::move(try_result_).value();                                                 \
  })
