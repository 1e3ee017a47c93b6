// What the camera extension's objects are given instead of reaching for process-wide globals:
// the dispatch layer, both logs, where the device is published, and how to stop the process.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "extension/ext_log.h"
#include "extension/system_logger.h"
#include "platform/cmio/extension.h"
#include "platform/dispatch.h"

namespace orvanta {

struct ExtensionContext {
  std::shared_ptr<dispatch::Dispatcher> dispatcher;
  std::shared_ptr<SystemLogger> systemLog;  // the system log ("extLog")
  std::shared_ptr<ExtFileLog> fileLog;      // ext.log ("extFileLog")
  cmio::ServiceConfig service;              // its dispatcher is filled in from the one above
  // Stops the process with the message. Tests record it instead; the objects give up after it.
  std::function<void(const std::string& message)> fatal;
};

}  // namespace orvanta
