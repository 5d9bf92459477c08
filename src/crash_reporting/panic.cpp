#include "crash_reporting/panic.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstdint>
#include <fmt/format.h>
#include <typeinfo>
#include <memory>
#include <mutex>

#include "crash_reporting/client.hpp"
#include "rt/task.hpp"

namespace ow::crash_reporting {
namespace {

std::string demangle(const char* name) {
  if (!name) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

std::string hex(const void* address) { return fmt::format("{:#x}", reinterpret_cast<std::uintptr_t>(address)); }

void capture_frames(PanicInfo& info) {
  void* addresses[64];
  const int count = ::backtrace(addresses, 64);
  std::vector<Frame> innermost_first;
  for (int i = 1; i < count; ++i) {   // the first is this function
    Frame frame;
    frame.instruction_addr = hex(addresses[i]);
    Dl_info dl{};
    std::string line = fmt::format("  #{} {}", i - 1, hex(addresses[i]));
    if (::dladdr(addresses[i], &dl) != 0) {
      if (dl.dli_sname) {
        frame.symbol = dl.dli_sname;
        frame.function = demangle(dl.dli_sname);
        frame.symbol_addr = hex(dl.dli_saddr);
        line += " in " + *frame.function;
      }
      if (dl.dli_fname) {
        frame.package = dl.dli_fname;
        line += fmt::format(" ({}+{:#x})", dl.dli_fname,
                            reinterpret_cast<std::uintptr_t>(addresses[i]) - reinterpret_cast<std::uintptr_t>(dl.dli_fbase));
      }
      if (dl.dli_fbase) frame.image_addr = hex(dl.dli_fbase);
    }
    info.backtrace += line + "\n";
    innermost_first.push_back(std::move(frame));
  }
  info.frames.assign(innermost_first.rbegin(), innermost_first.rend());
}

std::mutex g_reported_mutex;
std::exception_ptr g_reported;   // the last exception reported as a task panic
std::terminate_handler g_previous_terminate = nullptr;

void capture(const PanicInfo& info) {
  try {
    (void)Hub::main().capture_event(panic_event(info));
  } catch (...) {
    // A report that cannot be built is not worth a second failure inside a dying path.
  }
}

void on_task_panic(const rt::JoinError& error) {
  try {
    {
      std::lock_guard lock(g_reported_mutex);
      g_reported = error.payload;
    }
    capture(describe_panic(error.payload));
  } catch (...) {
  }
}

void on_terminate() {
  const std::exception_ptr current = std::current_exception();
  bool reported = false;
  {
    std::lock_guard lock(g_reported_mutex);
    reported = current && current == g_reported;
  }
  if (!reported) capture(describe_panic(current));
  if (std::shared_ptr<Client> client = Hub::main().client()) (void)client->flush(std::chrono::seconds(2));
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

Panic::Panic(const std::string& message, std::source_location where)
    : std::runtime_error(message),
      location_(fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column())) {}

PanicInfo describe_panic(const std::exception_ptr& error) {
  PanicInfo info;
  info.location = "unknown";
  if (!error) {
    info.type = "std::terminate";
    info.message = "terminate called without an active exception";
  } else {
    try {
      std::rethrow_exception(error);
    } catch (const Panic& e) {
      info.type = demangle(typeid(e).name());
      info.message = e.what();
      info.location = e.location();
    } catch (const std::exception& e) {
      info.type = demangle(typeid(e).name());
      info.message = e.what();
    } catch (...) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      info.type = type ? demangle(type->name()) : "unknown";
      info.message = "unknown exception";
    }
  }
  capture_frames(info);
  return info;
}

Event panic_event(const PanicInfo& info) {
  Event event;
  event.level = "fatal";
  Exception exception;
  exception.type = info.type;
  exception.value = info.message;
  exception.mechanism = boost::json::object{{"type", "panic"}, {"handled", false}};
  exception.stacktrace = Stacktrace{info.frames, {}};
  event.exceptions.push_back(std::move(exception));
  return event;
}

void install_panic_integration() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_previous_terminate = std::set_terminate(on_terminate);
    rt::set_task_panic_hook(on_task_panic);
  });
}

}  // namespace ow::crash_reporting
