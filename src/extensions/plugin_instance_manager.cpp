#include "extensions/plugin_instance_manager.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <variant>

#include <boost/json/parse.hpp>

#include "base/log/log.hpp"
#include "base/try.hpp"
#include "extensions/plugin_cancellation.hpp"
#include "extensions/plugin_config_validation.hpp"
#include "extensions/plugin_http_registration.hpp"
#include "extensions/plugin_manifest.hpp"
#include "rt/blocking.hpp"
#include "rt/join_set.hpp"
#include "rt/mpsc.hpp"

namespace ow::extensions {
namespace {

constexpr auto kPluginInitTimeout = std::chrono::seconds(30);
constexpr std::string_view kManagerLogTarget = "ostrawind_extensions::plugin_extism";
constexpr core::Capability kCapabilityOrder[] = {
    core::Capability::read_files,   core::Capability::write_files,   core::Capability::network,
    core::Capability::shell,        core::Capability::model_access,  core::Capability::session_state,
    core::Capability::emit_message, core::Capability::serve_http};

using Kind = PluginLoadErrorV1::Kind;

PluginLoadFailure failure(Kind kind, std::string text, std::string plugin,
                          std::optional<std::size_t> position = std::nullopt) {
  return PluginLoadFailure{PluginLoadErrorV1{kind, std::move(text)}, std::move(plugin), position};
}

// Spawned outside any coroutine frame (see docs/HACKING.md on gcc 12 and co_await temporaries).
rt::JoinHandle<std::expected<BuiltSlot, PluginLoadFailure>> start_build(
    std::shared_ptr<std::vector<PluginLoadSpec>> all, std::size_t at,
    std::shared_ptr<PluginInvocationCancellation> cancel, PluginInstanceManager::Builder builder) {
  return rt::spawn_blocking([all = std::move(all), at, cancel = std::move(cancel), builder = std::move(builder)]() {
    return builder((*all)[at], *cancel);
  }, "plugin build");
}

std::string config_entry_text(const boost::json::value& value) {
  if (value.is_string()) return std::string(value.get_string());
  return boost::json::serialize(value);
}

// How one plugin's re-instantiation for a context clear ended.
struct ReinstantiationFailed {
  std::string plugin;
  std::string error;
};
struct ReinstantiationTaskFailed {
  std::string join_error;
};
using ReinstantiationOutcome = std::variant<PendingReplacement, ReinstantiationFailed, ReinstantiationTaskFailed>;

std::string clear_join_error_text(const rt::JoinError& error) {
  if (error.is_panic()) return "task panicked: " + error.message;
  return "task was cancelled";
}

ReinstantiationOutcome reinstantiation_failed(std::string plugin, std::string error) {
  return ReinstantiationFailed{std::move(plugin), std::move(error)};
}

// Spawned outside any coroutine frame (see docs/HACKING.md on gcc 12 and lambda captures).
rt::JoinHandle<std::expected<std::shared_ptr<PluginInstance>, std::string>> start_fresh_instance(
    std::string plugin, std::shared_ptr<const PluginSlot> slot, PluginInstanceManager::Reinstantiator reinstantiator) {
  return rt::spawn_blocking(
      [plugin = std::move(plugin), slot = std::move(slot), reinstantiator = std::move(reinstantiator)]() {
        return reinstantiator ? reinstantiator(plugin, *slot) : instantiate_fresh(*slot);
      },
      "plugin clear instance");
}

// One selected slot: a permit of the admission that reload builds share, then the fresh
// instance on the blocking pool.
rt::Task<ReinstantiationOutcome> reinstantiate_slot(std::string plugin, std::shared_ptr<const PluginSlot> slot,
                                                    std::shared_ptr<rt::Semaphore> admission,
                                                    PluginInstanceManager::Reinstantiator reinstantiator) {
  auto acquiring = admission->acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return reinstantiation_failed(std::move(plugin), "plugin lifecycle admission closed");
  auto job = start_fresh_instance(plugin, slot, std::move(reinstantiator));
  auto joining = job.join();
  auto joined = co_await std::move(joining);
  if (!joined) {
    co_return reinstantiation_failed(std::move(plugin),
                                     "plugin clear re-instantiation task failed: " + clear_join_error_text(joined.error()));
  }
  if (!*joined) co_return reinstantiation_failed(std::move(plugin), std::move(joined->error()));
  const std::uint64_t generation = slot->generation;
  PendingReplacement ready{std::move(**joined), std::move(plugin), std::move(slot), generation};
  co_return ReinstantiationOutcome(std::move(ready));
}

// Hands each re-instantiation's outcome on as it finishes; the channel closes once all have.
// It holds the clear's lifecycle record, so a shutdown waits for the tasks too.
rt::Task<void> forward_reinstantiations(std::shared_ptr<rt::JoinSet<ReinstantiationOutcome>> tasks,
                                        std::shared_ptr<LifecycleRecord> record,
                                        std::optional<rt::mpsc::UnboundedSender<ReinstantiationOutcome>> out) {
  while (true) {
    auto joining = tasks->join_next();
    auto next = co_await std::move(joining);
    if (!next) break;
    if (*next) {
      (void)out->send(std::move(**next));
    } else {
      ReinstantiationOutcome failed{ReinstantiationTaskFailed{clear_join_error_text(next->error())}};
      (void)out->send(std::move(failed));
    }
  }
  out.reset();
  record.reset();
}

}  // namespace

rt::Task<void> PluginInvocationCancellation::wait() {
  while (true) {
    auto notified = notify_.notified();
    if (is_cancelled()) co_return;
    auto sleeping = notified.wait();
    co_await std::move(sleeping);
  }
}

std::string PluginLoadErrorV1::display() const {
  switch (kind) {
    case Kind::package_parse: return "plugin package parse failed: " + text;
    case Kind::manifest_parse: return "plugin manifest parse failed: " + text;
    case Kind::declarations_scan: return "plugin declarations scan failed: " + text;
    case Kind::duplicate_name: return "duplicate plugin name: " + text;
    case Kind::config_invalid: return "plugin config validation failed: " + text;
    case Kind::module_compile: return "plugin wasm compile failed: " + text;
    case Kind::instantiation: return "plugin instantiation failed: " + text;
    case Kind::tool_export_missing: return "plugin tool export missing: " + text;
    case Kind::http_callback_export_missing: return "plugin HTTP callback export missing: " + text;
    case Kind::initialization: return "plugin initialization failed: " + text;
    case Kind::http_registration: return "plugin HTTP registration failed: " + text;
    case Kind::resource_vfs: return "plugin resource vfs failed: " + text;
  }
  return text;
}

std::string PluginPreparedReloadError::display() const {
  if (kind == Kind::different_host_ops) return "prepared plugin reload belongs to a different host operations instance";
  return "plugin manager is shutting down; prepared reload refused";
}

// ---- registry ----

std::expected<InvocationRegistry::Registered, PluginCallError> InvocationRegistry::register_record(bool lifecycle) {
  std::lock_guard lock(mutex_);
  if (closed_ || (closing_ && !lifecycle)) return std::unexpected(PluginCallError::shutting_down());
  if (records_.size() >= kMaxInvocationRecords) return std::unexpected(PluginCallError::capacity_full());
  const std::uint64_t id = next_id_;
  next_id_ += 1;
  if (next_id_ == 0) next_id_ = 1;
  auto cancellation = std::make_shared<PluginInvocationCancellation>();
  records_.emplace(id, cancellation);
  return Registered{id, std::move(cancellation)};
}

void InvocationRegistry::remove(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    records_.erase(id);
  }
  notify_.notify_waiters();
}

