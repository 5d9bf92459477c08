#include "copilot/runtime.hpp"

#include "base/digest.hpp"
#include "base/errno_text.hpp"
#include "base/file_ops.hpp"
#include "base/hex.hpp"
#include "base/try.hpp"
#include "base/write_all.hpp"
#include "base/log/log.hpp"
#include "build_settings/build_settings.hpp"
#include "core/ids/directories.hpp"
#include "httpc/client.hpp"
#include "httpc/trust_store.hpp"
#include "proc/child.hpp"
#include "rt/blocking.hpp"
#include "rt/runtime.hpp"
#include "rt/timeout.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <boost/json.hpp>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

extern char** environ;

namespace ow::copilot {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLogTarget = "ostrawind_copilot::runtime";
constexpr std::string_view kReleasePath = "/github/copilot-cli/releases/download/v1.0.121-1";
constexpr const char* kManifest = ".verified.json";
// Large enough for the digest to run on libcrypto (base::Sha256 hands it pieces of 1 MiB and more).
constexpr std::size_t kHashBlock = std::size_t{1} << 20;

#if defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
constexpr std::string_view kArch = "x64";
#endif

std::string optional_env(const char* name, std::optional<std::string>& out) {
  const char* value = std::getenv(name);
  if (value) out = value;
  return {};
}

bool is_lower_hex_digest(std::string_view digest) {
  return digest.size() == 64 &&
         std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

base::UniqueFd open_lock_file(const fs::path& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
}

int flock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Waits for a blocking job; a job that threw or was cancelled becomes an I/O error for `path`.
// The jobs are made by the plain start_* functions below, never by a lambda inside a coroutine
// (gcc 12 frees such captures twice).
template <class T>
rt::Task<std::expected<T, RuntimeError>> joined(rt::JoinHandle<std::expected<T, RuntimeError>> handle, fs::path path) {
  auto result = co_await handle.join();
  if (!result) co_return std::unexpected(join_error(result.error(), path));
  co_return std::move(*result);
}

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + "s"; }

std::string download_error(const httpc::TransportError& error) {
  if (error.is_timeout) return "request timeout after " + seconds_text(RuntimeManager::kRequestTimeout);
  if (error.is_connect) return "connect timeout after " + seconds_text(RuntimeManager::kConnectTimeout) + ": " + error.message;
  return error.message;
}

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

std::expected<base::UniqueFd, RuntimeError> take_install_lock(const fs::path& path) {
  base::UniqueFd fd = open_lock_file(path);
  if (!fd.valid()) return std::unexpected(io_error(path, errno));
  if (flock_retrying(fd.get(), LOCK_EX) != 0) return std::unexpected(io_error(path, errno));
  return fd;
}

std::string spawn_detail(int error_number, const std::string& text) {
  switch (error_number) {
    case ENOENT: return "the executable, its program interpreter or a required library is missing (os error 2)";
    case ENOEXEC: return "it is not an executable program (os error 8)";
    case EACCES: return "permission denied (os error 13)";
    default: return text.empty() ? base::os_error_text(error_number) : text;
  }
}

struct ProbeHome {
  fs::path path;
  ~ProbeHome() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

std::atomic<std::uint64_t> probe_counter{0};

struct LockRegistry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<PinLockHandle::Slot>> slots;
};

LockRegistry& lock_registry() {
  static LockRegistry registry;
  return registry;
}

std::string lock_key(const fs::path& pin_dir) {
  std::error_code error;
  fs::path canonical = fs::canonical(pin_dir, error);
  return ((error ? pin_dir : canonical) / ".lock").string();
}

}  // namespace

struct PinLockHandle::Slot {
  std::mutex acquire;
  std::mutex state;
  std::optional<base::UniqueFd> file;
  std::size_t handles = 0;
};

std::vector<Pin> builtin_pins() {
  std::string target = "linux-" + std::string(kArch);
  return {Pin{"1.0.121-1-" + target, target, "copilot-" + target + ".tar.gz",
              std::string(build_settings::copilot_pin_sha256()), "copilot"}};
}

std::string default_base_url() {
  std::string host(build_settings::copilot_release_host());
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) return {};
  return host + std::string(kReleasePath);
}

