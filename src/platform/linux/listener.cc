// Linux: listening sockets and their inodes from /proc/net/tcp{,6}; a process's sockets from
// the "socket:[inode]" links under /proc/<pid>/fd; descendants from the parent pid in
// /proc/<pid>/stat.
#include "platform/listener.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/proc_tree.h"

namespace velmdoc::platform {
namespace {

constexpr char kListenState[] = "0A";

// Local addresses that a loopback client reaches: 127.0.0.0/8, ::1, and the wildcards.
bool ReachableFromLoopback(const std::string& hex_addr) {
  if (hex_addr.size() == 8) {
    // Host byte order (little-endian here): the first octet is the last pair.
    return hex_addr == "00000000" || hex_addr.substr(6, 2) == "7F";
  }
  return hex_addr == "00000000000000000000000000000000" ||
         hex_addr == "00000000000000000000000001000000" ||
         hex_addr == "0000000000000000FFFF00000100007F";
}

// Inodes of sockets listening on `port` in one /proc/net table.
void ListeningInodes(const char* table, int port, std::set<unsigned long>* inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (!fields || state != kListenState) continue;
    std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    if (!ReachableFromLoopback(local.substr(0, colon))) continue;
    inodes->insert(inode);
  }
}

// `root` and its descendants.
std::set<int> ProcessTree(int root) {
  std::set<int> tree{root};
  for (pid_t pid : proc::Descendants(root)) tree.insert(pid);
  return tree;
}

// Adds the inodes of the sockets `pid` holds.
void HeldSockets(int pid, std::set<unsigned long>* inodes) {
  std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(fd_dir.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    char target[64] = {};
    std::string link = fd_dir + "/" + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0 || std::string_view(target, static_cast<std::size_t>(n)).rfind("socket:[", 0) != 0) {
      continue;
    }
    inodes->insert(std::strtoul(target + 8, nullptr, 10));
  }
  ::closedir(dir);
}

}  // namespace

core::Result<ListenerOwner> FindListenerOwner(int port, int pid) {
  std::set<unsigned long> inodes;
  ListeningInodes("/proc/net/tcp", port, &inodes);
  ListeningInodes("/proc/net/tcp6", port, &inodes);
  if (inodes.empty()) return ListenerOwner::kNone;
  if (pid <= 0) return ListenerOwner::kForeign;
  std::set<unsigned long> held;
  for (int member : ProcessTree(pid)) HeldSockets(member, &held);
  // With SO_REUSEPORT several sockets can listen on one port and share its connections: every
  // one of them must be ours.
  for (unsigned long inode : inodes) {
    if (!held.count(inode)) return ListenerOwner::kForeign;
  }
  return ListenerOwner::kOurs;
}

core::Result<int> PickFreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::Error::FromErrno("socket", "127.0.0.1:0", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    int err = errno;
    ::close(fd);
    return core::Fail(core::Error::FromErrno("bind", "127.0.0.1:0", err));
  }
  ::close(fd);
  return static_cast<int>(ntohs(sa.sin_port));
}

}  // namespace velmdoc::platform
