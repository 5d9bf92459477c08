// Field tables of the update feed's documents: every member required, unknown ones refused.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "updater/feed.hpp"

namespace ow::updater {

OW_RL_DEFINE(ChannelsMap,
  record<ChannelsMap>("ChannelsMap", deny_unknown_fields, no_positional,
    field<&ChannelsMap::latest>("latest"),
    field<&ChannelsMap::stable>("stable")))

OW_RL_DEFINE(ChannelsIndex,
  record<ChannelsIndex>("ChannelsIndex", deny_unknown_fields, no_positional,
    field<&ChannelsIndex::schema>("schema"),
    field<&ChannelsIndex::product>("product"),
    field<&ChannelsIndex::seq>("seq"),
    field<&ChannelsIndex::required_keys>("required_keys"),
    field<&ChannelsIndex::channels>("channels")))

OW_RL_DEFINE(TargetEntry,
  record<TargetEntry>("TargetEntry", deny_unknown_fields, no_positional,
    field<&TargetEntry::url>("url"),
    field<&TargetEntry::sha256>("sha256"),
    field<&TargetEntry::size>("size")))

OW_RL_DEFINE(Manifest,
  record<Manifest>("Manifest", deny_unknown_fields, no_positional,
    field<&Manifest::schema>("schema"),
    field<&Manifest::product>("product"),
    field<&Manifest::version>("version"),
    field<&Manifest::published_at>("published_at"),
    field<&Manifest::targets>("targets")))

}  // namespace ow::updater
