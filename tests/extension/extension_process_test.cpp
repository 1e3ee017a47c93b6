// The real extension program in a temporary registry, with writer and reader programs and
// peers that misbehave. Every process a test starts is killed when it ends (and, through
// tied_launch and the programs' own parent-death signal, if the test itself dies).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <iostream>
#include <sstream>

#include "camera_programs.h"
#include "platform/cmio/registry.h"
#include "support/diag_log.h"
#include "test_support/camera_extension_test.h"
#include "test_support/child_process.h"
#include "test_support/cmio_raw_peer.h"
#include "test_support/eventually.h"
#include "test_support/proc_stat.h"
#include "test_support/temp_dir.h"

using namespace orvanta;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using test::readFile;

// One line of camera_reader.
struct FrameLine {
  int width = 0, height = 0;
  std::uint8_t centre[4] = {}, corner[4] = {};
  std::int64_t hostTime = 0;

  static std::optional<FrameLine> parse(const std::string& line) {
    std::istringstream in(line);
    std::string word;
    FrameLine f;
    int c[4], t[4];
    if (!(in >> word) || word != "frame") return std::nullopt;
    if (!(in >> f.width >> f.height >> c[0] >> c[1] >> c[2] >> c[3] >> t[0] >> t[1] >> t[2] >>
          t[3] >> f.hostTime)) {
      return std::nullopt;
    }
    for (int i = 0; i < 4; ++i) {
      f.centre[i] = std::uint8_t(c[i]);
      f.corner[i] = std::uint8_t(t[i]);
    }
    return f;
  }
  // Black as the camera's readers get it: opaque, for programs that honour alpha.
  bool black() const {
    return centre[0] == 0 && centre[1] == 0 && centre[2] == 0 && centre[3] == 255 &&
           corner[0] == 0 && corner[1] == 0 && corner[2] == 0 && corner[3] == 255;
  }
  int number() const { return test::numberOf(centre); }
};

// The extension's answer to one request of a raw peer; nothing when none came. Answers come
// from the extension's callback queue, after whatever it had to do there before (a client
// that left before the request was sent has been dealt with).
std::optional<cmio::wire::Reply> ask(test::RawPeer& peer, cmio::wire::Request request) {
  request.requestId = 1;
  if (!test::sendMessage(peer.fd.get(), request)) return std::nullopt;
  // A started sink may be asked for pictures before the answer comes.
  for (int i = 0; i < 8; ++i) {
    auto message = test::receiveMessage(peer.fd.get());
    if (!message) return std::nullopt;
    if (auto reply = std::get_if<cmio::wire::Reply>(&*message)) return *reply;
  }
  return std::nullopt;
}

bool answered(test::RawPeer& peer) {
  cmio::wire::Request request;
  request.op = cmio::wire::RequestOp::getProperties;
  request.object = peer.welcome.device;
  request.keys = {cmio::Property::deviceModel};
  auto reply = ask(peer, request);
  return reply && reply->status == cmio::Status::ok;
}

class CameraProcesses : public test::CameraExtensionTest<> {
 protected:
  void SetUp() override {
    CameraExtensionTest::SetUp();
    env = environment({"XDG_RUNTIME_DIR=" + (dir.path() / "run").string()});
  }

  std::unique_ptr<test::ChildProcess> startReader(int format) {
    auto child = test::ChildProcess::spawn(
        {test::buildPath("tests/extension/orvanta_test_camera_reader").string(),
         std::to_string(format)},
        env, true, stderrFile("reader"));
    EXPECT_TRUE(child);
    if (child) {
      // While other programs read, its first frames may come before it has said "ready".
      auto line = child->readLine(test::kPatience);
      while (line && FrameLine::parse(*line)) line = child->readLine(test::kPatience);
      EXPECT_EQ(line, "ready");
    }
    return child;
  }
  std::unique_ptr<test::ChildProcess> startWriter(int width, int height) {
    auto child = test::ChildProcess::spawn(
        {test::buildPath("tests/extension/orvanta_test_camera_writer").string(),
         std::to_string(width), std::to_string(height), "30"},
        env, true, stderrFile("writer"));
    EXPECT_TRUE(child);
    if (child) {
      EXPECT_EQ(child->readLine(test::kPatience), "ready");
    }
    return child;
  }
  // The next frame line of a reader that satisfies `want`; nothing within `timeout`.
  static std::optional<FrameLine> nextFrame(test::ChildProcess& reader,
                                            const std::function<bool(const FrameLine&)>& want,
                                            std::chrono::milliseconds timeout = test::kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto line = reader.readLine(left);
      if (!line) return std::nullopt;
      auto frame = FrameLine::parse(*line);
      if (frame && want(*frame)) return frame;
    }
  }
};