fs::path default_runtime_root() {
  std::optional<std::string> xdg, home;
  optional_env("XDG_CACHE_HOME", xdg);
  optional_env("HOME", home);
  auto root = core::resolve_cache_root(xdg, home);
  return (root ? *root : fs::path(".cache/ostrawind")) / "copilot-runtime";
}

ProbeOutcome process_probe(const fs::path& executable, std::chrono::milliseconds limit) {
  using K = ProbeOutcome::Kind;
  std::uint64_t n = probe_counter.fetch_add(1);
  ProbeHome home{fs::temp_directory_path() / ("ostrawind-copilot-probe-" + std::to_string(::getpid()) + "-" + std::to_string(n))};
  if (::mkdir(home.path.c_str(), 0700) != 0) {
    int error = errno;
    home.path.clear();  // not ours: an existing directory is left alone
    return {K::spawn_failed, 0, error, {}};
  }
  std::vector<std::string> environment;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::string_view(*entry).starts_with("COPILOT_HOME=")) continue;
    environment.emplace_back(*entry);
  }
  environment.push_back("COPILOT_HOME=" + home.path.string());
  proc::SpawnOptions options;
  options.program = executable.string();
  options.args = {"--help"};
  options.environment = std::move(environment);
  options.stdin_mode = proc::Stdio::null;
  options.stdout_mode = proc::Stdio::null;
  options.stderr_mode = proc::Stdio::null;
  auto child = proc::spawn(options);
  if (!child) return {K::spawn_failed, 0, child.error().error.code, {}};
  try {
    // A private current-thread runtime: the probe runs on a blocking-pool thread, which must not
    // drive the process's own runtime.
    rt::Runtime runtime(rt::RuntimeOptions{.flavor = rt::RuntimeFlavor::current_thread});
    auto waited = runtime.block_on(rt::timeout(limit, child->wait()));
    if (!waited) {
      (void)child->signal_group(SIGKILL);
      (void)child->wait_blocking();
      return {K::timed_out};
    }
    if (!*waited) return {K::spawn_failed, 0, waited->error().code, {}};
    const proc::ExitStatus& status = **waited;
    if (status.code == 0) return {K::success};
    if (status.signal) return {K::signaled};
    return {K::exited, status.code.value_or(-1)};
  } catch (const std::exception& e) {
    (void)child->signal_group(SIGKILL);
    (void)child->wait_blocking();
    return {K::spawn_failed, 0, 0, e.what()};
  }
}

void record_probe(const Pin& pin, const ProbeOutcome& outcome, FailureList& failures,
                  std::optional<std::string>& timed_out) {
  using K = ProbeOutcome::Kind;
  switch (outcome.kind) {
    case K::success: return;
    case K::exited: failures.emplace_back(pin.id, "exited with status " + std::to_string(outcome.exit_code)); return;
    case K::signaled: failures.emplace_back(pin.id, "terminated by signal"); return;
    case K::timed_out: timed_out = pin.id; return;
    case K::spawn_failed:
      failures.emplace_back(pin.id, "could not start: " + spawn_detail(outcome.error_number, outcome.error_text));
      return;
  }
}