void InvocationRegistry::close() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    closed_ = true;
  }
  notify_.notify_waiters();
}

void InvocationRegistry::cancel_all() {
  std::vector<std::shared_ptr<PluginInvocationCancellation>> all;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, cancellation] : records_) all.push_back(cancellation);
  }
  for (const auto& cancellation : all) cancellation->cancel();
}

bool InvocationRegistry::permanently_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t InvocationRegistry::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

rt::Task<void> InvocationRegistry::wait_empty() {
  while (true) {
    auto notified = notify_.notified();  // armed before the check
    if (size() == 0) co_return;
    auto sleeping = notified.wait();
    co_await std::move(sleeping);
  }
}

void InvocationRegistry::set_next_id_for_test(std::uint64_t next) {
  std::lock_guard lock(mutex_);
  next_id_ = next;
}

// ---- slots ----

PluginSlot BuiltSlot::into_slot(std::uint64_t generation) && {
  PluginSlot slot;
  slot.cancel_handle = instance ? instance->cancel_handle() : nullptr;
  slot.resources = std::move(resources);
  slot.instance = std::move(instance);
  slot.http_generation = std::move(http_generation);
  slot.generation = generation;
  slot.package_digest = package_digest;
  slot.persist_across_clear = persist_across_clear;
  slot.serves_http = serves_http;
  slot.declarations = std::move(declarations);
  slot.approval = std::move(approval);
  return slot;
}

PluginSlot PendingReplacement::into_published_slot(std::uint64_t generation) && {
  PluginSlot slot = *replaced;
  slot.cancel_handle = instance ? instance->cancel_handle() : nullptr;
  slot.instance = std::move(instance);
  slot.invalidated.reset();
  slot.generation = generation;
  return slot;
}

std::expected<std::shared_ptr<PluginInstance>, std::string> instantiate_fresh(const PluginSlot& slot) {
  if (!slot.instance) return std::unexpected(std::string("plugin slot holds no instance to instantiate from"));
  auto made = OW_TRY(PluginInstance::create(slot.instance->compiled()));
  return std::shared_ptr<PluginInstance>(std::move(made));
}

// Runs the initialization export with a fresh registration stage and compiles what the plugin
// registered. A watchdog interrupts the guest once the deadline passes, re-signalling until the
// call settles.
std::expected<PluginHttpGenerationV1, PluginLoadErrorV1> initialize_http(PluginInstance& instance) {
  constexpr std::string_view kInitExport = "ostrawind_plugin_init";
  auto stage = std::make_shared<PluginHttpRegistrationStageV1>();
  instance.set_http_registration_stage(stage);
  if (!instance.export_exists(kInitExport))
    return std::unexpected(
        PluginLoadErrorV1{Kind::initialization, "required export " + std::string(kInitExport) + " is missing"});

  PluginCallContext context;
  context.deadline = std::chrono::steady_clock::now() + kPluginInitTimeout;
  context.cancellation = std::make_shared<PluginInvocationCancellation>();
  std::expected<std::string, std::string> output;
  {
    std::mutex mutex;
    std::condition_variable settled_cv;
    bool settled = false;
    const auto handle = instance.cancel_handle();
    std::thread watchdog([&] {
      std::unique_lock lock(mutex);
      if (settled_cv.wait_until(lock, *context.deadline, [&] { return settled; })) return;
      while (!settled) {
        handle->cancel();
        settled_cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return settled; });
      }
    });
    output = instance.call(kInitExport, "", context);
    {
      std::lock_guard lock(mutex);
      settled = true;
    }
    settled_cv.notify_all();
    watchdog.join();
  }
  if (!output) return std::unexpected(PluginLoadErrorV1{Kind::initialization, output.error()});
  boost::system::error_code ec;
  const auto parsed = boost::json::parse(*output, ec);
  if (ec) return std::unexpected(PluginLoadErrorV1{Kind::initialization, ec.message()});
  const auto* object = parsed.if_object();
  const auto* version = object ? object->if_contains("version") : nullptr;
  if (!version || !version->is_number() || version->to_number<double>() != 1.0)
    return std::unexpected(PluginLoadErrorV1{Kind::initialization, "unsupported init response version"});

  auto generation = stage->finish();
  if (!generation) return std::unexpected(PluginLoadErrorV1{Kind::http_registration, generation.error().display()});
  for (const auto& operation : generation->operations)
    if (!instance.export_exists(operation.callback))
      return std::unexpected(PluginLoadErrorV1{Kind::http_callback_export_missing, operation.callback});
  return std::move(*generation);
}

