// Runs a program that must not outlive the test that started it: the child is killed when its
// parent (the thread that spawned it) ends, crashes included. Usage: tied_launch PROGRAM ARGS...
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return 65;
  if (::getppid() != parent) return 66;  // the parent went before the tie was made
  ::execv(argv[1], argv + 1);
  return 67;
}
