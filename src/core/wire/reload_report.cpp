#include "core/wire/reload_report.hpp"

namespace ow::core {

ReloadResponse ReloadResponse::queued_acknowledgement() {
  ReloadResponse r;
  r.queued = true;
  return r;
}

ReloadResponse ReloadResponse::queued_run_failed(std::optional<std::string> message) {
  ReloadResponse r;
  r.failed = {ReloadSubsystem::active_model};
  r.failed_details = {message ? std::move(*message) : std::string("reload failed while loading configuration")};
  return r;
}

void ReloadFailures::write_to(ReloadResponse& report) const {
  report.failed.assign(targets_.begin(), targets_.end());
  report.failed_details = details_;
}

void ReloadFailures::fail(ReloadSubsystem target) { targets_.insert(target); }

void ReloadFailures::fail_with_detail(ReloadSubsystem target, std::string detail) {
  targets_.insert(target);
  details_.push_back(std::move(detail));
}

}  // namespace ow::core
