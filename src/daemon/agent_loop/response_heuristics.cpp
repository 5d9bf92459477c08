#include "daemon/agent_loop/response_heuristics.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include <boost/json/value.hpp>
#include <utf8proc.h>

#include "base/digest.hpp"
#include "base/log/log.hpp"
#include "base/record/json_writer.hpp"
#include "base/timestamp.hpp"
#include "base/utf8.hpp"
#include "daemon/agent_loop/system_reminders.hpp"

namespace ow::daemon::agent_loop {

namespace {

constexpr std::string_view kResponseHeuristicsTarget = "ostrawind_daemon::agent_loop::helpers";
constexpr std::size_t kFingerprintChars = 200;
constexpr std::string_view kLeadInPhrases[] = {"let me ", "i will ", "i'll ", "i am going to ", "i'm going to ", "let's "};

// One code point at `i` (advancing it); a byte that starts no valid sequence is returned as -1.
std::int32_t next_code_point(std::string_view text, std::size_t& i) {
  utf8proc_int32_t c = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                  static_cast<utf8proc_ssize_t>(text.size() - i), &c);
  if (n <= 0) {
    ++i;
    return -1;
  }
  i += static_cast<std::size_t>(n);
  return c;
}

bool is_cased(std::int32_t c) {
  if (c < 0) return false;
  const auto category = utf8proc_category(c);
  return category == UTF8PROC_CATEGORY_LU || category == UTF8PROC_CATEGORY_LL || category == UTF8PROC_CATEGORY_LT ||
         utf8proc_tolower(c) != c || utf8proc_toupper(c) != c;
}

bool is_case_ignorable(std::int32_t c) {
  if (c < 0) return false;
  if (c == '\'' || c == '.' || c == ':' || c == '^' || c == '`' || c == 0x00B7 || c == 0x2019) return true;
  switch (utf8proc_category(c)) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      return false;
  }
}

// Capital sigma at the end of a word lower-cases to the final form.
bool is_final_sigma(const std::vector<std::int32_t>& cps, std::size_t at) {
  std::size_t j = at;
  bool cased_before = false;
  while (j > 0) {
    --j;
    if (is_case_ignorable(cps[j])) continue;
    cased_before = is_cased(cps[j]);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t k = at + 1; k < cps.size(); ++k) {
    if (is_case_ignorable(cps[k])) continue;
    return !is_cased(cps[k]);
  }
  return true;
}

void write_canonical(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      rl::append_f64(out, v.get_double());
      return;
    case boost::json::kind::string:
      rl::append_json_string(out, std::string_view(v.get_string()));
      return;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) out += ',';
        first = false;
        write_canonical(out, item);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      std::vector<const boost::json::key_value_pair*> entries;
      for (const auto& entry : v.get_object()) entries.push_back(&entry);
      std::stable_sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
      out += '{';
      bool first = true;
      for (const auto* entry : entries) {
        if (!first) out += ',';
        first = false;
        rl::append_json_string(out, std::string_view(entry->key()));
        out += ':';
        write_canonical(out, entry->value());
      }
      out += '}';
      return;
    }
  }
}

std::uint64_t hash_parts(std::initializer_list<std::string_view> parts) {
  std::string bytes;
  for (auto part : parts) {
    bytes.append(part);
    bytes.push_back(static_cast<char>(0xFF));
  }
  return base::siphash_1_3(base::SipKey{}, bytes);
}

std::string tool_entry(const core::ContentBlock::ToolUse& use) {
  return "tool:" + use.name + ":" + canonical_json(use.input);
}

std::string hex64(std::uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  // The lowercase hexadecimal form of the number, without leading zeros.
  std::string_view s(buf);
  const auto first = s.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(s.substr(first));
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string_view trim_start_unicode(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    const auto c = next_code_point(text, next);
    if (c < 0 || !base::is_unicode_whitespace(static_cast<char32_t>(c))) break;
    i = next;
  }
  return text.substr(i);
}

}  // namespace

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < text.size()) {
    const std::size_t start = i;
    const auto c = next_code_point(text, i);
    if (c >= 0 && base::is_unicode_whitespace(static_cast<char32_t>(c))) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text, start, i - start);
  }
  return out;
}

