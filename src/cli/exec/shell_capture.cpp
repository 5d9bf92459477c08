#include "cli/exec/shell_capture.hpp"

#include <unistd.h>

#include "base/log/log.hpp"
#include "base/text_space.hpp"
#include "daemon/shell_env/shell_env.hpp"
#include "daemon/tool_registry/shell_behavior/shell_behavior.hpp"
#include "proc/child.hpp"
#include "rt/rt.hpp"

extern char** environ;

namespace ow::cli::exec {

namespace {

constexpr std::string_view kShellCaptureTarget = "ostrawind_daemon::shell_env";
constexpr std::string_view kAlias = "__ALIAS_BOUNDARY__";
constexpr std::string_view kFunc = "__FUNC_BOUNDARY__";
constexpr std::string_view kShopt = "__SHOPT_BOUNDARY__";

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Invalid UTF-8 becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= bytes.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

}  // namespace

core::SessionShellEnv process_shell_env() {
  core::SessionShellEnv env;
  env.env_vars = daemon::shell_env::current_env_map();
  (void)daemon::shell_process::strip_shell_startup_env_from_map(env.env_vars);
  return env;
}

core::SessionShellEnv shell_env_from_output_result(const ShellCaptureRun& run) {
  if (run.spawn_error) {
    OW_LOG_WARN(kShellCaptureTarget, "bash env capture subprocess failed; using process environment", {"err", *run.spawn_error});
    return process_shell_env();
  }
  if (run.failed_status) {
    OW_LOG_WARN(kShellCaptureTarget, "bash env capture failed; using process environment", {"status", *run.failed_status});
    return process_shell_env();
  }
  const std::string text = lossy_utf8(run.stdout_bytes);
  const std::string_view view = text;
  const std::size_t a = std::min(view.find(kAlias), view.size());
  const std::size_t f = a == view.size() ? view.size() : std::min(view.find(kFunc, a), view.size());
  const std::size_t s = f == view.size() ? view.size() : std::min(view.find(kShopt, f), view.size());
  core::SessionShellEnv env;
  env.env_vars = daemon::shell_env::parse_declare_px_output(view.substr(0, a));
  const std::vector<std::string> removed = daemon::shell_process::strip_shell_startup_env_from_map(env.env_vars);
  if (!removed.empty())
    OW_LOG_DEBUG(kShellCaptureTarget, "stripped shell startup keys from captured environment", {"removed", joined(removed)});
  auto section = [&](std::size_t marker, std::size_t marker_len, std::size_t end) {
    if (marker == view.size()) return std::string();
    return std::string(base::trim_ascii(view.substr(marker + marker_len, end - (marker + marker_len))));
  };
  env.aliases = section(a, kAlias.size(), f);
  env.functions = section(f, kFunc.size(), s);
  env.shopt = section(s, kShopt.size(), view.size());
  return env;
}

rt::Task<core::SessionShellEnv> capture_startup_shell_env(std::filesystem::path project_dir,
                                                          daemon::shell_process::ShellBehavior behavior,
                                                          rt::Duration limit) {
  daemon::shell_process::EnvMap env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  std::vector<std::string> removed = daemon::shell_process::remove_shell_startup_env(env);
  auto init = daemon::tool_registry::resolved_init_script(behavior, project_dir);
  if (!init) {
    OW_LOG_WARN(kShellCaptureTarget, "configured shell init script became invalid during env capture; capturing without it",
                {"err", init.error().display()});
  } else if (*init) {
    env["BASH_ENV"] = (*init)->string();
  }
  std::erase_if(removed, [](const std::string& n) { return n == "BASH_ENV" || n == "ENV"; });
  if (!removed.empty())
    OW_LOG_DEBUG(kShellCaptureTarget, "stripped bash exported-function entries from capture subprocess inheritance",
                 {"removed", joined(removed)});

  proc::SpawnOptions options;
  options.program = behavior.bash_path.string();
  options.args = {"-c", std::string(kShellCaptureScript)};
  std::vector<std::string> entries;
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  options.environment = std::move(entries);
  options.working_directory = project_dir.string();
  // Standard output is the run's; the capture never sees it, and nothing reads its stderr.
  options.stdin_mode = proc::Stdio::null;
  options.stdout_mode = proc::Stdio::pipe;
  options.stderr_mode = proc::Stdio::null;
  const rt::Instant started = rt::current_clock().now();
  ShellCaptureRun run;
  auto child = proc::spawn(options);
  if (!child) {
    run.spawn_error = child.error().display();
  } else {
    std::optional<proc::PipeReader> out = child->take_stdout();
    rt::Task<std::expected<std::string, std::error_code>> reading = out->read_to_end();
    auto bounded = rt::timeout_joined(limit, std::move(reading));
    auto bytes = co_await std::move(bounded);
    if (!bytes) {
      (void)co_await child->terminate_group(std::chrono::milliseconds(100));
      run.spawn_error = "shell environment capture did not finish in time";
    } else {
      auto status = co_await child->wait();
      if (!status) {
        run.spawn_error = status.error().display();
      } else if (!status->success()) {
        run.failed_status = status->display();
      }
      if (*bytes) run.stdout_bytes = std::move(**bytes);
    }
  }
  core::SessionShellEnv captured = shell_env_from_output_result(run);
  OW_LOG_DEBUG(kShellCaptureTarget, "captured shell environment", {"env_count", captured.env_vars.size()},
               {"aliases_len", captured.aliases.size()}, {"functions_len", captured.functions.size()},
               {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  rt::current_clock().now() - started).count())});
  co_return captured;
}

}  // namespace ow::cli::exec
