// The codec of SessionHistoryItemOf<Known> under the component name "SessionHistoryItem":
// the known-or-raw read and write, and the schema `oneOf` of the known item and any value.
// Include only from a records file.
#pragma once

#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/session_history_item.hpp"

namespace ow::core::detail {

template <class Known>
class SessionHistoryItemOps final : public rl::TypeOps {
 public:
  rl::Shape shape() const override { return rl::Shape::custom; }
  void write(const void* v, rl::Serializer& s) const override { inner().write(item(v), s); }
  void read(void* v, rl::JsonNode n, rl::ReadCtx& c) const override {
    inner().read(&static_cast<SessionHistoryItemOf<Known>*>(v)->item, n, c);
  }
  std::string_view schema_name() const override { return "SessionHistoryItem"; }
  boost::json::value schema(rl::SchemaGen& g) const override { return inner().schema(g); }

 private:
  static const rl::TypeOps& inner() { return rl::ops_of<rl::KnownOr<Known>>(); }
  static const void* item(const void* v) { return &static_cast<const SessionHistoryItemOf<Known>*>(v)->item; }
};

}  // namespace ow::core::detail

namespace ow::core {

template <class Known>
const rl::TypeOps& ow_rl_ops(rl::tag_t<SessionHistoryItemOf<Known>>) {
  static const detail::SessionHistoryItemOps<Known> ops;
  return ops;
}

}  // namespace ow::core

// Instantiates the codec of SessionHistoryItemOf<Known>; use once, in namespace ow::core.
#define OW_WIRE_DEFINE_SESSION_HISTORY_ITEM(Known) \
  template const ::ow::rl::TypeOps& ow_rl_ops(::ow::rl::tag_t<SessionHistoryItemOf<Known>>);
