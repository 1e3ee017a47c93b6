// A stand-in for the camera extension in the system-extension manager's tests. It serves the
// device socket "<ORVANTA_CMIO_DIR>/<device uid>.sock" as the extension does, and does what the
// file named by ORVANTA_TEST_BEHAVIOUR says when it starts:
//   "crash"  publishes the device, then ends with status 70 once its first client has connected
//            (an extension that crashes on its first reader; the manager's readiness probe is one);
//   "serve"  publishes the device and serves it until it is stopped;
//   "silent" runs without ever publishing the device, until it is stopped;
//   anything else, or no file: ends with status 3 before it publishes anything.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "test_support/camera_extension_process.h"

int main() {
  // Whatever becomes of the test that started it, it does not run on for long.
  ::alarm(120);
  std::string behaviour;
  if (const char* file = std::getenv("ORVANTA_TEST_BEHAVIOUR")) std::ifstream(file) >> behaviour;
  if (behaviour == "silent") {
    for (;;) ::pause();
  }
  if (behaviour != "crash" && behaviour != "serve") return 3;

  const char* registry = std::getenv("ORVANTA_CMIO_DIR");
  if (registry == nullptr) return 4;
  const std::string path = std::string(registry) + "/" + orvanta::test::kCameraDeviceUID + ".sock";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) return 5;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // What an earlier instance left behind.
  ::unlink(path.c_str());
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 16) != 0) {
    return 6;
  }
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (behaviour == "crash") _exit(70);
    ::close(client);
  }
}
