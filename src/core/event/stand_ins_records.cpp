// Codec of the plugin event stand-in that events carry.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "base/record/dom_builder.hpp"
#include "base/record/json_writer.hpp"
#include "base/record/schema.hpp"
#include "core/event/stand_ins.hpp"

namespace ow::core::event_standin {
namespace {

class PluginEventOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override {
    rl::serialize_dom(static_cast<const PluginEvent*>(v)->value, s);
  }
  void read(void* v, rl::JsonNode n, rl::ReadCtx&) const override {
    if (n.kind() != rl::NodeKind::object) rl::fail("plugin event must be an object", n);
    boost::json::value value = rl::dom_from_node(n);
    // The bound counts the record's own text; without a source text, its compact form.
    std::size_t size = n.has_source() ? n.end_offset() - n.begin_offset() : rl::schema_text(value, false).size();
    if (size > kPluginEventMaxBytes) rl::fail("plugin event exceeds bounded receive size", n);
    const auto& o = value.as_object();
    if (!o.contains("version")) rl::fail("missing field `version`", n);
    if (!o.contains("type")) rl::fail("missing field `type`", n);
    static_cast<PluginEvent*>(v)->value = std::move(value);
  }
  std::string_view schema_name() const override { return "PluginEvent"; }
  boost::json::value schema(rl::SchemaGen&) const override { return boost::json::object{{"type", "object"}}; }
};

}  // namespace

const rl::TypeOps& ow_rl_ops(rl::tag_t<PluginEvent>) {
  static const PluginEventOps ops;
  return ops;
}

}  // namespace ow::core::event_standin
