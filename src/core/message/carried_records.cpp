// Codec of the stand-in records: any JSON object, kept whole under the record's name.
#include "core/message/carried_records.hpp"

#include <boost/json.hpp>

#include "base/record/json_writer.hpp"
#include "base/record/meta.hpp"
#include "base/record/schema.hpp"

namespace ow::core {
namespace {

template <class Tag>
class CarriedRecordOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    rl::serialize_dom(static_cast<const CarriedRecord<Tag>*>(v)->value, s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::object) rl::fail_invalid_type(n, Tag::kExpecting);
    static_cast<CarriedRecord<Tag>*>(v)->value = rl::dom_from_node(n);
  }
  std::string_view schema_name() const override { return Tag::kName; }
  boost::json::value schema(rl::SchemaGen&) const override { return boost::json::object{{"type", "object"}}; }
};

}  // namespace

template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<CarriedRecord<Tag>>) {
  static const CarriedRecordOps<Tag> ops;
  return ops;
}

template const rl::TypeOps& ow_rl_ops(rl::tag_t<Notification>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<SubagentOutcome>);

}  // namespace ow::core