TEST_F(CameraProcesses, WriterPicturesReachTwoReadersThenBlackWhenItGoes) {
  auto extension = startExtension("extension");
  auto first = startReader(4);
  auto second = startReader(2);  // the last choice decides for every reader: 720x960
  for (auto* reader : {first.get(), second.get()}) {
    auto black =
        nextFrame(*reader, [](const FrameLine& f) { return f.width == 720 && f.height == 960; });
    ASSERT_TRUE(black);
    EXPECT_TRUE(black->black()) << "nothing writes yet";
  }

  auto writer = startWriter(1280, 720);
  for (auto* reader : {first.get(), second.get()}) {
    int last = -1, seen = 0;
    while (seen < 15) {
      auto f = nextFrame(*reader, [](const FrameLine& f) { return f.number() >= 0; });
      ASSERT_TRUE(f) << "after " << seen << " numbered pictures";
      EXPECT_EQ(f->width, 720);
      EXPECT_EQ(f->height, 960);
      // The letterbox bar above the picture is opaque black.
      EXPECT_EQ(f->corner[0] | f->corner[1] | f->corner[2], 0);
      EXPECT_EQ(f->corner[3], 255);
      EXPECT_GT(f->number(), last) << "pictures arrive in order";
      last = f->number();
      ++seen;
    }
  }

  // Nothing but the writer's hang-up brings the black frames back (the extension has no
  // time-out that would): that they come at all shows it was noticed. How soon is the
  // machine's business, shown for information.
  writer->kill();
  const auto killed = std::chrono::steady_clock::now();
  for (auto* reader : {first.get(), second.get()}) {
    auto black = nextFrame(*reader, [](const FrameLine& f) { return f.black(); });
    ASSERT_TRUE(black);
    auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - killed);
    std::cout << "black frames " << after.count() << " ms after the writer died\n";
  }

  // A reader that dies counts as stopping its stream.
  auto stopsBefore = [&] {
    auto log = readFile(extLog());
    std::size_t n = 0;
    for (auto p = log.find("source stopStream"); p != std::string::npos;
         p = log.find("source stopStream", p + 1)) {
      ++n;
    }
    return n;
  };
  const auto stops = stopsBefore();
  first->kill();
  EXPECT_TRUE(test::eventually([&] { return stopsBefore() == stops + 1; }));
  EXPECT_TRUE(nextFrame(*second, [](const FrameLine& f) { return f.black(); }))
      << "the other reader is still served";
  EXPECT_FALSE(extension->waitExit(0ms)) << "the extension keeps running";
  EXPECT_NE(readFile(extLog()).find("device init: Orvanta Camera 格式数=5 日志="),
            std::string::npos);
}

TEST_F(CameraProcesses, ASecondExtensionForTheDeviceRefusesToStart) {
  auto extension = startExtension("extension");
  auto second = startExtension("second", false);
  auto status = second->waitExit(test::kPatience);
  ASSERT_TRUE(status) << "the second extension must stop on its own";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
  EXPECT_NE(readFile(stderrFile("second"))
                .find("Failed to add device: device 7C4A1100-9CBE-4B62-8C1F-4A5CB2A1C0DE is "
                      "already published by another process"),
            std::string::npos)
      << readFile(stderrFile("second"));
  EXPECT_FALSE(extension->waitExit(0ms));
}

