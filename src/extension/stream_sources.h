// The camera device's two streams: the source stream that programs read, and the sink stream
// the app writes into. Both hold no frame logic; they forward to the device source.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "extension/context.h"
#include "platform/cmio/extension.h"

namespace orvanta {

// Only shared pointers to the device source appear here, so a declaration is enough.
class OrvantaDeviceSource;

// Inheriting enable_shared_from_this only works when the object is owned by a shared_ptr. The
// private constructor ensures that by allowing creation only through create.
class OrvantaStreamSource final : public cmio::StreamSource,
                                  public std::enable_shared_from_this<OrvantaStreamSource> {
 public:
  // This is the only way to build the stream source. It returns shared ownership, which
  // shared_from_this needs.
  static std::shared_ptr<OrvantaStreamSource> create(const std::string& localizedName,
                                                     std::vector<cmio::StreamFormat> formats,
                                                     std::shared_ptr<cmio::ExtensionDevice> device,
                                                     const ExtensionContext& context);

  // The device source's format index, shared by every reader (0 without a device source).
  std::int64_t activeFormatIndex() const;
  void setActiveFormatIndex(std::int64_t index);

  // Returns a copy of formats_, so callers cannot change the stored list.
  std::vector<cmio::StreamFormat> formats() const override { return formats_; }
  cmio::PropertySet availableProperties() const override;
  std::optional<cmio::PropertyState> streamProperties(const cmio::PropertySet& keys) override;
  bool setStreamProperties(const cmio::PropertyState& state) override;
  bool authorizedToStartStream(const cmio::ClientPtr& client) override;
  bool startStream() override;
  bool stopStream() override;

  std::shared_ptr<cmio::ExtensionStream> stream;
  std::shared_ptr<cmio::ExtensionDevice> device;

 private:
  // Copies the context into context_, so the stream source does not depend on the caller's object
  // staying alive.
  explicit OrvantaStreamSource(const ExtensionContext& context) : context_(context) {}
  std::shared_ptr<OrvantaDeviceSource> deviceSource() const;

  std::vector<cmio::StreamFormat> formats_;
  ExtensionContext context_;
};

// This has the same construction pattern and StreamSource overrides as OrvantaStreamSource but
// adds a client field. Unlike the source, it has no format-index accessors.
class OrvantaStreamSink final : public cmio::StreamSource,
                                public std::enable_shared_from_this<OrvantaStreamSink> {
 public:
  // As with the source, create is the only way in because the constructor is private.
  static std::shared_ptr<OrvantaStreamSink> create(const std::string& localizedName,
                                                   std::vector<cmio::StreamFormat> formats,
                                                   std::shared_ptr<cmio::ExtensionDevice> device,
                                                   const ExtensionContext& context);

  std::vector<cmio::StreamFormat> formats() const override { return formats_; }
  cmio::PropertySet availableProperties() const override;
  std::optional<cmio::PropertyState> streamProperties(const cmio::PropertySet& keys) override;
  bool setStreamProperties(const cmio::PropertyState& state) override;
  bool authorizedToStartStream(const cmio::ClientPtr& client) override;
  bool startStream() override;
  bool stopStream() override;

  // Both pointers are public fields, so whoever holds the sink can read or replace them.
  std::shared_ptr<cmio::ExtensionStream> stream;
  std::shared_ptr<cmio::ExtensionDevice> device;
  cmio::ClientPtr client;  // the last one authorised; callback queue

 private:
  // This stores its own copy of the context, as the source does.
  explicit OrvantaStreamSink(const ExtensionContext& context) : context_(context) {}
  std::shared_ptr<OrvantaDeviceSource> deviceSource() const;

  std::vector<cmio::StreamFormat> formats_;
  ExtensionContext context_;
};

}  // namespace orvanta
