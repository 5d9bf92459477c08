#include "daemon/rewind/driver.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/file_ops.hpp"
#include "base/log/log.hpp"
#include "base/try.hpp"
#include "daemon/history/capture.hpp"
#include "daemon/history/load.hpp"
#include "daemon/history/paths.hpp"
#include "daemon/rewind/observers.hpp"
#include "daemon/session_resume/replay.hpp"
#include "daemon/session_resume/rewind_marker.hpp"
#include "rt/blocking.hpp"

namespace ow::daemon::rewind {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDriverTarget = "ostrawind_daemon::rewind";

using Prepared = std::vector<std::unique_ptr<PreparedRewind>>;
using ReportResult = std::expected<RewindReport, RewindError>;

template <class T>
std::expected<T, RewindError> joined_or(std::expected<T, rt::JoinError> joined) {
  if (!joined) return std::unexpected(RewindError::other("rewind task failed"));
  return std::move(*joined);
}

ConversationPreparedRewind* conversation_of(const Prepared& prepared) {
  for (const auto& p : prepared) {
    if (p->domain() == "conversation") return static_cast<ConversationPreparedRewind*>(p.get());
  }
  return nullptr;
}

// The active plan's carrier for the kept prefix, when the prefix leaves a plan active and its
// file still holds text. With `needed` set, only a prefix that needs the carrier gets one, and
// a plan that cannot be read or is blank fails the rewind instead of going uncarried.
using CarrierResult = std::expected<std::optional<core::Message>, RewindError>;
rt::Task<CarrierResult> plan_carrier(std::shared_ptr<session_resume::ReminderBuilders> reminders, core::PlanEpoch epoch,
                                     fs::path project_root, std::span<const core::Message> kept,
                                     const std::function<bool(std::span<const core::Message>, const fs::path&)>& needed) {
  if (!reminders || epoch.phase != core::PlanEpoch::Phase::draft || epoch.path.empty()) co_return std::nullopt;
  if (needed && !needed(kept, fs::path(epoch.path))) co_return std::nullopt;
  fs::path plan = epoch.path;
  if (plan.is_relative()) plan = project_root / plan;
  auto job = rt::spawn_blocking([plan] { return base::read_file_nofollow(plan); }, "rewind-plan");
  auto joined = co_await job.join();
  if (!joined || !*joined) {
    const std::string err = !joined ? std::string("background task failed") : joined->error().display();
    if (needed)
      co_return std::unexpected(RewindError::plan_carrier(
          fmt::format("cannot rewind: failed to read restored active plan `{}`: {}", plan.string(), err)));
    OW_LOG_WARN(kDriverTarget, "active plan could not be read; rewind carries no plan", {"err", err}, {"path", plan.string()});
    co_return std::nullopt;
  }
  if ((*joined)->find_first_not_of(" \t\n\r\f\v") == std::string::npos) {
    if (needed)
      co_return std::unexpected(
          RewindError::plan_carrier(fmt::format("cannot rewind: restored active plan `{}` is empty", plan.string())));
    co_return std::nullopt;
  }
  auto carrier = reminders->build_active_plan_updated_message(plan, **joined, history::utc_now());
  if (!carrier && needed)
    co_return std::unexpected(RewindError::plan_carrier(fmt::format(
        "failed to build restored active plan carrier for `{}`: plan body was empty", plan.string())));
  co_return carrier;
}

// The marker's digests come from the log itself, so that a resume reading the same log
// computes the same values.
std::expected<session_resume::RewindMarker, RewindError> build_marker(const fs::path& session_dir,
                                                                      std::uint64_t index, std::size_t kept,
                                                                      std::size_t in_memory,
                                                                      std::vector<std::string> domains,
                                                                      std::optional<core::Message> appendix) {
  auto log = history::load_history_snapshot_from_path(history::log_path(session_dir));
  if (!log) return std::unexpected(RewindError::other("failed to read history: " + log.error().display()));
  if (log->size() != in_memory)
    return std::unexpected(RewindError::other(fmt::format(
        "history on disk holds {} messages, the session {}; restart the daemon", log->size(), in_memory)));
  session_resume::RewindMarker marker;
  marker.target_index = index;
  marker.domains = std::move(domains);
  marker.kept_len = kept;
  marker.kept_digest = session_resume::digest_messages(std::span<const core::Message>(*log).first(kept));
  marker.before_len = log->size();
  marker.before_digest = session_resume::digest_messages(*log);
  marker.appendix = std::move(appendix);
  return marker;
}

rt::Task<RewindResult> write_marker(fs::path session_dir, session_resume::RewindMarker marker) {
  auto job = rt::spawn_blocking([dir = std::move(session_dir), marker = std::move(marker)] {
    return session_resume::write_rewind_marker(dir, marker);
  }, "rewind-marker");
  OW_CO_TRY(auto written, joined_or(co_await job.join()));
  if (!written) co_return std::unexpected(RewindError::other("failed to write rewind marker: " + written.error()));
  co_return RewindResult{};
}

// A marker left behind makes the next start complete the rewind; say so.
rt::Task<void> remove_marker(fs::path session_dir) {
  auto job = rt::spawn_blocking([dir = std::move(session_dir)] { return session_resume::remove_rewind_marker(dir); },
                                "rewind-marker");
  auto removed = co_await job.join();
  if (!removed || !*removed)
    OW_LOG_ERROR(kDriverTarget, "failed to remove rewind marker; the next start completes the rewind",
                 {"err", !removed ? std::string("background task failed") : removed->error()});
}

void rebuild_runtime(const RuntimeContext& runtime, const std::vector<core::Message>& h) {
  using namespace session_resume;
  FacetModelServices& facets = *runtime.facets;
  const std::string configured_default = facets.default_facet();
  std::vector<std::string> candidates;
  auto add = [&candidates](const std::optional<std::string>& name) {
    if (name && !name->empty() && std::ranges::find(candidates, *name) == candidates.end()) candidates.push_back(*name);
  };
  add(latest_history_facet(h));
  add(facets.registered_initial_facet());
  add(configured_default);
  add(std::string("execute"));
  std::string facet = "execute";
  if (runtime.select_facet) {
    auto chosen = runtime.select_facet(candidates);
    if (chosen) {
      facet = candidates[*chosen];
    } else {
      OW_LOG_WARN(kDriverTarget, "rewind facet restoration failed; retaining execute fallback", {"error", chosen.error()});
    }
  } else if (auto first = std::ranges::find_if(candidates, [&facets](const std::string& name) {
               return facets.facet_exists(name);
             });
             first != candidates.end()) {
    facet = *first;
  }
  std::vector<std::string> dropped;
  for (const std::string& name : candidates)
    if (!facets.facet_exists(name)) dropped.push_back(name);
  warn_dropped_facets("rewind facet", dropped);
  facets.store_active_facet(facet);

  core::ResolvedSelectionV1 selection = runtime.seed_selection;
  const bool model_changed = history_changes_model(h) || std::ranges::any_of(h, [](const core::Message& m) {
                               return std::holds_alternative<core::Message::PortableContextTransitionV1>(m.value);
                             });
  if (model_changed)
    selection = replay_active_model(h, selection, [&facets](std::string_view name) { return facets.configured_model(name); });
  if (!runtime.startup) return;
  StartupServices& startup = *runtime.startup;
  startup.store_model_selection(selection);
  std::optional<core::ReasoningEffort> effort = replay_active_model_switch_effort(h);
  if (!effort) effort = runtime.seed_selection.reasoning_effort;
  if (!effort) effort = facets.tier_effort_for_model(selection.model);
  std::optional<core::ReasoningEffort> stored;
  if (effort) {
    if (auto normalised = facets.resolve_reasoning_effort_for_model(selection.model, *effort)) stored = *normalised;
  }
  startup.store_reasoning_effort(stored);
  startup.restore_model_request_options(h);
  startup.seed_plan_epoch_from_history(h);
}

// Everything under the write lock, which `guard` holds until the end.
rt::Task<ReportResult> rewind_locked(RewindDriver driver, std::uint64_t index, history::HistoryWriteGuard guard,
                                     history::HistoryTx tx, std::vector<core::Message>& report_prefix) {
  const std::size_t size = tx.messages->with([](const history::HistoryLog& h) { return h.size(); });
  if (index >= size)
    co_return std::unexpected(RewindError::other(
        fmt::format("message index {} is past the end of the conversation ({} messages)", index, size)));

  // 1. Preparation over one snapshot.
  MessageSnapshot snapshot = std::make_shared<const std::vector<core::Message>>(
      tx.messages->with([](const history::HistoryLog& h) { return h.messages(); }));
  Prepared prepared;
  for (const auto& observer : driver.observers) {
    OW_CO_TRY(auto p, co_await observer->prepare_rewind_to(snapshot, index));
    prepared.push_back(std::move(p));
  }
  const std::size_t kept = kept_prefix_length(*snapshot, static_cast<std::size_t>(index));

  // 2. What the kept history must still admit and carry.
  ConversationPreparedRewind* conversation = conversation_of(prepared);
  const std::vector<core::Message> prefix(snapshot->begin(), snapshot->begin() + static_cast<std::ptrdiff_t>(kept));
  bool marker_written = false;
  if (conversation) {
    if (driver.steps.admit_kept_selection) {
      if (auto admitted = driver.steps.admit_kept_selection(prefix); !admitted)
        co_return std::unexpected(RewindError{RewindError::Kind::admission, admitted.error()});
    }
    if (driver.steps.needs_usage_evidence && driver.steps.persist_usage_marker &&
        driver.steps.needs_usage_evidence(prefix)) {
      auto persisted = co_await driver.steps.persist_usage_marker();
      if (!persisted)
        co_return std::unexpected(RewindError{RewindError::Kind::usage_marker,
                                              "cannot rewind without durable activity evidence: " + persisted.error()});
      marker_written = true;
    }
  }
  core::PlanEpoch epoch = session_resume::replay_plan_epoch(conversation ? conversation->after() : prefix);
  OW_CO_TRY(auto carried, co_await plan_carrier(driver.reminders, std::move(epoch), driver.project_root, prefix,
                                       driver.steps.plan_carrier_needed));
  std::optional<core::Message> carrier = std::move(carried);
  if (carrier) {
    if (!conversation)
      co_return std::unexpected(
          RewindError::plan_carrier("conversation rewind did not prepare a conversation commit"));
    OW_CO_TRY(std::ignore, conversation->set_commit_appendix(*carrier));
  }

  // 3. The marker, then the commits in order.
  std::stable_sort(prepared.begin(), prepared.end(),
                   [](const auto& a, const auto& b) { return commit_priority(a->domain()) < commit_priority(b->domain()); });
  std::vector<std::string> domains;
  for (const auto& p : prepared) domains.emplace_back(p->domain());
  const fs::path dir = history::session_dir(driver.state->sessions_dir(), driver.state->session_id());
  auto built = rt::spawn_blocking([dir, index, kept, size, domains, carrier] {
    return build_marker(dir, index, kept, size, domains, carrier);
  }, "rewind-marker");
  OW_CO_TRY(auto marker, joined_or(co_await built.join()));
  if (!marker) co_return std::unexpected(std::move(marker.error()));
  report_prefix = std::vector<core::Message>(snapshot->begin(), snapshot->begin() + static_cast<std::ptrdiff_t>(index + 1));
  snapshot.reset();   // the conversation's rewind holds what its rollback needs
  OW_CO_TRY(std::ignore, co_await write_marker(dir, std::move(*marker)));

  // The committed ones go back, newest first; the caller reports the error it was given.
  auto roll_back = [&](std::size_t committed) -> rt::Task<void> {
    bool failed = false;
    for (std::size_t j = committed; j-- > 0;) {
      auto undone = co_await prepared[j]->rollback_locked(guard);
      if (!undone) {
        failed = true;
        OW_LOG_ERROR(kDriverTarget, "failed to roll back committed rewind domain after later commit failure",
                     {"domain", std::string(prepared[j]->domain())}, {"err", undone.error().display()});
      }
    }
    if (failed) driver.state->latch_durable_state_inconsistent();
  };
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    auto committed = co_await prepared[i]->commit_locked(guard);
    if (committed) continue;
    co_await roll_back(i);
    co_await remove_marker(dir);
    co_return std::unexpected(std::move(committed.error()));
  }
  co_await remove_marker(dir);