std::expected<BuiltSlot, PluginLoadFailure> build_slot(const PluginLoadSpec& spec,
                                                       const PluginInvocationCancellation& cancellation,
                                                       const std::shared_ptr<HostOps>& host_ops) {
  (void)cancellation;  // only an initialization export would watch it
  auto manifest = PluginManifestV1::parse(spec.package.manifest_json());
  if (!manifest) return std::unexpected(failure(Kind::manifest_parse, manifest.error().display(), "<unparsed manifest>"));
  const std::string name = manifest->name.as_str();

  auto declarations = scan_plugin_declarations_v1(spec.package.bundle_wasm());
  if (!declarations) return std::unexpected(failure(Kind::declarations_scan, declarations.error().display(), name));

  if (declarations->config_schema() && spec.config) {
    auto schema = compile_plugin_schema_v1(*declarations->config_schema());
    if (!schema) return std::unexpected(failure(Kind::config_invalid, schema.error().display(), name));
    auto valid = validate_plugin_config_v1(*schema, boost::json::value(*spec.config));
    if (!valid) return std::unexpected(failure(Kind::config_invalid, valid.error().display(), name));
  }

  auto vfs = PluginVfsIndexV1::build(declarations->vfs_records());
  if (!vfs) return std::unexpected(failure(Kind::resource_vfs, vfs.error().display(), name));

  // Only approved capabilities get host functions; a difference from the declaration is noted.
  const auto& declared = declarations->capabilities();
  for (core::Capability capability : kCapabilityOrder) {
    const bool is_declared = std::find(declared.begin(), declared.end(), capability) != declared.end();
    const bool is_approved = spec.approved_capabilities.contains(capability);
    if (is_declared != is_approved) {
      OW_LOG_DEBUG(kManagerLogTarget, "plugin capability declaration differs from approval", {"plugin", name},
                   {"capability", std::string(capability_name(capability))}, {"declared", is_declared},
                   {"approved", is_approved});
    }
  }

  PluginModuleSpec module_spec;
  module_spec.plugin_name = name;
  if (spec.config) {
    for (const auto& member : *spec.config) {
      module_spec.config.emplace_back(std::string(member.key()), config_entry_text(member.value()));
    }
  }
  module_spec.approved = spec.approved_capabilities;
  module_spec.host_ops = host_ops;

  auto compiled = compile_plugin_wasm(spec.package.bundle_wasm(), std::move(module_spec));
  if (!compiled) return std::unexpected(failure(Kind::module_compile, compiled.error(), name));
  auto instance = PluginInstance::create(*compiled);
  if (!instance) return std::unexpected(failure(Kind::instantiation, instance.error(), name));
  for (const auto& tool : declarations->tools()) {
    if (!(*instance)->export_exists(tool.name.as_str())) {
      return std::unexpected(failure(Kind::tool_export_missing, tool.name.as_str(), name));
    }
  }

  auto http_generation = std::make_shared<const PluginHttpGenerationV1>();
  if (spec.approved_capabilities.contains(core::Capability::serve_http)) {
    auto generation = initialize_http(**instance);
    if (!generation) return std::unexpected(failure(generation.error().kind, generation.error().text, name));
    http_generation = std::make_shared<const PluginHttpGenerationV1>(std::move(*generation));
  }

  BuiltSlot built;
  built.instance = std::shared_ptr<PluginInstance>(std::move(*instance));
  built.resources = PluginResourceSnapshot{name, std::make_shared<const PluginVfsIndexV1>(std::move(*vfs)),
                                           spec.package.digest()};
  built.http_generation = std::move(http_generation);
  built.package_digest = spec.package.digest();
  built.persist_across_clear = declarations->persist_across_clear;
  built.serves_http = spec.approved_capabilities.contains(core::Capability::serve_http);
  built.declarations = std::make_shared<const PluginDeclarationsV1>(std::move(*declarations));
  built.approval = spec.approval;
  return built;
}

// ---- manager ----

std::shared_ptr<PluginInstanceManager> PluginInstanceManager::create(std::shared_ptr<HostOps> host_ops) {
  return std::shared_ptr<PluginInstanceManager>(new PluginInstanceManager(std::move(host_ops)));
}

PluginInstanceManager::PluginInstanceManager(std::shared_ptr<HostOps> host_ops)
    : slots_(std::make_shared<const PluginSlotMap>()),
      host_ops_(std::move(host_ops)),
      invocations_(std::make_shared<InvocationRegistry>()),
      admission_(std::make_shared<rt::Semaphore>(kLifecycleAdmissionPermits)),
      builder_([host_ops = host_ops_](const PluginLoadSpec& spec, const PluginInvocationCancellation& cancellation) {
        return build_slot(spec, cancellation, host_ops);
      }) {}

std::vector<PluginInstanceStatus> PluginInstanceManager::status() const {
  std::vector<PluginInstanceStatus> out;
  for (const auto& [name, slot] : *slots()) {
    out.push_back(PluginInstanceStatus{name, slot->invalidated, slot->invalidated, slot->package_digest, slot->generation});
  }
  return out;
}

bool PluginHttpSnapshot::approved_at_publication() const {
  return approval && approval->package_digest == package_digest &&
         std::ranges::find(approval->approved_capabilities, core::Capability::serve_http) !=
             approval->approved_capabilities.end();
}

