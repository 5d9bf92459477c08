// Stand-ins for records of other subsystems that the sync and stream records embed whole:
// each holds the record's JSON object unchanged under the record's own schema name. They live
// in their own namespace so the full records can sit beside them until they replace them.
#pragma once

#include <boost/json/value.hpp>

#include "base/record/decl.hpp"

namespace ow::core::sync_standin {

template <class Tag>
struct Carried {
  rl::Json value;  // a JSON object, kept member for member
  friend bool operator==(const Carried&, const Carried&) = default;
};

template <class Tag>
const rl::TypeOps& ow_rl_ops(rl::tag_t<Carried<Tag>>);

#define OW_CORE_CARRIED(Name)                   \
  struct Name##Tag {                            \
    static constexpr const char* kName = #Name; \
  };                                            \
  using Name = Carried<Name##Tag>

OW_CORE_CARRIED(GoalStatusResponse);

#undef OW_CORE_CARRIED

}  // namespace ow::core::sync_standin