  const bool todo_changed = std::ranges::any_of(
      prepared, [](const auto& p) { return p->domain() == "todos" && p->todo_storage_changed(); });
  if (todo_changed && driver.steps.todo_storage_reminder) {
    core::Message reminder = driver.steps.todo_storage_reminder();
    std::vector<core::Message> batch{reminder};
    // The append releases the lock when it ends; a failed one takes it again for the rollback.
    auto appended = co_await tx.append_durable_locked(std::move(batch), std::nullopt, std::move(guard));
    if (!appended) {
      guard = co_await tx.write_lock.lock();
      co_await roll_back(prepared.size());
      co_return std::unexpected(
          RewindError::other("failed to persist todo storage rewind reminder: " + appended.error().display()));
    }
    if (driver.steps.todo_reminder_delivered) driver.steps.todo_reminder_delivered(reminder);
  }

  RewindReport report;
  report.target_index = index;
  report.kept_messages = kept;
  report.appendix = carrier.has_value();
  report.conversation_applied = conversation != nullptr;
  report.todo_storage_changed = todo_changed;
  report.usage_marker_written = marker_written;
  for (const auto& p : prepared) report.domains.emplace_back(p->domain());
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const auto& observer = *std::ranges::find_if(
        driver.observers, [&](const auto& o) { return o->domain() == prepared[i]->domain(); });
    report.descriptions.push_back(co_await observer->describe_state_after(index));
  }
  co_return report;
}

}  // namespace

