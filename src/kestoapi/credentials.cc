/*
 * Makes sure the stored gateway key is one the account's key list shows as active, and creates and
 * saves a new key when none matches. EnsureGatewayCredentials holds one process-wide lock for the
 * whole call. It lists keys through the console client and then does one of three things: returns
 * the loaded configuration, fails for a disabled key, or posts a new key and saves it into a
 * reloaded configuration. The two decoders fill outputs owned by the caller.
 */
#include "kestoapi/credentials.h"

#include <mutex>
#include <vector>

#include "core/gofmt.h"
#include "core/strings.h"
#include "kestoapi/console.h"
#include "logging/logging.h"

namespace velmdoc::kestoapi {
namespace {

struct KeyEntry {
  std::string keyPrefix;
  std::int64_t status = 0;
};

Decoder IntoKeyList(std::vector<KeyEntry>* out) {
  return [out](const nlohmann::json& j) -> core::Status {
    try {
      // A missing "list" yields no entries. A non-object item or a field of the wrong type throws
      // and becomes a failure, possibly after earlier entries were already appended.
      for (const auto& item : j.value("list", nlohmann::json::array())) {
        out->push_back({item.value("keyPrefix", ""), item.value("status", std::int64_t{0})});
      }
      return core::Ok();
    } catch (const nlohmann::json::exception& e) {
      return core::Fail(core::Error(e.what()));
    }
  };
}

Decoder IntoCreatedKey(std::string* out) {
  return [out](const nlohmann::json& j) -> core::Status {
    if (!j.is_object()) return core::Fail(core::Error("json: key answer is not an object"));
    auto it = j.find("key");
    // An absent or null key leaves `out` empty, which the caller then reports as kErrNoKeyReturned
    // rather than as a decode failure.
    if (it != j.end() && !it->is_string() && !it->is_null()) {
      return core::Fail(core::Error("json: key is not a text"));
    }
    if (it != j.end() && it->is_string()) *out = it->get<std::string>();
    return core::Ok();
  };
}

// A difference in user, token, gateway URL or stored key is taken to mean the account changed
// since the first load.
bool AccountChanged(const config::Config& before, const config::Config& after) {
  return before.UserID != after.UserID || before.AccessToken != after.AccessToken ||
         config::GatewayBaseURL(before) != config::GatewayBaseURL(after) ||
         before.KestoAPIKey != after.KestoAPIKey;
}

// One process-wide lock: two callers never both create a key.
std::mutex& EnsureMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string KeyPrefixForLog(const std::string& key) { return key.substr(0, 10) + "..."; }

core::Result<config::Config> EnsureGatewayCredentials(const core::Context& ctx) {
  std::lock_guard lock(EnsureMutex());
  config::Config cfg = TRY(config::Load());
  Client console = TRY(NewConsoleFromConfig());

  std::vector<KeyEntry> keys;
  if (auto st =
          console.Do(ctx, "GET", "/api/console/api-keys", {}, std::nullopt, IntoKeyList(&keys));
      !st) {
    return core::Fail(core::Errorf("检查模型访问凭据失败: %w", st.error()));
  }
  for (const auto& entry : keys) {
    // Listed prefixes shorter than 16 characters are never used for matching. The first entry that
    // prefixes the stored key decides: status 1 returns the configuration unchanged, and any other
    // status fails. An empty stored key matches nothing and leads to creation.
    if (entry.keyPrefix.size() < 16 || !cfg.KestoAPIKey.starts_with(entry.keyPrefix)) continue;
    if (entry.status == 1) return cfg;
    return core::Fail(kErrKeyDisabled);
  }

  logging::Info("高危操作: 创建模型访问凭据", {"name", kKeyName});
  std::string key;
  if (auto st = console.Do(ctx, "POST", "/api/console/api-keys", {},
                           nlohmann::json{{"name", kKeyName}}, IntoCreatedKey(&key));
      !st) {
    return core::Fail(core::Errorf("准备模型访问凭据失败: %w", st.error()));
  }
  if (core::TrimSpace(key).empty()) return core::Fail(kErrNoKeyReturned);

  // The configuration is reloaded rather than reusing cfg, so the save keeps changes made during
  // the request. If the account changed, the new key is not saved.
  config::Config now = TRY(config::Load());
  if (AccountChanged(cfg, now)) return core::Fail(kErrAccountChanged);
  now.KestoAPIKey = key;
  if (auto st = config::Save(now); !st) {
    return core::Fail(core::Errorf("保存模型访问凭据失败: %w", st.error()));
  }
  logging::Info("模型访问凭据已保存", {"prefix", KeyPrefixForLog(key)});
  return now;
}

core::Result<GatewayAuth> KestoGatewayAuth() {
  config::Config cfg = TRY(EnsureGatewayCredentials(core::Context::Background()));
  if (cfg.KestoAPIKey.empty()) return core::Fail(kErrGatewayKeyMissing);
  return GatewayAuth{config::GatewayBaseURL(cfg), cfg.KestoAPIKey};
}

}  // namespace velmdoc::kestoapi
