// The camera's source stream as a PipeWire node, where Linux programs look for cameras.
//
// The node is a pw_stream of direction output, media.class "Video/Source", media.role "Camera",
// node.description "Orvanta Camera", offering the five output formats at 30 frames a second as
// one EnumFormat per size and pixel format with fixed values (the five in BGRA, then the five in
// BGRx). It drives its own graph: every picture the device source sends on the source stream
// is handed over here (send), and one graph cycle writes it into one of PipeWire's mapped
// buffers, the only copy. A size the consumers did not negotiate (a reader
// of our own transport chose another format since) is letterboxed into the negotiated one.
//
// What the consumers do counts as what readers of the transport do, through the source
// stream's own operations on the provider's callback queue: each link from the node to a
// consumer is one started reader (so the black-frame timer and the statistics see it) and its
// removal one stop; a negotiated size selects that output format. Once the last consumer has
// left and the session manager has suspended the idle node, it has no format chosen, so that
// the next one is offered the formats afresh; the node itself stays, with its id and serial,
// for as long as the daemon is there.
//
// Without a PipeWire daemon the camera keeps working on our own transport; ext.log says so once
// per loss of the connection, and the node is published again as soon as the daemon can be
// reached (tried every retryInterval), without restarting the program.
//
// Threads: send() takes one short lock and signals an event, so the send queue never waits for
// PipeWire. Everything else runs on PipeWire's own loop thread ("orvanta.ext.pw").
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "extension/device_source.h"

namespace orvanta {

struct PipeWireSourceOptions {
  // Stable, so that programs and settings can name the camera (pipewiresrc target-object).
  std::string nodeName = "orvanta-camera";
  std::string description = "Orvanta Camera";
  std::string deviceIdentifier;  // the device's identifier, "orvanta.device.id"
  std::string driverVersion;     // the extension's version, "orvanta.driver.version"
  std::chrono::milliseconds retryInterval{1000};
};

// What the node does, for tests, the benchmark and health checks.
struct PipeWireSourceStats {
  bool connected = false;             // to the daemon
  std::uint32_t nodeID = 0xFFFFFFFF;  // once published
  std::uint32_t consumers = 0;        // links to consumers, as counted readers
  int width = 0;                      // negotiated size; 0 before negotiation
  int height = 0;
  std::uint64_t framesWritten = 0;  // into PipeWire's buffers
  std::uint64_t framesSkipped = 0;  // no free buffer when a picture was due
  std::uint64_t connections = 0;    // times the node was published
};

class PipeWireSource final : public SourceOutlet,
                             public std::enable_shared_from_this<PipeWireSource> {
 public:
  // Starts PipeWire's loop and the first attempt to publish the node, and returns at once.
  // Nothing when PipeWire's loop cannot be made at all. callbackQueue: the queue that calls the
  // source stream's operations (the provider's).
  static std::shared_ptr<PipeWireSource> start(std::shared_ptr<OrvantaDeviceSource> device,
                                               dispatch::QueuePtr callbackQueue,
                                               PipeWireSourceOptions options);
  ~PipeWireSource() override;
  PipeWireSource(const PipeWireSource&) = delete;
  PipeWireSource& operator=(const PipeWireSource&) = delete;

  // The newest picture of the source stream; the previous one, when it was not written yet, is
  // dropped. Any thread; never waits for PipeWire.
  void send(const media::SampleBufferPtr& sample) override;

  PipeWireSourceStats stats() const;

  // Withdraws the node and ends PipeWire's loop; the consumers still counted stop counting.
  // The program never calls it; tests do.
  void stop();

  struct Impl;

 private:
  explicit PipeWireSource(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta
