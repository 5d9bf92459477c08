#include "crash_reporting/crash_reporting.hpp"

#include "build_settings/build_settings.hpp"
#include "crash_reporting/panic.hpp"
#include "crash_reporting/privacy_filter.hpp"

namespace ow::crash_reporting {
namespace {

constexpr std::string_view kTuiPublicKey = "7e1d4c0b9a8f7e6d5c4b3a2910f8e7d6";
constexpr std::string_view kDaemonPublicKey = "2a4c6e8f1b3d5f7092e4c6a8b0d2f4e6";

std::string dsn_for(std::string_view key, std::string_view project) {
  return "https://" + std::string(key) + "@" + std::string(build_settings::crash_report_host()) + "/" +
         std::string(project);
}

}  // namespace

std::string tui_dsn() { return dsn_for(kTuiPublicKey, build_settings::crash_report_tui_project()); }
std::string daemon_dsn() { return dsn_for(kDaemonPublicKey, build_settings::crash_report_daemon_project()); }

std::string_view target_os() { return "linux"; }

std::string_view target_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
#error "crash reporting knows no name for this target architecture"
#endif
}

CrashReportingGuard::~CrashReportingGuard() {
  if (client_) (void)client_->close(std::chrono::seconds(5));
}

bool CrashReportingGuard::flush(std::optional<std::chrono::nanoseconds> timeout) {
  if (!client_) return true;
  return client_->flush(timeout ? std::chrono::ceil<std::chrono::milliseconds>(*timeout) : std::chrono::seconds(30));
}

std::optional<CrashReportingGuard> init_crash_reporting(std::uint8_t component, bool enabled,
                                                        std::optional<std::string> installation_id,
                                                        std::shared_ptr<TransportFactory> transport) {
  if (!enabled || !installation_id) return std::nullopt;
  const bool tui = component == kComponentTui;
  ClientOptions options;
  if (auto dsn = parse_dsn(tui ? tui_dsn() : daemon_dsn())) options.dsn = std::move(*dsn);
  options.release = release_name();
  options.environment = "production";
  options.integrations = {"panic"};
  options.before_send = [](Event event) -> std::optional<Event> { return privacy_filter(std::move(event)); };
  options.transport = std::move(transport);
  auto client = std::make_shared<Client>(std::move(options));
  Hub& hub = Hub::main();
  hub.bind_client(client);
  hub.configure_scope([&](Scope& scope) {
    scope.set_context("os", Context{"os", {{"name", target_os()}}});
    scope.set_context("device", Context{"device", {{"arch", target_arch()}}});
    scope.set_tag("component", tui ? "tui" : "daemon");
    scope.set_tag("ostrawind.installation_id", *installation_id);
  });
  install_panic_integration();
  return std::optional<CrashReportingGuard>(std::in_place, std::move(client));
}

}  // namespace ow::crash_reporting
