/*
 * Turns the process arguments into LaunchArgs in one pass that skips the program name. Known
 * switches set flags or collect the values that follow them, other switches are skipped, and bare
 * arguments become files.
 */
#include "cmdline/launch_args.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "core/strings.h"

namespace velmdoc::cmdline {
namespace {

bool IsSwitch(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// The Explorer menu passes documents as bare arguments; anything with a separator or a
// document extension counts as one.
bool LooksLikePath(std::string_view arg) {
  if (arg.find_first_of("\\/") != std::string_view::npos) return true;
  // The extension is taken from the last dot, so "a.b.PDF" gives ".PDF", which matches ".pdf"
  // ignoring case.
  std::size_t dot = arg.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = arg.substr(dot);
  static constexpr std::array<std::string_view, 3> kDocExts = {".doc", ".docx", ".pdf"};
  return std::ranges::any_of(kDocExts,
                             [&](std::string_view e) { return EqualsIgnoreCase(ext, e); });
}

// Collects the values after argv[i] up to the next switch; returns the index of the last
// argument consumed.
std::size_t CollectValues(const std::vector<std::string>& argv, std::size_t i,
                          std::vector<std::string>& out) {
  // For --convert a.docx b.pdf --tray-only starting at index 1, the loop takes both values and
  // returns 3, so the caller's ++i resumes at --tray-only; values that trim to nothing are
  // dropped.
  while (i + 1 < argv.size() && !IsSwitch(argv[i + 1])) {
    ++i;
    std::string_view value = core::TrimSpace(argv[i]);
    if (!value.empty()) out.emplace_back(value);
  }
  return i;
}

}  // namespace

LaunchArgs Parse(const std::vector<std::string>& argv) {
  LaunchArgs args;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "--convert") {
      i = CollectValues(argv, i, args.Files);
    } else if (arg == "--convert-folder") {
      i = CollectValues(argv, i, args.Folders);
    } else if (arg == "--tray-only") {
      args.TrayOnly = true;
    } else if (arg == "--uninstall-cleanup") {
      args.UninstallCleanup = true;
    } else if (arg == "--apply-install-options") {
      args.ApplyInstallOptions = true;
    } else if (IsSwitch(arg)) {
      continue;
    } else if (!args.Files.empty() || LooksLikePath(arg)) {
      args.Files.push_back(arg);
    }
  }
  return args;
}

}  // namespace velmdoc::cmdline
