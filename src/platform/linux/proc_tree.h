// The process tree as /proc shows it: each live process's parent from /proc/<pid>/stat.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string_view>
#include <vector>

namespace velmdoc::platform::proc {

// The parent pid in the text of a /proc/<pid>/stat file; nullopt when the text is not one.
std::optional<pid_t> ParentFromStat(std::string_view stat);

// Every live process under its parent. A process that ends while the table is read is left out.
std::multimap<pid_t, pid_t> ChildrenByParent();

// All descendants of `root` (not `root` itself), found in one reading of the table.
std::vector<pid_t> Descendants(pid_t root);

}  // namespace velmdoc::platform::proc
