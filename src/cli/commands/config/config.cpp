#include "cli/commands/config/config.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <system_error>
#include <utility>

#include "base/file_ops.hpp"
#include "base/text_space.hpp"
#include "base/try.hpp"
#include "cli/tui/editor_shellout/editor_shellout.hpp"
#include "config/authored_config.hpp"
#include "config/loader/discovery.hpp"
#include "config/loader/effective/load.hpp"
#include "config/loader/environment.hpp"
#include "config/loader/layered.hpp"
#include "config/vision_split.hpp"
#include "proc/child.hpp"

namespace ow::cli::commands::config_command {
namespace fs = std::filesystem;
namespace cfg = ow::config;

namespace {

constexpr int kMaxEditAttempts = 10;
constexpr std::string_view kEditPrefix = ".config-edit-";

void config_eprint_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)write_all(STDERR_FILENO, line);
}

void config_print_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)write_all(STDOUT_FILENO, line);
}

std::string config_os_text(int error_number) {
  base::FileError e;
  e.error_number = error_number;
  return e.os_message();
}

// The context line first, the loader's diagnostics below it.
std::string config_wrapped(std::string_view context, const cfg::Error& error) {
  return std::string(context) + "\n\nCaused by:\n    " + error.display();
}

std::expected<fs::path, std::string> config_current_dir() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) return std::unexpected("failed to resolve current directory: " + config_os_text(ec.value()));
  return cwd;
}

std::string facet_line(const std::optional<cfg::SessionConfig>& session) {
  if (session && session->default_facet) return "active_session.default_facet (info): " + *session->default_facet;
  return "active_session.default_facet (info): <unset> — daemon startup falls back to 'execute'";
}

void print_split_warnings(const cfg::EffectiveConfig& effective) {
  for (const auto& split : cfg::config_vision_tool_result_splits(effective))
    config_print_line("warning: vision tool-result split: " + cfg::split_warning_line(split));
}

std::string no_user_dir_text() {
  return "no user config directory is available; set XDG_CONFIG_HOME or HOME, or pass root --config-dir <dir>";
}

CommandOutcome validate_layers(const ConfigArgs& args, const std::optional<fs::path>& dir) {
  if (args.user) {
    std::optional<fs::path> user = dir ? dir : cfg::user_config_dir();
    if (!user) return report(no_user_dir_text());
    constexpr std::string_view kContext = "ostrawind config validate --user failed";
    auto authored = cfg::load_authored_from_files(user, std::nullopt);
    if (!authored) return report(config_wrapped(kContext, authored.error()));
    auto effective = cfg::load_effective_from_files(user, std::nullopt);
    if (!effective) return report(config_wrapped(kContext, effective.error()));
    config_print_line("user config valid: " + user->string());
    config_print_line(facet_line(authored->active_session));
    print_split_warnings(*effective);
    return {};
  }
  auto cwd = config_current_dir();
  if (!cwd) return report(cwd.error());
  const fs::path project = *cwd / ".ostrawind";
  if (args.project) {
    constexpr std::string_view kContext = "ostrawind config validate --project failed";
    if (auto checked = cfg::validate_project_config(project); !checked) return report(config_wrapped(kContext, checked.error()));
    auto authored = cfg::load_authored_from_explicit_files(std::nullopt, project);
    if (!authored) return report(config_wrapped(kContext, authored.error()));
    config_print_line("project config valid: " + project.string());
    config_print_line(facet_line(authored->active_session));
    // The warnings are advice: a project layer that cannot stand alone has none.
    if (auto effective = cfg::load_effective_from_explicit_files(std::nullopt, project)) print_split_warnings(*effective);
    return {};
  }
  auto effective = cfg::load_effective_from_files(dir, project);
  if (!effective) return report(config_wrapped("ostrawind config validate failed", effective.error()));
  config_print_line("merged config valid");
  config_print_line(facet_line(effective->config.active_session));
  print_split_warnings(*effective);
  return {};
}

// ---- edit ----

std::expected<fs::path, std::string> config_file_in(const fs::path& dir, ConfigFormat format) {
  auto found = cfg::discover_in(dir);
  if (!found) return std::unexpected(found.error().display());
  if (*found) return **found;
  return dir / ("config." + std::string(format_extension(format)));
}

std::expected<EditTarget, std::string> edit_target(const ConfigArgs& args, const std::optional<fs::path>& dir) {
  if (args.user) return resolve_user_config_dir(dir);
  fs::path location;
  if (dir) {
    location = *dir;
  } else {
    auto cwd = OW_TRY(config_current_dir());
    location = cwd / ".ostrawind";
  }
  auto file = OW_TRY(config_file_in(location, args.format));
  return EditTarget{file, location, true};
}

