#include "cli/tui/surface/tool_call_summary.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "base/utf8.hpp"
#include "tui_text/sanitize.hpp"

namespace ow::cli::tui {

namespace json = boost::json;

std::string_view first_chars(std::string_view text, std::size_t n, bool* cut) noexcept {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars++ == n) {
      if (cut) *cut = true;
      return text.substr(0, i);
    }
  }
  if (cut) *cut = false;
  return text;
}

std::string collapse_whitespace(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  bool pending_space = false;
  for (std::size_t i = 0; i < text.size() && out.size() < max_bytes;) {
    const auto [c, len] = base::decode_utf8_at(text, i);
    const std::size_t step = len == 0 ? 1 : len;
    if (base::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(text.substr(i, step));
    }
    i += step;
  }
  return out;
}

namespace {

std::optional<json::object> parse_object(const std::optional<std::string>& input) {
  if (!input) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*input, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

const json::string* str_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v ? v->if_string() : nullptr;
}

std::string_view sv(const json::string& s) { return {s.data(), s.size()}; }

std::optional<std::uint64_t> u64_member(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string plain(const json::string& s) { return tui_text::sanitize(sv(s)); }

std::string keyed(std::string_view name, const json::object& o, std::string_view key) {
  if (const json::string* v = str_member(o, key)) return fmt::format("{} {}", name, code_span_value(sv(*v)));
  return std::string(name);
}

std::string file_read_line(const std::string& name, const json::object& o) {
  const json::string* path = str_member(o, "path");
  if (!path) return name;
  std::string out = fmt::format("{} {}", name, code_span_value(sv(*path)));
  const std::optional<std::uint64_t> offset = u64_member(o, "offset");
  const std::optional<std::uint64_t> limit = u64_member(o, "limit");
  if (offset && limit) {
    out += fmt::format(" lines {}-{}", saturating_add(*offset, 1), saturating_add(*offset, *limit));
  } else if (offset) {
    out += fmt::format(" from line {}", saturating_add(*offset, 1));
  } else if (limit) {
    out += fmt::format(" first {} lines", *limit);
  }
  return out;
}

std::string grep_line(const json::object& o) {
  std::string patterns;
  if (const json::value* p = o.if_contains("pattern")) {
    if (const json::string* s = p->if_string()) {
      patterns = code_span_value(sv(*s));
    } else if (const json::array* a = p->if_array()) {
      for (const json::value& item : *a) {
        if (const json::string* s = item.if_string()) {
          if (!patterns.empty()) patterns += ", ";
          patterns += code_span_value(sv(*s));
        }
      }
    }
  }
  std::string out = patterns.empty() ? "grep" : "grep " + patterns;
  if (const json::string* include = str_member(o, "include")) out += " " + code_span_value(sv(*include));
  if (const json::string* path = str_member(o, "path")) out += " in " + code_span_value(sv(*path));
  return out;
}

std::size_t patch_file_count(std::string_view patch) {
  std::size_t n = 0;
  while (!patch.empty()) {
    const std::size_t nl = patch.find('\n');
    const std::string_view line = patch.substr(0, nl);
    if (line.starts_with("*** Add File: ") || line.starts_with("*** Update File: ") ||
        line.starts_with("*** Delete File: ")) {
      ++n;
    }
    if (nl == std::string_view::npos) break;
    patch.remove_prefix(nl + 1);
  }
  return n;
}

std::size_t content_line_count(std::string_view content) {
  if (content.empty()) return 0;
  std::size_t n = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
  if (content.back() != '\n') ++n;
  return n;
}

// "mcp {server}.{tool}" for "mcp__{server}__{tool}" with both parts non-empty.
std::string other_label(std::string_view name) {
  if (name.starts_with("mcp__")) {
    const std::string_view rest = name.substr(5);
    const std::size_t split = rest.find("__");
    if (split != std::string_view::npos && split > 0 && split + 2 < rest.size()) {
      return fmt::format("mcp {}.{}", tui_text::sanitize(rest.substr(0, split)), tui_text::sanitize(rest.substr(split + 2)));
    }
  }
  return tui_text::sanitize(name);
}

std::string other_line(std::string_view tool_name, const json::object& o) {
  const std::string label = other_label(tool_name);
  for (std::string_view key : {"path", "query", "pattern", "command", "title", "id", "uri", "server_name"}) {
    const json::value* v = o.if_contains(key);
    if (!v) continue;
    if (const json::string* s = v->if_string()) return fmt::format("{} {}", label, code_span_value(sv(*s)));
    if (v->is_number()) return fmt::format("{} {}", label, code_span_value(json::serialize(*v)));
  }
  return label;
}

// "lsp {action}", then the target: the file with its line in one code span and the symbol, or
// the workspace query; a rename's new name after an arrow, a custom request's method.
std::string lsp_line(const json::object& o) {
  std::string out = "lsp";
  if (const json::string* action = str_member(o, "action")) out += " " + plain(*action);
  if (const json::string* file = str_member(o, "file")) {
    const std::optional<std::uint64_t> line = u64_member(o, "line");
    out += " " + code_span_value(line ? fmt::format("{}:{}", sv(*file), *line) : std::string(sv(*file)));
  }
  if (const json::string* symbol = str_member(o, "symbol")) {
    out += " " + code_span_value(sv(*symbol));
  } else if (const json::string* query = str_member(o, "query")) {
    out += " " + code_span_value(sv(*query));
  }
  if (const json::string* new_name = str_member(o, "new_name")) out += " → " + code_span_value(sv(*new_name));
  if (const json::value* payload = o.if_contains("payload"); payload && payload->is_object()) {
    if (const json::string* method = str_member(payload->get_object(), "method")) out += " " + code_span_value(sv(*method));
  }
  return out;
}

std::string summary_of(std::string_view n, const std::string& name, const json::object& o) {
  if (n == "file_read" || n == "file_read_hashline") return file_read_line(name, o);
  if (n == "glob") {
    const json::string* pattern = str_member(o, "pattern");
    if (!pattern) return "glob";
    const json::string* path = str_member(o, "path");
    if (path && !path->empty()) return fmt::format("glob {} in {}", code_span_value(sv(*pattern)), code_span_value(sv(*path)));
    return "glob " + code_span_value(sv(*pattern));
  }
  if (n == "grep") return grep_line(o);
  if (n == "file_write" || n == "write_file") return keyed(name, o, "path");
  if (n == "file_edit_search_replace") return keyed("edit", o, "path");
  if (n == "file_edit_hashline") {
    const json::string* path = str_member(o, "path");
    if (!path) return "edit_hashline";
    const json::value* edits = o.if_contains("edits");
    const std::size_t count = edits && edits->is_array() ? edits->get_array().size() : 0;
    if (count > 0) return fmt::format("edit_hashline {} ({} {})", code_span_value(sv(*path)), count, count == 1 ? "edit" : "edits");
    return "edit_hashline " + code_span_value(sv(*path));
  }
  if (n == "patch_edit" || n == "scratch_patch_edit") {
    const json::string* patch = str_member(o, "patch");
    const std::size_t count = patch ? patch_file_count(sv(*patch)) : 0;
    if (count == 0) return name;
    return count == 1 ? name + " 1 file" : fmt::format("{} {} files", name, count);
  }
  if (n == "shell_exec" || n == "shell_monitor") return keyed(name, o, "command");
  if (n == "tool_search") return keyed(name, o, "query");
  if (n == "todo_create") return keyed(name, o, "title");
  if (n == "todo_update") {
    const std::optional<std::uint64_t> id = u64_member(o, "id");
    std::string out = id ? fmt::format("todo_update #{}", *id) : std::string("todo_update");
    if (const json::string* status = str_member(o, "status")) {
      out += " status=" + plain(*status);
    } else if (o.contains("title")) {
      out += " title=...";
    } else if (o.contains("description")) {
      out += " description=...";
    }
    return out;
  }
  if (n == "conversation_update") return keyed(name, o, "text");
  if (n == "todo_complete" || n == "todo_delete") {
    const std::optional<std::uint64_t> id = u64_member(o, "id");
    return id ? fmt::format("{} #{}", name, *id) : name;
  }
  if (n == "todo_list") {
    const json::string* filter = str_member(o, "status_filter");
    return filter ? "todo_list status=" + plain(*filter) : std::string("todo_list");
  }
  if (n == "job_status" || n == "job_cancel" || n == "job_result" || n == "job_block" || n == "message_subagent") {
    return keyed(name, o, "job_id");
  }
  if (n == "flag_important") {
    const json::value* remove = o.if_contains("remove");
    const bool unflag = remove && remove->is_bool() && remove->get_bool();
    const std::string label = unflag ? "unflag_important" : "flag_important";
    const json::string* path = str_member(o, "path");
    if (!path) return label;
    std::string out = fmt::format("{} {}", label, code_span_value(sv(*path)));
    if (!unflag) {
      if (const json::string* mode = str_member(o, "mode")) out += " " + plain(*mode);
    }
    return out;
  }
  if (n == "switch_facet") return keyed(name, o, "facet");
  if (n == "write_plan") {
    const json::string* content = str_member(o, "content");
    if (!content) return "write_plan";
    const std::size_t lines = content_line_count(sv(*content));
    return lines == 1 ? "write_plan 1 line" : fmt::format("write_plan {} lines", lines);
  }
  if (n == "mcp_list_resources") {
    const json::string* server = str_member(o, "server_name");
    return server ? "mcp_list_resources " + code_span_value(sv(*server)) : std::string("mcp_list_resources");
  }
  if (n == "mcp_read_resource") {
    const json::string* server = str_member(o, "server_name");
    if (!server) return "mcp_read_resource";
    if (const json::string* uri = str_member(o, "uri")) {
      return fmt::format("mcp_read_resource {} {}", code_span_value(sv(*server)), code_span_value(sv(*uri)));
    }
    return "mcp_read_resource " + code_span_value(sv(*server));
  }
  if (n == "subagent") {
    const json::string* type = str_member(o, "subagent_type");
    if (!type) return "subagent";
    std::string out = "subagent " + code_span_value(sv(*type));
    if (const json::string* model = str_member(o, "model_override")) out += " " + code_span_value(sv(*model));
    return out;
  }
  if (n == "lsp") return lsp_line(o);
  if (n == "web_fetch") return keyed(name, o, "url");
  if (n == "web_search") return keyed(name, o, "query");
  if (n == "skill" || n == "tool_flow") return keyed(name, o, "name");
  if (n == "propose_goal") return keyed(name, o, "summary");
  if (n == "block_goal" || n == "complete_goal") return keyed(name, o, "terminal_reason");
  if (n == "progress_update") return keyed(name, o, "subject");
  if (n == "handoff_plan") return keyed(name, o, "facet");
  if (n == "exit_tool") {
    for (std::string_view key : {"kind", "outcome", "status"}) {
      if (const json::string* v = str_member(o, key)) return "exit_tool " + plain(*v);
    }
    return "exit_tool";
  }
  return other_line(n, o);
}

}  // namespace

std::string code_span_value(std::string_view text) {
  const std::string clean = tui_text::sanitize(collapse_whitespace(text));
  std::string escaped;
  escaped.reserve(clean.size());
  for (char c : clean) {
    if (c == '`') escaped += '\\';
    escaped += c;
  }
  bool cut = false;
  const std::string_view kept = first_chars(escaped, 80, &cut);
  return fmt::format("`{}{}`", kept, cut ? "…" : "");
}

std::string keyed_summary(std::string_view tool_name, const std::optional<std::string>& input, std::string_view key) {
  const std::string name = tui_text::sanitize(tool_name);
  const std::optional<json::object> o = parse_object(input);
  return o ? keyed(name, *o, key) : name;
}

std::optional<std::uint64_t> input_u64(const std::optional<std::string>& input, std::string_view key) {
  const std::optional<json::object> o = parse_object(input);
  return o ? u64_member(*o, key) : std::nullopt;
}

std::string tool_call_summary(std::string_view tool_name, const std::optional<std::string>& input) {
  const std::string name = tui_text::sanitize(tool_name);
  if (!input) return name;
  // Input that is not an object has no members: every row falls back as for a missing member.
  const json::object o = parse_object(input).value_or(json::object{});
  return summary_of(tool_name, name, o);
}

}  // namespace ow::cli::tui
