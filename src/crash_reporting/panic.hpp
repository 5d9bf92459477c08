// What a panic is here and how it is described: an exception that reaches std::terminate or
// escapes a runtime task. Frames come from glibc's backtrace with dladdr (no source lines: the
// symbol and object only), captured where the panic is noticed.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <vector>

#include "crash_reporting/event.hpp"

namespace ow::crash_reporting {

// An internal assertion that failed, or a deliberate panic: carries where it was raised.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& message, std::source_location where = std::source_location::current());
  const std::string& location() const { return location_; }

 private:
  std::string location_;
};

struct PanicInfo {
  std::string type;       // the exception's type, demangled
  std::string message;    // its what()
  std::string location;   // "file:line:column" for a Panic, else "unknown"
  std::vector<Frame> frames;   // outermost first, as the protocol orders them
  std::string backtrace;       // the same frames as text, innermost first
};

// Describes `error` (none: a terminate without an exception) with the calling thread's stack.
PanicInfo describe_panic(const std::exception_ptr& error);

// The panic event: level fatal, one exception with the frames.
Event panic_event(const PanicInfo& info);

// Once per process: a terminate handler (chained before the one found) and the runtime's task
// panic hook, both capturing on the main hub; the terminate path then flushes
// so that the report leaves before the process aborts (2 s at most). An exception reported as a
// task panic is not reported again when it then reaches std::terminate.
void install_panic_integration();

}  // namespace ow::crash_reporting
