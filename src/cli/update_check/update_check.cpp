#include "cli/update_check/update_check.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/record/api.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "cli/commands/update/update.hpp"
#include "cli/new_command.hpp"
#include "cli/report.hpp"
#include "config/loader/tolerant.hpp"
#include "core/ids/directories.hpp"
#include "daemon/process_files/path_helpers.hpp"
#include "updater/lock.hpp"
#include "updater/recovery.hpp"
#include "updater/update_seq.hpp"

extern char** environ;

namespace ow::cli::update_check {

namespace fs = std::filesystem;
namespace update = commands::update;

namespace {

constexpr std::chrono::seconds kRequestTimeout{5};

// The network part's failure.
struct CheckError {
  std::variant<updater::FetchError, updater::UpdaterError, std::string> v;   // the string: a version parse
  std::string display() const {
    if (const auto* fetch = std::get_if<updater::FetchError>(&v)) return fetch->display();
    if (const auto* feed = std::get_if<updater::UpdaterError>(&v)) return feed->display();
    return "version parse error: " + std::get<std::string>(v);
  }
};

struct Available {
  std::string current;
  std::string candidate;
};
// The index's sequence number, and the newer version when there is one.
struct NetworkOutcome {
  std::uint64_t seq = 0;
  std::optional<Available> available;
};

bool skip_variable_set() {
  const char* value = std::getenv(std::string(kSkipVariable).c_str());
  return value != nullptr && base::is_valid_utf8(value);
}

std::expected<config::TolerantEffectiveLoad, config::Error> load_config(const std::optional<fs::path>& config_dir) {
  if (config_dir) return config::load_effective_from_explicit_files_tolerant(std::nullopt, *config_dir);
  std::optional<fs::path> project_layer;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    auto canonical = daemon::path_helpers::canonicalize_project_path(cwd);
    project_layer = project_config_dir(canonical ? *canonical : cwd);
  }
  return config::load_effective_from_files_tolerant(global_config_dir_or_user(std::nullopt), project_layer);
}

bool ensure_data_root(const fs::path& root, std::string& error) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (!ec) fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) error = base::os_error_text(ec);
  return !ec;
}

std::expected<NetworkOutcome, CheckError> network_check(std::uint64_t floor, bool stable,
                                                        const update::UpdateSettings& settings) {
  auto network = update::UpdateNetwork::open("ow-update-check", kRequestTimeout);
  if (!network) return std::unexpected(CheckError{updater::FetchError::network(network.error())});
  auto profile = updater::TrustProfile::from_settings(settings.feed_url, settings.public_key);
  if (!profile) return std::unexpected(CheckError{updater::FetchError::network(profile.error())});
  auto index = updater::fetch_and_verify_index(*profile, floor, network->document_fetch(kRequestTimeout, true));
  if (!index) return std::unexpected(CheckError{std::move(index.error())});
  const std::string& offered = stable ? index->channels.stable : index->channels.latest;
  const std::optional<base::SemVer> candidate = base::parse_semver(offered);
  if (!candidate)
    return std::unexpected(CheckError{fmt::format("failed to parse \"{}\": invalid semantic version", offered)});
  auto current = update::parse_version(settings.version);
  if (!current) return std::unexpected(CheckError{std::move(current.error())});
  NetworkOutcome out{index->seq, std::nullopt};
  if (update::is_newer_version(*current, *candidate, false)) out.available = Available{current->text, candidate->text};
  return out;
}

bool write_err(std::string_view text) { return write_all(STDERR_FILENO, text); }

// One line of standard input; none on a read error or at the end of input before any byte.
std::optional<std::string> read_answer() {
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(line);
    if (c == '\n') return line;
    line += c;
  }
}

std::optional<fs::path> running_executable() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const fs::path canonical = fs::canonical(exe, ec);
  if (ec) return std::nullopt;
  return canonical;
}

// This process's arguments as the kernel holds them.
std::vector<std::string> own_arguments() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\0') continue;
    out.push_back(text.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// Replaces the process with the updated executable, same arguments, and the check suppressed.
[[noreturn]] void relaunch(const std::optional<fs::path>& noted) {
  std::error_code ec;
  std::optional<fs::path> path;
  if (noted && fs::is_regular_file(*noted, ec)) path = *noted;
  else if (auto running = running_executable(); running && fs::is_regular_file(*running, ec)) path = *running;
  if (!path) {
    write_err("warning: failed to resolve binary path for re-exec after update\n");
    std::exit(0);
  }
  std::vector<std::string> args = own_arguments();
  if (args.empty()) args.emplace_back();
  args[0] = path->string();
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string prefix = std::string(kSkipVariable) + "=";
  std::string skip = prefix + "1";
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (!std::string_view(*e).starts_with(prefix)) envp.push_back(*e);
  envp.push_back(skip.data());
  envp.push_back(nullptr);
  ::execve(path->c_str(), argv.data(), envp.data());
  write_err(fmt::format("Update applied but failed to re-launch: {}\n", base::os_error_text(errno)));
  write_err("Run `ostrawind` again to start the updated version.\n");
  std::exit(1);
}

}  // namespace

