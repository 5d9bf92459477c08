#include "daemon/shell_env/shell_env.hpp"

#include <array>
#include <span>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log/log.hpp"
#include "base/random.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace ow::daemon::shell_env {

namespace {

constexpr std::string_view kCaptureSuffix =
    "if [ \"$__ostrawind_shell_status\" -eq 0 ]; then\necho __ENV_BOUNDARY__\ndeclare -px\nfi\n";

std::string join_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  out += "]";
  return out;
}

// Copies `inner`, handing each escape (a backslash and the byte after it, at `i`) to `escape`,
// which appends its meaning and may consume further bytes by moving `i`. A final lone
// backslash stays.
template <class Escape>
std::string unescape(std::string_view inner, Escape escape) {
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\') {
      out.push_back(inner[i]);
    } else if (i + 1 == inner.size()) {
      out.push_back('\\');
    } else {
      ++i;
      escape(inner, i, out);
    }
  }
  return out;
}

std::string unquote_double(std::string_view inner) {
  return unescape(inner, [](std::string_view text, std::size_t& i, std::string& out) {
    const char next = text[i];
    if (next != '"' && next != '$' && next != '`' && next != '\\') out.push_back('\\');
    out.push_back(next);
  });
}

std::string unquote_ansi_c(std::string_view inner) {
  return unescape(inner, [](std::string_view text, std::size_t& i, std::string& out) {
    const char next = text[i];
    switch (next) {
      case '"': case '\'': case '\\': out.push_back(next); break;
      case 'E': case 'e': out.push_back('\x1b'); break;
      case 'a': out.push_back('\x07'); break;
      case 'b': out.push_back('\x08'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      // bash itself writes these for form feed, vertical tab and every other byte it will not
      // print raw (non-ASCII text under a non-UTF-8 locale); kept literally they would corrupt
      // the variable on its way back into the session.
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        unsigned value = static_cast<unsigned>(next - '0');
        for (int digits = 1; digits < 3 && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '7'; ++digits) {
          value = value * 8 + static_cast<unsigned>(text[++i] - '0');
        }
        out.push_back(static_cast<char>(value & 0xff));
        break;
      }
      default:
        out.push_back('\\');
        out.push_back(next);
    }
  });
}

std::string decode_value(std::string_view raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') return unquote_double(raw.substr(1, raw.size() - 2));
  if (raw.size() >= 3 && raw.starts_with("$'") && raw.back() == '\'') return unquote_ansi_c(raw.substr(2, raw.size() - 3));
  return std::string(raw);
}

}  // namespace

std::string compose_shell_preamble_from_env(const SessionShellEnv& env) {
  std::string out;
  for (const std::string* part : {&env.aliases, &env.functions, &env.shopt}) {
    if (part->empty()) continue;
    out += *part;
    out += '\n';
  }
  return out;
}

std::string compose_shell_exec_script_for_policy(std::string_view preamble, std::string_view command,
                                                 EnvCapturePolicy policy) {
  std::string script;
  script.reserve(preamble.size() + command.size() + 160);
  script.append("{\n");
  script.append(preamble);
  script.append(command);
  script.append("\n}\n__ostrawind_shell_status=$?\n");
  if (policy == EnvCapturePolicy::Capture) script.append(kCaptureSuffix);
  script.append("exit \"$__ostrawind_shell_status\"");
  return script;
}

std::string fresh_env_boundary_line() {
  std::array<std::uint8_t, 16> nonce{};
  base::fill_random(nonce);
  std::string line = "__ENV_BOUNDARY__";
  line += base::hex_encode(std::span<const std::uint8_t>(nonce));
  line += '\n';
  return line;
}

std::string compose_shell_exec_script_with_boundary(std::string_view preamble, std::string_view command,
                                                    EnvCapturePolicy policy, std::string_view boundary_line) {
  std::string script = compose_shell_exec_script_for_policy(preamble, command, EnvCapturePolicy::Skip);
  if (policy == EnvCapturePolicy::Skip) return script;
  std::string_view boundary = boundary_line;
  if (boundary.ends_with('\n')) boundary.remove_suffix(1);
  // A command that ends the shell itself still gets the wrapper's boundary printed last, with
  // nothing after it: its own output (which could hold this boundary, read from our argv) never
  // counts as a capture, and the capture is unavailable as it would be without the trap.
  std::string trap = "trap 'echo ";
  trap.append(boundary);
  trap.append("' EXIT\n");
  script.insert(0, trap);
  std::string suffix = "trap - EXIT\nif [ \"$__ostrawind_shell_status\" -eq 0 ]; then\necho ";
  suffix.append(boundary);
  suffix.append("\ndeclare -px\nfi\n");
  // Before the final exit line, which the Skip script ends with.
  script.insert(script.rfind("exit \"$__ostrawind_shell_status\""), suffix);
  return script;
}