std::string to_lower_unicode(std::string_view text) {
  std::vector<std::int32_t> cps;
  std::vector<std::string_view> raw;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    cps.push_back(next_code_point(text, i));
    raw.push_back(text.substr(start, i - start));
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t k = 0; k < cps.size(); ++k) {
    const auto c = cps[k];
    if (c < 0) {
      out.append(raw[k]);
    } else if (c == 0x0130) {   // İ has no single lower-case form
      out += "i\u0307";
    } else if (c == 0x03A3) {
      base::append_utf8(out, is_final_sigma(cps, k) ? U'\u03C2' : U'\u03C3');
    } else {
      base::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(c)));
    }
  }
  return out;
}

std::string canonical_json(const boost::json::value& value) {
  std::string out;
  write_canonical(out, value);
  return out;
}

std::optional<std::string> assistant_message_signature(const std::vector<core::ContentBlock>& blocks) {
  std::string reasoning;
  std::vector<std::string> tools;
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<core::ContentBlock::Thinking>(&block.value)) {
      reasoning += "thinking:" + normalize_whitespace(t->text) + "\n";
    } else if (const auto* r = std::get_if<core::ContentBlock::RedactedThinking>(&block.value)) {
      reasoning += "redacted:" + r->data + "\n";
    } else if (const auto* o = std::get_if<core::ContentBlock::OpenAiReasoningOpaque>(&block.value)) {
      reasoning += "opaque:" + o->data + "\n";
    } else if (const auto* c = std::get_if<core::ContentBlock::CopilotReasoning>(&block.value)) {
      reasoning += "copilot:" + normalize_whitespace(c->record.reasoning_text) + "\n";
    } else if (const auto* u = std::get_if<core::ContentBlock::ToolUse>(&block.value)) {
      tools.push_back(tool_entry(*u));
    }
  }
  if (!reasoning.empty()) return "reasoning:" + hex64(hash_parts({reasoning}));
  if (!tools.empty()) return join(tools, "\n");
  return std::nullopt;
}

std::optional<std::string> containment_fingerprint(const std::vector<core::ContentBlock>& blocks) {
  std::vector<std::string> texts;
  std::vector<std::string> tools;
  for (const auto& block : blocks) {
    if (const auto* t = std::get_if<core::ContentBlock::Text>(&block.value)) texts.push_back(t->text);
    if (const auto* u = std::get_if<core::ContentBlock::ToolUse>(&block.value)) tools.push_back(tool_entry(*u));
  }
  std::string text(base::trim_unicode_whitespace(to_lower_unicode(normalize_whitespace(join(texts, " ")))));
  for (auto phrase : kLeadInPhrases) {
    if (text.starts_with(phrase)) {
      text = std::string(trim_start_unicode(std::string_view(text).substr(phrase.size())));
      break;
    }
  }
  std::size_t cut = 0;
  for (std::size_t chars = 0; cut < text.size() && chars < kFingerprintChars; ++chars) {
    cut = base::ceil_char_boundary(text, cut + 1);
  }
  text.resize(cut);
  const std::string tool_part = join(tools, "\n");
  if (text.empty() && tool_part.empty()) return std::nullopt;
  return text + "\n" + tool_part;
}

