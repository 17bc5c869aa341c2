// Turns a typed C++ callable into a JSON method: arguments from a JSON array (from_json / get<T>),
// the result to JSON. void and core::Status give null; an error result stays an error.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace velmdoc::bridge {

// The arguments of a call do not fit the method (count or types). The registry answers it with
// "invalid request"; raw methods may return it too.
inline constexpr core::ErrorKind kErrInvalidArguments{"bridge: invalid arguments"};

// A method on JSON: the "args" array in, the result (or an error) out.
using RawMethod = std::function<core::Result<nlohmann::json>(const nlohmann::json& args)>;

namespace marshal_internal {

template <typename T>
struct FnTraits : FnTraits<decltype(&T::operator())> {};
template <typename R, typename... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...) const> : FnTraits<R (*)(A...)> {};
template <typename C, typename R, typename... A>
struct FnTraits<R (C::*)(A...)> : FnTraits<R (*)(A...)> {};

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, core::Error>> : std::true_type {};
template <typename T>
struct IsResult<core::Result<T>> : std::true_type {};

template <typename Args, std::size_t... I>
std::optional<Args> ConvertArgs(const nlohmann::json& args, std::index_sequence<I...>) {
  try {
    return Args{args[I].template get<std::tuple_element_t<I, Args>>()...};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

template <typename F, typename Args>
core::Result<nlohmann::json> Invoke(F& fn, Args&& args) {
  using R = decltype(std::apply(fn, std::forward<Args>(args)));
  if constexpr (std::is_void_v<R>) {
    std::apply(fn, std::forward<Args>(args));
    return nlohmann::json(nullptr);
  } else if constexpr (IsResult<R>::value) {
    R result = std::apply(fn, std::forward<Args>(args));
    if (!result) return core::Fail(std::move(result).error());
    if constexpr (std::is_void_v<typename R::value_type>) {
      return nlohmann::json(nullptr);
    } else {
      return nlohmann::json(std::move(result).value());
    }
  } else {
    return nlohmann::json(std::apply(fn, std::forward<Args>(args)));
  }
}

}  // namespace marshal_internal

template <typename F>
RawMethod Marshal(F fn) {
  using Args = typename marshal_internal::FnTraits<F>::Args;
  constexpr std::size_t kArity = std::tuple_size_v<Args>;
  return [fn = std::move(fn)](const nlohmann::json& args) mutable -> core::Result<nlohmann::json> {
    if (!args.is_array() || args.size() != kArity) return core::Fail(kErrInvalidArguments);
    std::optional<Args> converted =
        marshal_internal::ConvertArgs<Args>(args, std::make_index_sequence<kArity>{});
    if (!converted) return core::Fail(kErrInvalidArguments);
    return marshal_internal::Invoke(fn, std::move(*converted));
  };
}

}  // namespace velmdoc::bridge
