#include "cli/commands/update/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <boost/json.hpp>
#include <boost/url.hpp>
#include <fmt/format.h>

#include "base/errno_text.hpp"
#include "base/try.hpp"
#include "build_settings/build_settings.hpp"
#include "cli/new_command.hpp"
#include "cli/report.hpp"
#include "config/loader/tolerant.hpp"
#include "core/ids/directories.hpp"
#include "httpc/client.hpp"
#include "httpc/trust_store.hpp"
#include "rt/runtime.hpp"
#include "updater/download.hpp"
#include "updater/extract.hpp"
#include "updater/lock.hpp"
#include "updater/recovery.hpp"
#include "updater/replace.hpp"
#include "updater/sanity.hpp"
#include "updater/update_seq.hpp"

namespace ow::cli::commands::update {

namespace fs = std::filesystem;
using updater::FetchedDocument;
using updater::FetchError;

namespace {

#ifndef OW_VERSION
#define OW_VERSION "0.0.0"
#endif

std::string_view build_target_id() {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

constexpr int kMaxRedirects = 5;

// `location` resolved against `base` as a browser would.
std::optional<std::string> resolve_location(const std::string& base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return std::nullopt;
  boost::urls::url out;
  if (!boost::urls::resolve(*b, *ref, out)) return std::nullopt;
  return std::string(out.buffer());
}

// One GET read into memory under `limit`, following at most five redirects itself so that the
// URL finally answered is known. A length announced above the limit fails before the body is
// read: for documents as a network error, for archives as too large.
struct Fetched {
  std::string body;
  std::string final_url;
  std::optional<std::uint64_t> content_length;
};

rt::Task<std::expected<Fetched, FetchError>> get_capped(const httpc::Client* client, std::string url,
                                                        std::chrono::milliseconds timeout, std::uint64_t limit,
                                                        bool announced_is_network, bool overflow_is_network) {
  std::string current = url;
  for (int redirects = 0;; ++redirects) {
    httpc::Request request;
    request.url = current;
    request.timeout = timeout;
    auto send = client->send(std::move(request));
    auto response = co_await std::move(send);
    if (!response) co_return std::unexpected(FetchError::network(response.error().source_chain()));
    const int status = response->status;
    if (status >= 300 && status < 400 && status != 304) {
      const auto location = response->header("location");
      if (location) {
        if (redirects == kMaxRedirects) co_return std::unexpected(FetchError::network("too many redirects"));
        auto next = resolve_location(current, *location);
        if (!next) co_return std::unexpected(FetchError::network("invalid redirect location"));
        current = std::move(*next);
        continue;
      }
    }
    if (status == 404) co_return std::unexpected(FetchError::not_found(url));
    if (status < 200 || status > 299) co_return std::unexpected(FetchError::http(static_cast<std::uint16_t>(status), url));
    std::optional<std::uint64_t> content_length;
    if (auto length = response->header("content-length")) {
      std::uint64_t announced = 0;
      if (auto parsed = updater::parse_u64(*length)) announced = *parsed;
      content_length = announced;
      if (announced > limit) {
        if (announced_is_network)
          co_return std::unexpected(
              FetchError::network(fmt::format("response too large: {} bytes (limit {})", announced, limit)));
        co_return std::unexpected(FetchError::body_too_large(announced, limit));
      }
    }
    Fetched doc{{}, current, content_length};
    while (true) {
      auto next = response->body.next();
      auto chunk = co_await std::move(next);
      if (!chunk) co_return std::unexpected(FetchError::network(chunk.error().source_chain()));
      if (!*chunk) break;
      const std::uint64_t total = doc.body.size() + (*chunk)->size();
      if (total > limit) {
        if (overflow_is_network)
          co_return std::unexpected(FetchError::network(fmt::format("response exceeded {} byte limit", limit)));
        co_return std::unexpected(FetchError::body_too_large(total, limit));
      }
      doc.body += **chunk;
    }
    co_return doc;
  }
}

bool write_err(std::string_view text) { return write_all(STDERR_FILENO, text); }

std::string_view channel_text(UpdateChannelArg channel) {
  return channel == UpdateChannelArg::stable ? "stable" : "latest";
}

UpdateChannelArg configured_channel(const std::optional<fs::path>& config_dir) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  auto loaded = config_dir ? config::load_effective_from_explicit_files_tolerant(std::nullopt, *config_dir)
                           : config::load_effective_from_files_tolerant(global_config_dir_or_user(std::nullopt),
                                                                        project_config_dir(cwd));
  if (!loaded) {
    write_err(fmt::format("Warning: could not load config ({}); using the default update channel 'latest'. Pass "
                          "--channel to choose a channel without loading config.\n",
                          loaded.error().display()));
    return UpdateChannelArg::latest;
  }
  for (const auto& warning : loaded->quarantine_warnings()) write_err(warning.note_line() + "\n");
  return loaded->effective().config.updates.channel == config::UpdateChannel::stable ? UpdateChannelArg::stable
                                                                                     : UpdateChannelArg::latest;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Build metadata as the final tie-break: numbers before words, numbers by value and then by
// fewer leading zeros, words byte by byte, a shorter list first.
std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t shared = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < shared; ++i) {
    const bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    if (!an) {
      if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
      continue;
    }
    const std::string_view x = std::string_view(a[i]).substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
    const std::string_view y = std::string_view(b[i]).substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
    if (auto c = x.size() <=> y.size(); c != 0) return c;
    if (auto c = x.compare(y) <=> 0; c != 0) return c;
    if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;   // more leading zeros orders later
  }
  return a.size() <=> b.size();
}

struct Outcome {
  enum class Status { up_to_date, update_available, updated };
  Status status = Status::up_to_date;
  std::string current;
  std::optional<std::string> candidate;
  UpdateChannelArg channel = UpdateChannelArg::latest;
};

std::string report_text(const Outcome& o, const UpdateArgs& args) {
  if (args.format == UpdateFormatArg::json) {
    try {
      const char* status = o.status == Outcome::Status::up_to_date         ? "up_to_date"
                           : o.status == Outcome::Status::update_available ? "update_available"
                                                                           : "updated";
      boost::json::object out;
      out["status"] = status;
      out["current_version"] = o.current;
      out["available_version"] = o.candidate ? boost::json::value(*o.candidate) : boost::json::value(nullptr);
      out["channel"] = channel_text(o.channel);
      out["target_version"] = args.target_version ? boost::json::value(*args.target_version) : boost::json::value(nullptr);
      return boost::json::serialize(out) + "\n";
    } catch (const std::exception&) {
      return "{\"status\":\"error\"}\n";
    }
  }
  switch (o.status) {
    case Outcome::Status::up_to_date:
      return args.check ? fmt::format("Ostrawind {} is up to date\n", o.current)
                        : fmt::format("Ostrawind {} is already up to date\n", o.current);
    case Outcome::Status::update_available:
      return fmt::format("Update available: {} → {} (channel: {})\n", o.current, o.candidate.value_or(""),
                         channel_text(o.channel));
    case Outcome::Status::updated:
      return fmt::format("Updated ostrawind {} → {}\n", o.current, o.candidate.value_or(""));
  }
  return {};
}

std::expected<fs::path, std::string> executable_path() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("failed to resolve current executable: " + base::os_error_text(ec));
  const fs::path canonical = fs::canonical(exe, ec);
  if (ec) return std::unexpected("failed to canonicalize binary path: " + base::os_error_text(ec));
  return canonical;
}

