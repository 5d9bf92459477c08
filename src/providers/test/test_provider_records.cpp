#include "base/record/define.hpp"
#include "providers/test/test_provider.hpp"

namespace ow::providers {

using W = TestWarmResponse;
OW_RL_DEFINE(TestWarmResponse,
  externally_tagged<&W::v>("TestWarmResponse",
    alt<0>("Observation", "Observation",
      field<&W::Observation::input_tokens>("input_tokens"),
      field<&W::Observation::cached_tokens>("cached_tokens"),
      field<&W::Observation::cache_write_tokens>("cache_write_tokens"),
      field<&W::Observation::output_tokens>("output_tokens")),
    alt<1>("Error", "Error", field<&W::Error::code>("code"), field<&W::Error::message>("message")),
    alt<2>("ProviderError", "ProviderError",
      field<&W::ScriptedProviderError::error>("error"),
      field<&W::ScriptedProviderError::phase>("phase")),
    alt<3>("Hang", "Hang", unit),
    alt<4>("Panic", "Panic", unit)))

OW_RL_DEFINE(TestWarmScript,
  record<TestWarmScript>("TestWarmScript", field<&TestWarmScript::responses>("responses", default_on_read)))

}  // namespace ow::providers