PinLockHandle& PinLockHandle::operator=(PinLockHandle&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

PinLockHandle::~PinLockHandle() { release(); }

void PinLockHandle::release() {
  if (!slot_) return;
  std::lock_guard lock(slot_->state);
  std::size_t before = slot_->handles;
  if (slot_->handles > 0) --slot_->handles;
  if (before <= 1) slot_->file.reset();
  slot_.reset();
}

std::expected<PinLockHandle, RuntimeError> acquire_pin_lock(const fs::path& pin_dir) {
  std::error_code error;
  fs::create_directories(pin_dir, error);
  if (error) return std::unexpected(io_error(pin_dir, error));
  std::shared_ptr<PinLockHandle::Slot> slot;
  {
    auto& registry = lock_registry();
    std::lock_guard lock(registry.mutex);
    auto& entry = registry.slots[lock_key(pin_dir)];
    if (!entry) entry = std::make_shared<PinLockHandle::Slot>();
    slot = entry;
  }
  std::lock_guard acquiring(slot->acquire);
  {
    std::lock_guard state(slot->state);
    if (slot->file) {
      ++slot->handles;
      return PinLockHandle(slot);
    }
  }
  fs::path lock_path = pin_dir / ".lock";
  base::UniqueFd fd = open_lock_file(lock_path);
  if (!fd.valid()) return std::unexpected(io_error(lock_path, errno));
  if (flock_retrying(fd.get(), LOCK_SH) != 0) return std::unexpected(io_error(lock_path, errno));
  std::lock_guard state(slot->state);
  slot->file = std::move(fd);
  ++slot->handles;
  return PinLockHandle(slot);
}

std::size_t pin_lock_handles(const fs::path& pin_dir) {
  auto& registry = lock_registry();
  std::lock_guard lock(registry.mutex);
  auto found = registry.slots.find(lock_key(pin_dir));
  if (found == registry.slots.end()) return 0;
  std::lock_guard state(found->second->state);
  return found->second->file ? found->second->handles : 0;
}

fs::path pins_dir(const fs::path& root) { return root / "pins"; }

std::expected<void, RuntimeError> cleanup_stale_pins(const fs::path& root, const fs::path& keep) {
  fs::path pins = pins_dir(root);
  std::vector<fs::path> known;
  for (const Pin& pin : builtin_pins()) known.push_back(pins / pin.id);
  std::error_code error;
  fs::directory_iterator it(pins, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(io_error(pins, error));
  }
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return std::unexpected(io_error(pins, error));
    const fs::path dir = it->path();
    // Only real directories: a symbolic link would have us create and truncate .lock, and
    // remove what it points at, outside the cache.
    std::error_code status_error;
    auto status = fs::symlink_status(dir, status_error);
    if (status_error || status.type() != fs::file_type::directory) continue;
    if (dir == keep || std::find(known.begin(), known.end(), dir) != known.end()) continue;
    fs::path lock_path = dir / ".lock";
    base::UniqueFd fd = open_lock_file(lock_path);
    if (!fd.valid()) return std::unexpected(io_error(lock_path, errno));
    if (flock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;
      return std::unexpected(io_error(lock_path, errno));
    }
    fd = base::UniqueFd();
    fs::remove_all(dir, error);
    if (error) return std::unexpected(io_error(dir, error));
  }
  if (error) return std::unexpected(io_error(pins, error));
  return {};
}

std::expected<std::string, RuntimeError> sha256_file(const fs::path& path) {
  auto fd = base::open_read_nofollow(path);
  if (!fd) return std::unexpected(io_error(path, fd.error().error_number));
  base::Sha256 hasher;
  std::string block(kHashBlock, '\0');
  while (true) {
    ssize_t n = ::read(fd->get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_error(path, errno));
    }
    if (n == 0) break;
    hasher.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  auto digest = hasher.finish();
  return base::hex_encode(std::span<const std::uint8_t>(digest));
}

std::expected<void, RuntimeError> verify_cached(const fs::path& pin_dir) {
  fs::path manifest = pin_dir / kManifest;
  auto text = base::read_file_nofollow(manifest);
  if (!text) return std::unexpected(io_error(manifest, text.error().error_number));
  boost::system::error_code parse_error;
  boost::json::value parsed = boost::json::parse(*text, parse_error);
  if (parse_error) return std::unexpected(io_cause(manifest, parse_error.message()));
  const auto* object = parsed.if_object();
  const boost::json::value* files_value = object ? object->if_contains("files") : nullptr;
  if (!files_value) return std::unexpected(io_cause(manifest, "missing field `files`"));
  const auto* files = files_value->if_object();
  if (!files) return std::unexpected(io_cause(manifest, "invalid type: `files` is not a map"));
  const boost::json::value* digest_value = files->if_contains("copilot");
  if (!digest_value) return std::unexpected(io_cause(manifest, "manifest has no copilot digest"));
  const auto* digest = digest_value->if_string();
  if (!digest) return std::unexpected(io_cause(manifest, "invalid type: the copilot digest is not a string"));
  if (!is_lower_hex_digest(*digest)) return std::unexpected(io_cause(manifest, "copilot digest is not lowercase SHA-256 hex"));
  fs::path executable = pin_dir / "copilot";
  struct stat info {};
  if (::lstat(executable.c_str(), &info) != 0) return std::unexpected(io_error(executable, errno));
  if (!S_ISREG(info.st_mode)) return std::unexpected(io_cause(executable, "cached copilot is not a regular file"));
  auto actual = OW_TRY(sha256_file(executable));
  if (actual != std::string_view(*digest)) {
    return std::unexpected(RuntimeError{RuntimeError::ChecksumMismatch{"copilot", std::string(*digest), actual}});
  }
  return {};
}

