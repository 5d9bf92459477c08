#include "build_settings/build_settings.hpp"

#include "build_settings/values.hpp"

namespace ow::build_settings {

#define OW_BUILT_IN_ACCESSOR(name, env, value) \
  std::string_view name() { return value; }
OW_BUILD_SETTINGS(OW_BUILT_IN_ACCESSOR)
#undef OW_BUILT_IN_ACCESSOR

}  // namespace ow::build_settings
