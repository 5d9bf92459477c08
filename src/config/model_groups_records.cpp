#include "base/record/define.hpp"
#include "config/model_groups.hpp"

namespace ow::config {

OW_RL_DEFINE(ModelGroupValue,
  untagged<&ModelGroupValue::v>("ModelGroupValue", error_name("Wire"),
    doc("A model-group value retains its scalar/list authored representation while\n"
        "exposing a normalized ordered member view to evaluation."),
    alt<0>("Selector", "Selector", newtype_of<std::string>),
    alt<1>("Members", "Members", newtype_of<std::vector<std::string>>)))

}  // namespace ow::config