std::expected<std::string, RuntimeError> extract_entry(const fs::path& archive_path, const std::string& entry_name) {
  std::string label = archive_path.filename().string();
  auto fd = base::open_read_nofollow(archive_path);
  if (!fd) return std::unexpected(io_error(archive_path, fd.error().error_number));
  auto fail = [&label](std::string message) { return std::unexpected(RuntimeError{RuntimeError::Extract{label, std::move(message)}}); };
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  if (!reader) return fail("cannot list archive entries: out of memory");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  auto error_text = [&reader] {
    const char* text = archive_error_string(reader.get());
    return std::string(text ? text : "unknown error");
  };
  if (archive_read_open_fd(reader.get(), fd->get(), kHashBlock) != ARCHIVE_OK) {
    return fail("cannot list archive entries: " + error_text());
  }
  archive_entry* entry = nullptr;
  while (true) {
    int rc = archive_read_next_header(reader.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail("cannot read entry: " + error_text());
    const char* path = archive_entry_pathname(entry);
    if (!path) return fail("cannot read entry path: " + error_text());
    if (archive_entry_filetype(entry) != AE_IFREG || entry_name != path) continue;
    std::string bytes;
    char buffer[kHashBlock];
    while (true) {
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n < 0) return fail("cannot read entry bytes: " + error_text());
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
  }
  return fail("archive entry `" + entry_name + "` is missing");
}

std::expected<void, RuntimeError> install_extracted(const fs::path& pin_dir, const std::string& executable,
                                                    std::string_view bytes) {
  fs::path target = pin_dir / executable;
  if (auto written = base::write_file_atomic_exact_mode(target, bytes, 0755); !written) {
    return std::unexpected(io_error(written.error().path, written.error().error_number));
  }
  auto digest = base::sha256(bytes);
  boost::json::object files;
  files[executable] = base::hex_encode(std::span<const std::uint8_t>(digest));
  boost::json::object manifest;
  manifest["files"] = std::move(files);
  fs::path manifest_path = pin_dir / kManifest;
  if (auto written = base::write_file_atomic(manifest_path, boost::json::serialize(manifest), 0644); !written) {
    return std::unexpected(io_error(written.error().path, written.error().error_number));
  }
  return {};
}

RuntimeManager::RuntimeManager(fs::path root) : RuntimeManager(std::move(root), default_base_url()) {}

RuntimeManager::RuntimeManager(fs::path root, std::string base_url)
    : RuntimeManager(std::move(root), builtin_pins(), std::move(base_url),
                     [](const fs::path& executable) { return process_probe(executable); }) {}

RuntimeManager::RuntimeManager(fs::path root, std::vector<Pin> pins, std::string base_url, ProbeFn probe)
    : root_(std::move(root)), pins_(std::move(pins)), base_url_(std::move(base_url)), probe_(std::move(probe)) {}

RuntimeManager::~RuntimeManager() {
  if (!resolved_.get()) return;
  if (auto cleaned = cleanup_stale_pins(root_, pin_dir()); !cleaned) {
    OW_LOG_WARN(kLogTarget, "Copilot runtime stale-pin cleanup failed on drop", {"error", cleaned.error().display()});
  }
}

std::vector<Pin> RuntimeManager::host_ordered_candidates() const {
  std::vector<Pin> ordered = pins_;
  std::stable_sort(ordered.begin(), ordered.end(), [](const Pin& a, const Pin& b) {
    return a.target.find("musl") == std::string::npos && b.target.find("musl") != std::string::npos;
  });
  return ordered;
}

fs::path RuntimeManager::pin_dir() const { return pins_dir(root_) / pins_.front().id; }

namespace {

using Blocking = std::expected<void, RuntimeError>;

rt::JoinHandle<Blocking> start_cleanup(fs::path root, fs::path keep) {
  return rt::spawn_blocking([root = std::move(root), keep = std::move(keep)] { return cleanup_stale_pins(root, keep); },
                            "copilot-cleanup");
}
rt::JoinHandle<std::expected<PinLockHandle, RuntimeError>> start_pin_lock(fs::path dir) {
  return rt::spawn_blocking([dir = std::move(dir)] { return acquire_pin_lock(dir); }, "copilot-pin-lock");
}
rt::JoinHandle<std::expected<base::UniqueFd, RuntimeError>> start_install_lock(fs::path path) {
  return rt::spawn_blocking([path = std::move(path)] { return take_install_lock(path); }, "copilot-install-lock");
}
rt::JoinHandle<std::string> start_trust_roots() {
  return rt::spawn_blocking([] { return httpc::build_trust_bundle({}).pem; }, "copilot-trust-roots");
}
rt::JoinHandle<Blocking> start_verify(fs::path dir) {
  return rt::spawn_blocking([dir = std::move(dir)] { return verify_cached(dir); }, "copilot-verify");
}
rt::JoinHandle<std::expected<std::string, RuntimeError>> start_sha256(fs::path path) {
  return rt::spawn_blocking([path = std::move(path)] { return sha256_file(path); }, "copilot-sha256");
}
rt::JoinHandle<Blocking> start_remove(fs::path path) {
  return rt::spawn_blocking([path = std::move(path)]() -> Blocking {
    remove_quietly(path);
    return {};
  }, "copilot-remove");
}
// The download file goes whatever the extraction's outcome.
rt::JoinHandle<std::expected<std::string, RuntimeError>> start_extract(fs::path archive, std::string entry) {
  return rt::spawn_blocking([archive = std::move(archive), entry = std::move(entry)] {
    auto extracted = extract_entry(archive, entry);
    remove_quietly(archive);
    return extracted;
  }, "copilot-extract");
}
rt::JoinHandle<Blocking> start_install(fs::path dir, std::string name, std::shared_ptr<const std::string> bytes) {
  return rt::spawn_blocking([dir = std::move(dir), name = std::move(name), bytes = std::move(bytes)] {
    return install_extracted(dir, name, *bytes);
  }, "copilot-install");
}
rt::JoinHandle<std::expected<ProbeOutcome, RuntimeError>> start_probe(ProbeFn probe, fs::path executable) {
  return rt::spawn_blocking([probe = std::move(probe), executable = std::move(executable)]()
                                -> std::expected<ProbeOutcome, RuntimeError> { return probe(executable); },
                            "copilot-probe");
}
rt::JoinHandle<std::expected<std::shared_ptr<base::UniqueFd>, std::string>> start_open_download(fs::path path) {
  return rt::spawn_blocking([path = std::move(path)]() -> std::expected<std::shared_ptr<base::UniqueFd>, std::string> {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid()) return std::unexpected(base::os_error_text(errno));
    return std::make_shared<base::UniqueFd>(std::move(fd));
  }, "copilot-download-open");
}
rt::JoinHandle<std::expected<void, std::string>> start_write(std::shared_ptr<base::UniqueFd> file, std::string bytes) {
  return rt::spawn_blocking([file = std::move(file), bytes = std::move(bytes)]() -> std::expected<void, std::string> {
    if (!base::write_all(file->get(), bytes)) return std::unexpected(base::os_error_text(errno));
    return {};
  }, "copilot-download-write");
}
rt::JoinHandle<std::expected<void, std::string>> start_fsync(std::shared_ptr<base::UniqueFd> file) {
  return rt::spawn_blocking([file = std::move(file)]() -> std::expected<void, std::string> {
    if (::fsync(file->get()) != 0) return std::unexpected(base::os_error_text(errno));
    return {};
  }, "copilot-download-sync");
}

rt::Task<std::expected<void, std::string>> joined_text(rt::JoinHandle<std::expected<void, std::string>> handle) {
  auto result = co_await handle.join();
  if (!result) co_return std::unexpected(std::string(result.error().is_panic() ? result.error().message : "task was cancelled"));
  co_return std::move(*result);
}

httpc::Request get_request(std::string url) {
  httpc::Request request;
  request.url = std::move(url);
  return request;
}

// Streams the body of a GET of `url` into `path`; the error is the message of a Download error.
rt::Task<std::expected<void, std::string>> download_archive(std::string url, fs::path path) {
  httpc::ClientConfig config;
  config.connect_timeout = RuntimeManager::kConnectTimeout;
  config.total_timeout = RuntimeManager::kRequestTimeout;
  // The system's roots and the file SSL_CERT_FILE names, read off the runtime's threads.
  auto reading_roots = start_trust_roots();
  auto joining_roots = reading_roots.join();
  auto roots = co_await std::move(joining_roots);
  if (roots) config.trust_pem = std::move(*roots);
  httpc::Client client(std::move(config));
  auto sending = client.send(get_request(std::move(url)));
  auto response = co_await std::move(sending);
  if (!response) co_return std::unexpected(download_error(response.error()));
  if (response->status < 200 || response->status > 299) {
    co_return std::unexpected("HTTP " + std::to_string(response->status) + " " + std::string(httpc::reason_phrase(response->status)));
  }
  auto opening = start_open_download(std::move(path));
  auto opened = co_await opening.join();
  if (!opened) co_return std::unexpected(std::string("could not open the download file"));
  if (!*opened) co_return std::unexpected(opened->error());
  std::shared_ptr<base::UniqueFd> file = **opened;
  // Chunks are gathered to about 1 MiB so that each write is one blocking-pool job.
  std::string pending;
  bool more = true;
  while (more) {
    auto reading = response->body.next();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(download_error(chunk.error()));
    if (*chunk) {
      pending += **chunk;
    } else {
      more = false;
    }
    if (pending.size() >= (1u << 20) || (!more && !pending.empty())) {
      auto writing = joined_text(start_write(file, std::exchange(pending, {})));
      auto written = co_await std::move(writing);
      if (!written) co_return written;
    }
  }
  auto syncing = joined_text(start_fsync(file));
  auto synced = co_await std::move(syncing);
  co_return synced;
}

}  // namespace

