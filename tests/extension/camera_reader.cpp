// A program that reads the camera: chooses a format, then prints one line per picture:
//   frame <width> <height> <centre b g r a> <top-left b g r a> <host time ns>
// "ready" once reading, "disconnected" when the extension goes (then it ends).
// Usage: camera_reader FORMAT_INDEX (ORVANTA_CMIO_DIR names the registry).
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "camera_programs.h"

using namespace orvanta;

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 2) return 64;
  const int format = std::atoi(argv[1]);
  cmio::DeviceSystem system;
  auto camera = test::findCamera(system);
  if (camera.device == 0) {
    fmt::print("error no camera\n");
    return 2;
  }
  std::mutex outMutex;
  auto print = [&](const std::string& line) {
    std::lock_guard lock(outMutex);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
  };
  cmio::Status status;
  auto reader = system.openReader(
      camera.device, camera.source, format,
      [&](media::SampleBufferPtr sample) {
        auto b = sample->imageBuffer();
        const std::uint8_t* c = b->baseAddress() + std::size_t(b->height() / 2) * b->bytesPerRow() +
                                std::size_t(b->width() / 2) * 4;
        const std::uint8_t* t = b->baseAddress();
        print(fmt::format("frame {} {} {} {} {} {} {} {} {} {} {}\n", b->width(), b->height(), c[0],
                          c[1], c[2], c[3], t[0], t[1], t[2], t[3],
                          sample->presentationTime.value));
      },
      nullptr, &status);
  if (!reader) {
    print(fmt::format("error {}\n", cmio::statusCode(status)));
    return 3;
  }
  print("ready\n");
  while (reader->isConnected()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  print("disconnected\n");
  return 0;
}
