#include "daemon/plugin_lifecycle/plugin_pass.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/log/log.hpp"
#include "base/timestamp.hpp"
#include "build_settings/build_settings.hpp"
#include "core/catalog/plugin.hpp"
#include "core/ids/directories.hpp"
#include "core/sync/sync_record.hpp"
#include "extensions/plugin_approval_store.hpp"
#include "extensions/plugin_discovery.hpp"
#include "extensions/plugin_instance_manager.hpp"
#include "daemon/hooks/hook_registry.hpp"
#include "daemon/history/history_tx.hpp"
#include "daemon/session_hooks/session_hooks.hpp"
#include "daemon/plugin_http_streams/handover.hpp"
#include "daemon/plugin_lifecycle/plugin_resource_publication.hpp"
#include "daemon/state/app_state.hpp"
#include "daemon/state/plugin_hook_executor.hpp"
#include "daemon/state/plugin_http_approvals.hpp"
#include "plugin_hooks/plugin_hook_scheduler.hpp"
#include "daemon/plugin_lifecycle/plugin_tool_publication.hpp"
#include "daemon/state/plugin_lifecycle.hpp"
#include "rt/blocking.hpp"
#include "rt/join_set.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"

namespace ow::daemon::plugin_lifecycle {

using namespace std::chrono_literals;

void emit_event_nowait(const dispatch::ScopedEventSender& events, core::DaemonEvent event);

namespace {

constexpr std::string_view kTarget = kPluginLifecycleTarget;
using Stage = core::PluginLoadFailureStageKnown;

std::string join_error_text(const rt::JoinError& error) {
  if (error.kind == rt::JoinError::Kind::panicked) return "task panicked: " + error.message;
  return "task was cancelled";
}

std::shared_ptr<state::PluginLifecycleHandle> handle_of(const PluginPassContext& ctx) {
  return ctx.app->services.plugin_lifecycle.get();
}

std::optional<std::filesystem::path> config_dir(const PluginPassContext& ctx) {
  if (ctx.config_dir_override) return ctx.config_dir_override;
  auto root = core::config_root();
  if (!root) return std::nullopt;
  return *root;
}

}  // namespace

std::expected<std::filesystem::path, std::string> resolve_approvals_path(const PluginPassContext& ctx) {
  auto dir = config_dir(ctx);
  if (!dir) return std::unexpected(std::string("cannot resolve the configuration directory"));
  auto path = extensions::resolve_plugin_approvals_path_v1(*dir, ctx.project_dir);
  if (!path) return std::unexpected(path.error().display());
  return std::move(*path);
}

namespace {

std::expected<std::filesystem::path, std::string> approvals_path(const PluginPassContext& ctx) {
  return resolve_approvals_path(ctx);
}

// A failure triple of one verification task, or its candidate.
struct TaskFailure {
  std::optional<std::string> name;
  core::PluginLoadFailureStage stage;
  std::string reason;
};
using TaskResult = std::expected<VerifiedCandidate, TaskFailure>;

// Not coroutines: gcc 12 frees the captures of a lambda made inside one twice.
auto start_read(std::filesystem::path path) {
  return rt::spawn_blocking([path = std::move(path)] { return read_package(path); }, "plugin-package-read");
}
auto start_prepare(CandidatePreparationInput input) {
  return rt::spawn_blocking([input = std::move(input)]() mutable { return parse_verify_scan(std::move(input)); },
                            "plugin-candidate-preparation");
}
auto start_trust_root() {
  return rt::spawn_blocking([] { return extensions::production_trusted_root(); }, "plugin-trust-root");
}
// The status and the record's digest, when there is a record.
struct CheckedApproval {
  std::optional<extensions::ApprovalStatus> status;
  std::optional<core::PluginPackageDigestV1> approved_digest;
};
auto start_check(std::filesystem::path path, core::PluginNameV1 name, extensions::PluginApprovalCandidateV1 candidate) {
  return rt::spawn_blocking([path = std::move(path), name = std::move(name), candidate = std::move(candidate)] {
    CheckedApproval checked;
    checked.status = approval_check(path, name, candidate, &checked.approved_digest);
    return checked;
  }, "plugin-approval-check");
}
auto start_save(std::filesystem::path path, core::PluginNameV1 name, extensions::PluginApprovalCandidateV1 candidate,
                extensions::PluginApprovalRecordV1 record) {
  return rt::spawn_blocking([path = std::move(path), name = std::move(name), candidate = std::move(candidate),
                             record = std::move(record)]() mutable {
    return approval_save(path, name, candidate, std::move(record));
  }, "plugin-approval-save");
}

rt::Task<TaskResult> verification_task(core::PluginNameV1 name, std::filesystem::path path, config::PluginTrustConfig trust,
                                       std::shared_ptr<const extensions::PluginTrustRootV1> root,
                                       std::optional<boost::json::value> configured) {
  auto read_job = start_read(std::move(path));
  auto read = co_await read_job.join();
  if (!read) co_return std::unexpected(TaskFailure{name.as_str(), Stage::discovery, "package read task failed: " + join_error_text(read.error())});
  if (!*read) co_return std::unexpected(TaskFailure{name.as_str(), Stage::discovery, "package read failed: " + read->error()});
  CandidatePreparationInput input{std::move(**read), name, std::move(trust), std::move(configured), std::move(root)};
  auto prepare_job = start_prepare(std::move(input));
  auto prepared = co_await prepare_job.join();
  if (!prepared)
    co_return std::unexpected(TaskFailure{name.as_str(), Stage::discovery, "package task failed: " + join_error_text(prepared.error())});
  if (!*prepared) {
    const PluginCandidateRejection& rejection = prepared->error();
    const Stage stage = rejection.kind == PluginCandidateRejection::Kind::verification ? Stage::verification : Stage::discovery;
    co_return std::unexpected(TaskFailure{name.as_str(), stage, rejection.message});
  }
  auto shared = std::make_shared<const PreparedPluginCandidate>(std::move(**prepared));
  VerifiedCandidate candidate{name, shared->manifest.version.text, shared->package.digest(), shared};
  co_return candidate;
}

extensions::PluginApprovalCandidateV1 approval_candidate_of(const VerifiedCandidate& c) {
  return extensions::PluginApprovalCandidateV1::from_outcome(c.name, c.package_digest, c.prepared->declarations,
                                                             c.prepared->verification);
}

struct GateLists {
  std::vector<VerifiedCandidate> ready;
  std::vector<VerifiedCandidate> needing_approval;
  // What the pass before this one refused.
  std::vector<core::PluginRefusalEntry> earlier_refusals;
};

// A package whose capability question was refused stays listed so while it waits for its next
// question: the pass that follows another package's approval would otherwise drop the answer
// from the list. Recorded only; its event was sent when it was refused.
void keep_earlier_denial(state::PluginLifecycleHandle& handle, const std::vector<core::PluginRefusalEntry>& earlier,
                         const VerifiedCandidate& candidate) {
  for (const core::PluginRefusalEntry& entry : earlier)
    if (entry.name == candidate.name.as_str() && entry.stage == Stage::approval && entry.reason == kApprovalDenied)
      handle.record_refusal(entry);
}

rt::Task<std::expected<GateLists, std::string>> discover_and_gate(PluginPassContext ctx) {
  std::vector<core::PluginRefusalEntry> earlier_refusals = handle_of(ctx)->begin_refusals();
  std::expected<extensions::DiscoveredPluginPackagesV1, std::string> discovered =
      std::unexpected(std::string("cannot resolve the configuration directory"));
  if (auto dir = config_dir(ctx)) {
    auto found = extensions::discover_plugin_packages(*dir, ctx.project_dir);
    if (found) discovered = std::move(*found);
    else discovered = std::unexpected(found.error().display());
  }
  if (!discovered) {
    OW_LOG_WARN(kTarget, "plugin discovery failed", {"err", discovered.error()});
    emit_load_failed(ctx, std::nullopt, Stage::discovery, discovered.error());
    co_return std::unexpected(discovered.error());
  }
  for (const auto& entry : discovered->errors) emit_load_failed(ctx, std::nullopt, Stage::discovery, entry.display());
  if (discovered->packages.empty()) co_return GateLists{};

  auto root_job = start_trust_root();
  auto root = co_await root_job.join();
  std::optional<std::string> root_error;
  if (!root) root_error = "trust-root task join failed: " + join_error_text(root.error());
  else if (!*root) root_error = root->error();
  if (root_error) {
    OW_LOG_ERROR(kTarget, "plugin trust root failed to load; failing all plugins closed", {"err", *root_error});
    for (const auto& package : discovered->packages)
      emit_load_failed(ctx, package.name.as_str(), Stage::verification, *root_error);
    co_return std::unexpected(*root_error);
  }
  auto shared_root = std::make_shared<const extensions::PluginTrustRootV1>(**root);
  const auto config = ctx.app->models.config.load();
  const config::PluginTrustConfig trust = config->config.plugin_trust.value_or(config::PluginTrustConfig{});

  rt::JoinSet<TaskResult> tasks;
  for (const auto& package : discovered->packages) {
    std::optional<boost::json::value> configured;
    if (auto it = config->config.plugins.find(package.name.as_str()); it != config->config.plugins.end()) configured = it->second;
    tasks.spawn(verification_task(package.name, package.path, trust, shared_root, std::move(configured)),
                "plugin-verification");
  }
  std::vector<VerifiedCandidate> verified;
  std::set<std::string> seen;
  while (auto next = co_await tasks.join_next()) {
    if (!*next) {
      emit_load_failed(ctx, std::nullopt, Stage::discovery, "package task join failed: " + join_error_text(next->error()));
      continue;
    }
    if (!**next) {
      TaskFailure failure = std::move((*next)->error());
      emit_load_failed(ctx, std::move(failure.name), failure.stage, std::move(failure.reason));
      continue;
    }
    VerifiedCandidate candidate = std::move(***next);
    if (!seen.insert(candidate.name.as_str()).second) {
      emit_load_failed(ctx, candidate.name.as_str(), Stage::discovery, "duplicate plugin logical name");
      continue;
    }
    verified.push_back(std::move(candidate));
  }

  auto path = approvals_path(ctx);
  if (!path) co_return std::unexpected("plugin approval path resolution failed: " + path.error());
  auto handle = handle_of(ctx);
  GateLists lists;
  lists.earlier_refusals = std::move(earlier_refusals);
  for (VerifiedCandidate& candidate : verified) {
    {
      auto held = co_await handle->approval_lock().lock();
      auto check_job = start_check(*path, candidate.name, approval_candidate_of(candidate));
      auto checked = co_await check_job.join();
      if (checked) {
        candidate.approval_status = checked->status;
        candidate.approved_digest = checked->approved_digest;
      }
    }
    if (candidate.approval_status == extensions::ApprovalStatus::Approved) lists.ready.push_back(std::move(candidate));
    else lists.needing_approval.push_back(std::move(candidate));
  }
  co_return lists;
}

// The hook validation job on the blocking pool (it asks the runtime about exports).
rt::JoinHandle<std::expected<extensions::ValidatedPluginHooks, extensions::PluginHookValidationError>>
start_hook_validation(std::shared_ptr<extensions::PluginHookScheduler> scheduler, std::string name,
                      std::vector<std::string> surface) {
  return rt::spawn_blocking(
      [scheduler = std::move(scheduler), name = std::move(name), surface = std::move(surface)]() {
        return scheduler->validate_plugin_hooks(name, surface);
      },
      "plugin_hook_validation");
}

// A commit failure a test asked for: through the handle, or (test build only) the file the build
// settings name, for as long as it exists.
std::optional<std::string> injected_commit_failure(state::PluginLifecycleHandle& handle) {
  if (auto injected = handle.take_commit_failure_for_test()) return injected;
  const std::string_view file = build_settings::plugin_commit_failure_file();
  if (file.empty()) return std::nullopt;
  std::ifstream in{std::filesystem::path(file)};
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every built-in hook event, in registry order, whose export the plugin has.
std::vector<std::string> derive_hook_surface(const extensions::PluginInstanceManager& set, const std::string& plugin) {
  static const hooks::EventRegistry registry = hooks::EventRegistry::builtin();
  std::vector<std::string> out;
  for (const auto& [event, spec] : registry.iter())
    if (set.export_exists(plugin, extensions::hook_export_name(event))) out.push_back(event);
  return out;
}

}  // namespace

// The publication step: the instance manager prepares the new plugin set without touching the
// live one, every package that fails to load is reported, and the prepared set is committed and
// its registrations published as a whole. Plugins that are new or whose package changed are
// announced with `plugin_registered`.
rt::Task<std::expected<std::vector<std::string>, std::string>> publish(PluginPassContext ctx,
                                                                       std::vector<VerifiedCandidate> ready) {
  const dispatch::ScopedEventSender events = ctx.app->event_sender();
  auto handle = handle_of(ctx);
  const std::shared_ptr<const state::PluginRegistrationMap> prior = handle->registrations();
  if (ready.empty() && prior->empty()) co_return std::vector<std::string>{};

  std::vector<extensions::PluginLoadSpec> specs;
  specs.reserve(ready.size());
  for (const VerifiedCandidate& candidate : ready) {
    const PreparedPluginCandidate& prepared = *candidate.prepared;
    specs.push_back(extensions::PluginLoadSpec{
        prepared.package, prepared.configuration,
        std::set<core::Capability>(prepared.declared_capabilities.begin(), prepared.declared_capabilities.end()),
        std::make_shared<const extensions::PluginApprovalCandidateV1>(approval_candidate_of(candidate))});
  }
  const std::shared_ptr<extensions::PluginInstanceManager> manager = handle->instance_manager();
  rt::Task<extensions::PreparedPluginReload> reloading = manager->reload(std::move(specs));
  extensions::PreparedPluginReload prepared = co_await std::move(reloading);

  std::set<std::string> candidate_names;
  for (const VerifiedCandidate& candidate : ready) candidate_names.insert(candidate.name.as_str());
  for (const extensions::PluginLoadFailure& failure : prepared.failures)
    emit_load_failed(ctx, failure.plugin, Stage::manager_load, failure.error.display());
  for (const extensions::PluginLoadFailure& failure : prepared.failures) {
    if (!candidate_names.contains(failure.plugin))
      co_return std::unexpected("plugin candidate preview could not identify a failed package: " + failure.error.display());
  }
  auto loaded_of = [](const extensions::PluginInstanceManager& set, const std::vector<const VerifiedCandidate*>& among) {
    const std::vector<std::string> names = set.loaded_plugin_names();
    const std::set<std::string> present(names.begin(), names.end());
    std::vector<const VerifiedCandidate*> out;
    for (const VerifiedCandidate* candidate : among)
      if (present.contains(candidate->name.as_str())) out.push_back(candidate);
    return out;
  };
  std::vector<const VerifiedCandidate*> all;
  for (const VerifiedCandidate& candidate : ready) all.push_back(&candidate);
  std::vector<const VerifiedCandidate*> loaded = loaded_of(*prepared.manager, all);

  // Hook validation: a plugin whose hook surface is refused is left out, and the set is
  // prepared again without it until nothing more is refused.
  std::vector<extensions::ValidatedPluginHooks> validated;
  while (true) {
    validated.clear();
    std::vector<std::string> rejected;
    for (const VerifiedCandidate* candidate : loaded) {
      const std::string name = candidate->name.as_str();
      std::vector<std::string> surface = derive_hook_surface(*prepared.manager, name);
      if (surface.empty()) continue;
      auto scheduler = std::make_shared<extensions::PluginHookScheduler>(
          prepared.manager, extensions::PluginHookSchedulerConfig{1, state::kPluginHookCallTimeout},
          std::make_shared<state::DaemonPluginHealthSink>(events.raw()));
      rt::JoinHandle<std::expected<extensions::ValidatedPluginHooks, extensions::PluginHookValidationError>> job =
          start_hook_validation(scheduler, name, std::move(surface));
      rt::Task<rt::JoinResult<std::expected<extensions::ValidatedPluginHooks, extensions::PluginHookValidationError>>>
          joining = job.join();
      auto joined = co_await std::move(joining);
      std::optional<std::string> failure;
      if (!joined) failure = "hook validation task failed: " + (joined.error().is_cancelled() ? std::string("task was cancelled") : "task panicked: " + joined.error().message);
      else if (!*joined) failure = joined->error().display();
      if (failure) {
        emit_load_failed(ctx, name, Stage::hook_validation, *failure);
        rejected.push_back(name);
      } else {
        validated.push_back(std::move(**joined));
      }
    }
    if (rejected.empty()) break;
    boost::json::array rejected_json;
    for (const std::string& name : rejected) rejected_json.emplace_back(name);
    handle->trace_step("hook_validation_reduced_reload", boost::json::object{{"rejected", std::move(rejected_json)}});
    std::set<std::string> remaining;
    std::vector<const VerifiedCandidate*> kept;
    std::vector<extensions::PluginLoadSpec> reduced;
    for (const VerifiedCandidate* candidate : loaded) {
      if (std::ranges::find(rejected, candidate->name.as_str()) != rejected.end()) continue;
      remaining.insert(candidate->name.as_str());
      kept.push_back(candidate);
      const PreparedPluginCandidate& c = *candidate->prepared;
      reduced.push_back(extensions::PluginLoadSpec{
          c.package, c.configuration,
          std::set<core::Capability>(c.declared_capabilities.begin(), c.declared_capabilities.end()),
          std::make_shared<const extensions::PluginApprovalCandidateV1>(approval_candidate_of(*candidate))});
    }
    rt::Task<extensions::PreparedPluginReload> reloading_again = manager->reload(std::move(reduced));
    prepared = co_await std::move(reloading_again);
    for (const extensions::PluginLoadFailure& failure : prepared.failures)
      emit_load_failed(ctx, failure.plugin, Stage::manager_load, failure.error.display());
    for (const extensions::PluginLoadFailure& failure : prepared.failures) {
      if (!remaining.contains(failure.plugin))
        co_return std::unexpected("reduced plugin manager reload could not identify a failed package: " +
                                  failure.error.display());
    }
    loaded = loaded_of(*prepared.manager, kept);
  }

  // The tools the new set declares, one per declared tool, in candidate then declaration order.
  state::PublishedPluginTools tool_registrations;
  for (const VerifiedCandidate* candidate : loaded) {
    for (const auto& tool : candidate->prepared->declarations.tools())
      tool_registrations.push_back(
          state::PublishedPluginTool{candidate->name.as_str(), tool.name.as_str(), tool.description, tool.input_schema});
  }
  // Registry publication is one step: the dry run, the commit and the rebuild of the live registry.
  std::optional<rt::MutexGuard<std::monostate>> publication;
  publication.emplace(co_await ctx.app->session.extension_publication_lock.lock());
  // Resources: checked on copies of the registries before anything live is touched. The tools'
  // dry run then checks the staged facets, which hold the new plugin facets (one may be the
  // active facet, or list the new tools).
  const std::vector<extensions::PluginResourceSnapshot> resource_snapshots = prepared.manager->resource_snapshots();
  auto resources_failed = [&](const std::string& reason) {
    for (const VerifiedCandidate* candidate : loaded)
      emit_load_failed(ctx, candidate->name.as_str(), Stage::resource_publication, reason);
    return std::unexpected("plugin resource publication failed: " + reason);
  };
  auto staged_facets = check_plugin_resources(*ctx.app, *handle, resource_snapshots);
  if (!staged_facets) co_return resources_failed(staged_facets.error());
  rt::Task<std::optional<std::string>> admitting =
      plugin_tools_violation(ctx.app, tool_registrations, std::move(*staged_facets));
  if (std::optional<std::string> violation = co_await std::move(admitting)) co_return std::unexpected(*violation);
  // HTTP quiescence: admission closes and every serving HTTP generation is retired, its streams
  // closed and its invocations finished, before anything live changes. Admission stays closed
  // until the step ends, whichever way it ends.
  const std::shared_ptr<plugin_http_streams::PluginHttpState> http = ctx.app->services.plugin_http;
  std::optional<rt::MutexGuard<std::monostate>> http_lock;
  http_lock.emplace(co_await http->plugin_http_lock.lock());
  std::optional<plugin_http_streams::HttpAdmissionGuard> admission;
  if (auto closed = plugin_http_streams::close_admission_for_publication(http->admission)) admission.emplace(std::move(*closed));
  else co_return std::unexpected(closed.error());
  const std::shared_ptr<plugin_http_streams::PluginHttpStreamRegistry> http_registry = http->registry();
  rt::Task<std::expected<std::vector<plugin_http_streams::PluginHttpStreamOwner>, plugin_http_streams::RetirementFailure>>
      retiring = plugin_http_streams::retire_running_generations(manager->http_snapshots(), http_registry);
  auto retirement = co_await std::move(retiring);
  // The owners retired so far serve again where their plugin is still current and approved.
  auto readmit = [&](std::vector<plugin_http_streams::PluginHttpStreamOwner> owners) {
    const extensions::PluginApprovalsBaseV1 base = state::plugin_approvals_base(*ctx.app);
    return plugin_http_streams::readmit_retired_owners(
        manager->http_snapshots(), http_registry, std::move(owners),
        [base](const extensions::PluginHttpSnapshot& snapshot) {
          return extensions::is_currently_approved_snapshot(base, snapshot);
        });
  };
  if (!retirement) {
    rt::Task<void> readmitting = readmit(retirement.error().retired_owners);
    co_await std::move(readmitting);
    co_return std::unexpected(retirement.error().message());
  }
  const std::vector<plugin_http_streams::PluginHttpStreamOwner> retired_owners = std::move(*retirement);

  // The serving plugins' resources, for a commit that fails after the live publication.
  std::vector<extensions::PluginResourceSnapshot> serving_resources = manager->resource_snapshots();
  auto resources_published = publish_plugin_resources(*ctx.app, *handle, resource_snapshots);
  if (!resources_published) {
    rt::Task<void> readmitting = readmit(retired_owners);
    co_await std::move(readmitting);
    co_return resources_failed(resources_published.error());
  }

  // Hooks out: the previous plugins' lanes go before the commit. Their surfaces are kept so a
  // failed commit can give the previous runtime its hooks back.
  const std::shared_ptr<extensions::PluginHookScheduler> scheduler = handle->hook_scheduler();
  std::vector<extensions::ValidatedPluginHooks> previous_surfaces;
  for (const auto& [name, registration] : *prior) {
    if (auto surface = scheduler->surface(name)) previous_surfaces.push_back(*surface);
    scheduler->remove_plugin(name);
  }
  std::expected<void, std::string> committed;
  if (auto injected = injected_commit_failure(*handle)) {
    committed = std::unexpected(std::move(*injected));
  } else if (auto done = manager->commit_prepared(*prepared.manager); !done) {
    committed = std::unexpected(done.error().display());
  }
  if (!committed) {
    for (extensions::ValidatedPluginHooks& surface : previous_surfaces) scheduler->register_validated(std::move(surface));
    restore_plugin_resources(*ctx.app, *handle, std::move(*resources_published), std::move(serving_resources));
    // The previous instances stay: every generation retired above serves again, unchecked.
    rt::Task<void> restoring = plugin_http_streams::restore_retired_owners(http_registry, retired_owners);
    co_await std::move(restoring);
    co_return std::unexpected("plugin manager candidate commit failed: " + committed.error());
  }

  state::PluginRegistrationMap registrations;
  std::vector<hooks::HookEntry> hook_entries;
  for (const VerifiedCandidate* candidate : loaded) {
    const PreparedPluginCandidate& c = *candidate->prepared;
    state::PluginRegistration registration;
    registration.version = candidate->version;
    registration.package_digest = candidate->package_digest.to_hex_string();
    for (auto capability : c.declarations.capabilities())
      registration.capabilities.emplace_back(extensions::capability_name(capability));
    for (const auto& tool : c.declarations.tools())
      registration.tool_names.push_back(core::synth_plugin_tool_name(candidate->name, tool.name));
    if (const extensions::VerifiedProvenance* verified = c.verification.verified())
      registration.provenance =
          core::PluginProvenanceWireV1{core::PluginProvenanceWireV1::Verified{verified->issuer(), verified->identity()}};
    else
      registration.provenance = core::PluginProvenanceWireV1{core::PluginProvenanceWireV1::UnsignedLocal{}};
    for (const std::string& event : derive_hook_surface(*manager, candidate->name.as_str())) {
      hook_entries.push_back(state::plugin_hook_entry(candidate->name.as_str(), event));
      registration.hook_event_names.insert(event);
    }
    registrations.insert_or_assign(candidate->name.as_str(), std::move(registration));
  }
  for (extensions::ValidatedPluginHooks& surface : validated) scheduler->register_validated(std::move(surface));
  std::vector<std::string> newly_registered;
  for (const auto& [name, registration] : registrations)
    if (!prior->contains(name)) newly_registered.push_back(name);
  handle->publish_tool_registrations(std::move(tool_registrations));
  handle->publish_registrations(registrations);
  handle->publish_plugin_hook_entries(hook_entries);
  state::install_plugin_hook_entries(*ctx.app, std::move(hook_entries));
  handle->trace_step("after_publication");
  rt::Task<void> republishing = publish_plugin_tool_registry(ctx.app);
  co_await std::move(republishing);
  admission.reset();
  http_lock.reset();
  publication.reset();

  const std::shared_ptr<const state::PluginRegistrationMap> published = handle->registrations();
  for (const VerifiedCandidate* candidate : loaded) {
    const std::string& name = candidate->name.as_str();
    auto it = published->find(name);
    if (it == published->end()) continue;
    auto before = prior->find(name);
    if (before != prior->end() && before->second.package_digest == it->second.package_digest) continue;
    core::DaemonEvent::PluginRegistered registered;
    registered.name = name;
    registered.version = it->second.version;
    registered.package_digest = it->second.package_digest;
    registered.tool_count = static_cast<std::uint32_t>(it->second.tool_names.size());
    registered.hook_count = static_cast<std::uint32_t>(it->second.hook_event_names.size());
    OW_LOG_INFO(kTarget, "plugin_registered", {"plugin", name}, {"version", registered.version},
                {"package_digest", registered.package_digest}, {"tool_count", registered.tool_count});
    core::DaemonEvent event(rl::Box<core::DaemonEvent::PluginRegistered>(std::move(registered)));
    events.stamp(event);
    if (!events.raw().try_send(std::move(event)))
      OW_LOG_WARN(kTarget, "plugin registered event dropped: channel full or closed");
  }
  co_return newly_registered;
}

namespace {

// Waits until a client subscribes or 2 s pass; false when the shutdown signal fired.
rt::Task<bool> wait_for_subscriber(const PluginPassContext& ctx) {
  rt::watch::Receiver<bool> shutdown = ctx.app->events.shutdown_receiver;
  const rt::Instant deadline = rt::current_clock().now() + 2s;
  while (true) {
    if (shutdown.borrow()) co_return false;
    if (ctx.app->events.event_broadcast.receiver_count() > 0) co_return true;
    const rt::Instant now = rt::current_clock().now();
    if (now >= deadline) co_return true;
    auto on_shutdown = shutdown.on_changed();
    auto on_sleep = rt::on_deadline(std::min(now + 25ms, deadline));
    auto won = co_await rt::select_biased(on_shutdown, on_sleep);
    if (won.index() == 0) {
      if (!std::get<0>(won).has_value()) co_return false;
      if (shutdown.borrow()) co_return false;
    }
  }
}

std::string approval_key(const VerifiedCandidate& c) {
  std::string key = c.name.as_str();
  key.push_back('\0');
  key += c.package_digest.to_hex_string();
  for (auto capability : c.prepared->declarations.capabilities()) {
    key.push_back('\0');
    key += extensions::capability_name(capability);
  }
  return key;
}

core::ExtensionContext extension_context(const VerifiedCandidate& c) {
  core::ExtensionContext context;
  context.extension_name = c.name.as_str();
  context.capabilities = c.prepared->declarations.capabilities();
  context.manifest_summary = c.name.as_str() + " v" + c.version;
  if (const auto* verified = c.prepared->verification.verified())
    context.signature = core::ExtensionSignatureStatus{core::ExtensionSignatureStatus::Signed{verified->identity()}};
  context.plugin_package_digest = c.package_digest;
  return context;
}

rt::Task<void> withdraw(PluginPassContext ctx, core::InterrogativeId id, std::string_view failure_log) {
  OW_LOG_INFO(kTarget, "plugin capability question withdrawn", {"id", id.to_string()});
  ctx.app->permission_state.interrogatives.pending->with([&](auto& pending) { pending.erase(id); });
  (void)handle_of(ctx)->take_plugin_interrogative_sender(id);
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::InterrogativeWithdrawn{id.to_string()}};
  rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> publishing =
      ctx.app->publish_sync_record(std::move(record));
  auto committed = co_await std::move(publishing);
  if (!committed) OW_LOG_WARN(kTarget, failure_log, {"err", committed.error().display()});
  core::DaemonEvent withdrawn(core::DaemonEvent::InterrogativeWithdrawn{
      id, core::from_wire(core::InterrogativeWithdrawalReasonWire{"daemon_shutdown"}), {}});
  emit_event_nowait(ctx.app->event_sender(), std::move(withdrawn));
}

}  // namespace

void emit_event_nowait(const dispatch::ScopedEventSender& events, core::DaemonEvent event) {
  events.stamp(event);
  (void)events.raw().try_send(std::move(event));
}

bool emit_load_failed(const dispatch::ScopedEventSender& events, std::optional<std::string> name,
                      core::PluginLoadFailureStage stage, std::string reason) {
  // Logged too: a run without clients (exec) keeps it in its trace.
  OW_LOG_INFO(kTarget, "plugin_load_failed", {"plugin", name.value_or("")}, {"stage", core::to_wire(stage).text},
              {"reason", reason});
  core::DaemonEvent event(core::DaemonEvent::PluginLoadFailed{std::move(name), std::move(stage), std::move(reason)});
  events.stamp(event);
  if (events.raw().try_send(std::move(event))) return true;
  OW_LOG_WARN(kTarget, "plugin load-failure event dropped: channel full or closed");
  return false;
}

bool emit_load_failed(const PluginPassContext& ctx, std::optional<std::string> name, core::PluginLoadFailureStage stage,
                      std::string reason) {
  if (auto handle = handle_of(ctx)) handle->record_refusal(core::PluginRefusalEntry{name, stage, reason});
  return emit_load_failed(ctx.app->event_sender(), std::move(name), std::move(stage), std::move(reason));
}

PluginPassContext reload_pass_context(const std::shared_ptr<state::AppState>& app) {
  return PluginPassContext{app, app->identity.session_context.project_dir, app->permission_state.global_config_dir};
}

namespace {

constexpr std::size_t kDigestPrefixChars = 12;

std::optional<std::string> changed_digest_text(const VerifiedCandidate& candidate) {
  if (candidate.approval_status != extensions::ApprovalStatus::DigestChanged || !candidate.approved_digest)
    return std::nullopt;
  return "approved digest " + candidate.approved_digest->to_hex_string().substr(0, kDigestPrefixChars) + ", now " +
         candidate.package_digest.to_hex_string().substr(0, kDigestPrefixChars);
}

}  // namespace

std::string unapproved_reason(const VerifiedCandidate& candidate) {
  if (auto digests = changed_digest_text(candidate))
    return "package changed since it was approved (" + *digests + "); approve it again in an interactive session";
  using S = extensions::ApprovalStatus;
  const std::optional<S> status = candidate.approval_status;
  if (!status || *status == S::NoRecord || *status == S::InvalidOrLegacy || *status == S::Approved)
    return std::string(kNoRecordedApproval);
  return "re-approval needed (" + std::string(extensions::approval_status_text(*status)) + ")";
}

std::string capability_question(const VerifiedCandidate& candidate) {
  std::string question;
  if (auto digests = changed_digest_text(candidate))
    question = "The package of " + candidate.name.as_str() + " changed since it was approved (" + *digests + "). ";
  return question + "Approve " + candidate.name.as_str() + " v" + candidate.version + " and its requested capabilities?";
}

rt::Task<std::optional<VerifiedCandidate>> approval_prompt(PluginPassContext ctx, std::filesystem::path path,
                                                           VerifiedCandidate candidate) {
  auto handle = handle_of(ctx);
  const dispatch::ScopedEventSender events = ctx.app->event_sender();
  const std::string key = approval_key(candidate);
  const extensions::PluginApprovalCandidateV1 approval = approval_candidate_of(candidate);
  if (!handle->begin_approval(key)) {
    OW_LOG_DEBUG(kTarget, "plugin capability approval already pending; suppressing duplicate prompt",
                 {"plugin", candidate.name.as_str()});
    co_return std::nullopt;
  }

  bool approved = false;
  handle->trace_step("subscriber_wait_started");
  rt::Task<bool> waiting = wait_for_subscriber(ctx);
  const bool proceed = co_await std::move(waiting);
  handle->trace_step("subscriber_wait_ended");
  if (proceed) {
    const core::InterrogativeId id = core::InterrogativeId::new_v7();
    const std::string question = capability_question(candidate);
    core::DaemonEvent::Interrogative asked;
    asked.prompt_id = core::PromptId::new_v7();
    asked.interrogative_id = id;
    asked.question = question;
    asked.interrogative_type = core::InterrogativeType::capability;
    asked.extension_context = extension_context(candidate);
    core::DaemonEvent event(std::move(asked));
    events.stamp(event);
    auto [sender, answer_rx] = rt::oneshot::channel<core::InterrogativeResponse>();
    ctx.app->permission_state.interrogatives.pending->with([&](auto& pending) { pending.insert_or_assign(id, event); });
    handle->register_interrogative_sender(id, std::move(sender));

    core::PublicInterrogativePreviewV1 preview{"capability", question, {"capability_answer"}, {}, extension_context(candidate)};
    core::SyncRecordKindV1 registered{core::SyncRecordKindV1::InterrogativeRegistered{id.to_string(), "capability", std::move(preview)}};
    rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> registering =
        ctx.app->publish_sync_record(std::move(registered));
    auto committed = co_await std::move(registering);
    bool registered_ok = true;
    if (!committed) {
      ctx.app->permission_state.interrogatives.pending->with([&](auto& pending) { pending.erase(id); });
      (void)handle->take_plugin_interrogative_sender(id);
      OW_LOG_WARN(kTarget, "plugin interrogative sync registration failed", {"err", committed.error().display()});
      registered_ok = false;
    }
    if (registered_ok) {
      handle->trace_step("interrogative_registered");
      rt::Task<std::expected<void, dispatch::EventSendError>> sending = events.send(std::move(event));
      auto sent = co_await std::move(sending);
      if (!sent) {
        ctx.app->permission_state.interrogatives.pending->with([&](auto& pending) { pending.erase(id); });
        (void)handle->take_plugin_interrogative_sender(id);
        core::SyncRecordKindV1 withdrawn{core::SyncRecordKindV1::InterrogativeWithdrawn{id.to_string()}};
        rt::Task<std::expected<core::SyncRecordV1, sync::SyncAuthorityError>> withdrawing =
            ctx.app->publish_sync_record(std::move(withdrawn));
        if (auto w = co_await std::move(withdrawing); !w)
          OW_LOG_WARN(kTarget, "plugin interrogative withdrawal sync failed", {"sync_err", w.error().display()});
        OW_LOG_WARN(kTarget, "plugin interrogative dispatch failed", {"err", "event channel closed"});
      } else {
        handle->trace_step("answer_wait_started");
        rt::watch::Receiver<bool> shutdown = ctx.app->events.shutdown_receiver;
        std::string outcome = "timeout";
        while (true) {
          if (shutdown.borrow()) break;
          auto on_shutdown = shutdown.on_changed();
          auto on_answer = answer_rx.on_recv();
          auto won = co_await rt::select_biased(on_shutdown, on_answer);
          if (won.index() == 0) {
            if (!std::get<0>(won).has_value()) break;
            continue;
          }
          auto got = std::get<1>(std::move(won));
          if (!got) break;
          const auto* answer = std::get_if<core::InterrogativeResponse::CapabilityAnswer>(&got->v);
          outcome = answer != nullptr && answer->granted ? "answered" : "denied";
          break;
        }
        handle->trace_step("answer_wait_ended");
        if (outcome == "timeout") {
          rt::Task<void> withdrawal = withdraw(ctx, id, "plugin interrogative shutdown withdrawal sync failed");
          co_await std::move(withdrawal);
        }
        approved = outcome == "answered";
      }
    }
  }
  handle->end_approval(key);

  if (!approved) {
    emit_load_failed(ctx, candidate.name.as_str(), Stage::approval, std::string(kApprovalDenied));
    co_return std::nullopt;
  }
  extensions::PluginApprovalRecordV1 record = extensions::PluginApprovalRecordV1::from_candidate(approval, base::now_utc());
  auto save_job = start_save(path, candidate.name, approval, std::move(record));
  auto saved = co_await save_job.join();
  if (!saved) {
    emit_load_failed(ctx, candidate.name.as_str(), Stage::approval,
                     "approval persistence task failed: " + join_error_text(saved.error()));
    co_return std::nullopt;
  }
  if (!*saved) {
    emit_load_failed(ctx, candidate.name.as_str(), Stage::approval, "approval persistence skipped: " + saved->error());
    co_return std::nullopt;
  }
  co_return candidate;
}

rt::Task<std::optional<PassOutcome>> pass_impl(PluginPassContext ctx, PassMode mode, CommitWait wait) {
  auto handle = handle_of(ctx);
  const rt::Instant started = rt::current_clock().now();
  std::optional<state::AdmittedPass> admitted = handle->admission().try_admit();
  if (!admitted) co_return std::nullopt;
  const std::uint64_t observed = admitted->observed_generation();

  rt::Task<std::expected<GateLists, std::string>> gating = discover_and_gate(ctx);
  auto gate = co_await std::move(gating);
  if (!gate) co_return PassOutcome::failed(gate.error());
  std::vector<VerifiedCandidate> ready = std::move(gate->ready);
  std::vector<VerifiedCandidate> deferred;
  switch (mode) {
    case PassMode::prompt: {
      auto path = approvals_path(ctx);
      if (!path) {
        OW_LOG_ERROR(kTarget, "plugin approval path resolution failed", {"err", path.error()});
        co_return PassOutcome::failed(path.error());
      }
      for (VerifiedCandidate& candidate : gate->needing_approval) {
        rt::Task<std::optional<VerifiedCandidate>> asking = approval_prompt(ctx, *path, std::move(candidate));
        if (auto granted = co_await std::move(asking)) ready.push_back(std::move(*granted));
      }
      break;
    }
    case PassMode::fail:
      for (const VerifiedCandidate& candidate : gate->needing_approval)
        emit_load_failed(ctx, candidate.name.as_str(), Stage::approval, unapproved_reason(candidate));
      break;
    case PassMode::defer:
      for (const VerifiedCandidate& candidate : gate->needing_approval)
        keep_earlier_denial(*handle, gate->earlier_refusals, candidate);
      deferred = std::move(gate->needing_approval);
      break;
  }

  std::optional<rt::MutexGuard<std::monostate>> commit;
  if (wait == CommitWait::wait) {
    commit.emplace(co_await handle->commit_lock().lock());
  } else {
    commit = handle->commit_lock().try_lock();
    if (!commit) co_return std::nullopt;
  }
  if (handle->admission().published_generation() > observed) {
    handle->trace_step("stale_pass_discarded");
    OW_LOG_DEBUG(kTarget, "plugin pass discarded at commit: a newer generation was published");
    co_return PassOutcome{};
  }
  OW_LOG_INFO(kTarget, "plugin pass reached publication", {"ready", static_cast<std::uint64_t>(ready.size())},
               {"elapsed_ms", static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  rt::current_clock().now() - started).count())});
  rt::Task<std::expected<std::vector<std::string>, std::string>> publishing = publish(ctx, std::move(ready));
  auto published = co_await std::move(publishing);
  if (!published) co_return PassOutcome::failed(published.error());
  handle->admission().record_publication();
  co_return PassOutcome{std::move(*published), std::move(deferred), std::nullopt};
}