std::optional<std::size_t> find_last_env_boundary(std::string_view bytes, std::string_view boundary_line) {
  if (boundary_line.empty()) return std::nullopt;
  const std::size_t at = bytes.rfind(boundary_line);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

FlowbackEnvCapture split_stdout_bytes_and_env_capture_with_boundary(std::string_view bytes, EnvCapturePolicy policy,
                                                                    std::string_view boundary_line) {
  if (policy == EnvCapturePolicy::Skip) return split_stdout_bytes_and_env_capture_for_policy(bytes, policy);
  const auto at = find_last_env_boundary(bytes, boundary_line);
  if (!at) {
    FlowbackEnvCapture capture;
    capture.stdout_bytes = bytes;
    return capture;
  }
  return split_env_capture_at(bytes, *at, boundary_line.size());
}

std::string compose_shell_exec_script(std::string_view preamble, std::string_view command) {
  return compose_shell_exec_script_for_policy(preamble, command, EnvCapturePolicy::Capture);
}

std::optional<std::size_t> find_env_boundary(std::string_view bytes) {
  const std::size_t at = bytes.find(kEnvBoundary);
  if (at == std::string_view::npos) return std::nullopt;
  return at;
}

std::string_view strip_env_section_from_stdout(std::string_view bytes) {
  const auto at = find_env_boundary(bytes);
  return at ? bytes.substr(0, *at) : bytes;
}

FlowbackEnvCapture split_env_capture_at(std::string_view bytes, std::size_t offset, std::size_t boundary_size) {
  FlowbackEnvCapture capture;
  capture.boundary_found = true;
  capture.stdout_bytes = bytes.substr(0, offset);
  const std::size_t start = std::min(bytes.size(), offset + boundary_size);
  EnvMap parsed = parse_declare_px_output(base::utf8_lossy(bytes.substr(start)));
  capture.parsed_count = parsed.size();
  capture.removed = shell_process::strip_shell_startup_env_from_map(parsed);
  if (parsed.erase("SHLVL") > 0) capture.removed.emplace_back("SHLVL");
  if (!parsed.empty()) capture.env = std::move(parsed);
  return capture;
}

FlowbackEnvCapture split_stdout_bytes_and_env_capture_for_policy(std::string_view bytes, EnvCapturePolicy policy) {
  if (policy == EnvCapturePolicy::Skip) {
    FlowbackEnvCapture capture;
    capture.stdout_bytes = bytes;
    capture.env = EnvMap{};
    return capture;
  }
  const auto at = find_env_boundary(bytes);
  if (!at) {
    FlowbackEnvCapture capture;
    capture.stdout_bytes = bytes;
    return capture;
  }
  return split_env_capture_at(bytes, *at);
}

FlowbackEnvCapture split_stdout_bytes_and_env_capture(std::string_view bytes) {
  return split_stdout_bytes_and_env_capture_for_policy(bytes, EnvCapturePolicy::Capture);
}

EnvMap parse_declare_px_output(std::string_view text) {
  EnvMap out;
  while (true) {
    const std::size_t eol = text.find('\n');
    std::string_view rest = text.substr(0, eol);
    if (rest.starts_with("declare ")) rest.remove_prefix(8);
    bool skip = false;
    while (rest.starts_with("-")) {
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos) {
        rest = {};
        break;
      }
      const std::string_view letters = rest.substr(1, space - 1);
      if (letters.find_first_of("aA") != std::string_view::npos) {
        skip = true;
        break;
      }
      rest.remove_prefix(space + 1);
    }
    if (!skip) {
      const std::size_t eq = rest.find('=');
      if (eq != std::string_view::npos) {
        out.insert_or_assign(std::string(rest.substr(0, eq)), decode_value(rest.substr(eq + 1)));
      } else if (!rest.empty()) {
        out.insert_or_assign(std::string(rest), std::string());
      }
    }
    if (eol == std::string_view::npos) break;
    text.remove_prefix(eol + 1);
  }
  return out;
}

FlowbackEnvUpdate FlowbackEnvCapture::into_env_update(std::string_view call_id, std::string_view source) && {
  if (!removed.empty()) {
    OW_LOG_DEBUG(kShellExecTarget, fmt::format("stripped bash startup keys from {} EnvUpdate", source),
                 {"call_id", call_id}, {"removed", join_names(removed)});
  }
  if (!env && boundary_found) {
    OW_LOG_WARN(kShellExecTarget, fmt::format("skipped {} EnvUpdate because environment capture parsed empty", source),
                {"call_id", call_id}, {"boundary_found", boundary_found}, {"parsed_count", parsed_count});
  } else if (!env) {
    OW_LOG_DEBUG(kShellExecTarget,
                 fmt::format("skipped {} EnvUpdate because environment boundary was not found", source),
                 {"call_id", call_id}, {"boundary_found", boundary_found});
  }
  return FlowbackEnvUpdate{std::move(env)};
}

std::vector<core::StateDelta> FlowbackEnvUpdate::deltas() && {
  std::vector<core::StateDelta> out;
  if (env) out.push_back(core::StateDelta{core::StateDelta::EnvUpdate{std::move(*env)}});
  return out;
}

EnvFlowbackStats apply_env_flowback(EnvMap& env, const EnvMap& incoming) {
  EnvFlowbackStats stats;
  std::vector<std::string> candidates;
  for (const auto& [name, value] : env) {
    if (!incoming.contains(name)) candidates.push_back(name);
  }
  const std::size_t kept = env.size() - candidates.size();
  for (const auto& [name, value] : incoming) {
    auto it = env.find(name);
    if (it != env.end() && it->second == value) continue;
    env.insert_or_assign(name, value);
    ++stats.set;
  }
  if (candidates.size() <= kept) {
    for (const auto& name : candidates) env.erase(name);
    stats.removed = candidates.size();
  } else {
    stats.preserved_on_guard = candidates.size();
  }
  return stats;
}

std::uint64_t apply_env_floor(EnvMap& env, const EnvMap& floor) {
  std::uint64_t added = 0;
  for (const auto& [name, value] : floor) {
    if (env.emplace(name, value).second) ++added;
  }
  return added;
}

EnvMap current_env_map() {
  EnvMap out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace(base::utf8_lossy(text.substr(0, eq)), base::utf8_lossy(text.substr(eq + 1)));
  }
  shell_process::strip_shell_startup_env_from_map(out);
  return out;
}

SessionShellEnv capture_shell_env() {
  SessionShellEnv env;
  env.env_vars = current_env_map();
  return env;
}

}  // namespace ow::daemon::shell_env
