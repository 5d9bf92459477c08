#include "daemon/state/state_records.hpp"

#include <algorithm>

#include "base/utf8.hpp"

namespace ow::daemon::state {

std::optional<std::string> SessionTitleState::applied() const {
  for (const std::optional<std::string>* candidate : {&title, &inferred_title}) {
    if (!*candidate) continue;
    const std::string_view trimmed = base::trim_unicode_whitespace(**candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::nullopt;
}

void ClientContextState::set_orchestrators(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  orchestrators = std::move(names);
}

std::string ClientContextState::template_harness_type() const { return harness_type.value_or(""); }

std::vector<std::string> ClientContextState::template_orchestrators() const {
  return orchestrators.value_or(std::vector<std::string>{});
}

std::int64_t start_time_ns(const base::Timestamp& start_time) {
  // The timestamp already counts seconds from the Unix epoch, which is what the day-count
  // rule yields: (days since 0001-01-01 as day 1, minus 719163) * 86400 + seconds of the day.
  std::int64_t ns = 0;
  if (__builtin_mul_overflow(start_time.seconds, std::int64_t{1'000'000'000}, &ns)) return 0;
  if (__builtin_add_overflow(ns, static_cast<std::int64_t>(start_time.nanos), &ns)) return 0;
  return ns;
}

}  // namespace ow::daemon::state
