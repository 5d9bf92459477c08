// Codec of the UUID identifiers: the lower-case hyphenated text, read through the UUID parser.
#include <boost/json.hpp>

#include "base/record/meta.hpp"
#include "core/ids/uuid_ids.hpp"
#include "core/sync/sync_ids.hpp"
#include "core/sync/text_codec.hpp"

namespace ow::core {

template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<UuidId<Tag>>) {
  static const TextCodecOps ops({
      Tag::kName,
      [](const void* v) { return static_cast<const UuidId<Tag>*>(v)->to_string(); },
      [](void* v, std::string_view text) -> std::optional<std::string> {
        auto parsed = UuidId<Tag>::parse(text);
        if (!parsed) return parsed.error().display();
        *static_cast<UuidId<Tag>*>(v) = *parsed;
        return std::nullopt;
      },
      [](rl::SchemaGen&) { return string_schema("uuid", {}, Tag::kDescription); },
  });
  return ops;
}

template const rl::TypeOps& ow_rl_ops(rl::tag_t<PromptId>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<CompactionId>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<NotificationId>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<InterrogativeId>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<PendingTurnInputId>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<TuiAttachmentLeaseId>);
template const rl::TypeOps& ow_rl_ops(rl::tag_t<ClientOperationId>);

}  // namespace ow::core
