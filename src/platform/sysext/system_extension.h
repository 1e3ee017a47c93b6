// System extensions: programs that an app carries inside its app directory and asks the system
// to install and run on its behalf (the camera extension is one). The app makes an activation
// request for the extension's identifier, gives it a delegate and submits it to the manager;
// the delegate hears, on the request's queue, whether an installed copy may be replaced, that
// the user must approve, and then either that the request finished or why it failed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/dispatch.h"
#include "platform/user_text.h"

namespace orvanta::sysext {

// An extension as the system describes it to the delegate.
struct ExtensionProperties {
  std::string bundleIdentifier;
  std::string bundleVersion;       // CFBundleVersion
  std::string bundleShortVersion;  // CFBundleShortVersionString
  std::filesystem::path url;       // its bundle folder
};

enum class ReplacementAction { cancel = 0, replace = 1 };

enum class RequestResult { completed = 0, willCompleteAfterReboot = 1 };

struct RequestError {
  enum class Code {
    extensionNotFound = 4,  // the app directory holds no such extension
    invalidExtension = 9,   // its Info.json is missing, wrong or names no usable executable
    requestCanceled = 11,   // the delegate declined to replace the installed copy
    installFailed = 100,    // copying it into place failed
    launchFailed = 101,     // it could not be started, or it ended before it was ready
    timedOut = 102,         // its device did not appear in time
  };
  Code code = Code::extensionNotFound;
  // For the user: a key of the string tables ("sysext.error.*") and its arguments; the app
  // words it in the interface language.
  UserText text;
  // What the system reported (an errno text, an exit status), for the log; may be empty.
  std::string detail;
  // The extension's process the error is about, when one was started: the extension may have
  // written down why it stopped.
  std::optional<pid_t> pid;

  // The full textual description for logs: domain, code, the text as the user sees it
  // (`shownText`) and the detail.
  std::string description(std::string_view shownText) const;
};

class Request;

// Every callback runs on the request's queue.
class RequestDelegate {
 public:
  virtual ~RequestDelegate() = default;
  virtual ReplacementAction actionForReplacingExtension(const Request& request,
                                                        const ExtensionProperties& existing,
                                                        const ExtensionProperties& replacement) = 0;
  virtual void requestNeedsUserApproval(const Request& request) = 0;
  virtual void didFinishWithResult(const Request& request, RequestResult result) = 0;
  virtual void didFailWithError(const Request& request, const RequestError& error) = 0;
};

class Request {
 public:
  // A request to install (or replace) and run the extension `identifier`; its delegate is
  // called on `queue`.
  static std::shared_ptr<Request> activationRequest(std::string identifier,
                                                    dispatch::QueuePtr queue);

  const std::string& identifier() const { return identifier_; }
  const dispatch::QueuePtr& queue() const { return queue_; }

  // The delegate is held weakly: a request whose delegate is gone tells nobody.
  void setDelegate(std::weak_ptr<RequestDelegate> delegate);
  std::shared_ptr<RequestDelegate> delegate() const;

 private:
  Request(std::string identifier, dispatch::QueuePtr queue)
      : identifier_(std::move(identifier)), queue_(std::move(queue)) {}
  std::string identifier_;
  dispatch::QueuePtr queue_;
  mutable std::mutex mutex_;
  std::weak_ptr<RequestDelegate> delegate_;
};

using RequestPtr = std::shared_ptr<Request>;

// What becomes of an extension after its request: the system starts it again when it ends
// without being asked to, or when it did not come up in time, pausing longer after every failure
// in a row. Every callback runs on the queue the observer was given with.
class ExtensionObserver {
 public:
  virtual ~ExtensionObserver() = default;
  // `identifier` is down: `why` says what happened. `failures` counts the failures in a row
  // since its device last stayed up for a while (1: it was running well and ended); a device
  // that comes up and goes again at once does not end the row. It is started again after
  // `retryIn`.
  virtual void extensionStopped(const std::string& identifier, const RequestError& why,
                                int failures, dispatch::Duration retryIn) = 0;
  // It was started again and its device is up.
  virtual void extensionRestarted(const std::string& identifier) = 0;
};

class SystemExtensionManager {
 public:
  virtual ~SystemExtensionManager() = default;
  // Carries the request out; its delegate hears the outcome. Returns at once.
  virtual void submitRequest(RequestPtr request) = 0;
  // The one observer of the extensions it runs, held weakly; called on `queue`. A system that
  // tells nothing ignores it.
  virtual void setObserver(std::weak_ptr<ExtensionObserver> /*observer*/,
                           dispatch::QueuePtr /*queue*/) {}
};

}  // namespace orvanta::sysext
