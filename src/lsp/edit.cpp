#include "base/try.hpp"
#include "lsp/edit.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

#include <boost/json.hpp>

namespace ow::lsp::edit {
namespace json = boost::json;

namespace {

LspError invalid(std::string text) { return LspError::InvalidWorkspaceEdit{std::move(text)}; }

template <typename T>
std::expected<T, LspError> fail(std::string text) {
  return std::unexpected(invalid(std::move(text)));
}

std::expected<std::uint32_t, LspError> read_number(const json::object& position, std::string_view name) {
  const json::value* v = position.if_contains(name);
  std::uint64_t n = 0;
  if (v && v->is_uint64()) n = v->as_uint64();
  else if (v && v->is_int64() && v->as_int64() >= 0) n = static_cast<std::uint64_t>(v->as_int64());
  else return fail<std::uint32_t>("position is missing valid " + std::string(name));
  if (n > std::numeric_limits<std::uint32_t>::max()) return fail<std::uint32_t>("position is missing valid " + std::string(name));
  return static_cast<std::uint32_t>(n);
}

std::expected<std::vector<TextEdit>, LspError> parse_text_edits(const json::value& value) {
  using R = std::vector<TextEdit>;
  if (!value.is_array()) return fail<R>("text edits must be an array");
  R edits;
  for (const auto& element : value.as_array()) {
    if (!element.is_object()) return fail<R>("text edit must be an object");
    const auto& o = element.as_object();
    const json::value* range = o.if_contains("range");
    if (!range) return fail<R>("text edit is missing range");
    if (!range->is_object()) return fail<R>("range must be an object");
    const json::value* start = range->as_object().if_contains("start");
    if (!start || !start->is_object()) return fail<R>("range is missing start");
    const json::value* end = range->as_object().if_contains("end");
    if (!end || !end->is_object()) return fail<R>("range is missing end");
    TextEdit e;
    auto sl = OW_TRY(read_number(start->as_object(), "line"));
    auto sc = OW_TRY(read_number(start->as_object(), "character"));
    auto el = OW_TRY(read_number(end->as_object(), "line"));
    auto ec = OW_TRY(read_number(end->as_object(), "character"));
    e.range = TextRange{{sl, sc}, {el, ec}};
    const json::value* text = o.if_contains("newText");
    if (!text || !text->is_string()) return fail<R>("text edit is missing newText");
    e.new_text = std::string(text->as_string());
    edits.push_back(std::move(e));
  }
  OW_TRY(check_overlaps(edits));
  return edits;
}

std::expected<std::string, LspError> required_string(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (!v || !v->is_string()) return fail<std::string>("document change is missing " + std::string(name));
  return std::string(v->as_string());
}

bool option(const json::object& o, std::string_view name) {
  const json::value* options = o.if_contains("options");
  if (!options || !options->is_object()) return false;
  const json::value* v = options->as_object().if_contains(name);
  return v && v->is_bool() && v->as_bool();
}

std::expected<DocumentChange, LspError> parse_document_change(const json::value& element) {
  using R = DocumentChange;
  if (!element.is_object()) return fail<R>("documentChanges entries must be objects");
  const auto& o = element.as_object();
  if (const json::value* kind = o.if_contains("kind"); kind && kind->is_string()) {
    const std::string_view k = kind->as_string();
    if (k == "create") {
      auto uri = OW_TRY(required_string(o, "uri"));
      return CreateChange{uri, option(o, "overwrite"), option(o, "ignoreIfExists")};
    }
    if (k == "delete") {
      auto uri = OW_TRY(required_string(o, "uri"));
      return DeleteChange{uri, option(o, "recursive"), option(o, "ignoreIfNotExists")};
    }
    if (k == "rename") {
      auto old_uri = OW_TRY(required_string(o, "oldUri"));
      auto new_uri = OW_TRY(required_string(o, "newUri"));
      return RenameChange{old_uri, new_uri, option(o, "overwrite"), option(o, "ignoreIfExists")};
    }
    return fail<R>("unsupported document change kind " + debug_quoted(k));
  }
  const json::value* document = o.if_contains("textDocument");
  if (!document || !document->is_object()) return fail<R>("text document edit is missing textDocument");
  auto uri = OW_TRY(required_string(document->as_object(), "uri"));
  const json::value* edits = o.if_contains("edits");
  if (!edits) return fail<R>("text document edit is missing edits");
  auto parsed = OW_TRY(parse_text_edits(*edits));
  return EditChange{uri, std::move(parsed)};
}

using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;
Key key_of(const TextEdit& e) { return {e.range.start.line, e.range.start.character, e.range.end.line, e.range.end.character}; }

bool after(const LspPosition& a, const LspPosition& b) {
  return std::tie(a.line, a.character) > std::tie(b.line, b.character);
}

// The byte offset of an LSP position in `text`.
std::expected<std::size_t, LspError> offset_of(std::string_view text, const LspPosition& position) {
  std::size_t start = 0;
  for (std::uint32_t l = 0; l < position.line; ++l) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return fail<std::size_t>("edit position is outside document");
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  const bool line_feed_follows = end != std::string_view::npos;
  if (!line_feed_follows) end = text.size();
  std::uint64_t count = 0;
  std::size_t i = start;
  while (i < end) {
    if (count == position.character) return i;
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (i + width > end) width = end - i;
    const std::uint64_t units = width == 4 ? 2 : 1;
    if (units == 2 && count + 1 == position.character) return fail<std::size_t>("edit position is inside a surrogate pair");
    count += units;
    i += width;
  }
  if (count != position.character) return fail<std::size_t>("edit position is outside document");
  if (line_feed_follows && end > start && text[end - 1] == '\r')
    return fail<std::size_t>("edit position is between carriage return and line feed");
  return end;
}

}  // namespace

std::expected<EditSet, LspError> parse_workspace_edit(const json::value& value) {
  if (!value.is_object()) return fail<EditSet>("workspace edit must be an object");
  const auto& o = value.as_object();
  EditSet set;
  if (const json::value* changes = o.if_contains("changes")) {
    if (!changes->is_object()) return fail<EditSet>("changes must be an object");
    for (const auto& member : changes->as_object()) {
      auto edits = OW_TRY(parse_text_edits(member.value()));
      set.emplace_back(EditChange{std::string(member.key()), std::move(edits)});
    }
  }
  if (const json::value* document_changes = o.if_contains("documentChanges")) {
    if (!document_changes->is_array()) return fail<EditSet>("documentChanges must be an array");
    for (const auto& element : document_changes->as_array()) {
      auto change = OW_TRY(parse_document_change(element));
      set.push_back(std::move(change));
    }
  }
  if (set.empty()) return fail<EditSet>("workspace edit has no changes");
  return set;
}

std::string preview_edit_set(const EditSet& set) {
  std::string text;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const std::string n = std::to_string(i);
    if (const auto* e = std::get_if<EditChange>(&set[i])) {
      text += n + ": edit " + e->uri + " (" + std::to_string(e->edits.size()) + " text edit" +
              (e->edits.size() == 1 ? "" : "s") + ")\n";
    } else if (const auto* c = std::get_if<CreateChange>(&set[i])) {
      text += n + ": create " + c->uri + "\n";
    } else if (const auto* d = std::get_if<DeleteChange>(&set[i])) {
      text += n + ": delete " + d->uri + "\n";
    } else if (const auto* r = std::get_if<RenameChange>(&set[i])) {
      text += n + ": rename " + r->old_uri + " -> " + r->new_uri + "\n";
    }
  }
  return text;
}