// Download, extract, the pre-check of a copy in the update directory, then the replacement of
// the running executable with the extracted bytes (not the archive).
std::expected<void, std::string> install(const updater::TrustProfile& profile, const updater::UpdateCandidate& candidate,
                                         const updater::ArchiveFetchFn& fetch, const fs::path& exe,
                                         const fs::path& update_dir, const UpdateSettings& settings) {
  auto archive = updater::download_archive(profile, candidate, fetch);
  if (!archive) return std::unexpected(archive.error().display());
  auto executable = updater::extract_binary(*archive, settings.target_id);
  if (!executable) return std::unexpected(executable.error().display());
  archive->clear();
  const std::string prefix = "failed to write pre-check temp file: ";
  std::error_code ec;
  fs::create_directories(update_dir, ec);
  if (ec) return std::unexpected(prefix + base::os_error_text(ec));
  const fs::path precheck = update_dir / "update-precheck.bin";
  {
    base::UniqueFd fd(::open(precheck.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (fd.get() < 0)
      return std::unexpected(prefix + fmt::format("failed to create pre-check binary {}: {}", precheck.string(),
                                                  base::os_error_text(errno)));
    if (!write_all(fd.get(), *executable))
      return std::unexpected(prefix + fmt::format("failed to write pre-check binary {}: {}", precheck.string(),
                                                  base::os_error_text(errno)));
    if (::fchmod(fd.get(), 0755) != 0)
      return std::unexpected(prefix + fmt::format("failed to set permissions on pre-check binary {}: {}",
                                                  precheck.string(), base::os_error_text(errno)));
  }
  const std::optional<std::string> team =
      settings.codesign_team_id.empty() ? std::nullopt : std::optional<std::string>(settings.codesign_team_id);
  auto sane = updater::sanity_check(precheck, candidate.version.text, settings.target_id, team);
  fs::remove(precheck, ec);
  if (!sane) return std::unexpected("update sanity check failed: " + sane.error().display());
  auto replaced = updater::perform_replacement(*executable, exe, update_dir, candidate.version.text, settings.target_id);
  if (!replaced) return std::unexpected(replaced.error().display());
  return {};
}

}  // namespace

struct UpdateNetwork::Impl {
  std::unique_ptr<rt::Runtime> runtime;
  httpc::Client client;
};

UpdateNetwork::UpdateNetwork(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UpdateNetwork::UpdateNetwork(UpdateNetwork&&) noexcept = default;
UpdateNetwork& UpdateNetwork::operator=(UpdateNetwork&&) noexcept = default;
UpdateNetwork::~UpdateNetwork() = default;

std::expected<UpdateNetwork, std::string> UpdateNetwork::open(std::string_view runtime_name,
                                                              std::chrono::milliseconds total_timeout) {
  httpc::ClientConfig config;
  config.total_timeout = total_timeout;
  // Redirects are followed by get_capped, which needs the URL finally answered.
  config.follow_redirects = false;
  httpc::TrustBundle bundle = httpc::build_trust_bundle({});
  if (!bundle.pem.empty()) config.trust_pem = std::move(bundle.pem);
  try {
    auto runtime = std::make_unique<rt::Runtime>(
        rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread, .thread_name = std::string(runtime_name)});
    return UpdateNetwork(std::make_unique<Impl>(Impl{std::move(runtime), httpc::Client(std::move(config))}));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("failed to build the update command's current-thread runtime: ") + e.what());
  }
}

