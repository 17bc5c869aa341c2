/*
 * Builds the environment for a child agent process. PrivateEnvironment keeps only allow-listed
 * system variables, matched case-insensitively along with any LC_ name, then points home and temp
 * variables at the layout's folders and turns off updates. BuildOpenKestoEnvironment validates the
 * base URL, key and models, maps the default model onto the main, sonnet and opus variables and a
 * small-fast pick onto the haiku variables, and removes proxies except through a loopback-only
 * NO_PROXY. SelectAnthropicModels filters a model listing down to keys usable over the Anthropic
 * protocol.
 */
#include "agent/environment.h"

#include <algorithm>
#include <array>

#include "core/strings.h"

namespace velmdoc::agent {
namespace {

// Names are compared after uppercasing, so these entries must be written in uppercase; for example
// "Path" matches "PATH". No proxy variable other than NO_PROXY is in the list.
constexpr std::array<std::string_view, 18> kAllowedNames = {"PATH",         "PATHEXT",
                                                            "SHELL",        "COMSPEC",
                                                            "SYSTEMROOT",   "WINDIR",
                                                            "PROGRAMFILES", "PROGRAMFILES(X86)",
                                                            "PROGRAMDATA",  "LANG",
                                                            "TERM",         "COLORTERM",
                                                            "NO_COLOR",     "FORCE_COLOR",
                                                            "NO_PROXY",     "SSL_CERT_FILE",
                                                            "SSL_CERT_DIR", "NODE_EXTRA_CA_CERTS"};

constexpr std::array<std::string_view, 6> kProxyNames = {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                         "http_proxy", "https_proxy", "all_proxy"};

constexpr std::string_view kLoopbackNoProxy = "127.0.0.1,localhost,::1";

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return core::AsciiLower(a) == core::AsciiLower(b);
}

std::string Trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

}  // namespace

bool IsAllowedSystemEnvironmentKey(std::string_view name) {
  std::string upper = AsciiUpper(name);
  // Any LC_ variable passes in either case, for example "LC_ALL" or "lc_ctype".
  if (upper.size() >= 3 && upper.starts_with("LC_")) return true;
  return std::find(kAllowedNames.begin(), kAllowedNames.end(), upper) != kAllowedNames.end();
}

std::vector<std::string> PrivateEnvironment(const std::vector<std::string>& env,
                                            const Layout& layout) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    std::size_t eq = entry.find('=');
    // Entries without '=' are dropped, so every kept entry can be split into a name and a value.
    if (eq == std::string::npos) continue;
    if (IsAllowedSystemEnvironmentKey(std::string_view(entry).substr(0, eq))) out.push_back(entry);
  }
  const std::string& profile = layout.ProfileDir;
  const std::string& tmp = layout.TempDir;
  // These names are not in the allow list, so inherited values were already filtered out and
  // appear only once, with the layout's folders.
  for (std::string entry :
       {"HOME=" + profile, "USERPROFILE=" + profile, "TMPDIR=" + tmp, "TMP=" + tmp, "TEMP=" + tmp,
        "CLAUDE_CONFIG_DIR=" + profile, "CLAUDE_CODE_TMPDIR=" + tmp,
        std::string("DISABLE_AUTOUPDATER=1"), std::string("DISABLE_UPDATES=1")}) {
    out.push_back(std::move(entry));
  }
  return out;
}

