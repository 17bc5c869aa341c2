// Starts one grandchild and prints its pid on a line of its own.
//   spawn_grandchild            both stay running
//   spawn_grandchild --detach   the grandchild leaves the process group (setsid)
//   spawn_grandchild --orphan   the parent exits at once, the grandchild stays
// Everything ends by itself after two minutes, so a failed test leaves nothing behind for long.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  bool detach = argc > 1 && std::strcmp(argv[1], "--detach") == 0;
  bool orphan = argc > 1 && std::strcmp(argv[1], "--orphan") == 0;
  pid_t child = fork();
  if (child < 0) return 1;
  if (child == 0) {
    if (detach) setsid();
    alarm(120);
    for (;;) pause();
  }
  std::printf("%d\n", static_cast<int>(child));
  std::fflush(stdout);
  if (orphan) return 0;
  alarm(120);
  for (;;) pause();
}