bool PluginHttpSnapshot::serving() const {
  return serves_http && healthy && current && http_generation && approved_at_publication();
}

std::vector<PluginHttpSnapshot> PluginInstanceManager::http_snapshots() const {
  std::vector<PluginHttpSnapshot> out;
  for (const auto& [name, slot] : *slots()) {
    out.push_back(PluginHttpSnapshot{name, slot->http_generation, slot->generation, slot->package_digest,
                                     slot->serves_http, !slot->invalidated.has_value(), slot->approval, true});
  }
  return out;
}

std::vector<PluginResourceSnapshot> PluginInstanceManager::resource_snapshots() const {
  std::vector<PluginResourceSnapshot> out;
  for (const auto& [name, slot] : *slots()) out.push_back(slot->resources);
  return out;
}

std::vector<std::string> PluginInstanceManager::loaded_plugin_names() const {
  std::vector<std::string> out;
  for (const auto& [name, slot] : *slots()) out.push_back(name);
  return out;
}

bool PluginInstanceManager::export_exists(std::string_view plugin, std::string_view export_name) const {
  auto map = slots();
  auto it = map->find(std::string(plugin));
  if (it == map->end() || !it->second->instance) return false;
  return it->second->instance->export_exists(export_name);
}

std::expected<std::pair<std::shared_ptr<LifecycleRecord>, std::shared_ptr<PluginInvocationCancellation>>, PluginCallError>
PluginInstanceManager::register_lifecycle_with_parent(std::shared_ptr<LifecycleRecord> parent) {
  auto registered = OW_TRY(invocations_->register_record(true));
  auto record = std::make_shared<LifecycleRecord>(invocations_, registered.id, std::move(parent));
  return std::pair{std::move(record), std::move(registered.cancellation)};
}

void PluginInstanceManager::invalidate_matching_generation(std::string_view plugin, std::uint64_t generation,
                                                           std::string reason) {
  const std::string name(plugin);
  std::shared_ptr<const PluginSlotMap> current = slots_.load();
  while (true) {
    auto it = current->find(name);
    if (it == current->end() || it->second->generation != generation || it->second->invalidated) return;
    auto next = std::make_shared<PluginSlotMap>(*current);
    auto slot = std::make_shared<PluginSlot>(*it->second);
    slot->invalidated = reason;
    (*next)[name] = std::move(slot);
    std::shared_ptr<const PluginSlotMap> replacement = std::move(next);
    if (slots_.compare_exchange(current, std::move(replacement))) return;
    // `current` now holds the newer map; look again.
  }
}

std::uint64_t PluginInstanceManager::next_generation_locked(const std::string& plugin) {
  return ++generations_[plugin];
}

