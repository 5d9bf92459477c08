// Stand-ins for records of other subsystems that log entries carry whole: each holds the
// record's JSON object unchanged, under the record's own schema name, until the record is
// built from its own definition. Member order is kept.
#pragma once

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core {

template <class Tag>
struct CarriedRecord {
  rl::Json value;   // a JSON object
  friend bool operator==(const CarriedRecord&, const CarriedRecord&) = default;
};

template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<CarriedRecord<Tag>>);

#define OW_CORE_CARRIED_RECORD(Name, Expecting)      \
  struct Name##RecordTag {                           \
    static constexpr const char* kName = #Name;      \
    static constexpr const char* kExpecting = Expecting; \
  };                                                 \
  using Name = CarriedRecord<Name##RecordTag>

OW_CORE_CARRIED_RECORD(Notification, "struct Notification");
OW_CORE_CARRIED_RECORD(SubagentOutcome, "struct SubagentOutcome");

#undef OW_CORE_CARRIED_RECORD

}  // namespace ow::core
