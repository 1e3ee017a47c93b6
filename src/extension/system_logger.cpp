/*
 * Sends the extension's log lines to syslog(3). The constructor opens syslog under the logger's
 * ident, log turns each level into a syslog priority and writes the message, and the destructor
 * closes syslog, so the logger must outlive every line it writes.
 */
#include "extension/system_logger.h"

#include <syslog.h>

#include <mutex>

namespace orvanta {

namespace {

class SyslogLogger final : public SystemLogger {
 public:
  explicit SyslogLogger(std::string ident) : ident_(std::move(ident)) {
    ::openlog(ident_.c_str(), LOG_PID, LOG_USER);
  }
  ~SyslogLogger() override { ::closelog(); }

  void log(Level level, std::string_view message) override {
    // LOG_NOTICE is kept for any level value the switch does not list.
    int priority = LOG_NOTICE;
    switch (level) {
      case Level::debug:
        priority = LOG_DEBUG;
        break;
      case Level::info:
        priority = LOG_INFO;
        break;
      case Level::defaultLevel:
        priority = LOG_NOTICE;
        break;
      case Level::error:
        priority = LOG_ERR;
        break;
      case Level::fault:
        priority = LOG_CRIT;
        break;
    }
    // The message goes as an argument, never as the format.
    ::syslog(priority, "%.*s", int(message.size()), message.data());
  }

 private:
  std::string ident_;  // openlog keeps the pointer
};

}  // namespace

std::shared_ptr<SystemLogger> makeSyslogLogger(std::string subsystem, std::string category) {
  // The ident joins both parts with a slash, so "a" and "b" give "a/b".
  return std::make_shared<SyslogLogger>(subsystem + "/" + category);
}

}  // namespace orvanta
