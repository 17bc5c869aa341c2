/*
 * Reads GNOME's proxy settings by running gsettings and parsing what it prints. DesktopProxy runs
 * the command under a two-second context with only standard output piped, reads it all, waits, and
 * hands the text to ProxyFromGnomeSettings. That parser maps each "schema key" pair to its
 * unquoted value and, only in manual mode, returns the https proxy, or the http one when https has
 * no host. Any failure to run, read or exit cleanly gives nullopt.
 */
#include "platform/desktop_proxy.h"

#include <chrono>
#include <map>

#include "core/context.h"
#include "core/strings.h"
#include "platform/process.h"

namespace velmdoc::platform {
namespace {

// gsettings prints strings in single quotes.
std::string Unquote(std::string_view v) {
  v = core::TrimSpace(v);
  // Only a value quoted at both ends is unwrapped: 'proxy.local' becomes proxy.local, while a list
  // such as ['a'] is kept as printed.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') v = v.substr(1, v.size() - 2);
  return std::string(v);
}

std::optional<std::string> HostPort(const std::map<std::string, std::string>& values,
                                    const std::string& schema) {
  auto host = values.find(schema + " host");
  if (host == values.end() || host->second.empty()) return std::nullopt;
  auto port = values.find(schema + " port");
  // A missing, empty or "0" port gives the host alone: host proxy.local with port 0 gives
  // "proxy.local", with port 3128 "proxy.local:3128".
  if (port == values.end() || port->second.empty() || port->second == "0") return host->second;
  return host->second + ":" + port->second;
}

}  // namespace

std::optional<std::string> ProxyFromGnomeSettings(std::string_view listing) {
  // "<schema> <key> <value>" per line.
  std::map<std::string, std::string> values;
  while (!listing.empty()) {
    auto nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing = nl == std::string_view::npos ? std::string_view() : listing.substr(nl + 1);
    auto first = line.find(' ');
    if (first == std::string_view::npos) continue;
    auto second = line.find(' ', first + 1);
    if (second == std::string_view::npos) continue;
    // The key is the text before the second space, such as "org.gnome.system.proxy.http host";
    // lines with fewer than two spaces are skipped and a repeated key keeps its last value.
    values[std::string(line.substr(0, second))] = Unquote(line.substr(second + 1));
  }
  auto mode = values.find("org.gnome.system.proxy mode");
  if (mode == values.end() || mode->second != "manual") return std::nullopt;
  if (auto https = HostPort(values, "org.gnome.system.proxy.https")) return https;
  return HostPort(values, "org.gnome.system.proxy.http");
}

std::optional<std::string> DesktopProxy() {
  // A hung settings daemon must not hold up a request for long.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), std::chrono::seconds(2));
  Process p = CommandContext(ctx, "gsettings", {"list-recursively", "org.gnome.system.proxy"});
  p.options().std_in = Stdio::Null();
  p.options().std_out = Stdio::Pipe();
  p.options().std_err = Stdio::Null();
  if (!p.Start()) return std::nullopt;
  auto out = p.ReadAllStdout();
  // The wait is bounded as well; a timeout, a non-zero exit or a read error kills the child and
  // gives nullopt.
  auto status = p.Wait(std::chrono::seconds(2));
  if (!status || !status->Success() || !out) {
    p.Kill();
    return std::nullopt;
  }
  return ProxyFromGnomeSettings(*out);
}

}  // namespace velmdoc::platform