CroppedStreak crop_repeated_assistant_streak(const std::vector<core::Message>& messages,
                                             const std::optional<std::string>& target, std::size_t max_crop) {
  std::set<std::size_t> removed;
  std::set<std::string> tool_use_ids;
  for (std::size_t k = messages.size(); k-- > 0;) {
    const auto& value = messages[k].value;
    if (std::holds_alternative<core::Message::ToolResult>(value) ||
        std::holds_alternative<core::Message::Notification>(value) ||
        std::holds_alternative<core::Message::SystemReminder>(value)) {
      continue;
    }
    const auto* assistant = std::get_if<core::Message::Assistant>(&value);
    if (!assistant) break;
    if (assistant_message_signature(assistant->blocks) != target) break;
    if (removed.size() >= max_crop) break;
    removed.insert(k);
    for (const auto& block : assistant->blocks) {
      if (const auto* u = std::get_if<core::ContentBlock::ToolUse>(&block.value)) tool_use_ids.insert(u->id);
    }
  }
  CroppedStreak out;
  if (removed.empty()) {
    out.messages = messages;
    return out;
  }
  out.removed = removed.size();
  for (std::size_t k = 0; k < messages.size(); ++k) {
    if (removed.contains(k)) continue;
    if (const auto* results = std::get_if<core::Message::ToolResult>(&messages[k].value)) {
      const bool answers = std::any_of(results->results.begin(), results->results.end(),
                                       [&](const core::ToolResult& r) { return tool_use_ids.contains(r.tool_use_id); });
      if (answers) continue;
    }
    out.messages.push_back(messages[k]);
  }
  return out;
}

std::uint64_t compute_no_progress_hash(std::string_view tool_name, const boost::json::value& input) {
  const std::string json = canonical_json(input);
  return hash_parts({tool_name, json});
}

bool blocks_have_meaningful_content(const std::vector<core::ContentBlock>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(), [](const core::ContentBlock& block) {
    if (std::holds_alternative<core::ContentBlock::ToolUse>(block.value)) return true;
    const auto* t = std::get_if<core::ContentBlock::Text>(&block.value);
    return t && !base::trim_unicode_whitespace(t->text).empty();
  });
}

bool contains_unstructured_tool_markup(const std::vector<core::ContentBlock>& blocks) {
  bool fenced = false;
  for (const auto& block : blocks) {
    const auto* t = std::get_if<core::ContentBlock::Text>(&block.value);
    if (!t) continue;
    std::string_view rest = t->text;
    while (true) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      if (line.ends_with('\r')) line.remove_suffix(1);
      line = trim_start_unicode(line);
      if (line.starts_with("```") || line.starts_with("~~~")) {
        fenced = !fenced;
      } else if (!fenced && (line.starts_with("<tool_call>") || line.starts_with("<tool_use>") ||
                             line.starts_with("<function_call>"))) {
        return true;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return false;
}

core::Message build_forced_tool_reminder(std::string tool_name, std::string text) {
  return system_reminder("forced_tool_call", "Forced Tool Call", std::move(text),
                         core::KnownSystemReminderReason::ForcedToolCall{std::move(tool_name)});
}

bool forced_tool_choice_available(const config::ModelConfig& model, const config::EffectiveConfig& config) {
  const auto& providers = config.config.providers;
  const auto found = std::find_if(providers.begin(), providers.end(),
                                  [&](const auto& provider) { return provider.name == model.provider; });
  if (found == providers.end()) {
    base::log::emit(base::log::Level::warn, kResponseHeuristicsTarget,
                    "provider not found in config for forced_tool_choice_available check; defaulting to "
                    "forcing-unavailable (reminder injection will be used)",
                    {{"provider", model.provider}, {"model", model.name}});
    return false;
  }
  using config::ApiType;
  switch (found->api_type) {
    case ApiType::Copilot:
      return false;
    case ApiType::OpenAi:
    case ApiType::OpenAiChatCompletions:
    case ApiType::DeepInfraChatCompletions:
    case ApiType::XiaomiChatCompletions:
    case ApiType::GoogleAiChatCompletions:
    case ApiType::NeuralwattChatCompletions:
    case ApiType::MoonshotChatCompletions:
    case ApiType::OpencodeGoChatCompletions:
    case ApiType::QwenCloudChatCompletions:
    case ApiType::MistralChatCompletions:
    case ApiType::CodexResponses:
    case ApiType::Test:
      return true;
    default:
      return model.forced_tool_choice_supported;
  }
}

}  // namespace ow::daemon::agent_loop