std::expected<std::vector<std::shared_ptr<RewindObserver>>, RewindError> session_observers(
    std::shared_ptr<session_resume::RestoreState> state, todo_store::TodoStorage todos,
    const std::vector<std::string>& domains) {
  const fs::path dir = history::session_dir(state->sessions_dir(), state->session_id());
  std::vector<std::shared_ptr<RewindObserver>> out;
  for (const std::string& domain : domains) {
    if (domain == "conversation") {
      out.push_back(std::make_shared<ConversationObserver>(history::HistoryTx::for_state(state)));
    } else if (domain == "notifications") {
      // The queue lives as long as the state that owns it.
      std::shared_ptr<session_resume::NotificationQueue> queue(state, &state->notification_queue());
      out.push_back(std::make_shared<NotificationObserver>(dir, std::move(queue)));
    } else if (domain == "todos") {
      out.push_back(std::make_shared<TodoObserver>(todos, dir));
    } else if (domain == "flags") {
      out.push_back(flag_observer());
    } else if (domain == "goals") {
      out.push_back(goal_observer());
    } else {
      return std::unexpected(RewindError::other("unknown rewind domain " + domain));
    }
  }
  return out;
}

rt::Task<ReportResult> run_rewind(RewindDriver driver, std::uint64_t index) {
  history::HistoryTx tx = history::HistoryTx::for_state(driver.state);
  if (auto gate = tx.ensure_gate(); !gate) co_return std::unexpected(RewindError::other(gate.error().display()));
  history::HistoryWriteGuard guard = co_await tx.write_lock.lock();
  std::vector<core::Message> target_prefix;   // rows 0..index of the snapshot
  ReportResult report = co_await rewind_locked(driver, index, std::move(guard), tx, target_prefix);   // releases the lock
  if (!report) co_return report;

  // The session state and the runtime context follow the kept history (copied out, so that no
  // other lock is taken under the history's). Without the conversation the log stands, and
  // only the rewound domains take their part from the history up to the target.
  const std::vector<core::Message> kept =
      driver.state->history_slots().messages->with([](const history::HistoryLog& h) { return h.messages(); });
  core::DurableSessionState rebuilt = session_resume::replay_state(kept, driver.project_root);
  if (!report->conversation_applied) {
    const core::DurableSessionState at_target = session_resume::replay_state(target_prefix, driver.project_root);
    for (const std::string& domain : report->domains) {
      if (domain == "todos") rebuilt.todos = at_target.todos;
      if (domain == "flags") rebuilt.flags = at_target.flags;
      if (domain == "goals") rebuilt.goal = at_target.goal;
    }
  }
  driver.state->replace_session_state(std::move(rebuilt));
  if (report->conversation_applied) {
    if (driver.runtime && driver.runtime->facets) rebuild_runtime(*driver.runtime, kept);
    if (driver.steps.after_conversation_rewind) co_await driver.steps.after_conversation_rewind(kept);
  }
  co_return report;
}

}  // namespace ow::daemon::rewind