// Trims each name and drops empty names and repeats, keeping first-seen order. For example, [" a",
// "b", "a ", ""] becomes ["a", "b"].
std::vector<std::string> NormalizeModels(const std::vector<std::string>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) {
    std::string t = Trimmed(m);
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// The trimmed key must start with "velm-". A non-empty provider_types list replaces provider_type,
// and any entry equal to "anthropic", ignoring case and spaces, qualifies.
bool SupportsAnthropicProtocol(std::string_view model_key, std::string_view provider_type,
                               const std::vector<std::string>& provider_types) {
  if (!core::TrimSpace(model_key).starts_with("velm-")) return false;
  if (provider_types.empty()) return EqualsIgnoreCase(core::TrimSpace(provider_type), "anthropic");
  return std::any_of(provider_types.begin(), provider_types.end(), [](const std::string& p) {
    return EqualsIgnoreCase(core::TrimSpace(p), "anthropic");
  });
}

core::Result<ModelChoice> SelectAnthropicModels(const std::vector<OpenKestoModel>& models,
                                                std::string_view preferred) {
  ModelChoice choice;
  for (const auto& m : models) {
    std::string key = Trimmed(m.ModelKey);
    if (key.empty() || !SupportsAnthropicProtocol(key, m.ProviderType, m.ProviderTypes)) continue;
    auto& list = choice.models;
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(std::move(key));
  }
  // The call fails when no model qualifies, so front() below always has an element.
  if (choice.models.empty()) return core::Fail(kErrNoAnthropicModels);
  std::string want = Trimmed(preferred);
  auto& list = choice.models;
  bool offered = std::find(list.begin(), list.end(), want) != list.end();
  // The preferred model is used only when it is in the list; otherwise the first qualifying key is
  // the default.
  choice.default_model = offered ? want : list.front();
  return choice;
}

// Returns the first model, in list order, whose lowercased name contains any of the words. For
// example, ["velm-pro", "velm-mini", "velm-flash"] gives "velm-mini". With no match it returns the
// default.
std::string SelectSmallFastModel(const std::vector<std::string>& models,
                                 const std::string& default_model) {
  for (const auto& m : models) {
    std::string lower = core::AsciiLower(m);
    for (std::string_view word : {"flash", "haiku", "fast", "mini"}) {
      if (lower.find(word) != std::string::npos) return m;
    }
  }
  return default_model;
}

core::Result<EnvMap> BuildOpenKestoEnvironment(std::string_view base_url, std::string_view api_key,
                                               const std::vector<std::string>& models,
                                               std::string_view default_model,
                                               const std::vector<std::string>& env,
                                               const Layout& layout) {
  std::string base(core::TrimRightChar(core::TrimSpace(base_url), '/'));
  std::string key = Trimmed(api_key);
  std::vector<std::string> list = NormalizeModels(models);
  std::string def = Trimmed(default_model);
  if (base.empty()) return core::Fail(core::Error("agent: OPEN KESTO base URL is required"));
  if (key.empty()) return core::Fail(core::Error("agent: OPEN KESTO API key is required"));
  if (list.empty()) return core::Fail(core::Error("agent: OPEN KESTO returned no models"));
  // An empty default falls back to the first normalized model, and any other default must appear
  // in the normalized list.
  if (def.empty()) def = list.front();
  if (std::find(list.begin(), list.end(), def) == list.end()) {
    return core::Fail(core::Error("agent: default model is not available"));
  }
  std::string small = SelectSmallFastModel(list, def);

  EnvMap out;
  for (const auto& entry : PrivateEnvironment(env, layout)) {
    std::size_t eq = entry.find('=');
    // Values assigned after this loop override any same-named inherited entry.
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  out["ANTHROPIC_BASE_URL"] = base;
  out["ANTHROPIC_AUTH_TOKEN"] = key;
  for (const char* name :
       {"ANTHROPIC_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL", "ANTHROPIC_DEFAULT_SONNET_MODEL_NAME",
        "ANTHROPIC_DEFAULT_OPUS_MODEL", "ANTHROPIC_DEFAULT_OPUS_MODEL_NAME"}) {
    out[name] = def;
  }
  for (const char* name : {"ANTHROPIC_DEFAULT_HAIKU_MODEL", "ANTHROPIC_DEFAULT_HAIKU_MODEL_NAME",
                           "ANTHROPIC_SMALL_FAST_MODEL"}) {
    out[name] = small;
  }
  out["API_TIMEOUT_MS"] = "3000000";
  out["CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC"] = "1";
  out["CLAUDE_CODE_DISABLE_TERMINAL_TITLE"] = "1";
  // Removes all six proxy names in both spellings. Both NO_PROXY spellings are then set to
  // loopback only, replacing any inherited exclusion list.
  for (std::string_view name : kProxyNames) out.erase(std::string(name));
  out["NO_PROXY"] = kLoopbackNoProxy;
  out["no_proxy"] = kLoopbackNoProxy;
  return out;
}

void SetModelProtocol(EnvMap& env, std::string_view protocol) {
  // Any value other than "openai", ignoring case and surrounding spaces, yields "anthropic", and
  // that includes an empty protocol.
  bool openai = core::AsciiLower(core::TrimSpace(protocol)) == "openai";
  env["VELMDOC_AGENT_MODEL_PROTOCOL"] = openai ? "openai" : "anthropic";
}

}  // namespace velmdoc::agent
