/*
 * Keeps bound methods in three indexes, by qualified name, bare method name and FNV-1a id of the
 * qualified name, under a shared mutex, and turns a JSON call into a status and body. Call parses
 * the text, CallRequest checks the target and args, Find picks the entry, and the method runs
 * without the lock. The result is 400 for malformed requests or argument mismatches, 404 for an
 * unknown method, 500 when the method throws, and otherwise 200 with a result or error body.
 * Entries are shared pointers, so a running call keeps its entry alive even if a rebinding
 * replaces it.
 */
#include "bridge/registry.h"

#include <exception>
#include <limits>
#include <mutex>

#include "bridge/error_body.h"
#include "bridge/fnv.h"
#include "logging/logging.h"
#include "core/json_parse.h"

namespace velmdoc::bridge {

namespace {

CallOutcome Answer(int status, nlohmann::json body) { return {status, std::move(body)}; }
// Builds the error body from a bare kind, with no causes.
CallOutcome Refuse(int status, const core::ErrorKind& kind) {
  return Answer(status, ErrorBody(core::Error(kind)));
}
CallOutcome InvalidRequest() { return Refuse(400, kErrInvalidRequest); }

// A request names its method as text or by a non-negative 32-bit id; anything else is invalid.
bool HasValidTarget(const nlohmann::json& request) {
  // When "method" is present it alone decides, so a non-string method is invalid even beside a
  // valid id.
  if (auto it = request.find("method"); it != request.end()) return it->is_string();
  auto it = request.find("id");
  if (it == request.end()) return false;
  // Both integer forms are checked; for example, 4294967295 passes, while 4294967296 and -1 fail.
  if (it->is_number_unsigned()) {
    return it->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max();
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v >= 0 && v <= std::numeric_limits<std::uint32_t>::max();
  }
  return false;
}

}  // namespace

std::string CallOutcome::BodyText() const {
  // The replace handler substitutes invalid UTF-8 instead of throwing.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Registry::BindRaw(std::string_view service, std::string_view method, Signature signature,
                       RawMethod fn) {
  auto entry = std::make_shared<Entry>();
  entry->qualified = std::string(service) + "." + std::string(method);
  entry->signature = std::move(signature);
  entry->fn = std::move(fn);
  std::uint32_t id = Fnv1a32(entry->qualified);

  std::unique_lock lock(mu_);
  auto existing = by_name_.find(entry->qualified);
  bool rebinding = existing != by_name_.end();
  // Binding the same qualified name again replaces the earlier entry.
  by_name_[entry->qualified] = entry;

  auto bare = by_bare_.find(method);
  // A bare name keeps the first service that bound it; another service with the same method name
  // does not take it, but rebinding the same qualified name updates it.
  if (bare == by_bare_.end()) {
    by_bare_.emplace(std::string(method), entry);
  } else if (bare->second->qualified == entry->qualified) {
    bare->second = entry;
  }

  auto by_id = by_id_.find(id);
  // On an id collision between different names, the first entry keeps the id and the newcomer
  // stays reachable only by name.
  if (by_id == by_id_.end() || rebinding) {
    by_id_[id] = entry;
  } else if (by_id->second->qualified != entry->qualified) {
    logging::Error("bridge: method id already taken",
                   {"id", id, "method", entry->qualified, "taken_by", by_id->second->qualified});
  }
}

std::map<std::string, Signature> Registry::Methods() const {
  std::shared_lock lock(mu_);
  std::map<std::string, Signature> methods;
  for (const auto& [name, entry] : by_name_) methods.emplace(name, entry->signature);
  return methods;
}

std::shared_ptr<const Registry::Entry> Registry::Find(const nlohmann::json& request) const {
  std::shared_lock lock(mu_);
  if (auto it = request.find("method"); it != request.end()) {
    // Safe because HasValidTarget has already required a string here.
    const auto& name = it->get_ref<const std::string&>();
    // The qualified name is tried before the bare one, e.g. "files.open" and then "open".
    if (auto e = by_name_.find(name); e != by_name_.end()) return e->second;
    if (auto e = by_bare_.find(name); e != by_bare_.end()) return e->second;
    return nullptr;
  }
  // The earlier range check makes this cast lossless.
  auto id = static_cast<std::uint32_t>(request.at("id").get<std::uint64_t>());
  if (auto e = by_id_.find(id); e != by_id_.end()) return e->second;
  return nullptr;
}

CallOutcome Registry::Call(std::string_view request_body) const {
  nlohmann::json request = core::ParseExternalJSON(request_body);
  // A body that does not parse is answered 400.
  if (request.is_discarded()) return InvalidRequest();
  return CallRequest(request);
}

CallOutcome Registry::CallRequest(const nlohmann::json& request) const {
  if (!request.is_object() || !HasValidTarget(request)) return InvalidRequest();
  // Missing or null args mean an empty argument list; the static keeps the pointer valid.
  static const nlohmann::json kNoArgs = nlohmann::json::array();
  const nlohmann::json* args = &kNoArgs;
  if (auto it = request.find("args"); it != request.end() && !it->is_null()) {
    if (!it->is_array()) return InvalidRequest();
    args = &*it;
  }

  std::shared_ptr<const Entry> entry = Find(request);
  if (!entry) return Refuse(404, kErrUnknownMethod);

  core::Result<nlohmann::json> result;
  try {
    // The method runs outside the registry lock, held alive by entry.
    result = entry->fn(*args);
  } catch (const std::exception& e) {
    // Methods report errors as values; an exception here is a fault in the method.
    logging::Error("bridge: method threw", {"method", entry->qualified, "error", e.what()});
    return Refuse(500, kErrInternal);
  } catch (...) {
    logging::Error("bridge: method threw", {"method", entry->qualified, "error", "unknown"});
    return Refuse(500, kErrInternal);
  }
  if (!result) {
    // An argument mismatch becomes a 400, while other method errors are 200 with an error body
    // that the page reads by code.
    if (result.error().Is(kErrInvalidArguments)) return InvalidRequest();
    return Answer(200, ErrorBody(result.error()));
  }
  return Answer(200, {{"result", std::move(result).value()}});
}

}  // namespace velmdoc::bridge
