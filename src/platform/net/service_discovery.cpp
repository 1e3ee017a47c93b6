/*
 * Gives a browser state's text; only waiting and failed carry the error's text, which is empty
 * when no error is given ("waiting()").
 */
#include "platform/net/service_discovery.h"

#include <fmt/format.h>

namespace orvanta::net {

std::string describe(BrowserState state, const std::optional<NetError>& error) {
  std::string reason = error ? error->text : std::string();
  switch (state) {
    case BrowserState::setup:
      return "setup";
    case BrowserState::ready:
      return "ready";
    case BrowserState::waiting:
      return fmt::format("waiting({})", reason);
    case BrowserState::failed:
      return fmt::format("failed({})", reason);
    case BrowserState::cancelled:
      return "cancelled";
  }
  // Reached only for a value outside the enumerators.
  return "unknown";
}

}  // namespace orvanta::net
