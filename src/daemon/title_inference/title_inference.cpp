#include "daemon/title_inference/title_inference.hpp"

#include <algorithm>
#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/record/json_tree.hpp"
#include "base/utf8.hpp"
#include "config/model.hpp"
#include "core/options/text_quote.hpp"
#include "core/tool/tool_output.hpp"
#include "daemon/agent_loop/history/thread_identity.hpp"

namespace ow::daemon::title_inference {
namespace {

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = base::decode_utf8_at(text, i);
    out.push_back(c);
    i += length;
  }
  return out;
}

// Scalar values of valid UTF-8 (message texts always are): the bytes that start a character.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The pieces between runs of white space.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, length] = base::decode_utf8_at(text, i);
    if (base::is_unicode_whitespace(c)) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

bool is_refused_character(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD;
}

// The characters of the text a kept message keeps; nothing for a message that is dropped.
std::optional<std::size_t> kept_size(const core::Message& message) {
  if (const auto* user = std::get_if<core::Message::User>(&message.value)) return char_count(user->content);
  const auto* assistant = std::get_if<core::Message::Assistant>(&message.value);
  if (assistant == nullptr) return std::nullopt;
  std::optional<std::size_t> size;
  for (const core::ContentBlock& block : assistant->blocks) {
    if (const auto* text = std::get_if<core::ContentBlock::Text>(&block.value)) size = size.value_or(0) + char_count(text->text);
  }
  return size;
}

core::Message reduced(const core::Message& message) {
  if (const auto* user = std::get_if<core::Message::User>(&message.value))
    return core::Message{core::Message::User{user->content, user->prompt_id, core::MessageUserKind::human, user->emitted_at}};
  const auto& assistant = std::get<core::Message::Assistant>(message.value);
  core::Message::Assistant out{{}, assistant.prompt_id, assistant.emitted_at, std::nullopt, false};
  for (const core::ContentBlock& block : assistant.blocks) {
    if (const auto* text = std::get_if<core::ContentBlock::Text>(&block.value))
      out.blocks.push_back(core::ContentBlock{core::ContentBlock::Text{text->text, std::nullopt}});
  }
  return core::Message{std::move(out)};
}

}  // namespace

std::uint64_t epoch_seconds(rt::UtcTime now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::uint64_t backoff_window_secs(std::uint32_t failures) {
  constexpr std::uint64_t kCap = 600;
  if (failures == 0) return 0;
  const std::uint32_t shift = failures - 1;
  // 30 << 5 is already past the cap; a larger shift would overflow.
  if (shift >= 5) return kCap;
  return std::min<std::uint64_t>(std::uint64_t{30} << shift, kCap);
}

std::optional<TitleRetryDecision> retry_decision(state::SessionTitleState& state, std::uint64_t now_secs) {
  using Kind = TitleRetryDecision::Kind;
  if (state.inferred_title || state.inference_in_flight) return std::nullopt;
  if (state.failure_count >= kCircuitOpensAt) return TitleRetryDecision{Kind::skip_circuit_open, 0};
  if (state.failure_count > 0 && state.last_failure_at) {
    const std::uint64_t window = backoff_window_secs(state.failure_count);
    const std::uint64_t elapsed = now_secs > *state.last_failure_at ? now_secs - *state.last_failure_at : 0;
    if (elapsed < window) return TitleRetryDecision{Kind::skip_backoff, window - elapsed};
  }
  state.inference_in_flight = true;
  return TitleRetryDecision{Kind::proceed, 0};
}

void record_title_success(state::SessionTitleState& state, std::string title) {
  state.inferred_title = std::move(title);
  state.failure_count = 0;
  state.last_failure_at.reset();
}

std::uint32_t record_title_failure(state::SessionTitleState& state, std::uint64_t now_secs) {
  if (state.failure_count < std::numeric_limits<std::uint32_t>::max()) ++state.failure_count;
  state.last_failure_at = now_secs;
  state.inference_in_flight = false;
  return state.failure_count;
}

std::string CandidateRejection::reason() const {
  switch (kind) {
    case Kind::empty: return "title was empty after trimming";
    case Kind::control_character: return "title contained a control character";
    case Kind::too_many_words: return fmt::format("title had {} words (must be at most {})", count, kMaxWords);
    case Kind::too_long: return fmt::format("title had {} characters (must be fewer than {})", count, kMaxCharsExclusive);
  }
  return {};
}

std::expected<std::string, CandidateRejection> validate_inferred_title(std::string_view title) {
  using Kind = CandidateRejection::Kind;
  const std::string_view trimmed = base::trim_unicode_whitespace(title);
  if (trimmed.empty()) return std::unexpected(CandidateRejection{Kind::empty, 0});
  const std::vector<char32_t> chars = code_points(trimmed);
  if (std::ranges::any_of(chars, is_refused_character)) return std::unexpected(CandidateRejection{Kind::control_character, 0});
  const std::size_t words = words_of(trimmed).size();
  if (words > kMaxWords) return std::unexpected(CandidateRejection{Kind::too_many_words, words});
  if (chars.size() >= kMaxCharsExclusive) return std::unexpected(CandidateRejection{Kind::too_long, chars.size()});
  return std::string(trimmed);
}

std::vector<core::Message> extract_title_context(std::span<const core::Message> history, rt::UtcTime now) {
  // Sizes first, so that only the messages taken are copied.
  struct Kept {
    std::size_t at = 0;
    std::size_t size = 0;
  };
  std::vector<Kept> kept;
  std::size_t total = 0;
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (const std::optional<std::size_t> size = kept_size(history[i])) {
      total += *size;
      kept.push_back({i, *size});
    }
  }
  std::size_t first = 0;
  if (total > kContextBudgetChars) {
    std::size_t taken = 0;
    first = kept.size();
    while (first > 0) {
      const std::size_t size = kept[first - 1].size;
      if (first != kept.size() && taken + size > kContextBudgetChars) break;
      taken += size;
      --first;
    }
  }
  std::vector<core::Message> context;
  context.reserve(kept.size() - first + 1);
  for (std::size_t i = first; i < kept.size(); ++i) context.push_back(reduced(history[kept[i].at]));
  if (!context.empty() && std::holds_alternative<core::Message::Assistant>(context.back().value)) {
    context.push_back(core::Message{core::Message::User{"Continue.", core::PromptId::new_v7(), core::MessageUserKind::human,
                                                        base::Timestamp::from_system(now)}});
  }
  return context;
}