rt::Task<PreparedPluginReload> PluginInstanceManager::reload(std::vector<PluginLoadSpec> candidates) {
  const auto refused = [this] {
    PreparedPluginReload out{create(host_ops_), {}};
    out.failures.push_back(failure(Kind::instantiation, "plugin manager is shutting down; reload refused", "<reload>"));
    return out;
  };
  auto live = register_lifecycle();
  if (!live) co_return refused();
  std::shared_ptr<PluginInstanceManager> prepared = create(host_ops_);
  prepared->builder_ = builder_;

  std::vector<PluginLoadFailure> failures;
  std::vector<std::size_t> accepted;
  std::set<std::string> names;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto manifest = PluginManifestV1::parse(candidates[i].package.manifest_json());
    if (!manifest) {
      failures.push_back(failure(Kind::manifest_parse, manifest.error().display(), "<spec " + std::to_string(i) + ">", i));
      continue;
    }
    const std::string name = manifest->name.as_str();
    if (!names.insert(name).second) {
      failures.push_back(failure(Kind::duplicate_name, name, name, i));
      continue;
    }
    accepted.push_back(i);
  }

  auto prepared_record = prepared->register_lifecycle_with_parent(live->first);
  if (!prepared_record) co_return refused();
  std::shared_ptr<PluginInvocationCancellation> cancellation = live->second;

  using Outcome = std::expected<BuiltSlot, PluginLoadFailure>;
  auto shared_candidates = std::make_shared<std::vector<PluginLoadSpec>>(std::move(candidates));
  rt::JoinSet<Outcome> builds;
  for (std::size_t index : accepted) {
    builds.spawn([](std::shared_ptr<std::vector<PluginLoadSpec>> all, std::size_t at,
                    std::shared_ptr<rt::Semaphore> admission, std::shared_ptr<PluginInvocationCancellation> cancel,
                    Builder builder) -> rt::Task<Outcome> {
      auto acquiring = admission->acquire();
      auto permit = co_await std::move(acquiring);
      if (!permit) co_return std::unexpected(failure(Kind::instantiation, "plugin lifecycle admission closed", "<lifecycle admission>"));
      auto job = start_build(std::move(all), at, std::move(cancel), std::move(builder));
      auto joining = job.join();
      auto joined = co_await std::move(joining);
      if (!joined) {
        co_return std::unexpected(failure(Kind::instantiation, "plugin load task failed: " + joined.error().message,
                                          "<load task>"));
      }
      co_return std::move(*joined);
    }(shared_candidates, index, admission_, cancellation, builder_));
  }

  std::vector<BuiltSlot> built;
  while (true) {
    auto joining = builds.join_next();
    auto next = co_await std::move(joining);
    if (!next) break;
    if (!*next) {
      failures.push_back(failure(Kind::instantiation, "plugin load task failed: " + next->error().message, "<load task>"));
    } else if (!**next) {
      failures.push_back(std::move((**next).error()));
    } else {
      built.push_back(std::move(***next));
    }
  }

  {
    auto lock = prepared->generations_lock();
    if (cancellation->is_cancelled() || prepared->invocations_->permanently_closed()) {
      for (const BuiltSlot& slot : built) {
        failures.push_back(failure(Kind::instantiation, "plugin manager is shutting down; candidate not published",
                                   slot.resources.plugin));
      }
    } else {
      auto map = std::make_shared<PluginSlotMap>();
      for (BuiltSlot& slot : built) {
        const std::string name = slot.resources.plugin;
        const std::uint64_t generation = prepared->next_generation_locked(name);
        (*map)[name] = std::make_shared<const PluginSlot>(std::move(slot).into_slot(generation));
      }
      prepared->slots_.store(std::move(map));
    }
  }

  std::stable_sort(failures.begin(), failures.end(), [](const PluginLoadFailure& a, const PluginLoadFailure& b) {
    if (a.position && b.position) return *a.position < *b.position;
    return a.position.has_value() && !b.position.has_value();
  });
  prepared_record->first.reset();
  live->first.reset();
  co_return PreparedPluginReload{std::move(prepared), std::move(failures)};
}

std::expected<void, PluginPreparedReloadError> PluginInstanceManager::commit_prepared(
    const PluginInstanceManager& prepared) {
  if (prepared.host_ops_ != host_ops_) {
    return std::unexpected(PluginPreparedReloadError{PluginPreparedReloadError::Kind::different_host_ops});
  }
  std::shared_ptr<const PluginSlotMap> incoming = prepared.slots();
  auto lock = generations_lock();
  if (invocations_->permanently_closed()) {
    return std::unexpected(PluginPreparedReloadError{PluginPreparedReloadError::Kind::shutting_down});
  }
  auto map = std::make_shared<PluginSlotMap>();
  for (const auto& [name, slot] : *incoming) {
    auto copy = std::make_shared<PluginSlot>(*slot);
    copy->generation = next_generation_locked(name);
    (*map)[name] = std::move(copy);
  }
  slots_.store(std::move(map));
  return {};
}