rt::Task<void> startup_pass(PluginPassContext ctx, PassMode mode) {
  if (mode == PassMode::prompt) {
    rt::Task<bool> waiting = wait_for_subscriber(ctx);
    (void)co_await std::move(waiting);
  }
  rt::Task<std::optional<PassOutcome>> passing = pass_impl(ctx, mode, CommitWait::wait);
  auto outcome = co_await std::move(passing);
  if (!outcome) {
    OW_LOG_WARN(kTarget, "startup plugin pass not admitted: another pass is in flight");
    co_return;
  }
  if (outcome->error) emit_load_failed(ctx, std::nullopt, Stage::pass, *outcome->error);
  if (outcome->published.empty()) co_return;
  // The session-start hooks of the plugins this pass published: the daemon's own ran before
  // any plugin was loaded.
  auto handle = handle_of(ctx);
  const std::set<std::string> published(outcome->published.begin(), outcome->published.end());
  std::vector<hooks::HookEntry> entries;
  for (const auto& [name, registration] : *handle->registrations())
    if (registration.hook_event_names.contains("session_start") && published.contains(name))
      entries.push_back(state::plugin_hook_entry(name, "session_start"));
  if (entries.empty()) co_return;
  auto dispatcher = hooks::HookDispatcher::with_executor(std::move(entries), handle->hook_scheduler());
  if (!dispatcher) co_return;
  const state::AppState& app = *ctx.app;
  hooks::DispatchEnv env;
  env.session_id = app.session_id().as_str();
  env.project_dir = app.identity.session_context.project_dir.string();
  env.project_path = env.project_dir;
  env.facet_name = app.session.active_facet.get();
  env.model_name = app.models.active_model.with([](const core::ResolvedSelectionV1& s) { return s.model; });
  app.session.session_state.with([&](const core::DurableSessionState& s) {
    env.goal_active = s.goal.has_value();
    env.agent_cwd = s.cwd.current().string();
  });
  env.env = app.session.shell_env.with([](const core::SessionShellEnv& e) { return e.env_vars; });
  const boost::json::value input = boost::json::object{{"session_id", std::string(app.session_id().as_str())}};
  const dispatch::ScopedEventSender events = ctx.app->event_sender();
  rt::Task<std::optional<core::Message>> running =
      session_hooks::run_session_start_hooks(input, std::move(env), std::move(*dispatcher), events);
  std::optional<core::Message> reminder = co_await std::move(running);
  if (!reminder) co_return;
  history::HistoryTx tx = history::HistoryTx::for_state(ctx.app);
  rt::Task<void> persisting = session_hooks::persist_hook_reminder_locked(std::move(*reminder), std::move(tx));
  co_await std::move(persisting);
}

rt::Task<std::expected<ReloadResult, std::string>> reload_plugins(PluginPassContext ctx) {
  auto handle = handle_of(ctx);
  const state::PublishedSignature before = handle->published_signature();
  rt::Task<std::optional<PassOutcome>> passing = pass_impl(ctx, PassMode::defer, CommitWait::try_once);
  auto outcome = co_await std::move(passing);
  if (!outcome) {
    OW_LOG_WARN(kTarget,
                "reload: plugin pass already in flight; skipping the in-route plugin step              (plugins_deferred=true)");
    co_return ReloadResult{{}, false, true};
  }
  if (outcome->error) co_return std::unexpected(*outcome->error);
  const state::PublishedSignature after = handle->published_signature();
  co_return ReloadResult{std::move(outcome->deferred), before != after, false};
}

}  // namespace ow::daemon::plugin_lifecycle
