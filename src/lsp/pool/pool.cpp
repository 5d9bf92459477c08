#include "lsp/pool/pool.hpp"

#include <algorithm>
#include <cstdio>

namespace ow::lsp::pool {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kWaitStep = 100ms;
constexpr auto kGracePoll = 5ms;

bool is_utf8_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::string root_text(const fs::path& root) {
  // Bytes that are not UTF-8 become U+FFFD.
  const std::string raw = root.string();
  std::string out;
  std::size_t i = 0;
  while (i < raw.size()) {
    const auto c = static_cast<unsigned char>(raw[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= raw.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = is_utf8_continuation(static_cast<unsigned char>(raw[i + k]));
    if (ok) {
      out.append(raw, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

fs::path normal_root(const fs::path& root) {
  fs::path out;
  for (const auto& part : root) {
    if (part.empty()) continue;   // the trailing separator's empty element
    out /= part;
  }
  return out;
}

bool roots_equal(const fs::path& a, const fs::path& b) { return normal_root(a) == normal_root(b); }

ServerKey ServerKey::make(std::string_view server_id, const fs::path& root) {
  return ServerKey{std::string(server_id), root};
}

bool operator<(const ServerKey& a, const ServerKey& b) {
  if (a.server_id != b.server_id) return a.server_id < b.server_id;
  return normal_root(a.root).compare(normal_root(b.root)) < 0;
}

std::size_t ServerKeyHash::operator()(const ServerKey& key) const {
  return std::hash<std::string>{}(key.server_id) ^ (fs::hash_value(normal_root(key.root)) * 31);
}

ClientFingerprint ClientFingerprint::from_selection(const CatalogSelection& s, const fs::path& root) {
  return ClientFingerprint{s.id,           s.command,        s.args,         root,
                           s.language_id,  s.settings_pairs, s.settings_typed, s.init_options,
                           s.file_types,   s.root_markers,   s.is_linter,    false};
}

bool operator==(const ClientFingerprint& a, const ClientFingerprint& b) {
  return a.id == b.id && a.command == b.command && a.args == b.args && roots_equal(a.root, b.root) &&
         a.language_id == b.language_id && a.settings_pairs == b.settings_pairs &&
         a.settings_typed == b.settings_typed && a.init_options == b.init_options && a.file_types == b.file_types &&
         a.root_markers == b.root_markers && a.is_linter == b.is_linter && a.disabled == b.disabled;
}

WallTime wall_time_of(Instant deadline, Instant now, WallTime wall_now) {
  const auto left = deadline > now ? deadline - now : Instant::duration::zero();
  return wall_now + std::chrono::duration_cast<WallTime::duration>(left);
}

std::string system_time_debug(WallTime moment) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
  long long sec = ns / 1'000'000'000;
  long long nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    --sec;
  }
  return "SystemTime { tv_sec: " + std::to_string(sec) + ", tv_nsec: " + std::to_string(nsec) + " }";
}

// ---- Failure ledger ----

std::string_view as_str(FailurePhase v) {
  switch (v) {
    case FailurePhase::initialize: return "initialize";
    case FailurePhase::acquire: return "acquire";
    case FailurePhase::request: return "request";
    case FailurePhase::document_cleanup: return "document_cleanup";
  }
  return "request";
}

std::string_view as_str(FailureKind v) {
  switch (v) {
    case FailureKind::spawn: return "spawn";
    case FailureKind::child_exited: return "child_exited";
    case FailureKind::timeout: return "timeout";
    case FailureKind::initialization: return "initialization";
    case FailureKind::protocol: return "protocol";
    case FailureKind::server_error: return "server_error";
    case FailureKind::pool_capacity: return "pool_capacity";
    case FailureKind::negative_cached: return "negative_cached";
    case FailureKind::cancelled: return "cancelled";
    case FailureKind::other: return "other";
  }
  return "other";
}

std::string_view as_str(FailureOperation v) {
  switch (v) {
    case FailureOperation::initialize: return "initialize";
    case FailureOperation::acquire: return "acquire";
    case FailureOperation::open_document: return "open_document";
    case FailureOperation::diagnostics: return "diagnostics";
    case FailureOperation::definition: return "definition";
    case FailureOperation::type_definition: return "type_definition";
    case FailureOperation::implementation: return "implementation";
    case FailureOperation::references: return "references";
    case FailureOperation::document_symbol: return "document_symbol";
    case FailureOperation::workspace_symbol: return "workspace_symbol";
    case FailureOperation::rename: return "rename";
    case FailureOperation::prepare_rename: return "prepare_rename";
    case FailureOperation::custom_request: return "custom_request";
    case FailureOperation::other: return "other";
  }
  return "other";
}

FailureOperation operation_from_action_label(std::string_view label) {
  static const std::vector<std::pair<std::string_view, FailureOperation>> table = {
      {"initialize", FailureOperation::initialize},
      {"acquire", FailureOperation::acquire},
      {"open-document", FailureOperation::open_document},
      {"open_document", FailureOperation::open_document},
      {"diagnostics", FailureOperation::diagnostics},
      {"definition", FailureOperation::definition},
      {"type_definition", FailureOperation::type_definition},
      {"implementation", FailureOperation::implementation},
      {"references", FailureOperation::references},
      {"document-symbols", FailureOperation::document_symbol},
      {"document_symbol", FailureOperation::document_symbol},
      {"symbols", FailureOperation::document_symbol},
      {"workspace-symbols", FailureOperation::workspace_symbol},
      {"workspace_symbol", FailureOperation::workspace_symbol},
      {"rename", FailureOperation::rename},
      {"prepare-rename", FailureOperation::prepare_rename},
      {"prepare_rename", FailureOperation::prepare_rename},
      {"custom-request", FailureOperation::custom_request},
      {"custom_request", FailureOperation::custom_request},
  };
  for (const auto& [name, op] : table)
    if (name == label) return op;
  return FailureOperation::other;
}

std::string cap_identity_text(std::string_view text) {
  if (text.size() <= 512) return std::string(text);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  std::size_t cut = 495;
  while (cut > 0 && is_utf8_continuation(static_cast<unsigned char>(text[cut]))) --cut;
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return std::string(text.substr(0, cut)) + "~" + hex;
}

FailureIdentity::FailureIdentity(std::string_view server_id, std::string_view command, std::string_view root)
    : server_id_(cap_identity_text(server_id)), command_(cap_identity_text(command)), root_(cap_identity_text(root)) {}

FailureIdentity FailureIdentity::from_fingerprint(const ClientFingerprint& f) {
  return FailureIdentity(f.id, f.command, root_text(f.root));
}

void FailureLedger::record(const FailureIdentity& identity, FailureEvent event) {
  std::deque<FailureEvent> events;
  auto found = std::find_if(order_.begin(), order_.end(), [&](const auto& item) { return item.first == identity; });
  if (found != order_.end()) {
    events = std::move(found->second);
    order_.erase(found);
  } else if (order_.size() >= kMaxIdentities) {
    order_.pop_front();
  }
  events.push_back(event);
  while (events.size() > kMaxEvents) events.pop_front();
  order_.emplace_back(identity, std::move(events));
}

std::vector<std::pair<FailureIdentity, std::vector<FailureEvent>>> FailureLedger::snapshot() const {
  std::vector<std::pair<FailureIdentity, std::vector<FailureEvent>>> out;
  out.reserve(order_.size());
  for (const auto& [identity, events] : order_) out.emplace_back(identity, std::vector<FailureEvent>(events.begin(), events.end()));
  return out;
}

std::pair<FailureKind, std::optional<std::int64_t>> classify_failure(const LspError& error) {
  using K = FailureKind;
  if (error.as<LspError::Spawn>()) return {K::spawn, std::nullopt};
  if (error.as<LspError::Exited>()) return {K::child_exited, std::nullopt};
  if (error.as<LspError::Timeout>()) return {K::timeout, std::nullopt};
  if (error.as<LspError::Cancelled>()) return {K::cancelled, std::nullopt};
  if (error.as<LspError::Protocol>()) return {K::protocol, std::nullopt};
  if (const auto* e = error.as<LspError::ServerError>()) return {K::server_error, e->code};
  if (error.as<LspError::Unsupported>()) return {K::server_error, -32601};
  if (const auto* e = error.as<LspError::Initialization>()) {
    switch (e->cause.cause) {
      case InitializeFailureCause::timed_out: return {K::timeout, std::nullopt};
      case InitializeFailureCause::rejected: return {K::initialization, e->cause.code};
      case InitializeFailureCause::transport_lost: return {K::initialization, std::nullopt};
    }
  }
  if (error.as<LspError::NegativeCached>()) return {K::negative_cached, std::nullopt};
  if (error.as<LspError::PoolCapacity>()) return {K::pool_capacity, std::nullopt};
  return {K::other, std::nullopt};
}

bool records_as_request_failure(const LspError& error) {
  return !error.as<LspError::Cancelled>() && !error.as<LspError::DocumentCleanup>();
}

// ---- The pool ----

struct LspPool::Entry {
  LaunchSpec spec;
  std::optional<LaunchSpec> replacement;
  EntryState state = EntryState::spawning;
  std::string failure;
  std::optional<LspError> launch_error;   // shown to the caller whose launch it was
  bool refused = false;                    // never launched: the developer said no
  Instant until{};
  Instant last_used{};
  std::uint64_t generation = 0;
  ClientHandle client;
  std::uint64_t leases = 0;
};

struct LspPool::Task {
  std::thread thread;
  std::atomic<bool> aborted{false};
  std::atomic<bool> done{false};
};

ClientLease::ClientLease(ServerKey key, std::shared_ptr<LspPool> pool, ClientHandle client, std::uint64_t generation)
    : key_(std::move(key)), pool_(std::move(pool)), client_(std::move(client)), generation_(generation) {}

ClientLease::~ClientLease() {
  if (!pool_) return;
  client_.reset();
  pool_->release_lease(key_, generation_);
}

std::shared_ptr<LspPool> LspPool::make(PoolConfig config, std::shared_ptr<rt::Clock> clock, std::shared_ptr<UtcClock> utc,
                                       ClientLauncher launcher, ClientStopper stopper) {
  return std::make_shared<LspPool>(std::move(config), std::move(clock), std::move(utc), std::move(launcher),
                                   std::move(stopper));
}

LspPool::LspPool(PoolConfig config, std::shared_ptr<rt::Clock> clock, std::shared_ptr<UtcClock> utc,
                 ClientLauncher launcher, ClientStopper stopper)
    : config_(std::move(config)),
      clock_(clock ? std::move(clock) : rt::system_clock()),
      utc_(utc ? std::move(utc) : std::make_shared<SystemUtcClock>()),
      launcher_(launcher ? std::move(launcher)
                         : ClientLauncher([](ClientSpawnSpec spec, const CallWatch& watch) {
                             return Client::spawn(std::move(spec), watch);
                           })),
      stopper_(std::move(stopper)) {}

LspPool::~LspPool() {
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    tasks.swap(all_tasks_);
    slots_.clear();
  }
  for (auto& task : tasks) {
    task->aborted = true;
    if (!task->thread.joinable()) continue;
    if (task->thread.get_id() == std::this_thread::get_id())
      task->thread.detach();   // the last holder was this very task
    else
      task->thread.join();
  }
}

Instant LspPool::now() const { return clock_->now(); }

WallTime LspPool::wall_of(Instant deadline, Instant now) const { return wall_time_of(deadline, now, utc_->now()); }

LspError LspPool::negative_cached(const Entry& entry, Instant now) const {
  return LspError::NegativeCached{system_time_debug(wall_of(entry.until, now)), entry.failure};
}

bool LspPool::capacity_available() const {
  std::uint64_t live = 0;
  for (const auto& [key, entry] : entries_)
    if (entry->state != EntryState::failed) ++live;
  return live + orphaned_leases_ < config_.max_live;
}

bool LspPool::shutting_down() const {
  std::lock_guard lock(mutex_);
  return shutting_down_;
}

void LspPool::raise_changed() {
  {
    std::lock_guard lock(mutex_);
    ++change_seq_;
  }
  changed_.notify_all();
}

std::optional<std::expected<std::unique_ptr<ClientLease>, LspError>> LspPool::take_if_ready(
    const ServerKey& key, const ClientFingerprint& fingerprint, Instant now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = *it->second;
  if (entry.state == EntryState::active && entry.spec.fingerprint == fingerprint) {
    entry.last_used = now;
    if (!entry.client) return std::unexpected(LspError(LspError::Exited{"active client missing"}));
    entry.leases += 1;
    return std::make_unique<ClientLease>(key, shared_from_this(), entry.client, entry.generation);
  }
  if (entry.state == EntryState::failed && entry.spec.fingerprint == fingerprint && now < entry.until)
    return std::unexpected(negative_cached(entry, now));
  return std::nullopt;
}

std::expected<std::unique_ptr<ClientLease>, LspError> LspPool::acquire(const CatalogSelection& selection,
                                                                       const fs::path& root,
                                                                       const std::string& launch_command,
                                                                       std::chrono::nanoseconds timeout) {
  ClientFingerprint fingerprint = ClientFingerprint::from_selection(selection, root);
  LaunchSpec spec{fingerprint, launch_command};
  const ServerKey key = ServerKey::make(selection.id, root);
  const Instant start = now();
  const Instant deadline = start + std::chrono::duration_cast<Instant::duration>(timeout);
  std::optional<std::uint64_t> retire_generation;
  std::optional<std::uint64_t> launch_generation;
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return std::unexpected(LspError(LspError::ShuttingDown{}));
    const bool capacity = capacity_available();
    auto it = entries_.find(key);
    const auto capacity_failure = [&] {
      failures_.record(FailureIdentity::from_fingerprint(fingerprint),
                       FailureEvent{std::nullopt, utc_->now(), FailurePhase::acquire, FailureKind::pool_capacity,
                                    FailureOperation::acquire});
      return std::unexpected(LspError(LspError::PoolCapacity{config_.max_live}));
    };
    if (it != entries_.end()) {
      Entry& entry = *it->second;
      const bool same = entry.spec.fingerprint == fingerprint;
      if (auto ready = take_if_ready(key, fingerprint, start)) return std::move(*ready);
      if (entry.state == EntryState::retiring) {
        entry.replacement = spec;
      } else if (entry.state == EntryState::spawning) {
        if (!same) entry.replacement = spec;
      } else {
        // Active with another fingerprint, or Failed with another one or an expired cache.
        if (!capacity && entry.state == EntryState::failed) return capacity_failure();
        entry.replacement = spec;
        entry.state = EntryState::retiring;
        entry.failure.clear();
        retire_generation = entry.generation;
      }
    } else {
      if (!capacity) return capacity_failure();
      deferred_.erase(key);
      const std::uint64_t generation = next_generation_++;
      auto entry = std::make_unique<Entry>();
      entry->spec = spec;
      entry->last_used = start;
      entry->generation = generation;
      entries_.emplace(key, std::move(entry));
      launch_generation = generation;
    }
  }
  if (retire_generation) start_retirement(key, *retire_generation);
  if (launch_generation) spawn_tracked_launch(key, *launch_generation, spec);
  return wait_for_client(key, fingerprint, deadline, timeout, launch_generation);
}

std::expected<std::unique_ptr<ClientLease>, LspError> LspPool::wait_for_client(const ServerKey& key,
                                                                               const ClientFingerprint& fingerprint,
                                                                               Instant deadline,
                                                                               std::chrono::nanoseconds timeout,
                                                                               std::optional<std::uint64_t> launched) {
  for (;;) {
    std::unique_lock lock(mutex_);
    const Instant t = now();
    if (t >= deadline) {
      failures_.record(FailureIdentity::from_fingerprint(fingerprint),
                       FailureEvent{std::nullopt, utc_->now(), FailurePhase::acquire, FailureKind::timeout,
                                    FailureOperation::acquire});
      return std::unexpected(LspError(LspError::Timeout{timeout}));
    }
    if (shutting_down_) return std::unexpected(LspError(LspError::ShuttingDown{}));
    if (launched) {
      // The caller that started the launch learns why it failed; later ones see the cache.
      auto it = entries_.find(key);
      if (it != entries_.end() && it->second->generation == *launched && it->second->state == EntryState::failed &&
          it->second->launch_error)
        return std::unexpected(*it->second->launch_error);
    }
    if (auto ready = take_if_ready(key, fingerprint, t)) return std::move(*ready);
    // A change raised before this point is seen through the sequence; otherwise one step.
    const std::uint64_t seen = change_seq_;
    const auto left = deadline - t;
    const auto step = std::min<Instant::duration>(left, kWaitStep);
    changed_.wait_for(lock, step, [&] { return change_seq_ != seen; });
  }
}

// ---- Tasks ----

bool LspPool::track(const ServerKey& key, Slot slot, std::function<void(const std::atomic<bool>&)> body) {
  std::lock_guard lock(tasks_mutex_);
  if (drained_) return false;
  // Finished threads are joined as new ones come.
  std::erase_if(all_tasks_, [](const std::shared_ptr<Task>& t) {
    if (!t->done.load()) return false;
    if (t->thread.joinable() && t->thread.get_id() != std::this_thread::get_id()) t->thread.join();
    return !t->thread.joinable();
  });
  auto task = std::make_shared<Task>();
  auto& held = slots_[{key, slot}];
  if (held && !held->done.load()) held->aborted = true;
  held = task;
  all_tasks_.push_back(task);
  task->thread = std::thread([self = shared_from_this(), task, body = std::move(body)] {
    body(task->aborted);
    {
      std::lock_guard done_lock(self->tasks_mutex_);
      task->done = true;
    }
    self->tasks_done_.notify_all();
  });
  return true;
}

void LspPool::wait_idle_tasks() const {
  std::unique_lock lock(tasks_mutex_);
  tasks_done_.wait(lock, [&] {
    return std::all_of(all_tasks_.begin(), all_tasks_.end(), [](const auto& t) { return t->done.load(); });
  });
}

void LspPool::spawn_tracked_launch(const ServerKey& key, std::uint64_t generation, LaunchSpec spec) {
  // A drained registry refuses the task: nothing is launched.
  (void)track(key, Slot::launch, [this, key, generation, spec = std::move(spec)](const std::atomic<bool>& aborted) {
    launch_task(key, generation, spec, aborted);
  });
}

void LspPool::start_retirement(const ServerKey& key, std::uint64_t generation) {
  (void)track(key, Slot::lifecycle,
              [this, key, generation](const std::atomic<bool>& aborted) { retirement_task(key, generation, aborted); });
}

std::vector<LspPool::Seed> LspPool::admit_deferred(Instant t) {
  std::vector<Seed> out;
  while (!deferred_.empty() && !shutting_down_ && capacity_available()) {
    auto smallest = deferred_.begin();
    ServerKey key = smallest->first;
    LaunchSpec spec = std::move(smallest->second);
    deferred_.erase(smallest);
    if (entries_.contains(key)) continue;
    const std::uint64_t generation = next_generation_++;
    auto entry = std::make_unique<Entry>();
    entry->spec = spec;
    entry->last_used = t;
    entry->generation = generation;
    entries_.emplace(key, std::move(entry));
    out.push_back(Seed{std::move(key), generation, std::move(spec)});
  }
  return out;
}

void LspPool::schedule_seed_launches(std::vector<Seed> seeds) {
  for (auto& seed : seeds) {
    (void)track(seed.key, Slot::lifecycle, [this, seed](const std::atomic<bool>&) {
      if (shutting_down()) return;
      spawn_tracked_launch(seed.key, seed.generation, seed.spec);
      raise_changed();
    });
  }
}

bool LspPool::stop_client_within(const ClientHandle& client, std::chrono::nanoseconds bound) {
  const Instant started = std::chrono::steady_clock::now();
  const auto end = started + std::chrono::duration_cast<Instant::duration>(bound);
  if (stopper_)
    stopper_(client);
  else
    client->shutdown_by(end);
  return std::chrono::steady_clock::now() <= end;
}

void LspPool::launch_task(ServerKey key, std::uint64_t generation, LaunchSpec spec, const std::atomic<bool>& aborted) {
  if (aborted.load() || shutting_down()) return;
  const ClientFingerprint& f = spec.fingerprint;
  ClientSpawnSpec launch;
  launch.server_id = f.id;
  launch.command = spec.launch_command;
  launch.args = f.args;
  launch.root = f.root;
  launch.language_id = f.language_id;
  if (config_.stderr_log_dir) launch.stderr_log = *config_.stderr_log_dir / stderr_log_file_name(f.id, f.root);
  launch.initialization_options = f.init_options;
  launch.initialize_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config_.initialize_timeout);
  launch.shutdown_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config_.shutdown_timeout);
  if (config_.trace_factory) launch.trace = config_.trace_factory->trace_for(f.id, f.root);
  for (const auto& [name, value] : f.settings_typed) launch.settings.insert_or_assign(name, value);
  launch.env = config_.server_env;

  CallWatch watch;
  watch.abandoned = [&aborted] { return aborted.load(); };
  std::expected<ClientHandle, LspError> outcome = launcher_(std::move(launch), watch);

  bool drained = false;
  {
    std::lock_guard lock(tasks_mutex_);
    drained = drained_;
  }
  if (drained || aborted.load()) {
    if (outcome) stop_client_within(*outcome, config_.shutdown_timeout);
    return;
  }

  ClientHandle discard;
  bool retire = false;
  std::vector<Seed> seeds;
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) {
      if (outcome) discard = *outcome;
    } else {
      auto it = entries_.find(key);
      Entry* entry = it == entries_.end() ? nullptr : it->second.get();
      const bool matches =
          entry && entry->generation == generation && entry->state == EntryState::spawning && entry->spec == spec;
      const Instant t = now();
      if (!matches) {
        if (outcome) discard = *outcome;
      } else if (outcome) {
        std::weak_ptr<LspPool> weak = weak_from_this();
        (*outcome)->set_cleanup_hook([weak, key, generation] {
          if (auto pool = weak.lock()) pool->cleanup_retirement(key, generation);
        });
        entry->client = *outcome;
        entry->state = EntryState::active;
        entry->last_used = t;
        retire = entry->replacement.has_value();
      } else {
        const auto [kind, code] = classify_failure(outcome.error());
        failures_.record(FailureIdentity::from_fingerprint(entry->spec.fingerprint),
                         FailureEvent{code, utc_->now(), FailurePhase::initialize, kind, FailureOperation::initialize});
        if (entry->replacement) {
          entry->state = EntryState::retiring;
          retire = true;
        } else {
          entry->state = EntryState::failed;
          entry->failure = outcome.error().display();
          entry->launch_error = outcome.error();
          entry->until = t + std::chrono::duration_cast<Instant::duration>(config_.negative_cache_ttl);
          seeds = admit_deferred(t);
        }
      }
    }
  }
  if (discard) {
    stop_client_within(discard, config_.shutdown_timeout);
    if (shutting_down()) return;
  }
  if (retire)
    start_retirement(key, generation);
  else
    schedule_seed_launches(std::move(seeds));
  raise_changed();
}

