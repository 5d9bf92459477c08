// For tests only: permission configurations from JSON text, a session's compiled rules, and a
// short text for a monitor outcome so decision tables read as one line per case.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/record/api.hpp"
#include "daemon/permissions/permission_monitor/monitor.hpp"
#include "daemon/permissions/permission_store.hpp"

namespace ow::daemon::permissions::testing {

inline config::PermissionFileConfigV2 parse_config(std::string_view json) {
  auto parsed = rl::try_from_json<config::PermissionFileConfigV2>(json);
  EXPECT_TRUE(parsed.has_value()) << json;
  return parsed ? *parsed : config::PermissionFileConfigV2{};
}

inline std::string_view source_name(const RuleSource& source) {
  switch (source.v.index()) {
    case 0: return "Seed";
    case 1: return "UserConfig";
    case 2: return "SessionOverlay";
    default: return "SessionPlanSeed";
  }
}

inline std::string_view cause_name(ClassifierFallbackCause cause) {
  static constexpr std::string_view kNames[] = {"ModelUnavailable", "ProviderUnavailable", "ProviderFailed",
                                                "MalformedOutput",  "ModelUnsure",         "BreakerBackoff",
                                                "BreakerCircuitOpen", "DenyEscalation"};
  return kNames[static_cast<int>(cause)];
}

// "allow Bypass", "allow ExplicitRule(Seed)", "deny PermissionPolicy", "deny Classifier",
// "ask StandardPermission(Ask) [subject]", "ask HumanOnly(DynamicChdirTarget)", "consult".
inline std::string describe(const MonitorResolution& r) {
  if (const auto* a = std::get_if<MonitorResolution::Allow>(&r.v)) {
    static constexpr std::string_view kSources[] = {"Bypass", "ReadFastPath", "ExplicitRule", "Builtin",
                                                    "CachedClassifierAllow", "PendingApproval"};
    std::string out = "allow " + std::string(kSources[a->source.v.index()]);
    if (const auto* e = std::get_if<AllowSource::ExplicitRule>(&a->source.v))
      out += "(" + std::string(source_name(e->source)) + ")";
    return out;
  }
  if (const auto* d = std::get_if<MonitorResolution::Deny>(&r.v)) {
    static constexpr std::string_view kReasons[] = {"PermissionPolicy", "Classifier", "ConsecutiveDenialCeiling"};
    return "deny " + std::string(kReasons[d->reason.v.index()]);
  }
  if (const auto* i = std::get_if<MonitorResolution::Interrogate>(&r.v)) {
    std::string out = "ask ";
    std::visit(
        [&](const auto& reason) {
          using T = std::decay_t<decltype(reason)>;
          if constexpr (std::is_same_v<T, InterrogationReason::StandardPermission>)
            out += "StandardPermission(" + std::string(debug_name(reason.verdict)) + ")";
          else if constexpr (std::is_same_v<T, InterrogationReason::HumanOnly>)
            out += "HumanOnly(" + std::string(reason.opaque_shell_reason ? debug_name(*reason.opaque_shell_reason) : "") + ")";
          else if constexpr (std::is_same_v<T, InterrogationReason::ClassifierFallback>)
            out += "ClassifierFallback(" + std::string(cause_name(reason.cause)) + ")";
          else if constexpr (std::is_same_v<T, InterrogationReason::ConsecutiveDenialCeiling>)
            out += "ConsecutiveDenialCeiling(" + std::to_string(reason.max_consecutive_denials) + ")";
          else
            out += "UnresolvedShellRedirect";
        },
        i->reason.v);
    if (auto subject = i->reason.subject()) out += " [" + *subject + "]";
    return out;
  }
  return "consult";
}

inline bool is_allow(const MonitorResolution& r) { return std::holds_alternative<MonitorResolution::Allow>(r.v); }

}  // namespace ow::daemon::permissions::testing