// An extension that cannot publish its device stops at once and says why in its own ext.log,
// tagged with its pid, where the app reads it: a service manager throws its stderr away.
TEST_F(CameraProcesses, AnExtensionThatCannotPublishItsDeviceSaysWhyInItsLog) {
  // A runtime folder so deep that the device's socket path cannot fit a socket address.
  const fs::path deep = dir.path() / std::string(120, 'r');
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    bool another;  // a first extension already publishes the device
    std::string reason;
  };
  const Case cases[] = {
      {"socket path too long",
       {"ORVANTA_CMIO_DIR=", "XDG_RUNTIME_DIR=" + deep.string()},
       false,
       "Failed to add device: socket path too long ("},
      {"device already published",
       {},
       true,
       "Failed to add device: device 7C4A1100-9CBE-4B62-8C1F-4A5CB2A1C0DE is already published "
       "by another process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<test::ChildProcess> first;
    if (c.another) first = startExtension("first");
    const auto saved = env;
    std::vector<std::string> overrides = c.environment;
    for (const auto& entry : env) {
      const std::string name = entry.substr(0, entry.find('='));
      const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
        return o.substr(0, o.find('=')) == name;
      });
      if (!replaced) overrides.push_back(entry);
    }
    // An empty ORVANTA_CMIO_DIR leaves the registry to the runtime folder.
    std::erase(overrides, std::string("ORVANTA_CMIO_DIR="));
    env = overrides;
    auto failing = startExtension("failing", false);
    env = saved;
    ASSERT_TRUE(failing);
    auto status = failing->waitExit(test::kPatience);
    ASSERT_TRUE(status) << "it must stop on its own";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    const std::string log = readFile(extLog());
    EXPECT_NE(log.find(fmt::format("] stop (pid {}): {}", failing->pid(), c.reason)),
              std::string::npos)
        << log;
    EXPECT_EQ(
        CameraLog::extensionStopReason(extLog(), failing->pid()).value_or("").rfind(c.reason, 0),
        0u);
    // The too-long path is found before anything is made in the runtime folder.
    if (!c.another) {
      EXPECT_FALSE(fs::exists(deep / "orvanta/cmio"));
    }
  }
}

