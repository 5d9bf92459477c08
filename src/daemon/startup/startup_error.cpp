#include "daemon/startup/startup_error.hpp"

// gcc 12 reports false bounds warnings inside std::string's copies of literals here once the
// precompiled headers change what it inlines.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#pragma GCC diagnostic ignored "-Wstringop-overflow"

namespace ow::daemon {

std::string DaemonStartupError::display() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Config> || std::is_same_v<T, Core> || std::is_same_v<T, Port> ||
                      std::is_same_v<T, Logging> || std::is_same_v<T, Credential>) {
          return e.error.display();
        } else if constexpr (std::is_same_v<T, ListenerBind>) {
          return "listener bind failed: " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, RegistryWrite>) {
          return "registry write failed: " + e.error.display();
        } else if constexpr (std::is_same_v<T, InitialSessionMetadataWrite>) {
          return "initial session.json write failed: " + e.path.string() + ": " +
                 history::atomic_write_error_text(e.error);
        } else if constexpr (std::is_same_v<T, StartupStatusWrite>) {
          return "startup status write failed: " + e.error.display();
        } else if constexpr (std::is_same_v<T, ServeFailed>) {
          return std::string(kHttpFramework) + " serve failed: " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, InvalidListenerFd>) {
          return "listener_fd is not a valid TcpListener: " + e.error.os_message();
        } else if constexpr (std::is_same_v<T, ConfigResolution>) {
          return "config resolution: " + e.message;
        } else if constexpr (std::is_same_v<T, HistoryRestore>) {
          return e.message;
        } else if constexpr (std::is_same_v<T, StartupRequest>) {
          return "startup request failed: " + e.error;
        } else if constexpr (std::is_same_v<T, HooksLoad>) {
          return "hooks load failed: " + e.error;
        } else if constexpr (std::is_same_v<T, FacetRegistryLoad>) {
          return "facet registry load failed: " + e.error;
        } else if constexpr (std::is_same_v<T, SubagentRegistryLoad>) {
          return "subagent registry load failed: " + e.error;
        } else if constexpr (std::is_same_v<T, SkillRegistryLoad>) {
          return "skill registry load failed: " + e.error;
        } else {
          return std::string(kRuntimeNotMultiThreadText);
        }
      },
      value);
}

namespace {

// The operating-system error under a kind, when it has one of its own to show.
std::optional<std::string> cause_of(const DaemonStartupError& error) {
  using E = DaemonStartupError;
  if (const auto* e = error.as<E::Port>()) return e->error.error.os_message();
  if (const auto* e = error.as<E::ListenerBind>()) return e->error.os_message();
  if (const auto* e = error.as<E::ServeFailed>()) return e->error.os_message();
  if (const auto* e = error.as<E::InvalidListenerFd>()) return e->error.os_message();
  if (const auto* e = error.as<E::Credential>()) {
    if (const auto* io = e->error.as<credential::CredentialError::Io>()) return io->error.os_message();
  }
  if (const auto* e = error.as<E::Logging>()) {
    return std::visit(
        [](const auto& l) -> std::optional<std::string> {
          if constexpr (requires { l.error.os_message(); }) {
            return l.error.os_message();
          } else {
            return std::nullopt;
          }
        },
        e->error.value);
  }
  return std::nullopt;
}

}  // namespace

std::string DaemonStartupError::report() const {
  std::string text = display();
  if (auto cause = cause_of(*this); cause && *cause != text) text += "\n\nCaused by:\n    " + *cause;
  return text;
}

}  // namespace ow::daemon
