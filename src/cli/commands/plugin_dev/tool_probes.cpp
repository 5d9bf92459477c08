#include "cli/commands/plugin_dev/tool_probes.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "base/file_ops.hpp"
#include "base/text_space.hpp"
#include "base/utf8.hpp"
#include "build_settings/build_settings.hpp"

namespace ow::cli::commands::plugin_dev {

namespace {

std::string probe_os_error(int error_number) { return base::FileError{"", {}, error_number, 0, ""}.os_message(); }

bool is_token_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.';
}

}  // namespace

const std::array<RequiredTool, 4>& required_tools() {
  static const std::array<RequiredTool, 4> kTools{{
      {"esbuild", "0.25.11", build_settings::plugin_dev_esbuild_page()},
      {"extism-js", "1.7.0", build_settings::plugin_dev_extism_js_page()},
      {"wasm-opt", "132", build_settings::plugin_dev_binaryen_page()},
      {"wasm-merge", "132", build_settings::plugin_dev_binaryen_page()},
  }};
  return kTools;
}

std::string_view sigstore_docs() { return build_settings::plugin_dev_sigstore_docs(); }

std::optional<std::filesystem::path> find_executable_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest = path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    const std::filesystem::path candidate =
        entry.empty() ? std::filesystem::path(name) : std::filesystem::path(entry) / name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::expected<CapturedRun, std::string> run_captured(const std::filesystem::path& program,
                                                     const std::vector<std::string>& args,
                                                     const std::optional<std::vector<std::string>>& environment) {
  proc::SpawnOptions options;
  // A bare name (from an empty PATH entry) is relative to the current directory, never
  // looked up on PATH again.
  options.program = program.native().find('/') == std::string::npos ? "./" + program.native() : program.native();
  options.arg0 = program.native();
  options.args = args;
  options.environment = environment;
  options.stdin_mode = proc::Stdio::null;
  options.stdout_mode = proc::Stdio::pipe;
  options.stderr_mode = proc::Stdio::pipe;
  auto spawned = proc::spawn(options);
  if (!spawned) return std::unexpected(spawned.error().error.display());
  proc::Child child = std::move(*spawned);
  std::optional<proc::PipeReader> out = child.take_stdout();
  std::optional<proc::PipeReader> err = child.take_stderr();
  CapturedRun run;
  char buffer[65536];
  while (out || err) {
    pollfd fds[2];
    std::optional<proc::PipeReader>* readers[2];
    std::string* sinks[2];
    nfds_t n = 0;
    if (out) {
      fds[n] = {out->native_handle(), POLLIN, 0};
      readers[n] = &out;
      sinks[n++] = &run.out;
    }
    if (err) {
      fds[n] = {err->native_handle(), POLLIN, 0};
      readers[n] = &err;
      sinks[n++] = &run.err;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      const std::string reason = "failed to wait for the tool's output: " + probe_os_error(errno);
      (void)child.signal_group(SIGKILL);
      (void)child.wait_blocking();
      return std::unexpected(reason);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        readers[i]->reset();
      }
    }
  }
  auto status = child.wait_blocking();
  if (!status) return std::unexpected("failed to wait for the tool: " + status.error().display());
  run.status = *status;
  return run;
}

std::optional<std::string> probe_tool_version(const std::filesystem::path& program) {
  auto run = run_captured(program, {"--version"}, std::nullopt);
  if (!run) return std::nullopt;
  const std::string text = base::utf8_lossy(run->out.empty() ? run->err : run->out);
  const std::string_view trimmed = base::trim_ascii(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool version_probe_matches(std::string_view reported, std::string_view tested) {
  std::size_t i = 0;
  while (i < reported.size()) {
    if (!is_token_char(reported[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < reported.size() && is_token_char(reported[end])) ++end;
    std::string_view token = reported.substr(i, end - i);
    while (token.starts_with('v')) token.remove_prefix(1);
    if (token == tested) return true;
    i = end;
  }
  return false;
}

std::string describe_exit_status(const proc::ExitStatus& status) {
  if (status.signal) return "terminated by signal";
  return "exit code " + std::to_string(status.code.value_or(-1));
}

std::vector<ToolProbe> probe_required_tools() {
  std::vector<ToolProbe> probes;
  for (const RequiredTool& tool : required_tools()) {
    ToolProbe probe{&tool, find_executable_on_path(tool.name), std::nullopt};
    if (probe.path) probe.version = probe_tool_version(*probe.path);
    probes.push_back(std::move(probe));
  }
  return probes;
}

std::expected<std::filesystem::path, ProjectDirError> resolve_plugin_project_dir(
    const std::optional<std::filesystem::path>& path) {
  std::filesystem::path given;
  if (path) {
    given = *path;
  } else {
    std::error_code ec;
    given = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ProjectDirError{".", probe_os_error(ec.value())});
  }
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(given, ec);
  if (ec) return std::unexpected(ProjectDirError{given.string(), probe_os_error(ec.value())});
  return canonical;
}

}  // namespace ow::cli::commands::plugin_dev