rt::Task<void> PluginInstanceManager::clear() {
  auto live = register_lifecycle();
  if (!live) {
    OW_LOG_WARN(kManagerLogTarget, "plugin clear refused: plugin manager is shutting down");
    co_return;
  }
  std::shared_ptr<LifecycleRecord> record = std::move(live->first);
  const std::shared_ptr<PluginInvocationCancellation> cancellation = std::move(live->second);

  // One look at the published map: a slot published later is a reload's and stays as it is.
  const std::shared_ptr<const PluginSlotMap> published = slots();
  auto tasks = std::make_shared<rt::JoinSet<ReinstantiationOutcome>>();
  for (const auto& entry : *published) {
    const std::shared_ptr<const PluginSlot>& slot = entry.second;
    if (!slot->invalidated && slot->persist_across_clear) continue;
    rt::Task<ReinstantiationOutcome> task = reinstantiate_slot(entry.first, slot, admission_, reinstantiator_);
    tasks->spawn(std::move(task), "plugin clear re-instantiation");
  }
  if (tasks->empty()) co_return;

  auto channel = rt::mpsc::unbounded_channel<ReinstantiationOutcome>();
  rt::mpsc::Receiver<ReinstantiationOutcome> outcomes = std::move(channel.second);
  std::optional<rt::mpsc::UnboundedSender<ReinstantiationOutcome>> sender(std::move(channel.first));
  rt::Task<void> forwarding = forward_reinstantiations(tasks, record, std::move(sender));
  rt::spawn(std::move(forwarding), "plugin clear outcomes");
  tasks.reset();

  std::vector<PendingReplacement> replacements;
  while (true) {
    auto receiving = outcomes.recv();
    std::optional<ReinstantiationOutcome> next = co_await std::move(receiving);
    if (!next) break;
    if (auto* ready = std::get_if<PendingReplacement>(&*next)) {
      replacements.push_back(std::move(*ready));
    } else if (const auto* failed = std::get_if<ReinstantiationFailed>(&*next)) {
      OW_LOG_WARN(kManagerLogTarget, "plugin clear re-instantiation failed; retaining prior slot",
                  {"plugin", failed->plugin}, {"error", failed->error});
    } else {
      OW_LOG_WARN(kManagerLogTarget, "plugin clear re-instantiation task failed; retaining prior slot",
                  {"join_error", std::get<ReinstantiationTaskFailed>(*next).join_error});
    }
  }
  if (replacements.empty()) co_return;
  // The shutdown cancels every registration before it waits for them: a clear it interrupted
  // publishes nothing, so the instances it is about to stop are the ones it finds.
  if (cancellation->is_cancelled()) {
    OW_LOG_WARN(kManagerLogTarget, "plugin clear interrupted by shutdown drain; prior slots retained");
    co_return;
  }
  publish_clear_replacements(std::move(replacements));
}

void PluginInstanceManager::publish_clear_replacements(std::vector<PendingReplacement> replacements) {
  auto lock = generations_lock();
  if (invocations_->permanently_closed()) {
    OW_LOG_WARN(kManagerLogTarget, "plugin clear refused publication after shutdown closure; prior slots retained");
    return;
  }
  // Each replacement uses up a generation of its name even when the merge below leaves its slot
  // alone: generations only grow.
  std::map<std::string, std::pair<std::uint64_t, std::shared_ptr<const PluginSlot>>> fresh;
  for (PendingReplacement& replacement : replacements) {
    std::string name = replacement.plugin;
    const std::uint64_t replaced = replacement.replaced_generation;
    const std::uint64_t generation = next_generation_locked(name);
    auto slot = std::make_shared<const PluginSlot>(std::move(replacement).into_published_slot(generation));
    fresh.insert_or_assign(std::move(name), std::pair{replaced, std::move(slot)});
  }
  // Invalidations change the map without the generations lock, so the merge compares and swaps;
  // a slot whose generation moved on (a reload committed it) or that is gone is left as it is.
  std::shared_ptr<const PluginSlotMap> current = slots_.load();
  while (true) {
    auto next = std::make_shared<PluginSlotMap>(*current);
    std::size_t replaced = 0;
    for (const auto& [name, entry] : fresh) {
      auto it = next->find(name);
      if (it == next->end() || it->second->generation != entry.first) continue;
      it->second = entry.second;
      ++replaced;
    }
    std::shared_ptr<const PluginSlotMap> desired =
        replaced > 0 ? std::shared_ptr<const PluginSlotMap>(std::move(next)) : current;
    if (slots_.compare_exchange(current, std::move(desired))) {
      OW_LOG_DEBUG(kManagerLogTarget, "plugin clear published fresh instances",
                   {"replaced", static_cast<std::uint64_t>(replaced)},
                   {"made", static_cast<std::uint64_t>(fresh.size())});
      return;
    }
  }
}

rt::Task<void> PluginInstanceManager::shutdown() {
  {
    auto lock = generations_lock();
    invocations_->close();
  }
  invocations_->cancel_all();
  // Running guest code is interrupted; each call then ends and drops its record.
  for (const auto& [name, slot] : *slots()) {
    if (slot->cancel_handle) slot->cancel_handle->cancel();
  }
  auto waiting = invocations_->wait_empty();
  co_await std::move(waiting);
}

}  // namespace ow::extensions
