// Turns a typed C++ callable into a JSON method: arguments from a JSON array (from_json / get<T>),
// the result to JSON. void and core::Status give null; an error result stays an error. Trailing
// std::optional parameters may be left out or given as null.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velmdoc::bridge {

// The arguments of a call do not fit the method (count or types). The registry answers it with
// "invalid request"; raw methods may return it too.
inline constexpr core::ErrorKind kErrInvalidArguments{"bridge: invalid arguments",
                                                      "invalid_request"};

// A method on JSON: the "args" array in, the result (or an error) out.
using RawMethod = std::function<core::Result<nlohmann::json>(const nlohmann::json& args)>;

// What the page sees of a method: the JSON type of each parameter and of the result in
// TypeScript notation ("string", "number[]", "string | null", "unknown" for records).
struct Signature {
  std::vector<std::string> params;
  std::size_t required = 0;  // leading parameters a call must give; the rest may be left out
  std::string result = "unknown";

  bool operator==(const Signature&) const = default;
};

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

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};

template <typename T>
std::string TypeName();

template <typename T>
std::string TypeName() {
  if constexpr (std::is_void_v<T>) {
    return "null";
  } else if constexpr (IsResult<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>() + " | null";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_arithmetic_v<T>) {
    return "number";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsVector<T>::value) {
    return TypeName<typename T::value_type>() + "[]";
  } else {
    return "unknown";  // records and raw JSON: the page names their shape
  }
}

// Parameters from the first trailing std::optional on may be left out.
template <typename Args, std::size_t... I>
constexpr std::size_t RequiredCount(std::index_sequence<I...>) {
  std::size_t required = 0;
  ((IsOptional<std::tuple_element_t<I, Args>>::value ? 0 : (required = I + 1)), ...);
  return required;
}

template <typename T>
T ReadArg(const nlohmann::json& args, std::size_t i) {
  if constexpr (IsOptional<T>::value) {
    if (i >= args.size() || args[i].is_null()) return std::nullopt;
    return args[i].template get<typename T::value_type>();
  } else {
    return args[i].template get<T>();
  }
}

template <typename Args, std::size_t... I>
std::optional<Args> ConvertArgs(const nlohmann::json& args, std::index_sequence<I...>) {
  try {
    return Args{ReadArg<std::tuple_element_t<I, Args>>(args, I)...};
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
Signature SignatureOf() {
  using Traits = marshal_internal::FnTraits<F>;
  using Args = typename Traits::Args;
  constexpr std::size_t kArity = std::tuple_size_v<Args>;
  Signature sig;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (sig.params.push_back(marshal_internal::TypeName<std::tuple_element_t<I, Args>>()), ...);
  }
  (std::make_index_sequence<kArity>{});
  sig.required = marshal_internal::RequiredCount<Args>(std::make_index_sequence<kArity>{});
  sig.result = marshal_internal::TypeName<typename Traits::Ret>();
  return sig;
}

template <typename F>
RawMethod Marshal(F fn) {
  using Args = typename marshal_internal::FnTraits<F>::Args;
  constexpr std::size_t kArity = std::tuple_size_v<Args>;
  constexpr std::size_t kRequired =
      marshal_internal::RequiredCount<Args>(std::make_index_sequence<kArity>{});
  return [fn = std::move(fn)](const nlohmann::json& args) mutable -> core::Result<nlohmann::json> {
    if (!args.is_array() || args.size() < kRequired || args.size() > kArity) {
      return core::Fail(kErrInvalidArguments);
    }
    std::optional<Args> converted =
        marshal_internal::ConvertArgs<Args>(args, std::make_index_sequence<kArity>{});
    if (!converted) return core::Fail(kErrInvalidArguments);
    return marshal_internal::Invoke(fn, std::move(*converted));
  };
}

}  // namespace velmdoc::bridge
