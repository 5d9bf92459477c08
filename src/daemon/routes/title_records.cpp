// Field table of the body POST /title reads.
#include "base/record/define.hpp"
#include "daemon/routes/title.hpp"

namespace ow::daemon::routes {

OW_RL_DEFINE(TitleRequest,
  record<TitleRequest>("TitleRequest",
    doc("Body of `POST /title` as the route reads it: the title and, for a correlated\n"
        "request, its operation context."),
    field<&TitleRequest::title>("title"),
    field<&TitleRequest::operation_context>("operation_context")))

}  // namespace ow::daemon::routes
