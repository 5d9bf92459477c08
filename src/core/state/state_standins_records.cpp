// Codecs of the wire stand-ins.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/dom_builder.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/schema.hpp"
#include "core/state/state_standins.hpp"

namespace ow::core::state_standin {
namespace {

template <class Tag>
class WireObjectOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    rl::serialize_dom(static_cast<const WireObject<Tag>*>(v)->value, s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::object) rl::fail_invalid_type(n, std::string("struct ") + Tag::kName);
    static_cast<WireObject<Tag>*>(v)->value = rl::dom_from_node(n);
  }
  std::string_view schema_name() const override { return Tag::kName; }
  boost::json::value schema(rl::SchemaGen&) const override { return boost::json::object{{"type", "object"}}; }
};

}  // namespace

template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<WireObject<Tag>>) {
  static const WireObjectOps<Tag> ops;
  return ops;
}

#define OW_STATE_STANDIN_OPS(Name) template const rl::TypeOps& ow_rl_ops(rl::tag_t<WireObject<Name##Tag>>);
OW_STATE_STANDIN_OPS(FlagEntry)
OW_STATE_STANDIN_OPS(GoalDriverLimitsSnapshot)
OW_STATE_STANDIN_OPS(McpServerStatusEntry)
OW_STATE_STANDIN_OPS(AvailableModelEntry)
OW_STATE_STANDIN_OPS(ModelGroupCatalogV1)
OW_STATE_STANDIN_OPS(SymlinkWarningInfo)
OW_STATE_STANDIN_OPS(SkillLoadWarningInfo)
OW_STATE_STANDIN_OPS(ConfigPrecedenceWarningInfo)
OW_STATE_STANDIN_OPS(ProviderNoticeInfo)
OW_STATE_STANDIN_OPS(ActiveCooldown)
OW_STATE_STANDIN_OPS(TestRuleStat)
OW_STATE_STANDIN_OPS(PromptImagePart)
#undef OW_STATE_STANDIN_OPS

OW_RL_DEFINE(UsageSource,
  string_enum<UsageSource>("UsageSource",
    doc("Provenance of a stable context-usage snapshot."),
    value(UsageSource::provider, "provider"),
    value(UsageSource::estimated, "estimated")))

OW_RL_DEFINE(SourceControlKind,
  string_enum<SourceControlKind>("SourceControlKind",
    value(SourceControlKind::git, "git"),
    value(SourceControlKind::jj, "jj"),
    value(SourceControlKind::sapling, "sapling")))

OW_RL_DEFINE(HistoryItemMeta,
  record<HistoryItemMeta>("HistoryItemMeta",
    field<&HistoryItemMeta::projected_index>("projected_index"),
    field<&HistoryItemMeta::raw_history_index>("raw_history_index", null_when_absent),
    field<&HistoryItemMeta::item_id>("item_id")))

}  // namespace ow::core::state_standin
