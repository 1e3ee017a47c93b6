// A program that writes numbered pictures into the camera's sink stream at a steady rate,
// printing "ready" once the stream runs and "sent <n>" or "dropped <n>" for each picture.
// Usage: camera_writer WIDTH HEIGHT FPS (ORVANTA_CMIO_DIR names the registry).
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <cstdlib>

#include "camera_programs.h"

using namespace orvanta;

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 4) return 64;
  const int width = std::atoi(argv[1]), height = std::atoi(argv[2]), fps = std::atoi(argv[3]);
  if (fps <= 0) return 64;
  cmio::DeviceSystem system;
  auto camera = test::findCamera(system);
  if (camera.device == 0) return 2;
  auto queue = system.copyBufferQueue(camera.sink);
  if (!queue || system.startStream(camera.device, camera.sink) != cmio::Status::ok) return 3;
  auto pool = media::PixelBufferPool::make(width, height, 8);
  fmt::print("ready\n");
  std::fflush(stdout);
  auto next = std::chrono::steady_clock::now();
  for (std::uint32_t n = 1;; ++n) {
    bool sent = false;
    if (auto b = pool->create()) {
      test::paintNumber(*b, n);
      auto sample = std::make_shared<media::SampleBuffer>();
      sample->format = media::VideoFormat::forPixels(width, height, media::kPixelFormatBGRA);
      sample->data = b;
      sample->presentationTime = media::MediaTime::hostNow();
      sent = queue->enqueue(sample);
    }
    fmt::print("{} {}\n", sent ? "sent" : "dropped", n);
    std::fflush(stdout);
    next += std::chrono::microseconds(1'000'000 / fps);
    std::this_thread::sleep_until(next);
  }
}