TEST_F(CameraProcesses, MisbehavingPeersAreDroppedAndOthersStillServed) {
  auto extension = startExtension("extension");
  auto reader = startReader(0);
  ASSERT_TRUE(nextFrame(*reader, [](const FrameLine& f) { return f.black(); }));

  struct Case {
    const char* what;
    std::function<void(test::RawPeer&)> misbehave;
  };
  const Case cases[] = {
      {"truncated message",
       [](test::RawPeer& p) {
         auto bytes = cmio::wire::encode(cmio::wire::Release{1});
         cmio::wire::sendPacket(p.fd.get(), std::span(bytes.data(), 5), -1, 1000);
       }},
      {"unsealed memfd",
       [](test::RawPeer& p) {
         auto seq = p.startSinkAndAwaitRequest();
         ASSERT_NE(seq, 0u);
         UniqueFd plain(memfd_create("plain", MFD_CLOEXEC));
         ASSERT_EQ(ftruncate(plain.get(), 1280 * 4 * 720), 0);
         cmio::wire::SinkBuffer m;
         m.stream = p.welcome.streams[1].object;
         m.requestSeq = seq;
         m.picture = {1, true, 1280, 720, 1280 * 4, media::kPixelFormatBGRA};
         test::sendMessage(p.fd.get(), m, plain.get());
       }},
      {"bogus buffer id",
       [](test::RawPeer& p) { test::sendMessage(p.fd.get(), cmio::wire::Release{0xBADBAD}); }},
      {"picture id never sent",
       [](test::RawPeer& p) {
         auto seq = p.startSinkAndAwaitRequest();
         ASSERT_NE(seq, 0u);
         cmio::wire::SinkBuffer m;
         m.stream = p.welcome.streams[1].object;
         m.requestSeq = seq;
         m.picture = {77, false, 1280, 720, 1280 * 4, media::kPixelFormatBGRA};
         test::sendMessage(p.fd.get(), m);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = test::RawPeer::connect(cmio::socketPath(registry(), kDeviceIdentifier));
    ASSERT_NE(peer.welcome.device, 0u);
    c.misbehave(peer);
    EXPECT_TRUE(test::waitForHangUp(peer.fd.get()));
    // The reader keeps getting pictures (black: nothing writes).
    ASSERT_TRUE(nextFrame(*reader, [](const FrameLine& f) { return f.black(); }));
  }
  EXPECT_FALSE(extension->waitExit(0ms)) << "the extension survives them all";

  // A well-behaved writer afterwards is served as ever.
  auto writer = startWriter(1280, 720);
  auto f = nextFrame(*reader, [](const FrameLine& f) { return f.number() >= 0; });
  ASSERT_TRUE(f);
  EXPECT_EQ(f->width, 1280);
  EXPECT_EQ(f->corner[2], 0x80) << "passed through: the picture fills the frame";
}

TEST_F(CameraProcesses, OutOfDescriptorsTheExtensionWaitsAndWelcomesOnceOneIsFree) {
  auto extension = startExtension("extension");
  const pid_t pid = extension->pid();
  const auto socket = cmio::socketPath(registry(), kDeviceIdentifier);
  // One client comes and goes first. The sanitizers' check of a dynamic type probes memory
  // through a pipe the first time it meets a type; a probe that finds no descriptor reports
  // a false error, so the extension meets everything a leaving client involves beforehand.
  // The next client's answer comes after the leaving one has been dealt with.
  ASSERT_NE(test::RawPeer::connect(socket).welcome.device, 0u);
  auto earlier = test::RawPeer::connect(socket);
  ASSERT_NE(earlier.welcome.device, 0u);
  ASSERT_TRUE(answered(earlier));
  // Start-up is over once the extension has tried PipeWire (there is none here). Until then
  // the descriptors start-up holds for a moment would count as taken when the limit is chosen.
  ASSERT_TRUE(
      test::eventually([&] { return readFile(extLog()).find("pipewire: ") != std::string::npos; }));

  // Room for two more clients; the one after them finds the extension out of descriptors. The
  // limit bounds descriptor numbers, not their count: the descriptor of a client that connected
  // before it may lie above it, and closing that one makes no room. So the client that is to
  // leave connects under the limit. Both ask at once, so that neither counts as idle however
  // long this test is kept from running. The extension still tries PipeWire again now and then,
  // holding descriptors for a moment: the lowest of a few readings leaves those out.
  rlim_t limit = test::limitLeavingRoomFor(pid, 2);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    limit = std::min(limit, test::limitLeavingRoomFor(pid, 2));
  }
  ASSERT_TRUE(test::limitDescriptors(pid, limit));
  auto first = test::RawPeer::connect(socket);
  ASSERT_NE(first.welcome.device, 0u);
  ASSERT_TRUE(answered(first));
  auto second = test::RawPeer::connect(socket);
  ASSERT_NE(second.welcome.device, 0u);
  ASSERT_TRUE(answered(second));
  UniqueFd waiting(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(waiting.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0)
      << "the connection waits in the backlog";

  // It waits without burning a core.
  test::CpuTime cpu(pid);
  const auto cpuBefore = cpu.seconds();
  const auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  const auto cpuAfter = cpu.seconds();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  ASSERT_TRUE(cpuBefore && cpuAfter);
  const double share = (*cpuAfter - *cpuBefore) / wall;
  std::cout << fmt::format("extension CPU while out of descriptors: {:.1f}% of {:.1f} s\n",
                           share * 100, wall);
  EXPECT_LT(share, 0.5);

  // The clients it has are served meanwhile; the waiting one is not let in.
  EXPECT_TRUE(answered(second));
  EXPECT_FALSE(test::receiveMessage(waiting.get(), nullptr, 0)) << "no room before one leaves";

  // Once a client leaves, the waiting one is welcomed.
  first.fd.reset();
  auto welcome = test::receiveMessage(waiting.get(), nullptr, 10000);
  ASSERT_TRUE(welcome && std::holds_alternative<cmio::wire::Welcome>(*welcome));
  EXPECT_FALSE(extension->waitExit(0ms));
}

// A frame that a reader misses because the extension is out of descriptors (the read-only copy
// it opens of every picture a reader has not seen yet) is told in ext.log, at the rate of the
// other per-frame lines: the first three, then every 120th. The lines are written during the
// shortage, when ext.log itself cannot be opened, so they reach it once it can be again.
TEST_F(CameraProcesses, AFrameMissedForWantOfDescriptorsIsLoggedThrottled) {
  auto extension = startExtension("extension");
  const pid_t pid = extension->pid();
  const auto socket = cmio::socketPath(registry(), kDeviceIdentifier);
  ASSERT_TRUE(test::eventually([&] {
    return readFile(extLog()).find("pipewire: ") != std::string::npos;
  })) << "start-up is over once the extension has tried PipeWire";
  auto count = [&](const std::string& what) {
    const std::string log = readFile(extLog());
    std::size_t n = 0;
    for (auto p = log.find(what); p != std::string::npos; p = log.find(what, p + 1)) ++n;
    return n;
  };
  // A first reader makes the black pictures of the format, and everything a reader coming and
  // going involves is met once; they go back to the pool when it leaves.
  {
    auto first = startReader(0);
    ASSERT_TRUE(nextFrame(*first, [](const FrameLine& f) { return f.black(); }));
    first->kill();
    ASSERT_TRUE(test::eventually([&] { return count("source stopStream") == 1; }));
  }

  // Room for the next reader's connection and nothing more: every picture it is due finds no
  // descriptor for its read-only copy. The lowest of a few readings leaves out descriptors
  // held for a moment (PipeWire tried again).
  rlimit saved{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  rlim_t limit = test::limitLeavingRoomFor(pid, 1);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(100ms);
    limit = std::min(limit, test::limitLeavingRoomFor(pid, 1));
  }
  ASSERT_TRUE(test::limitDescriptors(pid, limit));
  auto reader = test::RawPeer::connect(socket);
  ASSERT_EQ(reader.welcome.streams.size(), 2u);
  cmio::wire::Request start;
  start.op = cmio::wire::RequestOp::startStream;
  start.object = reader.welcome.streams[0].object;
  auto started = ask(reader, start);
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, cmio::Status::ok);
  // Black pictures are due 30 times a second; for four seconds none arrives.
  const auto shortageEnds = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < shortageEnds) {
    std::vector<UniqueFd> fds;
    auto message = test::receiveMessage(reader.fd.get(), &fds, 200);
    ASSERT_FALSE(message && std::holds_alternative<cmio::wire::Frame>(*message))
        << "a picture went out without its descriptor";
  }
  ASSERT_TRUE(test::limitDescriptors(pid, saved.rlim_cur));

  // The reader is served again, and the next line of the log brings the kept ones with it.
  std::vector<UniqueFd> fds;
  std::optional<cmio::wire::Message> message;
  do {
    message = test::receiveMessage(reader.fd.get(), &fds);
    ASSERT_TRUE(message) << "no picture once descriptors are free again";
  } while (!std::holds_alternative<cmio::wire::Frame>(*message));
  reader.fd.reset();
  ASSERT_TRUE(test::eventually([&] { return count("source stopStream") == 2; }));

  const std::string log = readFile(extLog());
  std::vector<long> counts;
  const std::string line =
      "camera service: a reader misses a frame: no read-only copy of the "
      "picture could be opened (Too many open files); ";
  for (auto p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) {
    counts.push_back(std::stol(log.substr(p + line.size())));
  }
  std::cout << fmt::format("{} lines for the missed frames, the last counting {}\n", counts.size(),
                           counts.empty() ? 0 : counts.back());
  // Throttled: 1, 2, 3, 120, 240, ... in order, never a line per frame.
  ASSERT_GE(counts.size(), 3u) << log;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    EXPECT_EQ(counts[i], i < 3 ? long(i + 1) : long(i - 2) * 120) << "line " << i;
  }
  EXPECT_FALSE(extension->waitExit(0ms));
}