void LspPool::retirement_task(ServerKey key, std::uint64_t generation, const std::atomic<bool>& aborted) {
  if (shutting_down()) return;
  ClientHandle client;
  const auto entry_of = [&]() -> Entry* {
    auto it = entries_.find(key);
    return it != entries_.end() && it->second->generation == generation ? it->second.get() : nullptr;
  };
  {
    std::lock_guard lock(mutex_);
    if (Entry* e = entry_of(); e && e->leases == 0 && e->client) client = e->client;
  }
  if (!client) {
    const Instant grace_end = now() + std::chrono::duration_cast<Instant::duration>(config_.shutdown_timeout);
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        Entry* e = entry_of();
        if (!e || e->leases == 0 || now() >= grace_end) break;
      }
      if (aborted.load()) return;
      std::this_thread::sleep_for(kGracePoll);
    }
    std::lock_guard lock(mutex_);
    if (Entry* e = entry_of(); e && e->client) client = e->client;
  }
  bool clean = false;
  if (client) {
    clean = stop_client_within(client, config_.shutdown_timeout);
    client.reset();
  }
  std::optional<std::pair<std::uint64_t, LaunchSpec>> relaunch;
  std::vector<Seed> seeds;
  {
    std::lock_guard lock(mutex_);
    Entry* e = entry_of();
    if (!e) return;
    std::optional<LaunchSpec> replacement = std::move(e->replacement);
    if (!clean) orphaned_leases_ += e->leases;
    entries_.erase(key);
    if (shutting_down_) return;
    if (replacement) {
      if (capacity_available()) {
        const std::uint64_t next = next_generation_++;
        auto entry = std::make_unique<Entry>();
        entry->spec = *replacement;
        entry->last_used = now();
        entry->generation = next;
        entries_.emplace(key, std::move(entry));
        relaunch.emplace(next, std::move(*replacement));
      } else {
        deferred_.insert_or_assign(key, std::move(*replacement));
      }
    }
  }
  if (relaunch) spawn_tracked_launch(key, relaunch->first, std::move(relaunch->second));
  {
    std::lock_guard lock(mutex_);
    if (!shutting_down_) seeds = admit_deferred(now());
  }
  schedule_seed_launches(std::move(seeds));
  raise_changed();
}