fs::path state_path(const fs::path& data_root) { return data_root / "update_check.json"; }

std::expected<void, std::string> save_state(const fs::path& path, const UpdateCheckState& state) {
  auto written = base::write_file_atomic_exact_mode(path, rl::to_json(state), 0600);
  if (!written) return std::unexpected(written.error().display());
  return {};
}

std::optional<UpdateCheckState> load_state(const fs::path& path) {
  auto text = base::read_file_nofollow(path);
  if (!text) return std::nullopt;
  auto parsed = rl::try_from_json<UpdateCheckState>(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool check_due(std::string_view last_check, base::Timestamp now) {
  auto then = base::parse_rfc3339(last_check);
  if (!then) return true;
  const std::int64_t ahead = then->seconds - now.seconds;
  if (ahead > kToleratedFuture) return true;
  return now.seconds - then->seconds >= kCheckInterval;
}

bool answer_is_yes(std::string_view line) {
  std::size_t start = 0;
  while (start < line.size() && std::isspace(static_cast<unsigned char>(line[start]))) ++start;
  return start < line.size() && std::tolower(static_cast<unsigned char>(line[start])) == 'y';
}

std::expected<void, std::string> maybe_check_and_prompt(const std::optional<fs::path>& config_dir, bool interactive) {
  // 1 to 3.
  if (!interactive || ::isatty(STDIN_FILENO) != 1 || ::isatty(STDERR_FILENO) != 1 || skip_variable_set()) return {};
  auto loaded = load_config(config_dir);
  if (!loaded) {
    OW_LOG_DEBUG(kTarget, "update check: config load failed; skipping (fail-open)", {"e", loaded.error().display()});
    return {};
  }
  const config::ResolvedUpdatesConfig& updates = loaded->effective().config.updates;
  if (!updates.automatic_check) return {};
  const bool stable = updates.channel == config::UpdateChannel::stable;
  // 4 to 8.
  auto data_root = core::data_root();
  if (!data_root) {
    OW_LOG_DEBUG(kTarget, "update check: data_root() failed; skipping (fail-open)", {"e", data_root.error().display()});
    return {};
  }
  auto recovered = updater::recover_from_marker(*data_root / "update");
  if (!recovered)
    OW_LOG_WARN(kTarget, "update check: recovery failed; continuing (fail-open)", {"e", recovered.error().display()});
  else if (*recovered)
    write_err(fmt::format("Recovered from interrupted update: {}\n", updater::recovery_outcome_name(**recovered)));
  if (std::string error; !ensure_data_root(*data_root, error)) {
    OW_LOG_DEBUG(kTarget, "update check: ensure_data_root failed; skipping (fail-open)", {"e", error});
    return {};
  }
  auto lock = updater::UpdateLock::acquire(*data_root / "update.lock");
  if (!lock) {
    OW_LOG_DEBUG(kTarget, "update check: lock acquisition failed; skipping (fail-open)", {"e", lock.error().display()});
    return {};
  }
  std::optional<updater::UpdateLock> held(std::move(*lock));
  auto floor = updater::read_state(*data_root);
  if (!floor) {
    OW_LOG_WARN(kTarget, "update check: corrupt sequence state; skipping (fail-open)", {"e", floor.error().display()});
    return {};
  }
  // 9 and 10.
  const fs::path record_path = state_path(*data_root);
  const std::optional<UpdateCheckState> record = load_state(record_path);
  const base::Timestamp now = base::now_utc();
  if (record && !check_due(record->last_check, now)) return {};
  // 11 to 14: the record is written whatever the network part gave.
  const update::UpdateSettings settings = update::UpdateSettings::of_build();
  auto checked = network_check(*floor, stable, settings);
  if (checked)
    if (auto written = updater::write_state(*data_root, checked->seq); !written)
      OW_LOG_WARN(kTarget, "update check: failed to persist sequence floor; continuing",
                  {"error", written.error().display()});
  const UpdateCheckState next{1, base::format_rfc3339(now, base::TimestampStyle::offset), record ? record->highest_seq : 0};
  if (auto saved = save_state(record_path, next); !saved)
    OW_LOG_WARN(kTarget, "update check: failed to write state file; continuing", {"e", saved.error()});
  held.reset();
  // 15 to 18.
  if (!checked) {
    OW_LOG_DEBUG(kTarget, "update check: network check failed; skipping (fail-open)", {"e", checked.error().display()});
    return {};
  }
  if (!checked->available) return {};
  write_err(fmt::format("Update available: {} → {}\n", checked->available->current, checked->available->candidate));
  write_err("Update now? [y/N] ");
  const std::optional<std::string> answer = read_answer();
  if (!answer || !answer_is_yes(*answer)) return {};
  // 19.
  const std::optional<fs::path> noted = running_executable();
  UpdateArgs args;
  args.channel = stable ? UpdateChannelArg::stable : UpdateChannelArg::latest;
  OW_TRY(update::run(args, config_dir, settings));
  relaunch(noted);
}

}  // namespace ow::cli::update_check
