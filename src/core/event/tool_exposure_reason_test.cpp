// Kept apart from the event tests: the exposure plan's header and the tool framework's
// loading mode cannot share a translation unit yet.
#include <gtest/gtest.h>

#include "base/record/api.hpp"
#include "core/event/event_types.hpp"
#include "core/state/tool_exposure.hpp"

namespace ow::core {
namespace {

TEST(ToolExposureReason, ConvertsTheDiscontinuityTrace) {
  using T = ExposurePlanDiscontinuityTrace;
  struct Row {
    T trace;
    std::string json;
  };
  std::vector<Row> rows = {
      {T{T::ModelChanged{"a", "b", "x", std::nullopt}}, R"({"type":"model_changed"})"},
      {T{T::FacetChanged{"a", "b"}}, R"({"type":"facet_changed"})"},
      {T{T::ReloadAffectedToolLoading{}}, R"({"type":"reload_affected_tool_loading"})"},
      {T{T::CompactionReset{}}, R"({"type":"compaction_reset"})"},
      {T{T::EagerFallbackActivated{}}, R"({"type":"eager_fallback_activated"})"},
      {T{T::SessionEditFormatRelocked{"search_replace", "hashline"}},
       R"({"type":"session_edit_format_relocked","from":"search_replace","to":"hashline"})"},
      {T{T::ActiveModelRemoved{"a", "b"}}, R"({"type":"reload_affected_tool_loading"})"},
  };
  for (const auto& row : rows) EXPECT_EQ(rl::to_json(tool_exposure_reason_from(row.trace)), row.json);
}

}  // namespace
}  // namespace ow::core
