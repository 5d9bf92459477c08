// A session started as a user starts one, `ostrawind new --no-attach` in the project, and
// reached over its loopback port with curl as a client would.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include "daemon/process_files/credential.hpp"
#include "daemon/process_files/registry.hpp"
#include "e2e_helpers.hpp"
#include "e2e_spawn.hpp"

namespace ow::e2e {

struct HttpReply {
  int status = 0;
  std::string body;
};

struct CliSession {
  std::string id;
  std::uint16_t port = 0;
  std::string token;

  // `new --no-attach` in `project` with `env` (shell assignments) before the binary and `flags`
  // after the command; the session's registry record under `sessions` gives its token.
  static std::expected<CliSession, std::string> start(const std::filesystem::path& project,
                                                       const std::filesystem::path& sessions,
                                                       std::string_view env = {}, std::string_view flags = {}) {
    const CommandResult spawned = run_shell("cd " + quoted(project) + " && env -u TMUX " + std::string(env) + " " +
                                            OW_BINARY + " new --no-attach" + std::string(flags) + " 2>&1");
    std::smatch m;
    if (!std::regex_match(spawned.out, m, std::regex("session_id=([0-9a-z_-]+) port=([0-9]+)\n")))
      return std::unexpected(spawned.out);
    CliSession s{m[1], static_cast<std::uint16_t>(std::stoi(m[2])), {}};
    const auto record = daemon::registry::read_for_session(sessions, *core::SessionId::parse(s.id));
    if (!record) return std::unexpected("no registry record for " + s.id);
    s.token = daemon::credential::DaemonCredential::read_and_validate(*record->credential_file_path).value().token;
    return s;
  }

  // One request with the bearer token; a body goes as JSON from the file `body_file`.
  HttpReply request(const std::filesystem::path& body_file, const std::string& method, const std::string& path,
                    const std::string& body = {}) const {
    std::string command = "curl -s --http1.1 -X " + method + " -H 'Authorization: Bearer " + token + "'";
    if (!body.empty()) {
      spit(body_file, body);
      command += " -H 'Content-Type: application/json' --data-binary @" + quoted(body_file);
    }
    command += " -w '\\n%{http_code}' http://127.0.0.1:" + std::to_string(port) + path;
    const std::string out = run_shell(command).out;
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {};
    return {std::stoi(out.substr(nl + 1)), out.substr(0, nl)};
  }
};

}  // namespace ow::e2e
