#include "platform/linux/proc_tree.h"

#include <dirent.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "core/files.h"

namespace velmdoc::platform::proc {

std::optional<pid_t> ParentFromStat(std::string_view stat) {
  // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  // " S 1234 ...": skip the state, then read the parent.
  if (rest.size() < 4 || rest[0] != ' ' || rest[2] != ' ') return std::nullopt;
  rest.remove_prefix(3);
  pid_t ppid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ppid);
  if (ec != std::errc() || (end != rest.data() + rest.size() && *end != ' ')) return std::nullopt;
  return ppid;
}

std::multimap<pid_t, pid_t> ChildrenByParent() {
  std::multimap<pid_t, pid_t> children;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return children;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    // Opening or reading fails (ENOENT, ESRCH) once the process has gone: it is no one's child.
    auto stat = core::ReadFile(std::string("/proc/") + entry->d_name + "/stat");
    if (!stat) continue;
    if (auto ppid = ParentFromStat(*stat)) children.emplace(*ppid, static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return children;
}

std::vector<pid_t> Descendants(pid_t root) {
  const auto children = ChildrenByParent();
  std::vector<pid_t> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

}  // namespace velmdoc::platform::proc