rt::Task<void> RuntimeManager::run_cleanup() {
  if (pins_.empty()) co_return;
  fs::path keep = pin_dir();
  auto cleaning = joined(start_cleanup(root_, keep), keep);
  auto cleaned = co_await std::move(cleaning);
  if (!cleaned) {
    OW_LOG_WARN(kLogTarget, "Copilot runtime stale-pin cleanup failed", {"error", cleaned.error().display()});
  }
}

rt::Task<std::expected<ResolvedPaths, RuntimeError>> RuntimeManager::resolve() {
  if (const Resolved* done = resolved_.get()) co_return done->paths;
  auto acquiring = init_permit_.acquire();
  auto permit = co_await std::move(acquiring);
  if (const Resolved* done = resolved_.get()) co_return done->paths;
  auto initialising = initialise();
  OW_CO_TRY(auto made, co_await std::move(initialising));
  ResolvedPaths paths = made.paths;
  resolved_.set(std::move(made));
  co_return paths;
}

rt::Task<std::expected<std::optional<RuntimeManager::Resolved>, RuntimeError>> RuntimeManager::probe_and_choose(
    Pin pin, fs::path dir, std::shared_ptr<PinLockHandle> lock, Attempt* attempt) {
  fs::path executable = dir / pin.executable;
  auto probing = joined(start_probe(probe_, executable), executable);
  OW_CO_TRY(auto outcome, co_await std::move(probing));
  if (outcome.kind != ProbeOutcome::Kind::success) {
    // Releasing the lock here lets the clean-up of a later resolution take this pin.
    record_probe(pin, outcome, attempt->failures, attempt->timed_out);
    co_return std::optional<Resolved>();
  }
  Resolved chosen{{dir, executable}, std::move(lock)};
  auto cleaning = run_cleanup();
  co_await std::move(cleaning);
  co_return std::optional<Resolved>(std::move(chosen));
}