std::optional<std::string> generate_fallback_title(std::span<const core::Message> history) {
  const core::Message::User* first = nullptr;
  for (const core::Message& message : history) {
    const auto* user = std::get_if<core::Message::User>(&message.value);
    if (user != nullptr && user->kind == core::MessageUserKind::human) {
      first = user;
      break;
    }
  }
  if (first == nullptr) return std::nullopt;
  std::string title;
  std::size_t taken = 0, length = 0;
  for (std::string_view word : words_of(first->content)) {
    if (taken >= kMaxWords) break;
    const std::size_t next = length + (taken > 0 ? 1 : 0) + char_count(word);
    if (next >= kMaxCharsExclusive) break;
    if (taken > 0) title += ' ';
    title += word;
    length = next;
    ++taken;
  }
  if (taken == 0) return std::nullopt;
  auto valid = validate_inferred_title(title);
  if (!valid) return std::nullopt;
  return std::move(*valid);
}

std::string rejection_feedback(std::string_view rejected_title, const CandidateRejection& rejection) {
  return fmt::format(
      "Your previous title {} was rejected: {}. Please try again with a title that is at most {} words and fewer than {} "
      "characters.",
      core::debug_quote(rejected_title), rejection.reason(), kMaxWords, kMaxCharsExclusive);
}

std::string title_system_prompt(std::string_view working_directory, bool forced, std::string_view tool_name_prefix,
                                const std::optional<std::string>& feedback) {
  std::string prompt =
      "You summarize the conversation so far into a short session title. Respond ONLY by calling the provided tool "
      "with a single `title` string.\n\n"
      "The title must be plain text, at most 5 words, fewer than 30 characters, with no surrounding quotes and no "
      "trailing punctuation. It should capture the topic of the work, not restate the first message.\n\n"
      "The agent's current working directory is: ";
  prompt.append(working_directory);
  prompt.append(
      "\n\nTicket prefixing: if a ticket or issue key is evident \u2014 from the working-directory name (for example a "
      "path containing `ow-72_session-title-inference`), or from the conversation referencing a ticket like `OW-72` "
      "or `ENG-123` \u2014 start the title with that key in uppercase, followed by a short topic (for example `OW-72 "
      "title inference` or `ENG-123 login fix`). When no ticket is evident, just summarize the topic. Keep the whole "
      "title within the word and character limits even when prefixed.");
  if (!forced) {
    prompt.append("\n\nIMPORTANT: You MUST respond ONLY by calling the `")
        .append(core::tool_display_name(tool_name_prefix, kToolName))
        .append("` tool. Do not produce any other text output.");
  }
  if (feedback) prompt.append("\n\n").append(*feedback);
  return prompt;
}

core::ToolDefinition infer_title_tool() {
  boost::json::object title;
  title["type"] = "string";
  title["description"] =
      "A short title: at most 5 words and fewer than 30 characters, plain text, no quotes or trailing punctuation.";
  boost::json::object properties;
  properties["title"] = std::move(title);
  boost::json::object schema;
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = boost::json::array{"title"};
  schema["additionalProperties"] = false;
  core::ToolDefinition tool;
  tool.name = std::string(kToolName);
  tool.description = "Return a concise session title summarizing the conversation topic.";
  tool.input_schema = std::move(schema);
  return tool;
}