updater::FetchFn UpdateNetwork::document_fetch(std::chrono::milliseconds timeout, bool overflow_is_network) const {
  Impl* impl = impl_.get();
  return [impl, timeout, overflow_is_network](const std::string& url) -> std::expected<FetchedDocument, FetchError> {
    auto got = OW_TRY(impl->runtime->block_on(get_capped(&impl->client, url, timeout, kDocumentLimit, true, overflow_is_network)));
    return FetchedDocument{std::move(got.body), std::move(got.final_url)};
  };
}

// The archive, read into memory in full under the 1 GiB cap, then handed over as a reader.
updater::ArchiveFetchFn UpdateNetwork::archive_fetch() const {
  Impl* impl = impl_.get();
  return [impl](const std::string& url) -> std::expected<updater::ArchiveDownload, FetchError> {
    auto got = OW_TRY(impl->runtime->block_on(get_capped(&impl->client, url, std::chrono::seconds(300), kArchiveLimit, false, false)));
    return updater::ArchiveDownload{got.content_length, std::move(got.final_url),
                                    updater::memory_reader(std::move(got.body))};
  };
}

UpdateSettings UpdateSettings::of_build() {
  return UpdateSettings{std::string(build_settings::update_feed_url()), std::string(build_settings::update_public_key()),
                        OW_VERSION, std::string(build_target_id()),
                        std::string(build_settings::update_codesign_team_id())};
}