fs::path config_parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

void remove_stale_copies(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    config_eprint_line("warning: failed to scan config directory for stale temp files: " + config_os_text(ec.value()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->path().filename().string().starts_with(kEditPrefix)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) config_eprint_line("warning: failed to remove stale temp file " + it->path().string() + ": " + config_os_text(rm.value()));
  }
}

std::string config_extension_of(const fs::path& target) {
  std::string ext = target.extension().string();
  if (ext.size() <= 1) return "yaml";
  return ext.substr(1);
}

std::expected<std::optional<std::string>, int> read_config_bytes(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(errno);
  }
  std::string out;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return std::unexpected(error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

// The editing copy beside the target; removed when dropped unless released by the install.
class EditCopy {
 public:
  explicit EditCopy(fs::path path) : path_(std::move(path)) {}
  EditCopy(const EditCopy&) = delete;
  EditCopy& operator=(const EditCopy&) = delete;
  ~EditCopy() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

std::expected<void, std::string> seed_copy(int fd, const fs::path& copy, const fs::path& target, ConfigFormat format) {
  std::error_code ec;
  std::string bytes;
  bool existing = fs::is_regular_file(target, ec);
  if (existing) {
    auto read = read_config_bytes(target);
    if (!read) return std::unexpected("failed to read existing config " + target.string() + ": " + config_os_text(read.error()));
    bytes = read->value_or("");
  } else {
    bytes = placeholder_text(format);
  }
  if (!write_all(fd, bytes)) {
    const std::string why = config_os_text(errno);
    return std::unexpected(existing ? "failed to seed temp file: " + why : "failed to write skeleton to temp file: " + why);
  }
  if (auto flushed = base::full_flush(fd, copy); !flushed)
    return std::unexpected("failed to sync temp file: " + flushed.error().os_message());
  return {};
}

// The editor's failure text, or none when it exited successfully.
std::optional<std::string> run_editor(const fs::path& file) {
  namespace es = cli::tui::editor_shellout;
  const std::string command = es::editor_from_env("EDITOR").value_or("vi");
  std::vector<std::string> words = es::split_editor_command(command);
  if (words.empty()) return "EDITOR resolved to a value with no program after whitespace split";
  proc::SpawnOptions options;
  options.program = words.front();
  options.args.assign(words.begin() + 1, words.end());
  options.args.push_back(file.string());
  options.stdin_mode = proc::Stdio::inherit;
  options.stdout_mode = proc::Stdio::inherit;
  options.stderr_mode = proc::Stdio::inherit;
  // The editor reads the terminal, so it stays in its foreground group.
  options.own_process_group = false;
  auto child = proc::spawn(options);
  if (!child) return "failed to spawn editor `" + options.program + "`: " + child.error().error.display();
  auto status = child->wait_blocking();
  if (!status) return "failed to spawn editor `" + options.program + "`: " + status.error().display();
  if (!status->success())
    return "editor `" + options.program + "` exited with status " + es::exit_status_text(status->code, status->signal);
  return std::nullopt;
}

// A private directory under the system's temporary directory, removed when dropped.
class ValidationDir {
 public:
  static std::expected<ValidationDir, std::string> create() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string pattern = (base / "ostrawind-config-validate-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(config_os_text(errno));
    return ValidationDir(fs::path(pattern));
  }
  ValidationDir(ValidationDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ValidationDir& operator=(ValidationDir&&) = delete;
  ValidationDir(const ValidationDir&) = delete;
  ~ValidationDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit ValidationDir(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// The attempt's problem, or none when the copy validates.
std::optional<std::string> validate_copy(const EditCopy& copy, const EditTarget& target) {
  std::error_code ec;
  if (!fs::exists(copy.path(), ec)) return "editor did not save the file; nothing to validate";
  auto dir = ValidationDir::create();
  if (!dir) return "failed to create validation temp dir: " + dir.error();
  fs::path name = target.file.filename();
  if (name.empty()) name = "config.yaml";
  fs::copy_file(copy.path(), dir->path() / name, fs::copy_options::overwrite_existing, ec);
  if (ec) return "failed to copy temp config to validation dir: " + config_os_text(ec.value());
  auto loaded = target.project_layer ? cfg::load_effective_from_files(std::nullopt, dir->path())
                                     : cfg::load_effective_from_explicit_files(dir->path(), std::nullopt);
  if (!loaded) return loaded.error().display();
  return std::nullopt;
}

CommandOutcome install_edited(EditCopy& copy, const EditTarget& target) {
  auto fresh = read_config_bytes(copy.path());
  if (!fresh || !*fresh)
    return report("failed to read validated temp config " + copy.path().string() + ": " +
                  config_os_text(fresh ? ENOENT : fresh.error()));
  auto current = read_config_bytes(target.file);
  if (!current) return report("failed to read current config " + target.file.string() + ": " + config_os_text(current.error()));
  if (config_content_differs(*current, **fresh)) {
    auto backup = archive_config_file(target.file);
    if (!backup) return report(backup.error());
    if (*backup) config_eprint_line("Backed up config to " + (*backup)->string());
  }
  if (auto mode = set_private_config_permissions(copy.path()); !mode) return report(mode.error());
  std::error_code ec;
  fs::rename(copy.path(), target.file, ec);
  if (ec) return report("failed to install config at " + target.file.string() + ": " + config_os_text(ec.value()));
  copy.release();
  const fs::path dir = config_parent_or_dot(target.file);
  if (auto synced = sync_file(dir); !synced)
    return report("failed to sync config directory " + dir.string() + ": " + synced.error());
  if (auto mode = set_private_config_permissions(target.file); !mode) return report(mode.error());
  return {};
}

CommandOutcome edit_layer(const ConfigArgs& args, const std::optional<fs::path>& dir) {
  auto target = edit_target(args, dir);
  if (!target) return report(target.error());
  const fs::path parent = config_parent_or_dot(target->file);
  remove_stale_copies(parent);
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return report("failed to create config directory " + parent.string() + ": " + config_os_text(ec.value()));

  static std::atomic<std::uint64_t> counter{0};
  const fs::path copy_path = parent / (std::string(kEditPrefix) + std::to_string(::getpid()) + "-" +
                                       std::to_string(++counter) + "." + config_extension_of(target->file));
  int fd = ::open(copy_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return report("failed to create temp file " + copy_path.string() + ": " + config_os_text(errno));
  EditCopy copy(copy_path);
  auto seeded = seed_copy(fd, copy_path, target->file, args.format);
  ::close(fd);
  if (!seeded) return report(seeded.error());
  if (auto mode = set_private_config_permissions(copy_path); !mode) return report(mode.error());

  for (int attempt = 1; attempt <= kMaxEditAttempts; ++attempt) {
    if (auto failed = run_editor(copy_path)) config_eprint_line(*failed);
    std::optional<std::string> problem = validate_copy(copy, *target);
    if (!problem) return install_edited(copy, *target);
    config_eprint_line("Config validation failed:");
    config_eprint_line(*problem);
    if (!write_all(STDERR_FILENO, "(R)eopen editor or (C)ancel? [r]: "))
      return report("failed to flush prompt: " + config_os_text(errno));
    std::string answer;
    std::getline(std::cin, answer);
    if (std::cin.bad()) return report("failed to read prompt response: " + config_os_text(errno));
    std::cin.clear();
    const std::string choice = std::string(base::trim_ascii(answer));
    if (choice == "c" || choice == "C") return report("config edit cancelled; no changes made");
  }
  return report("config edit failed after " + std::to_string(kMaxEditAttempts) + " attempts; no changes made");
}

}  // namespace

std::optional<fs::path> config_dir_option(const ConfigArgs& args, const std::optional<fs::path>& config_dir) {
  if (config_dir) return config_dir;
  return args.global_config;
}

std::expected<EditTarget, std::string> resolve_user_config_dir(const std::optional<fs::path>& dir) {
  std::optional<fs::path> user = dir ? dir : cfg::user_config_dir();
  if (!user) return std::unexpected(no_user_dir_text());
  auto file = OW_TRY(config_file_in(*user, ConfigFormat::yaml));
  return EditTarget{file, *user, false};
}

std::string_view format_extension(ConfigFormat format) {
  switch (format) {
    case ConfigFormat::toml:
      return "toml";
    case ConfigFormat::json5:
      return "json5";
    case ConfigFormat::yaml:
      break;
  }
  return "yaml";
}

std::string placeholder_text(ConfigFormat format) {
  const std::string mark = format == ConfigFormat::json5 ? "// " : "# ";
  return mark + "Ostrawind config placeholder.\n" + mark + "Replace this file with a valid config before saving.\n" +
         mark + "Reference: docs/config_reference.md\n";
}

CommandOutcome run(const ConfigArgs& args, const std::optional<fs::path>& config_dir) {
  const std::optional<fs::path> dir = config_dir_option(args, config_dir);
  if (args.command == ConfigSubcommand::edit) return edit_layer(args, dir);
  return validate_layers(args, dir);
}

}  // namespace ow::cli::commands::config_command
