/*
 * Checks FindListenerOwner, which tells whether a loopback port is held by the process tree rooted
 * at a given pid, by some other process, or by no one. Listening holds a real port from this
 * process, a sleeping child stands in as the outside root, and PickFreeLoopbackPort supplies a
 * port with no listener.
 */
#include "platform/listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/process.h"

namespace velmdoc::platform {
namespace {

// A socket listening on 127.0.0.1 at a port of the system's choice.
struct Listening {
  // The zeroed address has port 0, so bind lets the system choose a port, and getsockname reads
  // the chosen one back.
  Listening() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
  }
  // Closing the socket frees the port once the test ends.
  ~Listening() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(ListenerOwnerTest, TellsOursFromForeignAndNone) {
  Listening ours;
  // This child does not hold the port, so with it as root the listener lies outside the tree.
  Process other = Command("/bin/sleep", {"30"});
  ASSERT_TRUE(other.Start());
  auto free_port = PickFreeLoopbackPort();
  ASSERT_TRUE(free_port);

  struct Case {
    const char* name;
    int port;
    int pid;
    ListenerOwner want;
  };
  // The same port gives kOurs or kForeign depending only on the pid given as the tree's root.
  const Case cases[] = {
      {"held by the tree's root", ours.port, ::getpid(), ListenerOwner::kOurs},
      {"held by a process outside the tree", ours.port, other.Pid(), ListenerOwner::kForeign},
      {"nobody listens", *free_port, ::getpid(), ListenerOwner::kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = FindListenerOwner(c.port, c.pid);
    ASSERT_TRUE(owner) << owner.error().text();
    EXPECT_EQ(*owner, c.want);
  }
  // Kill, then Wait to reap the child, so no process or zombie outlives the test.
  other.Kill();
  (void)other.Wait();
}

}  // namespace
}  // namespace velmdoc::platform
