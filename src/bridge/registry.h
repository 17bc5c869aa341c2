// Bound methods by qualified name ("App.GetConfig"), bare name ("GetConfig") and 32-bit FNV-1a
// id of the qualified name, and the JSON call exchange every transport uses:
//   {"method": "GetConfig", "args": [...]}  or  {"id": 1234, "args": [...]}
//   200 {"result": ...} | 200 {"error": {"code", "message"}} (see bridge/error_body.h)
//   404 code "unknown_method" | 400 code "invalid_request" | 500 code "internal"
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/marshal.h"

namespace velmdoc::bridge {

struct CallOutcome {
  int http_status = 200;
  nlohmann::json body;

  // The body as compact JSON; invalid UTF-8 in texts is replaced rather than failing.
  std::string BodyText() const;
};

class Registry {
 public:
  // Binds a typed callable: its parameters are read from "args" (from_json), its result written
  // with to_json. A method returning core::Result<T> or core::Status answers its error with the
  // error's code and text; void answers {"result": null}. Binding a name again replaces the
  // method.
  template <typename F>
  void Bind(std::string_view service, std::string_view method, F fn) {
    BindRaw(service, method, SignatureOf<F>(), Marshal(std::move(fn)));
  }
  void BindRaw(std::string_view service, std::string_view method, Signature signature,
               RawMethod fn);

  // Runs the call on the calling thread (transports call from worker threads).
  CallOutcome Call(std::string_view request_body) const;
  CallOutcome CallRequest(const nlohmann::json& request) const;

  // Every bound method's signature by qualified name.
  std::map<std::string, Signature> Methods() const;

 private:
  struct Entry {
    std::string qualified;
    Signature signature;
    RawMethod fn;
  };
  std::shared_ptr<const Entry> Find(const nlohmann::json& request) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> by_name_;  // guarded by mu_
  std::map<std::string, std::shared_ptr<const Entry>, std::less<>> by_bare_;  // guarded by mu_
  std::map<std::uint32_t, std::shared_ptr<const Entry>> by_id_;               // guarded by mu_
};

}  // namespace velmdoc::bridge
