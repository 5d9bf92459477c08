// Codec of the stand-in records: any JSON object, kept whole, under the record's name.
#include <boost/json.hpp>

#include "base/record/json_writer.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"
#include "core/sync/carried_types.hpp"

namespace ow::core::sync_standin {
namespace {

template <class Tag>
class CarriedOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    rl::serialize_dom(static_cast<const Carried<Tag>*>(v)->value, s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::object) rl::fail_invalid_type(n, "a JSON object");
    static_cast<Carried<Tag>*>(v)->value = rl::dom_from_node(n);
  }
  std::string_view schema_name() const override { return Tag::kName; }
  boost::json::value schema(rl::SchemaGen&) const override { return boost::json::object{{"type", "object"}}; }
};

}  // namespace

template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<Carried<Tag>>) {
  static const CarriedOps<Tag> ops;
  return ops;
}

#define OW_CORE_CARRIED_OPS(Name) template const rl::TypeOps& ow_rl_ops(rl::tag_t<Carried<Name##Tag>>);
OW_CORE_CARRIED_OPS(GoalStatusResponse)
#undef OW_CORE_CARRIED_OPS

}  // namespace ow::core::sync_standin