rt::Task<std::expected<RuntimeManager::Resolved, RuntimeError>> RuntimeManager::initialise() {
  Attempt attempt;
  std::vector<Pin> queue;
  for (const Pin& pin : host_ordered_candidates()) {
    fs::path dir = pins_dir(root_) / pin.id;
    auto locking = joined(start_pin_lock(dir), dir);
    OW_CO_TRY(auto lock, co_await std::move(locking));
    auto shared_lock = std::make_shared<PinLockHandle>(std::move(lock));
    auto verifying = joined(start_verify(dir), dir);
    auto verified = co_await std::move(verifying);
    if (!verified) {
      queue.push_back(pin);
      continue;
    }
    auto choosing = probe_and_choose(pin, dir, std::move(shared_lock), &attempt);
    OW_CO_TRY(auto chosen, co_await std::move(choosing));
    if (chosen) co_return std::move(*chosen);
  }
  for (const Pin& pin : queue) {
    fs::path dir = pins_dir(root_) / pin.id;
    auto locking = joined(start_pin_lock(dir), dir);
    OW_CO_TRY(auto lock, co_await std::move(locking));
    auto shared_lock = std::make_shared<PinLockHandle>(std::move(lock));
    auto installing = install_pin(pin, dir);
    OW_CO_TRY(std::ignore, co_await std::move(installing));
    auto choosing = probe_and_choose(pin, dir, std::move(shared_lock), &attempt);
    OW_CO_TRY(auto chosen, co_await std::move(choosing));
    if (chosen) co_return std::move(*chosen);
  }
  if (attempt.timed_out) co_return std::unexpected(RuntimeError{RuntimeError::ProbeTimedOut{*attempt.timed_out}});
  co_return std::unexpected(RuntimeError{RuntimeError::HostUnsupported{std::move(attempt.failures)}});
}

