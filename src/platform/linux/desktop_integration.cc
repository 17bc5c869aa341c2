/*
 * Writes and removes the desktop files that put Velmdoc into file manager context menus and into
 * session autostart. MenuFiles builds one hidden application entry with one desktop action per
 * menu entry, plus a Nautilus script and a Dolphin service menu per entry for each file manager
 * asked for; WriteEntry creates the folder and writes each file atomically. Every generated file
 * carries kMarker, and removal goes through RemoveOurs, which unlinks a path only when its content
 * holds that marker. Paths follow the XDG base folders, falling back to folders under HOME.
 */
#include "platform/desktop_integration.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/files.h"
#include "platform/shell.h"

namespace velmdoc::platform {
namespace {

// Every file we write carries this key (or comment), so removal never touches a user's own file.
constexpr std::string_view kMarker = "X-Velmdoc-Entry";
constexpr char kActionsEntryName[] = "velmdoc-file-actions.desktop";
constexpr char kAutostartName[] = "velmdoc.desktop";

// One file to write: its path, its full text, and the permission bits WriteFileAtomic gives it.
struct EntryFile {
  std::string path;
  std::string content;
  mode_t mode;
};

// HOME when set and non-empty, else the password database entry for the real uid, else "/" so
// joined paths still come out absolute.
std::string Home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "/";
}

// An XDG base folder: the variable when it holds an absolute path, else the default under HOME.
std::string XdgDir(const char* variable, std::string_view fallback_under_home) {
  // A relative value is treated like an unset one and the default under HOME is used.
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return v;
  return core::JoinPath(Home(), fallback_under_home);
}

std::string ConfigHome() { return XdgDir("XDG_CONFIG_HOME", ".config"); }
std::string DataHome() { return XdgDir("XDG_DATA_HOME", ".local/share"); }

std::string ActionsEntryPath() {
  return core::JoinPath(core::JoinPath(DataHome(), "applications"), kActionsEntryName);
}
std::string NautilusScriptPath(const MenuEntry& e) {
  // The script's file name is the label as given, and that name is what Nautilus lists in its
  // Scripts menu.
  return core::JoinPath(core::JoinPath(DataHome(), "nautilus/scripts"), e.label);
}
std::string DolphinMenuPath(const MenuEntry& e) {
  return core::JoinPath(core::JoinPath(DataHome(), "kio/servicemenus"),
                        "velmdoc-" + e.id + ".desktop");
}

// One Exec argument: quoted as the desktop entry format wants, then escaped as a string value.
std::string ExecArg(std::string_view arg) {
  // Example: the argument a"b%c becomes "a\"b%%c" after quoting and "a\\"b%%c" after escaping.
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    // Doubling '%' keeps it from being read as a field code such as %F.
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // This second pass doubles every backslash, the ones just added included, because the string
  // value of a key is unescaped once before Exec is unquoted.
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::string ExecLine(const std::string& exe, const std::vector<std::string>& args,
                     std::string_view field_code) {
  std::string line = "Exec=" + ExecArg(exe);
  for (const auto& a : args) line += " " + ExecArg(a);
  // The field code goes unquoted so the launcher expands it; %F becomes the selected files as
  // separate arguments.
  if (!field_code.empty()) line += " " + std::string(field_code);
  return line + "\n";
}

// Newlines would start new keys; labels and ids come from our own tables, but stay safe.
std::string OneLine(std::string_view s) {
  std::string out;
  // CR and LF become spaces, so a value cannot end its key line and start another key.
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

// Example: it's becomes 'it'\''s'; the embedded quote closes the string, adds an escaped quote and
// opens a new one, and nothing inside single quotes is expanded by the shell.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Each type ends in ';'. The final return is reached only for a value outside the enum.
std::string_view MimeTypes(MenuTarget target) {
  switch (target) {
    case MenuTarget::kFiles:
      return "application/pdf;application/msword;"
             "application/vnd.openxmlformats-officedocument.wordprocessingml.document;";
    case MenuTarget::kFolders:
      return "inode/directory;";
    case MenuTarget::kPDFsAndFolders:
      return "application/pdf;inode/directory;";
  }
  return "";
}

// NoDisplay keeps this entry out of application menus while its MimeType list covers every target;
// each entry id is listed in Actions and gets its own [Desktop Action] group running exe with that
// entry's args.
std::string ActionsEntry(const std::string& exe, const std::vector<MenuEntry>& entries) {
  std::string actions;
  for (const auto& e : entries) actions += OneLine(e.id) + ";";
  std::string out =
      "[Desktop Entry]\nType=Application\nName=Velmdoc\nIcon=velmdoc\nNoDisplay=true\n"
      "MimeType=application/pdf;application/msword;"
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document;"
      "inode/directory;\n";
  out += ExecLine(exe, {}, "%F");
  out += "Actions=" + actions + "\n";
  out += std::string(kMarker) + "=true\n";
  for (const auto& e : entries) {
    out += "\n[Desktop Action " + OneLine(e.id) + "]\nName=" + OneLine(e.label) + "\n";
    out += ExecLine(exe, e.args, "%F");
  }
  return out;
}

std::string NautilusScript(const std::string& exe, const MenuEntry& e) {
  std::string out = "#!/bin/sh\n# " + std::string(kMarker) +
                    ": written by Velmdoc, removed when its menu entries are turned off.\n";
  // Nautilus runs scripts in the current folder; with nothing selected that folder is the target.
  if (e.target != MenuTarget::kFiles) out += "[ \"$#\" -gt 0 ] || set -- \"$PWD\"\n";
  // exec replaces the shell with the program, and "$@" passes each selected path as its own
  // argument.
  out += "exec " + ShellQuote(exe);
  for (const auto& a : e.args) out += " " + ShellQuote(a);
  return out + " \"$@\"\n";
}

std::string DolphinMenu(const std::string& exe, const MenuEntry& e) {
  // For kFiles Dolphin gets all/allfiles rather than the document types in MimeTypes.
  std::string_view mime = e.target == MenuTarget::kFiles ? "all/allfiles;" : MimeTypes(e.target);
  std::string id = OneLine(e.id);
  std::string out = "[Desktop Entry]\nType=Service\nMimeType=" + std::string(mime) +
                    "\nActions=" + id + ";\nX-KDE-ServiceTypes=KonqPopupMenu/Plugin\n" +
                    std::string(kMarker) + "=true\n\n[Desktop Action " + id +
                    "]\nName=" + OneLine(e.label) + "\nIcon=velmdoc\n";
  return out + ExecLine(exe, e.args, "%F");
}

std::vector<EntryFile> MenuFiles(const std::string& exe, const std::vector<MenuEntry>& entries,
                                 FileManagers managers) {
  // The shared actions entry comes first and is written even when neither file manager is chosen.
  std::vector<EntryFile> files{{ActionsEntryPath(), ActionsEntry(exe, entries), 0644}};
  for (const auto& e : entries) {
    if (managers.nautilus) files.push_back({NautilusScriptPath(e), NautilusScript(exe, e), 0755});
    // Recent Dolphin versions run service menus only when they are executable.
    if (managers.dolphin) files.push_back({DolphinMenuPath(e), DolphinMenu(exe, e), 0755});
  }
  return files;
}

core::Status WriteEntry(const EntryFile& file) {
  TRY(core::MakeDirs(core::DirName(file.path), 0755));
  return core::WriteFileAtomic(file.path, file.content, file.mode);
}

bool CarriesMarker(const std::string& path) {
  // Only regular files are read, so a folder or other node at the path is never removed.
  if (!core::IsRegularFile(path)) return false;
  auto content = core::ReadFile(path);
  // A file that cannot be read counts as not ours.
  return content && content->find(kMarker) != std::string::npos;
}

// Removes `path` when it is one of ours; a missing file counts as removed.
core::Status RemoveOurs(const std::string& path) {
  if (!CarriesMarker(path)) return core::Ok();
  // ENOENT is accepted: the file may vanish between the marker check and the unlink.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::Error::FromErrno("remove", path, errno));
  }
  return core::Ok();
}

}  // namespace

FileManagers DetectFileManagers() {
  // Each file manager counts as present when its program is found on PATH.
  return {!FindInPath("nautilus").empty(), !FindInPath("dolphin").empty()};
}

// Both the Nautilus and the Dolphin path are listed for every entry, whatever managers were
// chosen, so removal clears files left by either.
std::vector<std::string> MenuEntryPaths(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> paths{ActionsEntryPath()};
  for (const auto& e : entries) {
    paths.push_back(NautilusScriptPath(e));
    paths.push_back(DolphinMenuPath(e));
  }
  return paths;
}

core::Status RegisterMenuEntries(const std::string& exe, const std::vector<MenuEntry>& entries,
                                 FileManagers managers) {
  if (exe.empty()) return core::Fail(core::Error("shellmenu: empty executable path"));
  for (const auto& file : MenuFiles(exe, entries, managers)) {
    if (auto written = WriteEntry(file); !written) {
      // A failed write removes every marked file this set of entries can have, including ones
      // written just before; the removal's own error is dropped.
      core::IgnoreError(RemoveMenuEntries(entries), "the write error is the one to report");
      return core::Fail(core::Error::Wrap("shellmenu", written.error()));
    }
  }
  return core::Ok();
}

core::Status RemoveMenuEntries(const std::vector<MenuEntry>& entries) {
  // Every path is tried even after a failure; only the first error is returned.
  core::Status first = core::Ok();
  for (const auto& path : MenuEntryPaths(entries)) {
    auto removed = RemoveOurs(path);
    if (!removed && first) first = core::Fail(core::Error::Wrap("shellmenu", removed.error()));
  }
  return first;
}

std::string AutostartEntryPath() {
  return core::JoinPath(core::JoinPath(ConfigHome(), "autostart"), kAutostartName);
}

core::Status EnableAutostart(const std::string& exe, const std::vector<std::string>& args) {
  if (exe.empty()) return core::Fail(core::Error("autostart: empty executable path"));
  // An empty field code: autostart passes the program no files.
  std::string content =
      "[Desktop Entry]\nType=Application\nName=Velmdoc\nIcon=velmdoc\nTerminal=false\n" +
      ExecLine(exe, args, "") + "X-GNOME-Autostart-enabled=true\n" + std::string(kMarker) +
      "=true\n";
  if (auto written = WriteEntry({AutostartEntryPath(), content, 0644}); !written) {
    return core::Fail(core::Error::Wrap("autostart", written.error()));
  }
  return core::Ok();
}

core::Status DisableAutostart() {
  // Succeeds when no entry exists, and leaves a file without the marker in place.
  if (auto removed = RemoveOurs(AutostartEntryPath()); !removed) {
    return core::Fail(core::Error::Wrap("autostart", removed.error()));
  }
  return core::Ok();
}

}  // namespace velmdoc::platform
