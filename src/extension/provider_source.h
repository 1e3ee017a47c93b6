// The camera extension's provider: it owns the one device source and publishes its device.
#pragma once

#include <memory>

#include "extension/context.h"
#include "extension/device_source.h"
#include "platform/cmio/extension.h"

namespace orvanta {

class OrvantaProviderSource final : public cmio::ProviderSource,
                                    public std::enable_shared_from_this<OrvantaProviderSource> {
 public:
  // Creates the device source and publishes its device. A device that cannot be added stops
  // the process (context.fatal); nothing is given then. clientQueue goes to the provider
  // unchanged; without one the provider makes its own callback queue.
  static std::shared_ptr<OrvantaProviderSource> create(dispatch::QueuePtr clientQueue,
                                                       const ExtensionContext& context);

  cmio::PropertySet availableProperties() const override;
  bool connect(const cmio::ClientPtr& client) override;
  void disconnect(const cmio::ClientPtr& client) override;
  std::optional<cmio::PropertyState> providerProperties(const cmio::PropertySet& keys) override;
  bool setProviderProperties(const cmio::PropertyState& state) override;

  std::shared_ptr<cmio::ExtensionProvider> provider;
  std::shared_ptr<OrvantaDeviceSource> deviceSource;

 private:
  OrvantaProviderSource() = default;
};

}  // namespace orvanta