void LspPool::release_lease(const ServerKey& key, std::uint64_t generation) {
  std::vector<Seed> seeds;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second->generation == generation) {
      if (it->second->leases > 0) it->second->leases -= 1;
      it->second->last_used = now();
    } else if (orphaned_leases_ > 0) {
      orphaned_leases_ -= 1;
    }
    seeds = admit_deferred(now());
  }
  schedule_seed_launches(std::move(seeds));
  raise_changed();
}

void LspPool::cleanup_retirement(const ServerKey& key, std::uint64_t generation) {
  bool retire = false;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second->generation == generation && it->second->state != EntryState::retiring &&
        !shutting_down_) {
      Entry& e = *it->second;
      e.replacement.reset();
      e.state = EntryState::retiring;
      failures_.record(FailureIdentity::from_fingerprint(e.spec.fingerprint),
                       FailureEvent{std::nullopt, utc_->now(), FailurePhase::document_cleanup, FailureKind::other,
                                    FailureOperation::open_document});
      retire = true;
    }
  }
  if (retire) start_retirement(key, generation);
}

void LspPool::record_refused_launch(const CatalogSelection& selection, const fs::path& root,
                                    const std::string& launch_command, const LspError& error) {
  ClientFingerprint fingerprint = ClientFingerprint::from_selection(selection, root);
  const ServerKey key = ServerKey::make(selection.id, root);
  {
    std::lock_guard lock(mutex_);
    if (shutting_down_) return;
    const auto [kind, code] = classify_failure(error);
    failures_.record(FailureIdentity::from_fingerprint(fingerprint),
                     FailureEvent{code, utc_->now(), FailurePhase::initialize, kind, FailureOperation::initialize});
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second->state != EntryState::failed) return;
    const Instant t = now();
    auto entry = std::make_unique<Entry>();
    entry->spec = LaunchSpec{std::move(fingerprint), launch_command};
    entry->state = EntryState::failed;
    entry->failure = error.display();
    entry->launch_error = error;
    entry->refused = true;
    entry->until = t + std::chrono::duration_cast<Instant::duration>(config_.negative_cache_ttl);
    entry->last_used = t;
    entry->generation = next_generation_++;
    entries_.insert_or_assign(key, std::move(entry));
  }
  raise_changed();
}

