// Field table of a batch edit as the edit tool reads it.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "hashline/batch.hpp"

namespace ow::hashline {

OW_RL_DEFINE(OpKind,
  string_enum<OpKind>("OpKind",
    value(OpKind::replace, "replace"),
    value(OpKind::delete_, "delete"),
    value(OpKind::insert_before, "insert_before"),
    value(OpKind::insert_after, "insert_after")))

OW_RL_DEFINE(BatchEdit,
  record<BatchEdit>("BatchEdit",
    deny_unknown_fields,
    field<&BatchEdit::op>("op"),
    field<&BatchEdit::anchor>("anchor"),
    field<&BatchEdit::start>("start"),
    field<&BatchEdit::end>("end"),
    field<&BatchEdit::lines>("lines")))

}  // namespace ow::hashline
