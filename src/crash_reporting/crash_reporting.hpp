// Crash reporting of the terminal front end (component 0, tag "tui") and the session daemon
// (component 1, tag "daemon"): one client bound to the main hub, whose only integration is the
// panic integration and whose every event passes the privacy filter, kept alive by a guard.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "crash_reporting/client.hpp"
#include "crash_reporting/dsn.hpp"

namespace ow::crash_reporting {

inline constexpr std::uint8_t kComponentTui = 0;
inline constexpr std::uint8_t kComponentDaemon = 1;

// The built-in DSNs: a fixed public key each, the endpoint host and project of the build.
std::string tui_dsn();
std::string daemon_dsn();

// Holds the client; dropping it closes the client with a 5 s time-out. After that the hub still
// holds the closed client and panics are no longer sent.
class CrashReportingGuard {
 public:
  explicit CrashReportingGuard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  ~CrashReportingGuard();
  CrashReportingGuard(CrashReportingGuard&&) noexcept = default;
  CrashReportingGuard& operator=(CrashReportingGuard&&) = delete;
  CrashReportingGuard(const CrashReportingGuard&) = delete;

  // Delivers what is queued within `timeout` (none: the transport's patience, 30 s); whether it
  // finished in time. An empty guard returns true.
  bool flush(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

 private:
  std::shared_ptr<Client> client_;
};

// None, and nothing else done, when `enabled` is false or there is no identifier. Otherwise a
// client with the component's DSN (none when it does not parse: nothing is sent), bound to the
// main hub with the contexts os and device and the tags component and
// ostrawind.installation_id, and the panic integration installed.
std::optional<CrashReportingGuard> init_crash_reporting(std::uint8_t component, bool enabled,
                                                        std::optional<std::string> installation_id,
                                                        std::shared_ptr<TransportFactory> transport = nullptr);

// The build's target: "linux", and "x86_64" or "aarch64".
std::string_view target_os();
std::string_view target_arch();

}  // namespace ow::crash_reporting