std::optional<LspError> LspPool::cached_failure(const CatalogSelection& selection, const fs::path& root) const {
  const ClientFingerprint fingerprint = ClientFingerprint::from_selection(selection, root);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ServerKey::make(selection.id, root));
  if (it == entries_.end()) return std::nullopt;
  const Entry& entry = *it->second;
  const Instant t = now();
  if (entry.state == EntryState::failed && entry.spec.fingerprint == fingerprint && t < entry.until)
    return negative_cached(entry, t);
  return std::nullopt;
}

void LspPool::record_request_failure(const ServerKey& key, std::uint64_t generation, const LspError& error,
                                     FailureOperation operation) {
  if (!records_as_request_failure(error)) return;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second->generation != generation) return;
  const auto [kind, code] = classify_failure(error);
  failures_.record(FailureIdentity::from_fingerprint(it->second->spec.fingerprint),
                   FailureEvent{code, utc_->now(), FailurePhase::request, kind, operation});
}

void LspPool::reload(const std::optional<ServerKey>& key) {
  std::vector<ServerKey> targets;
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    // A refused launch has nothing to restart: reloading forgets it, and the next call decides again.
    dropped = std::erase_if(entries_, [&](const auto& item) {
                return item.second->refused && (!key || item.first == *key);
              }) > 0;
    if (key) {
      targets.push_back(*key);
    } else {
      for (const auto& [k, entry] : entries_) targets.push_back(k);
      const Instant t = now();
      for (auto& [k, entry] : entries_)
        if (entry->state == EntryState::failed) entry->until = t;
    }
  }
  for (const auto& target : targets) {
    std::optional<std::uint64_t> generation;
    {
      std::lock_guard lock(mutex_);
      auto it = entries_.find(target);
      if (it != entries_.end() && it->second->state != EntryState::retiring) {
        Entry& e = *it->second;
        e.replacement = e.spec;
        e.state = EntryState::retiring;
        e.failure.clear();
        generation = e.generation;
      }
    }
    if (generation) start_retirement(target, *generation);
  }
  if (dropped) raise_changed();
}

