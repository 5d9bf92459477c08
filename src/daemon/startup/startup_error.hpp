// DaemonStartupError: the one error every start-up phase of the daemon fails with. Each kind
// displays a fixed text; report() adds the chain of causes for the start-up status file and
// the front end's diagnostic.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "base/file_ops.hpp"
#include "config/error.hpp"
#include "core/ids/error.hpp"
#include "daemon/history/atomic_files.hpp"
#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "daemon/process_files/startup_status.hpp"
#include "daemon/startup/logging.hpp"
#include "httpd/server.hpp"

namespace ow::daemon {

// The framework the daemon serves HTTP with, as start-up texts name it.
inline constexpr std::string_view kHttpFramework = "beast";

inline constexpr std::string_view kRuntimeNotMultiThreadText =
    "the daemon requires a multi-thread runtime because its blocking sections panic on a current-thread runtime; "
    "build a multi-thread runtime at the call site.";

struct DaemonStartupError {
  struct Config {
    config::Error error;
  };
  struct Core {
    core::Error error;
  };
  struct Port {
    httpd::PortError error;
  };
  struct Logging {
    LogError error;
  };
  struct ListenerBind {
    base::FileError error;
  };
  struct RegistryWrite {
    registry::RegistryError error;
  };
  struct InitialSessionMetadataWrite {
    std::filesystem::path path;
    history::AtomicWriteError error;
  };
  struct StartupStatusWrite {
    startup_status::StartupStatusError error;
  };
  struct ServeFailed {
    base::FileError error;
  };
  struct InvalidListenerFd {
    base::FileError error;
  };
  struct ConfigResolution {
    std::string message;
  };
  // The session's history could not be restored; the message says why and what to do.
  struct HistoryRestore {
    std::string message;
  };
  struct StartupRequest {
    std::string error;  // the tool error's text
  };
  struct Credential {
    credential::CredentialError error;
  };
  struct HooksLoad {
    std::string error;
  };
  struct FacetRegistryLoad {
    std::string error;
  };
  struct SubagentRegistryLoad {
    std::string error;
  };
  struct SkillRegistryLoad {
    std::string error;
  };
  struct RuntimeNotMultiThread {};

  std::variant<Config, Core, Port, Logging, ListenerBind, RegistryWrite, InitialSessionMetadataWrite,
               StartupStatusWrite, ServeFailed, InvalidListenerFd, ConfigResolution, StartupRequest, Credential,
               HooksLoad, FacetRegistryLoad, SubagentRegistryLoad, SkillRegistryLoad, RuntimeNotMultiThread,
               HistoryRestore>
      value;

  template <class Case>
  const Case* as() const {
    return std::get_if<Case>(&value);
  }
  std::string display() const;
  // The display text, then "Caused by:" and the operating-system cause where one differs.
  std::string report() const;
};

}  // namespace ow::daemon
