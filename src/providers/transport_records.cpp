#include "base/record/define.hpp"
#include "providers/transport.hpp"

namespace ow::providers::transport {

OW_RL_DEFINE(ModelEntry, record<ModelEntry>("ModelEntry", field<&ModelEntry::id>("id")))

OW_RL_DEFINE(ModelsListResponse,
  record<ModelsListResponse>("ModelsListResponse", field<&ModelsListResponse::data>("data")))

}  // namespace ow::providers::transport