TEST_F(CameraProcesses, TheCameraStaysWithItsWriterWhileAnotherProgramTriesToTakeIt) {
  auto extension = startExtension("extension");
  auto reader = startReader(0);
  auto writer = startWriter(1280, 720);
  auto numbered = [&] {
    return nextFrame(*reader, [](const FrameLine& f) { return f.black() || f.number() >= 0; });
  };
  // The next frames all come from the writer, in order.
  auto writerKeepsFeeding = [&](int frames) {
    int last = -1;
    for (int i = 0; i < frames; ++i) {
      auto f = numbered();
      if (!f || f->black() || f->number() <= last) return false;
      last = f->number();
    }
    return true;
  };
  auto fromAWriter = [](const FrameLine& f) { return f.number() >= 0; };
  ASSERT_TRUE(nextFrame(*reader, fromAWriter));
  ASSERT_TRUE(writerKeepsFeeding(3));

  const auto socket = cmio::socketPath(registry(), kDeviceIdentifier);
  {
    auto intruder = test::RawPeer::connect(socket);
    ASSERT_EQ(intruder.welcome.streams.size(), 2u);
    cmio::wire::Request start;
    start.op = cmio::wire::RequestOp::startStream;
    start.object = intruder.welcome.streams[1].object;
    auto reply = ask(intruder, start);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, cmio::Status::notPermitted);
    EXPECT_TRUE(writerKeepsFeeding(10));
  }
  // Once the intruder's leaving has been dealt with, the writer still has the camera.
  auto probe = test::RawPeer::connect(socket);
  ASSERT_TRUE(answered(probe));
  EXPECT_TRUE(writerKeepsFeeding(10));

  // The writer's leaving frees the camera for the next one (it prints "ready" only once its
  // start succeeded).
  writer->kill();
  ASSERT_TRUE(nextFrame(*reader, [](const FrameLine& f) { return f.black(); }));
  auto next = startWriter(1280, 720);
  ASSERT_TRUE(nextFrame(*reader, fromAWriter));
  EXPECT_TRUE(writerKeepsFeeding(3));
}

}  // namespace
