// Field table of the format manifest.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "session_history/manifest.hpp"

namespace ow::session_history {

OW_RL_DEFINE(SessionFormatManifest,
  record<SessionFormatManifest>("SessionFormatManifest",
    field<&SessionFormatManifest::format_version>("format_version"),
    field<&SessionFormatManifest::session_id>("session_id"),
    field<&SessionFormatManifest::created_at>("created_at"),
    field<&SessionFormatManifest::written_at>("written_at")))

}  // namespace ow::session_history
