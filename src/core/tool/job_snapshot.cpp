#include "core/tool/job_snapshot.hpp"

#include <fmt/format.h>

namespace ow::core {
namespace {

template <std::size_t I, class From, class To>
bool convert_index(const From& from, To& to) {
  if (from.index() != I) return false;
  to.template emplace<I>(std::get<I>(from));
  return true;
}

}  // namespace

JobKind::JobKind() : v(KnownJobKind::Shell) {}
JobKind::JobKind(KnownJobKind k) : v(k) {}

JobKind JobKind::unrecognized(std::string text) {
  JobKind k;
  k.v = std::move(text);
  return k;
}

std::optional<KnownJobKind> JobKind::known() const {
  if (const auto* k = std::get_if<KnownJobKind>(&v)) return *k;
  return std::nullopt;
}

JobStatus JobStatus::from_known(KnownJobStatus known) {
  JobStatus out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (convert_index<I>(known.v, out.v) || ...);
  }(std::make_index_sequence<6>{});
  return out;
}

std::optional<KnownJobStatus> JobStatus::known() const {
  if (std::holds_alternative<Unknown>(v)) return std::nullopt;
  KnownJobStatus out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (convert_index<I>(v, out.v) || ...);
  }(std::make_index_sequence<6>{});
  return out;
}

bool JobStatus::is_terminal() const {
  return std::holds_alternative<Completed>(v) || std::holds_alternative<Failed>(v) ||
         std::holds_alternative<Cancelled>(v);
}

std::string JobStatus::display() const {
  if (std::holds_alternative<Reserved>(v)) return "reserved";
  if (std::holds_alternative<Running>(v)) return "running";
  if (std::holds_alternative<Queued>(v)) return "queued";
  if (const auto* completed = std::get_if<Completed>(&v)) {
    if (completed->timed_out_after_secs)
      return fmt::format("completed (exit_code: {}; timed out after {}s)", completed->exit_code,
                         *completed->timed_out_after_secs);
    return fmt::format("completed (exit_code: {})", completed->exit_code);
  }
  if (const auto* failed = std::get_if<Failed>(&v)) return fmt::format("failed ({})", failed->error);
  if (std::holds_alternative<Cancelled>(v)) return "cancelled";
  return fmt::format("unknown({})", std::get<Unknown>(v).status);
}

JobSummaryV1 JobSummaryV1::from_snapshot(const JobSnapshot& s) {
  JobSummaryV1 out;
  out.handle = s.handle;
  out.name = s.tool_name;
  out.tool_name = s.tool_name;
  out.kind = s.kind;
  out.parent = s.parent;
  out.status = s.status;
  out.created_at = s.created_at;
  out.started_at = s.started_at;
  out.updated_at = s.updated_at;
  out.ended_at = s.ended_at;
  out.expiring = s.expiring;
  out.subagent_handle = s.subagent_handle;
  out.subagent_type = s.subagent_type;
  out.stalled = s.stalled;
  out.service_state = s.service_state;
  out.copy_url = s.copy_url;
  return out;
}

}  // namespace ow::core
