// The camera extension program: publishes "Orvanta Camera" and serves it until it is killed.
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "extension/context.h"
#include "extension/ext_log.h"
#include "extension/formats.h"
#include "extension/pipewire_source.h"
#include "extension/provider_source.h"
#include "extension/system_logger.h"
#include "platform/bundle.h"
#include "platform/cmio/registry.h"
#include "platform/environment.h"
#include "platform/thread_dispatcher.h"
#include "support/diag_log.h"

namespace {

// The one provider source, for the life of the process.
std::shared_ptr<orvanta::OrvantaProviderSource> providerSource;
// The source stream as a PipeWire node, beside our own transport.
std::shared_ptr<orvanta::PipeWireSource> pipeWireSource;

// Stops the process with `message`: in ext.log first, where the app reads why its extension
// ended (a service manager throws stderr away, and the system log may not run), then in the
// system log and on stderr.
[[noreturn]] void stopWith(const std::shared_ptr<orvanta::SystemLogger>& log,
                           const std::shared_ptr<orvanta::ExtFileLog>& fileLog,
                           const std::string& message) {
  if (fileLog) fileLog->logNow(orvanta::CameraLog::extensionStopLine(::getpid(), message));
  if (log) log->log(orvanta::SystemLogger::Level::fault, message);
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  using namespace orvanta;

  auto dispatcher = std::make_shared<dispatch::ThreadDispatcher>();
  const auto env = environment();
  ExtensionContext context;
  context.dispatcher = dispatcher;
  context.systemLog = makeSyslogLogger("com.velmodine.orvanta", "cameraextension");
  context.fileLog = ExtFileLog::make(dispatcher->makeQueue("orvanta.ext.log"),
                                     extLogLocation(env->paths, CameraLog::realHome(env->paths)));
  context.service.dispatcher = dispatcher;
  auto systemLog = context.systemLog;
  auto fileLog = context.fileLog;
  context.service.log = [systemLog, fileLog](const std::string& line) {
    systemLog->error(line);
    fileLog->log(line);
  };
  context.fatal = [systemLog, fileLog](const std::string& message) {
    stopWith(systemLog, fileLog, message);
  };

  // A device socket that cannot be bound stops the extension before it builds anything.
  const auto registry =
      context.service.registry.empty() ? cmio::registryDirectory() : context.service.registry;
  if (auto problem = cmio::socketPathProblem(cmio::socketPath(registry, kDeviceIdentifier))) {
    stopWith(systemLog, fileLog, "Failed to add device: " + *problem);
  }

  // No client queue: the provider calls the sources on a queue of its own.
  providerSource = OrvantaProviderSource::create(nullptr, context);
  if (!providerSource) stopWith(systemLog, fileLog, "Failed to add device");
  if (!cmio::ExtensionProvider::startService(providerSource->provider)) {
    stopWith(systemLog, fileLog, "Failed to start the camera service");
  }
  // Where Linux programs look for cameras. Without PipeWire the camera stays on our transport.
  PipeWireSourceOptions pipeWire;
  pipeWire.deviceIdentifier = kDeviceIdentifier;
  pipeWire.driverVersion = Bundle::main().infoString("CFBundleShortVersionString").value_or("");
  pipeWireSource = PipeWireSource::start(providerSource->deviceSource,
                                         providerSource->provider->callbackQueue(), pipeWire);
  if (!pipeWireSource) {
    context.fileLog->log("pipewire: cannot start; the camera is only on the Orvanta transport");
  }
  for (;;) ::pause();
}
