#include "core/wire/ask_user_question.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/json.hpp>

#include "base/record/api.hpp"
#include "core/message/text_util.hpp"

namespace ow::core {

namespace {

const AskUserQuestion* find_question(const AskUserQuestionPayload& p, std::string_view id) {
  for (const auto& q : p.questions)
    if (q.id == id) return &q;
  return nullptr;
}

const AskUserQuestionOption* find_option(const AskUserQuestion& q, std::string_view id) {
  for (const auto& o : q.options)
    if (o.id == id) return &o;
  return nullptr;
}

}  // namespace

std::string quoted_for_message(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = next_char(text, i);
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += '"';
  return out;
}

std::expected<void, std::string> check_ask_user_question_replies(const AskUserQuestionPayload& payload,
                                                                 const std::vector<AskUserQuestionReply>& replies) {
  if (replies.size() != payload.questions.size())
    return std::unexpected("answer_count_mismatch: expected " + std::to_string(payload.questions.size()) +
                           " answers, received " + std::to_string(replies.size()));
  std::vector<std::string_view> answered;
  for (const auto& reply : replies) {
    const std::string id = quoted_for_message(reply.question_id);
    if (std::find(answered.begin(), answered.end(), reply.question_id) != answered.end())
      return std::unexpected("duplicate_answer: question " + id + " was answered more than once");
    answered.push_back(reply.question_id);
    const AskUserQuestion* q = find_question(payload, reply.question_id);
    if (!q) return std::unexpected("unknown_question_id: answer referenced question " + id);
    const bool has_text = reply.free_text && !is_blank(*reply.free_text);
    if (q->mode == AskUserQuestionMode::text) {
      if (!has_text) return std::unexpected("empty_text: question " + id + " requires non-empty free text");
    } else if (reply.free_text && !q->allow_free_text) {
      return std::unexpected("free_text_not_allowed: question " + id + " does not accept free text");
    }
    for (std::size_t i = 0; i < reply.selected_option_ids.size(); ++i) {
      const std::string& option = reply.selected_option_ids[i];
      const auto first = reply.selected_option_ids.begin();
      if (std::find(first, first + static_cast<std::ptrdiff_t>(i), option) != first + static_cast<std::ptrdiff_t>(i))
        return std::unexpected("duplicate_selected_option: option " + quoted_for_message(option) +
                               " was selected more than once");
      if (!find_option(*q, option))
        return std::unexpected("unknown_option_id: question " + id + " did not offer option " +
                               quoted_for_message(option));
    }
    const std::size_t selected = reply.selected_option_ids.size();
    switch (q->mode) {
      case AskUserQuestionMode::text:
        if (selected > 0)
          return std::unexpected("text_question_selected_options: text question " + id + " received selected options");
        break;
      case AskUserQuestionMode::multi_select:
        if (selected == 0 && !has_text)
          return std::unexpected("empty_selection: multi_select question " + id + " requires an option or free text");
        break;
      case AskUserQuestionMode::single_select:
        if (selected > 1)
          return std::unexpected("too_many_options: single_select question " + id + " received multiple options");
        break;
    }
  }
  for (const auto& q : payload.questions)
    if (std::find(answered.begin(), answered.end(), q.id) == answered.end())
      return std::unexpected("missing_answer: question " + quoted_for_message(q.id) + " was not answered");
  return {};
}

boost::json::value ask_user_question_result(const AskUserQuestionPayload& payload,
                                            const std::vector<AskUserQuestionReply>& replies) {
  boost::json::array answers;
  for (const auto& reply : replies) {
    const AskUserQuestion* q = find_question(payload, reply.question_id);
    if (!q) continue;
    AskUserQuestionResultAnswer a;
    a.question_id = reply.question_id;
    a.context = q->context;
    a.question = q->question;
    a.selected_option_ids = reply.selected_option_ids;
    for (const auto& id : reply.selected_option_ids)
      if (const auto* o = find_option(*q, id)) a.selected_options.push_back({o->id, o->label, o->justification});
    a.free_text = reply.free_text;
    answers.push_back(rl::to_value(a));
  }
  return boost::json::object{{"answers", std::move(answers)}, {"guidance", kAskUserQuestionGuidance}};
}

}  // namespace ow::core
