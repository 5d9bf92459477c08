// Field tables of the model and facet switching bodies.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/switch_bodies.hpp"

namespace ow::core {

OW_RL_DEFINE(ModelRequest,
  record<ModelRequest>("ModelRequest",
    doc("Body of `POST /model` requests.\n\n"
        "`model` is matched against the `name` of a configured model (its key in the\n"
        "configuration's `models` map); an unknown name produces a 400\n"
        "`unknown_model` error."),
    field<&ModelRequest::model>("model"),
    field<&ModelRequest::reasoning_effort>("reasoning_effort")))

OW_RL_DEFINE(FacetRequest,
  record<FacetRequest>("FacetRequest",
    doc("Body of `POST /facet` requests."),
    field<&FacetRequest::facet>("facet")))

OW_RL_DEFINE(ModelSwitchResponse,
  record<ModelSwitchResponse>("ModelSwitchResponse",
    doc("Body of the 200 response from `POST /model`."),
    field<&ModelSwitchResponse::resulting_cursor>("resulting_cursor",
      doc("Sync cursor after the model-switch record was committed. Absent when the sync\nauthority was unavailable.")),
    field<&ModelSwitchResponse::target_revision>("target_revision",
      doc("Revision a conflict-checked follow-up request must compare against."))))

OW_RL_DEFINE(FacetSwitchResponse,
  record<FacetSwitchResponse>("FacetSwitchResponse",
    doc("Body of the 200 response from `POST /facet`."),
    field<&FacetSwitchResponse::resulting_cursor>("resulting_cursor",
      doc("Sync cursor after the facet-switch record was committed. Absent when the sync\nauthority was unavailable.")),
    field<&FacetSwitchResponse::target_revision>("target_revision",
      doc("Revision a conflict-checked follow-up request must compare against."))))

OW_RL_DEFINE(ModelConflictResponse,
  untagged<&ModelConflictResponse::v>("ModelConflictResponse",
    doc("Possible 409 bodies of `POST /model`. `turn_in_flight` and `no_change` use the\n"
        "standard `ErrorBody`; `edit_format_locked` carries the two normalized edit\n"
        "formats and a resolution hint for the operator."),
    alt<0>("Error", "Error", newtype_of<ErrorBody>),
    alt<1>("EditFormatLocked", "EditFormatLocked", newtype_of<EditFormatLockedResponse>)))

}  // namespace ow::core
