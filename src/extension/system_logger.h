// The system log of the camera extension: syslog(3) in real runs; tests install a logger that
// keeps the lines.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace orvanta {

class SystemLogger {
 public:
  enum class Level { debug, info, defaultLevel, error, fault };
  virtual ~SystemLogger() = default;
  virtual void log(Level level, std::string_view message) = 0;

  void debug(std::string_view message) { log(Level::debug, message); }
  void notice(std::string_view message) { log(Level::defaultLevel, message); }
  void error(std::string_view message) { log(Level::error, message); }
};

// A logger writing to syslog under the ident "<subsystem>/<category>" (facility user, with the
// process id). The default level goes out as LOG_NOTICE. One per process: syslog has a single
// ident.
std::shared_ptr<SystemLogger> makeSyslogLogger(std::string subsystem, std::string category);

}  // namespace orvanta
