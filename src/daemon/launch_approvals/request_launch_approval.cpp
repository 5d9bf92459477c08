#include "daemon/launch_approvals/request_launch_approval.hpp"

#include "base/log/log.hpp"
#include "rt/blocking.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"

namespace ow::daemon::launch_approvals {
namespace {

constexpr std::string_view kTarget = "ostrawind_daemon::launch_approvals";
using Outcome = LaunchApprovalOutcome;

rt::Task<void> publish(const LaunchApprovalPorts* ports, core::SyncRecordKindV1 record) {
  if (ports->publish_sync) co_await ports->publish_sync(std::move(record));
}

rt::Task<void> announce_withdrawal(const LaunchApprovalPorts* ports, core::InterrogativeId id) {
  core::SyncRecordKindV1 record{core::SyncRecordKindV1::InterrogativeWithdrawn{id.to_string()}};
  co_await publish(ports, std::move(record));
  if (!ports->events) co_return;
  core::DaemonEvent withdrawn(core::DaemonEvent::InterrogativeWithdrawn{
      id, core::from_wire(core::InterrogativeWithdrawalReasonWire{"daemon_shutdown"}), {}});
  (void)co_await ports->events->send(std::move(withdrawn));
}

// Not a coroutine: gcc 12 frees the captures of a lambda made inside one twice.
auto start_save(ow::launch_approvals::LaunchApprovalStore store, std::string kind, std::string name, std::string digest) {
  return rt::spawn_blocking(
      [store = std::move(store), kind = std::move(kind), name = std::move(name), digest = std::move(digest)] {
        return store.record(kind, name, digest);
      },
      "launch-approval-save");
}

rt::Task<Outcome> save(const LaunchApprovalPorts* ports, std::string kind, std::string name, std::string digest) {
  Outcome out{Outcome::Kind::approved, std::nullopt};
  if (!ports->store) {
    out.save_error = "no launch approvals store for this project";
  } else {
    auto handle = start_save(*ports->store, kind, name, digest);
    auto saved = co_await handle.join();
    if (!saved) out.save_error = saved.error().message;
    else if (!*saved) out.save_error = saved->error().display();
  }
  if (out.save_error)
    OW_LOG_WARN(kTarget, "launch approval could not be saved; it holds for this daemon only", {"kind", kind},
                {"name", name}, {"error", *out.save_error});
  co_return out;
}

rt::Task<Outcome> ask(std::shared_ptr<const LaunchApprovalPorts> ports, std::string kind, std::string name,
                      std::string digest, std::string question) {
  const core::InterrogativeId id = core::InterrogativeId::new_v7();
  auto [responder, answer_rx] = rt::oneshot::channel<core::InterrogativeResponse>();
  core::DaemonEvent::Interrogative record;
  record.interrogative_id = id;
  record.question = std::move(question);
  record.interrogative_type = core::InterrogativeType::confirmation;
  core::DaemonEvent event(std::move(record));
  if (ports->events) ports->events->stamp(event);
  interrogatives::register_and_announce_interrogative(ports->registry, id, std::move(responder), event, ports->hooks);
  std::optional<interrogatives::PendingInterrogativeGuard> guard;
  guard.emplace(ports->registry, id, ports->hooks);

  // Clients learn of the question from the sync stream before its event goes out.
  core::SyncRecordKindV1 registration{core::SyncRecordKindV1::InterrogativeRegistered{
      id.to_string(), std::string(interrogatives::interrogative_kind_label(core::InterrogativeType::confirmation)),
      std::nullopt}};
  co_await publish(ports.get(), std::move(registration));
  if (ports->events) {
    auto sent = co_await ports->events->send(std::move(event));
    // A client that subscribes later still sees the pending question.
    if (!sent) OW_LOG_DEBUG(kTarget, "launch approval question event not delivered", {"kind", kind}, {"name", name});
  }

  auto never = rt::watch::channel(false);
  rt::watch::Receiver<bool> shutdown = ports->shutdown ? *ports->shutdown : never.second;
  std::optional<core::InterrogativeResponse> answer;
  bool stopped = false;
  while (!answer && !stopped) {
    if (shutdown.borrow()) {
      stopped = true;
      break;
    }
    auto on_shutdown = shutdown.on_changed();
    auto on_answer = answer_rx.on_recv();
    auto won = co_await rt::select_biased(on_shutdown, on_answer);
    if (won.index() == 0) {
      if (!std::get<0>(won).has_value()) stopped = true;   // the daemon's shutdown sender is gone
      continue;
    }
    auto got = std::get<1>(std::move(won));
    if (!got) {
      // The question was removed without an answer.
      guard.reset();
      co_return Outcome{Outcome::Kind::withdrawn, std::nullopt};
    }
    answer = std::move(*got);
  }
  guard.reset();
  if (stopped) {
    co_await announce_withdrawal(ports.get(), id);
    co_return Outcome{Outcome::Kind::withdrawn, std::nullopt};
  }
  const auto* confirmed = std::get_if<core::InterrogativeResponse::ConfirmationAnswer>(&answer->v);
  if (!confirmed || !confirmed->confirmed) {
    OW_LOG_WARN(kTarget, "launch not approved; it stays off until approved at a later start", {"kind", kind},
                {"name", name});
    co_return Outcome{Outcome::Kind::declined, std::nullopt};
  }
  co_return co_await save(ports.get(), std::move(kind), std::move(name), std::move(digest));
}

}  // namespace

LaunchApprovalQuestions::LaunchApprovalQuestions(LaunchApprovalPorts ports)
    : ports_(std::make_shared<const LaunchApprovalPorts>(std::move(ports))) {}

rt::Task<LaunchApprovalOutcome> LaunchApprovalQuestions::request_launch_approval(std::string kind, std::string name,
                                                                                  std::string digest,
                                                                                  std::string question) {
  std::string key = kind;
  key.push_back('\0');
  key += name;
  key.push_back('\0');
  key += digest;
  std::shared_ptr<const LaunchApprovalPorts> ports = ports_;
  return flights_.run(std::move(key), [ports, kind, name, digest, question]() mutable {
    return ask(ports, std::move(kind), std::move(name), std::move(digest), std::move(question));
  });
}

}  // namespace ow::daemon::launch_approvals