rt::Task<std::expected<void, RuntimeError>> RuntimeManager::install_pin(Pin pin, fs::path dir) {
  fs::path lock_path = dir / ".install.lock";
  auto locking = joined(start_install_lock(lock_path), lock_path);
  OW_CO_TRY(std::ignore, co_await std::move(locking));
  // Another process may have finished the install while we waited for its lock.
  auto verifying = joined(start_verify(dir), dir);
  auto verified = co_await std::move(verifying);
  if (verified) co_return verified;
  std::string url = base_url_ + "/" + pin.archive;
  // Nothing is fetched unless both the origin and the digest are set: an archive with no digest
  // to check it against must never be unpacked or run.
  if (base_url_.empty()) {
    co_return std::unexpected(RuntimeError{RuntimeError::Download{pin.archive, "no Copilot download host is set in this build"}});
  }
  if (pin.sha256.empty()) {
    co_return std::unexpected(RuntimeError{RuntimeError::Download{url, "no Copilot archive digest is set in this build"}});
  }
  fs::path download = dir / (".download-" + pin.archive);
  auto fetching = rt::timeout(std::chrono::duration_cast<rt::Duration>(kDownloadTimeout), download_archive(url, download));
  auto fetched = co_await std::move(fetching);
  std::optional<std::string> failure;
  if (!fetched) {
    failure = "overall download timeout after " + seconds_text(kDownloadTimeout);
  } else if (!*fetched) {
    failure = fetched->error();
  }
  if (failure) {
    auto removing = joined(start_remove(download), download);
    co_await std::move(removing);
    co_return std::unexpected(RuntimeError{RuntimeError::Download{url, *failure}});
  }
  auto hashing = joined(start_sha256(download), download);
  OW_CO_TRY(auto digest, co_await std::move(hashing));
  if (digest != pin.sha256) {
    auto removing = joined(start_remove(download), download);
    co_await std::move(removing);
    co_return std::unexpected(RuntimeError{RuntimeError::ChecksumMismatch{pin.archive, pin.sha256, digest}});
  }
  auto extracting = joined(start_extract(download, pin.executable), download);
  OW_CO_TRY(auto bytes, co_await std::move(extracting));
  auto shared_bytes = std::make_shared<const std::string>(std::move(bytes));
  auto installing = joined(start_install(dir, pin.executable, std::move(shared_bytes)), dir);
  auto installed = co_await std::move(installing);
  co_return installed;
}

}  // namespace ow::copilot