providers::TurnRequest build_turn_request_with_session(TitleRequestInput input) {
  std::string system = title_system_prompt(input.working_directory, input.forced,
                                           input.candidate.tool_name_prefix.value_or(""), input.feedback);
  auto request = providers::TurnRequest::make(std::move(input.context), input.candidate, std::move(input.catalog_name));
  request.set_resolved_selection(config::resolve_selection_for_model(input.candidate, std::nullopt, {}));
  request.instructions = std::move(system);
  providers::ProviderTurnIdentity identity;
  identity.session_id = input.session_id.as_str();
  identity.thread_id = input.one_shot.as_str();
  identity.conversation_id = input.root_conversation_id
                                 ? std::move(*input.root_conversation_id)
                                 : agent_loop::provider_history::initial_provider_thread_id(input.session_id);
  identity.prompt_cache_context = std::string(kPromptCacheContext);
  identity.one_shot = input.one_shot;
  request.set_turn_identity(std::move(identity));
  request.send_session_header = input.send_session_header;
  core::ToolExposurePlan tools;
  tools.full_schema.push_back(infer_title_tool());
  request.tools = std::move(tools);
  if (input.forced) request.force_tool_choice(core::ToolChoice{core::ToolChoice::Tool{std::string(kToolName)}});
  return request;
}

TitleInferenceError TitleInferenceError::provider_failed(core::ProviderError error) {
  TitleInferenceError e = of(Kind::provider_stream, error.display());
  e.provider_error = std::move(error);
  return e;
}

std::string TitleInferenceError::display() const {
  switch (kind) {
    case Kind::tier_unresolved: return "model alias `default_model:mini` did not resolve to a configured model";
    case Kind::provider_missing: return fmt::format("provider `{}` not found in provider map for model `{}`", text, model);
    case Kind::provider_stream: return "provider stream failed: " + text;
    case Kind::no_tool_call: return "title inference stream ended without emitting the title tool call";
    case Kind::unexpected_tool:
      return fmt::format("title inference emitted an unexpected tool use `{}`; expected `{}`", text, kToolName);
    case Kind::input_not_json: return "title tool input was not a JSON object";
    case Kind::missing_title: return "title tool response did not contain a string `title` field";
    case Kind::rejected: return text;
  }
  return text;
}

std::optional<TitleInferenceError> TitleStreamReader::read(const core::TurnChunk& chunk) {
  using Chunk = core::TurnChunk;
  using Kind = TitleInferenceError::Kind;
  if (const auto* start = std::get_if<Chunk::BlockStart>(&chunk.v)) {
    if (const auto* tool = std::get_if<core::ContentBlockKind::ToolUse>(&start->kind.value)) {
      if (tool->name != kToolName) return TitleInferenceError::of(Kind::unexpected_tool, tool->name);
      title_block_ = start->index;
    } else if (forced_ && std::holds_alternative<core::ContentBlockKind::Text>(start->kind.value)) {
      return TitleInferenceError::of(Kind::no_tool_call);
    }
    return std::nullopt;
  }
  if (const auto* delta = std::get_if<Chunk::Delta>(&chunk.v)) {
    const auto* input = std::get_if<core::BlockDeltaPayload::ToolUseInput>(&delta->delta.value);
    if (input != nullptr && title_block_ && *title_block_ == delta->index) {
      input_.append(input->partial_json);
    } else if (forced_) {
      return TitleInferenceError::of(Kind::no_tool_call);
    }
    return std::nullopt;
  }
  if (forced_ && (std::holds_alternative<Chunk::ServedModel>(chunk.v) || std::holds_alternative<Chunk::Refusal>(chunk.v)))
    return TitleInferenceError::of(Kind::no_tool_call);
  return std::nullopt;
}

std::expected<std::string, TitleInferenceError> TitleStreamReader::finish() const {
  using Kind = TitleInferenceError::Kind;
  if (!title_block_) return std::unexpected(TitleInferenceError::of(Kind::no_tool_call));
  auto tree = rl::parse_json_text(input_);
  if (!tree) return std::unexpected(TitleInferenceError::of(Kind::input_not_json));
  const rl::JsonNode root = tree->root();
  if (root.kind() != rl::NodeKind::object) return std::unexpected(TitleInferenceError::of(Kind::missing_title));
  // A repeated member keeps its last value, as a JSON object map reads it.
  std::optional<rl::JsonNode> title;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (root.key(i) == "title") title = root.value(i);
  if (!title || title->kind() != rl::NodeKind::string) return std::unexpected(TitleInferenceError::of(Kind::missing_title));
  return std::string(title->as_string());
}

}  // namespace ow::daemon::title_inference
