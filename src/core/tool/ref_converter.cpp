#include "core/tool/ref_converter.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

namespace ow::core {
namespace {

struct Decoded {
  char32_t c;
  std::size_t len;
};

// One character at `i`; an invalid byte reads as U+FFFD of length 1.
Decoded decode_at(std::string_view s, std::size_t i) {
  std::int32_t off = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), off, static_cast<std::int32_t>(s.size()), c);
  if (c < 0) return {0xfffd, 1};
  return {static_cast<char32_t>(c), static_cast<std::size_t>(off) - i};
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

std::string tag(std::string_view kind, std::string_view name) {
  return fmt::format("<ostrawind-ref type=\"{}\" name=\"{}\"/>", kind, name);
}

std::vector<PluginNameV1> sorted_plugins(const ReferenceCatalogs& catalogs) {
  std::vector<PluginNameV1> names(catalogs.plugins().begin(), catalogs.plugins().end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

bool is_typed_reference_name_char(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '/' || c == ':' || c == '_';
}

bool is_typed_reference_name_char_for_kind(std::string_view kind, char32_t c) {
  if (kind == "model" && (c == '(' || c == ')')) return true;
  return is_typed_reference_name_char(c);
}

bool is_bare_file_reference_char(char32_t c) {
  return !is_white_space(c) && c != '"' && c != '<' && c != '>' && c != '\\';
}

std::optional<TypedReferencePrefix> typed_reference_prefix(std::string_view text) {
  static constexpr TypedReferencePrefix kPrefixes[] = {
      {"subagent", "@subagent:"}, {"subagent", "@a:"},        {"skill", "@skill:"},     {"skill", "@s:"},
      {"model", "@model:"},       {"model", "@m:"},           {"model_group", "@modelgroup:"},
      {"model_group", "@mg:"},
  };
  for (const TypedReferencePrefix& p : kPrefixes) {
    if (text.starts_with(p.prefix)) return p;
  }
  return std::nullopt;
}

std::optional<FileReference> parse_quoted_file_reference(std::string_view text) {
  std::string path;
  std::size_t consumed = 2;
  bool escape = false;
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    std::string_view raw = text.substr(i, d.len);
    consumed += d.len;
    i += d.len;
    if (escape) {
      path += raw;
      escape = false;
    } else if (d.c == '\\') {
      escape = true;
    } else if (d.c == '"') {
      if (path.empty()) return std::nullopt;
      return FileReference{std::move(path), consumed};
    } else {
      path += raw;
    }
  }
  return std::nullopt;  // no closing quote
}

std::optional<FileReference> parse_file_reference(std::string_view text) {
  if (!text.starts_with('@')) return std::nullopt;
  std::string_view rest = text.substr(1);
  if (rest.empty() || rest.front() == '@' || rest.front() == ':') return std::nullopt;
  if (rest.front() == '"') return parse_quoted_file_reference(rest.substr(1));
  std::size_t end = 0;
  while (end < rest.size()) {
    Decoded d = decode_at(rest, end);
    if (!is_bare_file_reference_char(d.c)) break;
    end += d.len;
  }
  if (end == 0) return std::nullopt;
  return FileReference{std::string(rest.substr(0, end)), end + 1};
}

bool reference_boundary(std::string_view text, std::size_t position) {
  if (position == 0) return true;
  if (position > text.size()) return false;
  std::size_t start = position - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && position - start < 4) --start;
  Decoded d = decode_at(text, start);
  if (start + d.len != position) return false;
  return is_white_space(d.c);
}

std::string escape_xml_attribute(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string nfkc_fold_key(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normalized = nfkc->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

std::string nfkc_case_fold_key(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* folded = icu::Normalizer2::getNFKCCasefoldInstance(status);
  if (U_FAILURE(status)) return std::string(text);
  icu::UnicodeString source = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString normalized = folded->normalize(source, status);
  if (U_FAILURE(status)) return std::string(text);
  std::string out;
  normalized.toUTF8String(out);
  return out;
}

std::string_view strip_model_reasoning_suffix(std::string_view name) {
  if (!name.ends_with(')')) return name;
  std::string_view before = name.substr(0, name.size() - 1);
  std::size_t open = before.rfind('(');
  if (open == std::string_view::npos) return name;
  return name.substr(0, open);
}

bool is_external_browse_prefix(std::string_view text) {
  return text == ".." || text == "~" || text.starts_with("../") || text.starts_with("/") || text.starts_with("~/");
}

bool is_browse_prefix(std::string_view text) {
  return is_external_browse_prefix(text) || text == "." || text.starts_with("./");
}

std::optional<CatalogedPluginReferenceKind> cataloged_plugin_reference_kind_from_wire(std::string_view kind) {
  if (kind == "skill") return CatalogedPluginReferenceKind::Skill;
  if (kind == "subagent") return CatalogedPluginReferenceKind::Subagent;
  return std::nullopt;
}

struct ReferenceCatalogs::FoldedIndex {
  std::once_flag once;
  // Folded key to the catalog path it came from; nullopt marks a key two paths claim.
  std::unordered_map<std::string, std::optional<std::string>> keys;
};

ReferenceCatalogs::ReferenceCatalogs(Set files, Set skills, Set subagents, Set models,
                                     std::unordered_set<PluginNameV1> plugins)
    : files_(std::move(files)),
      skills_(std::move(skills)),
      subagents_(std::move(subagents)),
      models_(std::move(models)),
      plugins_(std::move(plugins)),
      folded_(std::make_unique<FoldedIndex>()) {}

ReferenceCatalogs::ReferenceCatalogs(ReferenceCatalogs&&) noexcept = default;
ReferenceCatalogs& ReferenceCatalogs::operator=(ReferenceCatalogs&&) noexcept = default;
ReferenceCatalogs::~ReferenceCatalogs() = default;

ReferenceCatalogs ReferenceCatalogs::with_model_groups(const std::vector<std::string>& names) && {
  model_groups_ = Set(names.begin(), names.end());
  return std::move(*this);
}

const ReferenceCatalogs::FoldedIndex& ReferenceCatalogs::folded_index() const {
  std::call_once(folded_->once, [this] {
    auto& keys = folded_->keys;
    for (const std::string& f : files_) {
      std::string_view forms[2] = {f, f};
      if (forms[1].ends_with('/')) forms[1].remove_suffix(1);
      for (std::string_view form : forms) {
        std::string key = nfkc_fold_key(form);
        auto [it, inserted] = keys.try_emplace(std::move(key), f);
        if (!inserted && it->second && *it->second != f) it->second.reset();
      }
    }
  });
  return *folded_;
}

bool ReferenceCatalogs::resolves_file(std::string_view path) const {
  if (is_external_browse_prefix(path)) return true;
  std::string_view p = path;
  if (p.starts_with("./")) p.remove_prefix(2);
  std::string key(p);
  if (files_.contains(key)) return true;
  if (!p.ends_with('/') && files_.contains(key + "/")) return true;
  const FoldedIndex& index = folded_index();
  auto it = index.keys.find(nfkc_fold_key(p));
  return it != index.keys.end() && it->second.has_value();
}

PluginNameResolution resolve_cataloged_plugin_reference(CatalogedPluginReferenceKind kind, std::string_view name,
                                                        const ReferenceCatalogs& catalogs) {
  std::vector<PluginNameV1> plugins = sorted_plugins(catalogs);
  const ReferenceCatalogs::Set& target =
      kind == CatalogedPluginReferenceKind::Skill ? catalogs.skills() : catalogs.subagents();
  if (name.find(':') != std::string_view::npos) {
    PluginNameResolution r = qualify_plugin_name(plugins, name);
    auto* q = std::get_if<PluginNameResolution::Qualified>(&r.value);
    if (!q) return r;
    if (target.contains(q->name.display())) return r;
    return {PluginNameResolution::Unqualified{std::string(name)}};
  }
  if (target.contains(std::string(name))) return {PluginNameResolution::Unqualified{std::string(name)}};
  std::vector<PluginNameV1> candidates;
  for (const PluginNameV1& p : plugins) {
    if (target.contains(p.as_str() + ":" + std::string(name))) candidates.push_back(p);
  }
  return resolve_unqualified_plugin_name(candidates, name);
}

namespace {

// The name a typed reference resolves to, or nothing when it stays as typed.
std::optional<std::string> resolve_typed_name(std::string_view kind, std::string_view name,
                                              const ReferenceCatalogs* catalogs) {
  if (!catalogs) return std::string(name);
  if (auto plugin_kind = cataloged_plugin_reference_kind_from_wire(kind)) {
    PluginNameResolution r = resolve_cataloged_plugin_reference(*plugin_kind, name, *catalogs);
    if (auto* q = std::get_if<PluginNameResolution::Qualified>(&r.value)) return q->name.display();
    if (std::get_if<PluginNameResolution::Unqualified>(&r.value)) {
      const auto& set = *plugin_kind == CatalogedPluginReferenceKind::Skill ? catalogs->skills() : catalogs->subagents();
      if (set.contains(std::string(name))) return std::string(name);
    }
    return std::nullopt;
  }
  if (kind == "model") {
    if (catalogs->models().contains(std::string(strip_model_reasoning_suffix(name)))) return std::string(name);
    return std::nullopt;
  }
  if (kind == "model_group" && catalogs->model_groups().contains(std::string(name))) return std::string(name);
  return std::nullopt;
}

}  // namespace

std::string resolve_typed_references(std::string_view text, const ReferenceCatalogs* catalogs) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string_view rest = text.substr(pos);
    if (auto prefix = typed_reference_prefix(rest)) {
      std::size_t name_end = prefix->prefix.size();
      while (name_end < rest.size() &&
             is_typed_reference_name_char_for_kind(prefix->kind, static_cast<unsigned char>(rest[name_end])))
        ++name_end;
      if (name_end > prefix->prefix.size()) {
        std::string_view name = rest.substr(prefix->prefix.size(), name_end - prefix->prefix.size());
        if (auto resolved = resolve_typed_name(prefix->kind, name, catalogs)) {
          out += tag(prefix->kind, *resolved);
        } else {
          out += rest.substr(0, name_end);
        }
        pos += name_end;
        continue;
      }
    }
    if (rest.front() == '@' && reference_boundary(text, pos)) {
      if (auto ref = parse_file_reference(rest)) {
        if (catalogs && !catalogs->resolves_file(ref->path)) {
          out += rest.substr(0, ref->consumed);
        } else {
          out += tag("file", escape_xml_attribute(ref->path));
        }
        pos += ref->consumed;
        continue;
      }
    }
    std::size_t len = decode_at(text, pos).len;
    out += text.substr(pos, len);
    pos += len;
  }
  return out;
}

}  // namespace ow::core
