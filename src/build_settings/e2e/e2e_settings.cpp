// The test build's accessors: OW_E2E_<NAME> when it is set and not empty, else the built-in
// value. The settings tests compile this file a second time into a namespace of their own
// (OW_BUILD_SETTINGS_NAMESPACE) to compare both units in one binary.
#include <cstdlib>
#include <string_view>

#include "build_settings/build_settings.hpp"
#include "build_settings/values.hpp"

#ifndef OW_BUILD_SETTINGS_NAMESPACE
#define OW_BUILD_SETTINGS_NAMESPACE ow::build_settings
#endif

namespace OW_BUILD_SETTINGS_NAMESPACE {
namespace {

std::string_view overridden(const char* name, std::string_view built_in) {
  const char* set = std::getenv(name);
  return set && *set ? std::string_view(set) : built_in;
}

}  // namespace

#define OW_E2E_ACCESSOR(name, env, value) \
  std::string_view name() { return overridden("OW_E2E_" env, value); }
OW_BUILD_SETTINGS(OW_E2E_ACCESSOR)
#undef OW_E2E_ACCESSOR

}  // namespace OW_BUILD_SETTINGS_NAMESPACE