void LspPool::retire_server(const ServerKey& key) {
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(key);
    if (it != entries_.end() && it->second->state != EntryState::retiring) {
      Entry& e = *it->second;
      e.replacement.reset();
      e.state = EntryState::retiring;
      e.failure.clear();
      generation = e.generation;
    }
  }
  if (generation) start_retirement(key, *generation);
}

void LspPool::reap_idle() {
  if (!config_.idle_timeout) return;
  std::optional<std::pair<ServerKey, std::uint64_t>> found;
  {
    std::lock_guard lock(mutex_);
    const Instant t = now();
    for (auto& [key, entry] : entries_) {
      if (entry->state != EntryState::active || entry->leases != 0) continue;
      const auto idle = t > entry->last_used ? t - entry->last_used : Instant::duration::zero();
      if (idle < *config_.idle_timeout) continue;
      entry->state = EntryState::retiring;
      found.emplace(key, entry->generation);
      break;
    }
  }
  if (found) start_retirement(found->first, found->second);
}

void LspPool::shutdown(Instant deadline) {
  {
    std::lock_guard lock(mutex_);
    shutting_down_ = true;
  }
  changed_.notify_all();
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(tasks_mutex_);
    drained_ = true;
    tasks.swap(all_tasks_);
    slots_.clear();
  }
  for (auto& task : tasks) task->aborted = true;
  for (auto& task : tasks) {
    if (!task->thread.joinable()) continue;
    if (task->thread.get_id() == std::this_thread::get_id())
      task->thread.detach();
    else
      task->thread.join();
  }
  std::vector<ClientHandle> clients;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : entries_)
      if (entry->client) clients.push_back(entry->client);
  }
  {
    std::vector<std::thread> stopping;
    for (const auto& client : clients) {
      if (std::chrono::steady_clock::now() >= deadline) break;
      stopping.emplace_back([this, client, deadline] {
        if (stopper_)
          stopper_(client);
        else
          client->shutdown_by(deadline);
      });
    }
    for (auto& t : stopping) t.join();
  }
  for (const auto& client : clients) client->kill_now();
  {
    std::lock_guard lock(mutex_);
    entries_.clear();
    deferred_.clear();
    ++change_seq_;
  }
  changed_.notify_all();
}

StatusView LspPool::status_view() const {
  std::lock_guard lock(mutex_);
  StatusView view;
  const Instant t = now();
  for (const auto& [key, entry] : entries_) {
    EntryView v{key, entry->spec.fingerprint, entry->spec.launch_command, entry->generation, entry->state,
                std::nullopt, std::nullopt, std::nullopt, static_cast<bool>(entry->client), entry->leases};
    if (entry->state == EntryState::retiring && entry->replacement) v.replacement = entry->replacement->fingerprint;
    if (entry->state == EntryState::failed) {
      v.failure = entry->failure;
      v.failed_until = wall_of(entry->until, t);
    }
    view.entries.push_back(std::move(v));
  }
  view.failures = failures_.snapshot();
  view.orphaned_leases = orphaned_leases_;
  return view;
}

ClientHandle LspPool::running_client(const ServerKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second->state != EntryState::active) return nullptr;
  return it->second->client;
}

}  // namespace ow::lsp::pool
