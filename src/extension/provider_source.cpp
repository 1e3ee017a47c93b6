/*
 * Builds the extension's provider: create makes the device source first, then a provider that
 * calls back into this object, and registers the device with it. The property hooks expose only
 * the manufacturer and accept every client and every property write without change.
 */
#include "extension/provider_source.h"

#include "extension/formats.h"

namespace orvanta {

std::shared_ptr<OrvantaProviderSource> OrvantaProviderSource::create(
    dispatch::QueuePtr clientQueue, const ExtensionContext& context) {
  std::shared_ptr<OrvantaProviderSource> p(new OrvantaProviderSource());
  p->provider = nullptr;
  p->deviceSource = OrvantaDeviceSource::create(kDeviceName, context);
  // The device source is checked before any provider exists, so this failure leaves no provider
  // behind.
  if (!p->deviceSource) return nullptr;
  // The service config is copied so that a missing dispatcher can be filled from the context
  // without changing context.service.
  cmio::ServiceConfig service = context.service;
  if (!service.dispatcher) service.dispatcher = context.dispatcher;
  p->provider = cmio::ExtensionProvider::make(p, std::move(clientQueue), std::move(service));
  if (auto error = p->provider->addDevice(p->deviceSource->device)) {
    context.fatal("Failed to add device: " + error->localizedDescription);
    return nullptr;
  }
  return p;
}

cmio::PropertySet OrvantaProviderSource::availableProperties() const {
  return {cmio::Property::providerManufacturer};
}

bool OrvantaProviderSource::connect(const cmio::ClientPtr&) { return true; }

void OrvantaProviderSource::disconnect(const cmio::ClientPtr&) {}

std::optional<cmio::PropertyState> OrvantaProviderSource::providerProperties(
    const cmio::PropertySet& keys) {
  cmio::PropertyState state;
  // Keys other than the manufacturer are left out, so an unrelated request gets an empty state,
  // not nullopt.
  if (cmio::contains(keys, cmio::Property::providerManufacturer)) {
    state[cmio::Property::providerManufacturer] = std::string(kProviderManufacturer);
  }
  return state;
}

bool OrvantaProviderSource::setProviderProperties(const cmio::PropertyState&) { return true; }

}  // namespace orvanta