std::expected<base::SemVer, std::string> parse_version(std::string_view text) {
  const auto strip_v = [](std::string_view s) {
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    return s;
  };
  std::string_view rest = strip_v(text);
  std::string_view last;
  for (std::size_t i = 0; i < rest.size();) {
    while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
    if (i > start) last = rest.substr(start, i - start);
  }
  const std::string_view word = strip_v(last.empty() ? rest : last);
  auto parsed = base::parse_semver(word);
  if (!parsed)
    return std::unexpected(fmt::format("failed to parse current version \"{}\": invalid semantic version \"{}\"", text,
                                       word));
  return std::move(*parsed);
}

bool is_newer_version(const base::SemVer& current, const base::SemVer& candidate, bool bypass) {
  if (bypass) return true;
  if (auto c = base::semver_precedence(candidate, current); c != 0) return c > 0;
  return compare_build(candidate.build, current.build) > 0;
}

std::expected<bool, std::string> run(const UpdateArgs& args, const std::optional<fs::path>& config_dir,
                                     const UpdateSettings& settings) {
  auto exe = OW_TRY(executable_path());
  auto data_root = core::data_root();
  if (!data_root) return std::unexpected("failed to resolve data directory: " + data_root.error().display());
  const fs::path update_dir = *data_root / "update";
  if (!update_dir.has_parent_path()) return std::unexpected(std::string("failed to resolve update data root"));
  auto lock = updater::UpdateLock::acquire(update_dir.parent_path() / "update.lock");
  if (!lock) return std::unexpected("failed to acquire update lock: " + lock.error().display());
  auto network = OW_TRY(UpdateNetwork::open("ow-update", std::chrono::seconds(300)));
  const UpdateChannelArg channel = args.channel ? *args.channel : configured_channel(config_dir);
  auto recovered = updater::recover_from_marker(update_dir);
  if (!recovered) return std::unexpected("update recovery failed: " + recovered.error().display());
  if (*recovered)
    write_err(fmt::format("Recovered from interrupted update: {}\n", updater::recovery_outcome_name(**recovered)));

  auto current = OW_TRY(parse_version(settings.version));
  auto profile = updater::TrustProfile::from_settings(settings.feed_url, settings.public_key);
  if (!profile) {
    // The product's key is checked when the build is configured; only a test build's can fail here.
    write_err("embedded production public key is valid (checked at build time): " + profile.error() + "\n");
    std::abort();
  }
  const auto fetch = network.document_fetch(std::chrono::seconds(30), false);

  auto floor = updater::read_state(*data_root);
  if (!floor) return std::unexpected("anti-rollback sequence state error: " + floor.error().display());
  auto index = updater::fetch_and_verify_index(*profile, *floor, fetch);
  if (!index) return std::unexpected(index.error().display());
  if (auto written = updater::write_state(*data_root, index->seq); !written)
    return std::unexpected("anti-rollback sequence state error: " + written.error().display());

  const std::string version = args.target_version
                                  ? *args.target_version
                                  : (channel == UpdateChannelArg::stable ? index->channels.stable : index->channels.latest);
  auto manifest = updater::fetch_and_verify_manifest(*profile, version, index->required_keys, fetch);
  if (!manifest) return std::unexpected(manifest.error().display());
  auto candidate = updater::UpdateCandidate::from_manifest(std::move(*manifest), settings.target_id);
  if (!candidate) return std::unexpected(candidate.error().display());
  const bool newer = is_newer_version(current, candidate->version, args.target_version.has_value());

  Outcome outcome{Outcome::Status::up_to_date, current.text, std::nullopt, channel};
  if (newer) {
    outcome.candidate = candidate->version.text;
    outcome.status = Outcome::Status::update_available;
    if (!args.check) {
      OW_TRY(install(*profile, *candidate, network.archive_fetch(), exe, update_dir, settings));
      outcome.status = Outcome::Status::updated;
    }
  }
  (void)write_all(STDOUT_FILENO, report_text(outcome, args));
  return outcome.status == Outcome::Status::update_available && args.check;
}

int run_command(const UpdateArgs& args, const std::optional<fs::path>& config_dir) {
  auto done = run(args, config_dir, UpdateSettings::of_build());
  if (!done) {
    print_error(done.error());
    return 2;
  }
  return *done ? 1 : 0;
}

}  // namespace ow::cli::commands::update
