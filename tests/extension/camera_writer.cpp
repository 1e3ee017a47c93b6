// A program that writes numbered pictures into the camera's sink stream at a steady rate,
// printing "ready" once the stream runs and "sent <n>" or "dropped <n>" for each picture.
// With "stamp", each picture also carries the phone's stamp strip (frame number and send time)
// in its top rows, as the phone's pictures do after decoding.
// Usage: camera_writer WIDTH HEIGHT FPS [stamp] (ORVANTA_CMIO_DIR names the registry).
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "camera_programs.h"
#include "phone/frame_stamp.h"

using namespace orvanta;

namespace {

// The phone's stamp over the picture's top rows, in full-range grey as a decoder gives it.
void paintPhoneStamp(media::PixelBuffer& b, std::uint32_t n) {
  const int rows = std::min(b.height(), phone::stampCellSize(b.width()) * phone::kStampRows);
  std::vector<std::uint8_t> luma(std::size_t(b.width()) * std::size_t(rows));
  phone::paintStamp({n, std::uint64_t(media::hostTimeNanos())}, luma.data(), b.width(), b.width(),
                    rows);
  for (int y = 0; y < rows; ++y) {
    std::uint8_t* row = b.mutableBaseAddress() + std::size_t(y) * b.bytesPerRow();
    for (int x = 0; x < b.width(); ++x) {
      const int l = luma[std::size_t(y) * std::size_t(b.width()) + std::size_t(x)];
      const auto full = std::uint8_t(std::clamp((l - 16) * 255 / 219, 0, 255));
      row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = full;
      row[4 * x + 3] = 0xFF;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 4 && argc != 5) return 64;
  const bool stamp = argc == 5 && std::string(argv[4]) == "stamp";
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
      if (stamp) paintPhoneStamp(*b, n);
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
