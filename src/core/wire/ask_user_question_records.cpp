// Field tables of the ask_user_question records and clarification options.
#include <boost/json.hpp>

#include "base/record/define.hpp"
#include "core/wire/ask_user_question.hpp"

namespace ow::core {

OW_RL_DEFINE(AskUserQuestionMode,
  string_enum<AskUserQuestionMode>("AskUserQuestionMode",
    value(AskUserQuestionMode::single_select, "single_select"),
    value(AskUserQuestionMode::multi_select, "multi_select"),
    value(AskUserQuestionMode::text, "text")))

OW_RL_DEFINE(AskUserQuestionOption,
  record<AskUserQuestionOption>("AskUserQuestionOption",
    field<&AskUserQuestionOption::id>("id",
      doc("Identifier of the option, unique within its question; replies name it in\n`selected_option_ids`.")),
    field<&AskUserQuestionOption::label>("label", doc("Short text of the option.")),
    field<&AskUserQuestionOption::description>("description", doc("Longer explanation of the option.")),
    field<&AskUserQuestionOption::justification>("justification",
      doc("One or two sentences on why an operator would choose this option."))))

OW_RL_DEFINE(AskUserQuestion,
  record<AskUserQuestion>("AskUserQuestion",
    doc("One question in an `ask_user_question` batch."),
    field<&AskUserQuestion::id>("id",
      doc("Identifier of the question, unique within the batch; replies name it in\n`question_id`.")),
    field<&AskUserQuestion::context>("context", doc("Markdown explainer shown above the question.")),
    field<&AskUserQuestion::question>("question", doc("The focused question text.")),
    field<&AskUserQuestion::mode>("mode", doc("How the question is answered.")),
    field<&AskUserQuestion::allow_free_text>("allow_free_text", default_on_read,
      doc("Whether a free-text answer is accepted besides the options.")),
    field<&AskUserQuestion::options>("options", skip_if_empty, doc("The offered options, in display order."))))

OW_RL_DEFINE(AskUserQuestionPayload,
  record<AskUserQuestionPayload>("AskUserQuestionPayload",
    doc("Structured payload for a model-originated user-question prompt."),
    field<&AskUserQuestionPayload::questions>("questions",
      doc("The questions, in the order in which they are shown. Replies may come in any\norder."))))

OW_RL_DEFINE(AskUserQuestionReply,
  record<AskUserQuestionReply>("AskUserQuestionReply",
    doc("Minimal HTTP response payload posted by a client for one question."),
    field<&AskUserQuestionReply::question_id>("question_id", doc("The `id` of the question answered.")),
    field<&AskUserQuestionReply::selected_option_ids>("selected_option_ids", skip_if_empty,
      doc("The `id`s of the chosen options of that question, in the order chosen.")),
    field<&AskUserQuestionReply::free_text>("free_text", doc("The operator's own answer."))))

OW_RL_DEFINE(AskUserQuestionSelectedOption,
  record<AskUserQuestionSelectedOption>("AskUserQuestionSelectedOption",
    field<&AskUserQuestionSelectedOption::id>("id"),
    field<&AskUserQuestionSelectedOption::label>("label"),
    field<&AskUserQuestionSelectedOption::justification>("justification")))

OW_RL_DEFINE(AskUserQuestionResultAnswer,
  record<AskUserQuestionResultAnswer>("AskUserQuestionResultAnswer",
    field<&AskUserQuestionResultAnswer::question_id>("question_id"),
    field<&AskUserQuestionResultAnswer::context>("context"),
    field<&AskUserQuestionResultAnswer::question>("question"),
    field<&AskUserQuestionResultAnswer::selected_option_ids>("selected_option_ids", skip_if_empty),
    field<&AskUserQuestionResultAnswer::selected_options>("selected_options", skip_if_empty),
    field<&AskUserQuestionResultAnswer::free_text>("free_text")))

OW_RL_DEFINE(ClarificationOption,
  record<ClarificationOption>("ClarificationOption",
    doc("A selectable response option for a clarification interrogative."),
    field<&ClarificationOption::key>("key",
      doc("The value a `clarification_choice` response sends as `choice`.")),
    field<&ClarificationOption::label>("label", doc("The text shown to the operator."))))

}  // namespace ow::core