std::expected<void, LspError> validate_edit_set(const EditSet& set, const std::set<std::string>& existing) {
  std::set<std::string> k = existing;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const std::string n = std::to_string(i);
    if (const auto* c = std::get_if<CreateChange>(&set[i])) {
      if (k.contains(c->uri)) {
        if (!c->ignore_if_exists) return std::unexpected(invalid("operation " + n + " creates existing URI " + c->uri));
      } else {
        k.insert(c->uri);
      }
    } else if (const auto* d = std::get_if<DeleteChange>(&set[i])) {
      if (k.contains(d->uri)) k.erase(d->uri);
      else if (!d->ignore_if_not_exists) return std::unexpected(invalid("operation " + n + " deletes missing URI " + d->uri));
    } else if (const auto* r = std::get_if<RenameChange>(&set[i])) {
      if (!k.contains(r->old_uri)) return std::unexpected(invalid("operation " + n + " renames missing URI " + r->old_uri));
      if (!k.contains(r->new_uri)) {
        k.erase(r->old_uri);
        k.insert(r->new_uri);
      } else if (!r->ignore_if_exists) {
        return std::unexpected(invalid("operation " + n + " renames onto existing URI " + r->new_uri));
      }
    } else if (const auto* e = std::get_if<EditChange>(&set[i])) {
      if (auto ok = check_overlaps(e->edits); !ok) return ok;
      if (!k.contains(e->uri)) return std::unexpected(invalid("operation " + n + " edits URI " + e->uri + " before it exists"));
    }
  }
  return {};
}

void map_mode_order(EditSet& set) {
  std::map<std::string, std::vector<TextEdit>> by_uri;
  for (auto& change : set) {
    if (auto* e = std::get_if<EditChange>(&change)) {
      auto& list = by_uri[e->uri];
      for (auto& edit : e->edits) list.push_back(std::move(edit));
    }
  }
  set.clear();
  for (auto& [uri, edits] : by_uri) set.emplace_back(EditChange{uri, std::move(edits)});
}

std::expected<void, LspError> check_overlaps(const std::vector<TextEdit>& edits) {
  std::vector<const TextEdit*> sorted;
  for (const auto& e : edits) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const TextEdit* a, const TextEdit* b) { return key_of(*a) < key_of(*b); });
  for (std::size_t i = 1; i < sorted.size(); ++i)
    if (after(sorted[i - 1]->range.end, sorted[i]->range.start)) return std::unexpected(invalid("overlapping text edit ranges"));
  return {};
}

std::expected<std::string, LspError> apply_text_edits(std::string_view text, const std::vector<TextEdit>& edits) {
  OW_TRY(check_overlaps(edits));
  struct Span {
    std::size_t start, end, order;
  };
  std::vector<Span> spans;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    auto s = OW_TRY(offset_of(text, edits[i].range.start));
    auto e = OW_TRY(offset_of(text, edits[i].range.end));
    if (e < s) return fail<std::string>("text edit end precedes start");
    spans.push_back({s, e, i});
  }
  // From the end towards the start; equal ranges in reverse of their given order, so that
  // several insertions at one point come out in the order given.
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    return std::tie(a.start, a.end, a.order) > std::tie(b.start, b.end, b.order);
  });
  std::string out(text);
  for (const auto& s : spans) out.replace(s.start, s.end - s.start, edits[s.order].new_text);
  return out;
}

}  // namespace ow::lsp::edit
