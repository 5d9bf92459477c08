// Field tables of the ask_user_question input.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "daemon/tools/ask_user_question.hpp"

namespace ow::daemon::tools {

OW_RL_DEFINE(AskUserQuestionInputQuestion,
  record<AskUserQuestionInputQuestion>("AskUserQuestionInputQuestion",
    field<&AskUserQuestionInputQuestion::id>("id", default_on_read),
    field<&AskUserQuestionInputQuestion::context>("context"),
    field<&AskUserQuestionInputQuestion::question>("question"),
    field<&AskUserQuestionInputQuestion::mode>("mode"),
    field<&AskUserQuestionInputQuestion::allow_free_text>("allow_free_text", default_on_read),
    field<&AskUserQuestionInputQuestion::options>("options", default_on_read)))

OW_RL_DEFINE(AskUserQuestionInputPayload,
  record<AskUserQuestionInputPayload>("AskUserQuestionInputPayload",
    field<&AskUserQuestionInputPayload::questions>("questions")))

}  // namespace ow::daemon::tools
