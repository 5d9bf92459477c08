#include "export_session/tool_view.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "base/base64.hpp"
#include "base/file_ops.hpp"
#include "base/utf8.hpp"
#include "export_session/html.hpp"
#include "export_session/reference_projection/reference_projection.hpp"

namespace ow::export_session {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::size_t kSummaryMaxChars = 80;

std::string rendered(std::string_view text) { return markdown_to_html(canonical_visible_prompt(text)); }

std::string plan_os_text(int error_number) { return base::FileError{.error_number = error_number}.os_message(); }

bool starts_with_bytes(const std::vector<std::uint8_t>& data, std::string_view sig, std::size_t at = 0) {
  if (data.size() < at + sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i)
    if (data[at + i] != static_cast<std::uint8_t>(sig[i])) return false;
  return true;
}

std::optional<std::string_view> image_kind(const std::vector<std::uint8_t>& data) {
  using namespace std::string_view_literals;
  if (starts_with_bytes(data, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with_bytes(data, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  if (starts_with_bytes(data, "GIF87a"sv) || starts_with_bytes(data, "GIF89a"sv)) return "image/gif";
  if (starts_with_bytes(data, "RIFF"sv) && starts_with_bytes(data, "WEBP"sv, 8)) return "image/webp";
  return std::nullopt;
}

// Words split at runs of white space, joined with single spaces.
std::string join_words(std::string_view text) {
  std::string out;
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [c, len] = base::decode_utf8_at(text, i);
    if (base::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

std::string cut_chars(std::string text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < max_chars) {
    i += base::decode_utf8_at(text, i).second;
    ++count;
  }
  if (i < text.size()) {
    text.resize(i);
    text += "\u2026";
  }
  return text;
}

const json::value* member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  if (o == nullptr) return nullptr;
  auto it = o->find(key);
  return it == o->end() ? nullptr : &it->value();
}

const json::string* string_member(const json::value& v, std::string_view key) {
  const json::value* m = member(v, key);
  return m == nullptr ? nullptr : m->if_string();
}

std::string question_view(const json::value& input) {
  const json::value* questions = member(input, "questions");
  if (questions == nullptr || !questions->is_array())
    return "<p>Recorded question input: " + escape_html(pretty_json(input)) + "</p>";
  std::string out = "<div class=\"question-input\"><h3>Questions</h3><ol>";
  for (const json::value& q : questions->get_array()) {
    out += "<li><strong>";
    const json::string* text = string_member(q, "question");
    out += text != nullptr ? escape_html(*text) : std::string("Question");
    if (const json::string* context = string_member(q, "context")) {
      out += "</strong><p>";
      out += rendered(*context);
    } else {
      out += "</strong>";
    }
    if (const json::value* options = member(q, "options"); options != nullptr && options->is_array()) {
      out += "<ul>";
      for (const json::value& option : options->get_array())
        if (const json::string* label = string_member(option, "label")) out += "<li>" + escape_html(*label) + "</li>";
      out += "</ul>";
    }
    out += "</li>";
  }
  out += "</ol></div>";
  return out;
}

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& c : p)
    if (!c.empty()) out.push_back(c.string());
  return out;
}

// The rest of `p` below `root` when `root`'s components start `p`'s.
std::optional<std::vector<std::string>> strip_root(const std::vector<std::string>& p, const fs::path& root) {
  const std::vector<std::string> r = components(root);
  if (r.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i)
    if (r[i] != p[i]) return std::nullopt;
  return std::vector<std::string>(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
}

PlanLookup fail(std::string reason) { return PlanLookup{{}, {}, std::move(reason)}; }

bool plain_name(const std::string& c) { return c != "." && c != ".." && c != "/"; }

}  // namespace

bool is_plan_file_name(std::string_view name) {
  return name == "plan.md" || (name.starts_with("plan-") && name.ends_with(".md"));
}

fs::path normalize_lexically(const fs::path& path) {
  fs::path root = path.root_path();
  std::vector<std::string> kept;
  for (const fs::path& c : path.relative_path()) {
    const std::string s = c.string();
    if (s.empty() || s == ".") continue;
    if (s == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (root.empty()) {
        kept.push_back(s);
      }
      continue;
    }
    kept.push_back(s);
  }
  fs::path out = root;
  for (const std::string& s : kept) out /= s;
  return out;
}

json::value canonicalize_recorded_strings(const json::value& value) {
  switch (value.kind()) {
    case json::kind::string:
      return json::value(canonical_visible_prompt(value.get_string()));
    case json::kind::array: {
      json::array out;
      out.reserve(value.get_array().size());
      for (const json::value& v : value.get_array()) out.push_back(canonicalize_recorded_strings(v));
      return out;
    }
    case json::kind::object: {
      json::object out;
      for (const auto& [k, v] : value.get_object()) out.insert_or_assign(k, canonicalize_recorded_strings(v));
      return out;
    }
    default:
      return value;
  }
}

std::optional<std::string> image_data_url(std::string_view media_type, const std::vector<std::uint8_t>& data) {
  const std::optional<std::string_view> kind = image_kind(data);
  if (!kind || *kind != media_type) return std::nullopt;
  return "data:" + std::string(*kind) + ";base64," + base::base64_encode(std::span<const std::uint8_t>(data));
}

std::string tool_call_heading(std::string_view name, const json::value& input) {
  std::string heading = "Tool call: " + std::string(name);
  if (!input.is_object()) return heading;
  for (std::string_view key : {"path", "file", "command", "cmd", "query", "url", "pattern"}) {
    const json::string* value = string_member(input, key);
    if (value == nullptr) continue;
    const std::string_view trimmed = base::trim_unicode_whitespace(*value);
    if (trimmed.empty()) continue;
    heading += " \u2014 " + cut_chars(join_words(canonical_visible_prompt(trimmed)), kSummaryMaxChars);
    break;
  }
  return heading;
}

PlanLookup read_active_plan(const std::string& active_plan, const SessionDirs& dirs) {
  std::vector<std::string> candidate;
  const fs::path recorded(active_plan);
  if (recorded.is_absolute()) {
    const std::vector<std::string> path = components(normalize_lexically(recorded));
    const fs::path r1 = dirs.primary.parent_path();
    const fs::path r2 = dirs.lexical.parent_path();
    std::optional<std::vector<std::string>> rest;
    if (!r1.empty()) rest = strip_root(path, r1);
    if (!rest && !r2.empty()) rest = strip_root(path, r2);
    if (!rest)
      return fail(!r1.empty() || !r2.empty() ? "recorded path is outside the selected sessions root"
                                             : "selected session has no parent root");
    if (rest->empty()) return fail("recorded path has no session identity");
    const std::string own = dirs.primary.filename().string();
    if (own.empty()) return fail("selected session has no directory name");
    if (rest->front() != own) return fail("recorded path belongs to another session");
    candidate.assign(rest->begin() + 1, rest->end());
  } else {
    // A leading "." is kept as a component of its own, so "./plan.md" is not a plain name.
    for (const fs::path& c : recorded)
      if (!c.empty()) candidate.push_back(c.string());
  }
  if (candidate.empty() || !plain_name(candidate.front())) return fail("recorded path is not a root plan filename");
  if (candidate.size() > 1) return fail("recorded path is nested or traverses directories");
  const std::string name = base::utf8_lossy(candidate.front());
  if (!is_plan_file_name(name)) return fail("recorded path is not an eligible plan filename");

  const fs::path file = dirs.primary / candidate.front();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return fail(plan_os_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("plan path is not a regular file");
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno == ELOOP ? std::string("plan path is not a regular file") : plan_os_text(errno));
  base::UniqueFd owned(fd);
  if (::fstat(fd, &st) != 0) return fail(plan_os_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("plan path is not a regular file");
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(plan_os_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  if (!base::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  return PlanLookup{name, std::move(text), {}};
}

std::string render_tool_call_body(const core::ContentBlock::ToolUse& call, const std::optional<std::string>& active_plan,
                                  const SessionDirs& dirs) {
  std::string out = "<p><strong>" + escape_html(call.name) + "</strong> <code>" + escape_html(call.id) + "</code></p>";
  if (call.name == kQuestionTool) out += question_view(call.input);
  out += "<details class=\"full-input\"><summary>Full recorded input</summary><pre>";
  out += escape_html(pretty_json(canonicalize_recorded_strings(call.input)));
  out += "</pre></details>";
  if (call.name == kPlanHandoffTool) {
    if (!active_plan) {
      out += "<p class=\"unavailable\">Saved plan file unavailable at export time: no identified active plan.</p>";
    } else {
      const PlanLookup plan = read_active_plan(*active_plan, dirs);
      if (plan.reason.empty()) {
        out += "<h3>Saved plan file at export time: " + escape_html(plan.name) + "</h3>" + rendered(plan.text);
      } else {
        out += "<p class=\"unavailable\">Saved plan file unavailable at export time: " + escape_html(plan.reason) + "</p>";
      }
    }
    out += "<p class=\"hint\">Saved plans are captured at export time; the recorded tool content is not redacted.</p>";
  }
  return out;
}

std::string render_recorded_answers(const core::ToolResultContent& content) {
  const std::string* text = std::get_if<std::string>(&content.value);
  if (text == nullptr) return {};
  boost::system::error_code ec;
  const json::value parsed = json::parse(*text, ec);
  const json::value* answers = ec ? nullptr : member(parsed, "answers");
  if (answers == nullptr || !answers->is_array()) return "<p>Recorded answer: " + rendered(*text) + "</p>";
  std::string out = "<div class=\"question-answers\"><h4>Answers</h4><ul>";
  for (const json::value& answer : answers->get_array()) {
    out += "<li><strong>";
    const json::string* question = string_member(answer, "question");
    out += question != nullptr ? escape_html(*question) : std::string("Question");
    out += "</strong>";
    if (const json::value* selected = member(answer, "selected_options"); selected != nullptr && selected->is_array())
      for (const json::value& option : selected->get_array())
        if (const json::string* label = string_member(option, "label"))
          out += "<span class=\"answer-option\">" + escape_html(*label) + "</span>";
    if (const json::string* free_text = string_member(answer, "free_text"))
      out += "<p>Free text: " + escape_html(*free_text) + "</p>";
    out += "</li>";
  }
  out += "</ul></div>";
  return out;
}

std::string render_tool_result(const core::ToolResultContent& content, bool is_error,
                               const core::ToolLiveDisplayContent* live_display) {
  std::string out;
  if (is_error) out += "<p class=\"error\"><strong>Tool error</strong></p>";
  if (const auto* text = std::get_if<std::string>(&content.value)) {
    out += rendered(*text);
  } else if (const auto* blocks = std::get_if<std::vector<core::ContentBlock>>(&content.value)) {
    for (const core::ContentBlock& block : *blocks) {
      if (const auto* t = std::get_if<core::ContentBlock::Text>(&block.value)) {
        out += rendered(t->text);
      } else if (const auto* use = std::get_if<core::ContentBlock::ToolUse>(&block.value)) {
        out += "<pre>" + escape_html(use->name) + ": " +
               escape_html(pretty_json(canonicalize_recorded_strings(use->input))) + "</pre>";
      }
    }
  } else if (const auto* image = std::get_if<core::ToolResultContent::Image>(&content.value)) {
    out += "<p>" + rendered(image->text_fallback) + "</p>";
    if (const auto url = image_data_url(image->media_type, image->data.data))
      out += "<img alt=\"recorded raster image\" src=\"" + escape_html(*url) + "\">";
  }
  if (live_display != nullptr) {
    const std::string display = pretty_json(*live_display);
    if (display != pretty_json(content))
      out += "<details class=\"live-display\"><summary>Additional live display</summary><pre>" + escape_html(display) +
             "</pre></details>";
  }
  return out;
}

}  // namespace ow::export_session
