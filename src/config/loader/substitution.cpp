#include "config/loader/substitution.hpp"

#include <algorithm>

#include "base/try.hpp"
#include "base/utf8.hpp"
#include "config/loader/environment.hpp"

namespace ow::config {

namespace {

using Segment = SubstitutionSegment;

bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// One UTF-8 character starting at i (clipped at the end of the text).
std::string_view char_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return s.substr(i, n);
}

class TemplateParser {
 public:
  TemplateParser(std::string_view s, std::string_view source) : s_(s), source_(source) {}

  std::expected<std::vector<Segment>, Error> parse() {
    std::vector<Segment> out;
    std::string literal;
    auto flush = [&] {
      if (!literal.empty()) out.push_back({Segment::Kind::literal, std::move(literal), {}});
      literal.clear();
    };
    std::size_t i = 0;
    while (i < s_.size()) {
      if (s_[i] != '$') {
        literal += s_[i++];
        continue;
      }
      if (i + 1 == s_.size()) return fail("$");
      const char next = s_[i + 1];
      if (next == '$') {
        literal += '$';
        i += 2;
      } else if (next == '(') {
        auto close = closing_paren(i + 2);
        if (!close) return fail(s_.substr(i));
        flush();
        out.push_back({Segment::Kind::command_call, std::string(s_.substr(i + 2, *close - i - 2)), {}});
        i = *close + 1;
      } else if (is_name_start(next)) {
        std::size_t end = i + 1;
        while (end < s_.size() && is_name_char(s_[end])) ++end;
        flush();
        out.push_back({Segment::Kind::variable, std::string(s_.substr(i + 1, end - i - 1)), {}});
        i = end;
      } else if (next == '{') {
        std::size_t j = i + 2;
        if (j == s_.size() || !is_name_start(s_[j])) return fail(through_brace(i));
        std::size_t end = j;
        while (end < s_.size() && is_name_char(s_[end])) ++end;
        std::string name(s_.substr(j, end - j));
        if (end == s_.size()) return fail(s_.substr(i));
        if (s_[end] == '}') {
          flush();
          out.push_back({Segment::Kind::variable, std::move(name), {}, true});
          i = end + 1;
        } else if (s_[end] == ':' && end + 1 < s_.size() && s_[end + 1] == '-') {
          auto def = OW_TRY(parse_default(end + 2));
          flush();
          out.push_back({Segment::Kind::variable_with_default, std::move(name), std::move(def.first)});
          i = def.second;
        } else {
          return fail(through_brace(i));
        }
      } else {
        return fail(s_.substr(i, 1 + char_at(s_, i + 1).size()));
      }
    }
    flush();
    return out;
  }

 private:
  std::unexpected<Error> fail(std::string_view raw) const {
    return std::unexpected(Error{error::MalformedSubstitution{std::string(raw), std::string(source_)}});
  }

  // The text from i through the next "}", or the rest when there is none.
  std::string_view through_brace(std::size_t i) const {
    std::size_t close = s_.find('}', i);
    return close == std::string_view::npos ? s_.substr(i) : s_.substr(i, close - i + 1);
  }

  // The ")" that closes a "(" just before `from`, counting nesting.
  std::optional<std::size_t> closing_paren(std::size_t from) const {
    int depth = 1;
    for (std::size_t k = from; k < s_.size(); ++k) {
      if (s_[k] == '(') ++depth;
      if (s_[k] == ')' && --depth == 0) return k;
    }
    return std::nullopt;
  }

  // A default: literal text, "$$" and commands up to its "}"; returns the segments and the
  // position after the "}".
  std::expected<std::pair<std::vector<Segment>, std::size_t>, Error> parse_default(std::size_t p) const {
    std::vector<Segment> out;
    std::string literal;
    auto flush = [&] {
      if (!literal.empty()) out.push_back({Segment::Kind::literal, std::move(literal), {}});
      literal.clear();
    };
    for (;;) {
      if (p >= s_.size()) return fail("${");
      const char c = s_[p];
      if (c == '}') {
        flush();
        return std::pair{std::move(out), p + 1};
      }
      if (c != '$') {
        literal += c;
        ++p;
        continue;
      }
      if (p + 1 == s_.size()) return fail("$");
      const char d = s_[p + 1];
      if (d == '$') {
        literal += '$';
        p += 2;
      } else if (d == '(') {
        auto close = closing_paren(p + 2);
        if (!close) return fail(s_.substr(p));
        flush();
        out.push_back({Segment::Kind::command_call, std::string(s_.substr(p + 2, *close - p - 2)), {}});
        p = *close + 1;
      } else {
        return fail(s_.substr(p, 1 + char_at(s_, p + 1).size()));
      }
    }
  }

  std::string_view s_;
  std::string_view source_;
};

std::string raw_command(const std::string& command) { return "$(" + command + ")"; }

class Substituter {
 public:
  Substituter(std::string_view source, bool commands_allowed, bool lenient, const LoadEffects& effects,
              std::span<const std::string_view> kept_when_unset)
      : source_(source), commands_allowed_(commands_allowed), lenient_(lenient), effects_(effects),
        kept_when_unset_(kept_when_unset) {}

  std::expected<SubstitutedDocument, Error> run(const DocumentValue& tree) {
    OW_TRY(collect(tree, ""));
    if (!commands_.empty()) {
      results_ = run_substitution_commands(commands_, kCommandTimeout, *effects_.timing);
      for (const auto& command : commands_) {
        const CommandResult& result = results_.at(command);
        if (!result)
          return std::unexpected(
              Error{error::CommandSubstitution{raw_command(command), result.error(), places_.at(command)}});
      }
    }
    SubstitutedDocument out;
    auto rebuilt = OW_TRY(rebuild(tree, "", out.warnings));
    out.tree = std::move(rebuilt);
    return out;
  }

 private:
  std::optional<std::string> lookup(const std::string& name) const {
    if (name == "USER_DIRECTORY") {
      auto dir = user_config_dir(effects_.env());
      if (!dir) return std::nullopt;
      return base::utf8_lossy(dir->string());
    }
    return effects_.env().var(name);
  }

  // Where a value sits, for errors: the file (or source label), the value's document path, and
  // its line when the format gives one.
  std::string place(const std::string& pointer, SourcePos pos) const {
    std::string out(source_);
    if (pointer.empty()) return out;  // a text of its own, not a document
    out += " at " + pointer;
    if (pos.line != 0) out += ", line " + std::to_string(pos.line);
    return out;
  }

  std::expected<void, Error> record_command(const std::string& command, const std::string& where) {
    if (!commands_allowed_) return std::unexpected(Error{error::CommandSubstitutionDisabled{raw_command(command), where}});
    if (std::ranges::find(commands_, command) == commands_.end()) commands_.push_back(command);
    places_.try_emplace(command, where);
    return {};
  }

  std::expected<void, Error> collect(const DocumentValue& v, const std::string& pointer) {
    if (v.is_array()) {
      for (std::size_t i = 0; i < v.items().size(); ++i)
        if (auto r = collect(v.items()[i], pointer + "/" + std::to_string(i)); !r) return r;
    } else if (v.is_object()) {
      for (const auto& m : v.members())
        if (auto r = collect(m.value, pointer + "/" + escape_pointer_token(m.key)); !r) return r;
    } else if (v.is_string()) {
      const std::string where = place(pointer, v.pos());
      auto segments = OW_TRY(parse_substitution_template(v.as_string(), where));
      for (const auto& seg : segments) {
        if (seg.kind == Segment::Kind::command_call) {
          if (auto r = record_command(seg.text, where); !r) return r;
        } else if (seg.kind == Segment::Kind::variable_with_default) {
          auto value = lookup(seg.text);
          if (value && !value->empty()) continue;
          for (const auto& d : seg.default_segments)
            if (d.kind == Segment::Kind::command_call)
              if (auto r = record_command(d.text, where); !r) return r;
        }
      }
    }
    return {};
  }

  std::expected<void, Error> append_command(std::string& out, const std::string& command, const std::string& where) const {
    if (!commands_allowed_) return std::unexpected(Error{error::CommandSubstitutionDisabled{raw_command(command), where}});
    auto it = results_.find(command);
    if (it == results_.end() || !it->second)
      return std::unexpected(Error{error::CommandSubstitution{raw_command(command), "command result not available", where}});
    out += *it->second;
    return {};
  }

  std::expected<std::string, Error> evaluate(const std::string& text, const std::string& pointer, SourcePos pos,
                                             std::vector<SubstitutionWarning>& warnings) const {
    const std::string where = place(pointer, pos);
    auto segments = OW_TRY(parse_substitution_template(text, where));
    std::string out;
    out.reserve(text.size());
    for (const auto& seg : segments) {
      switch (seg.kind) {
        case Segment::Kind::literal: out += seg.text; break;
        case Segment::Kind::variable: {
          if (auto value = lookup(seg.text)) {
            out += *value;
          } else if (std::ranges::find(kept_when_unset_, seg.text) != kept_when_unset_.end()) {
            out += seg.braced ? "${" : "$";
            out += seg.text;
            if (seg.braced) out += '}';
          } else if (lenient_) {
            out += "${" + seg.text + "}";
            warnings.push_back({seg.text, std::string(source_), pointer});
          } else {
            return std::unexpected(Error{error::MissingEnvVar{seg.text, where}});
          }
          break;
        }
        case Segment::Kind::command_call:
          OW_TRY(append_command(out, seg.text, where));
          break;
        case Segment::Kind::variable_with_default: {
          if (auto value = lookup(seg.text); value && !value->empty()) {
            out += *value;
            break;
          }
          for (const auto& d : seg.default_segments) {
            if (d.kind == Segment::Kind::literal) {
              out += d.text;
            } else if (auto r = append_command(out, d.text, where); !r) {
              return std::unexpected(std::move(r.error()));
            }
          }
          break;
        }
      }
    }
    return out;
  }

  std::expected<DocumentValue, Error> rebuild(const DocumentValue& v, const std::string& pointer,
                                              std::vector<SubstitutionWarning>& warnings) const {
    DocumentValue out;
    if (v.is_array()) {
      out = DocumentValue::array();
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        auto item = rebuild(v.items()[i], pointer + "/" + std::to_string(i), warnings);
        if (!item) return item;
        out.items().push_back(std::move(*item));
      }
    } else if (v.is_object()) {
      out = DocumentValue::object();
      for (const auto& m : v.members()) {
        auto value = rebuild(m.value, pointer + "/" + escape_pointer_token(m.key), warnings);
        if (!value) return value;
        out.members().push_back(DocumentMember{m.key, std::move(*value), m.key_pos});
      }
    } else if (v.is_string()) {
      auto text = OW_TRY(evaluate(v.as_string(), pointer, v.pos(), warnings));
      out = DocumentValue::string(std::move(text));
    } else {
      out = v;
    }
    out.set_pos(v.pos());
    return out;
  }

  std::string_view source_;
  bool commands_allowed_;
  bool lenient_;
  const LoadEffects& effects_;
  std::span<const std::string_view> kept_when_unset_;
  std::vector<std::string> commands_;
  std::map<std::string, std::string> places_;   // each command's first place
  std::map<std::string, CommandResult> results_;
};

}  // namespace

std::expected<std::vector<SubstitutionSegment>, Error> parse_substitution_template(std::string_view text,
                                                                                   std::string_view source) {
  return TemplateParser(text, source).parse();
}

std::expected<SubstitutedDocument, Error> substitute_document(const DocumentValue& tree, std::string_view source,
                                                              bool commands_allowed, bool lenient,
                                                              const LoadEffects& effects,
                                                              std::span<const std::string_view> kept_when_unset) {
  return Substituter(source, commands_allowed, lenient, effects, kept_when_unset).run(tree);
}

std::expected<std::string, Error> substitute_env_vars(std::string_view text, const LoadEffects& effects) {
  auto out = OW_TRY(substitute_document(DocumentValue::string(std::string(text)), kSubstituteEnvVarsSource, false, false, effects));
  return std::move(out.tree.as_string());
}

std::expected<std::vector<std::string>, Error> substitute_gated(const std::vector<std::string>& texts,
                                                                bool commands_allowed, const LoadEffects& effects) {
  std::vector<DocumentValue> items;
  for (const auto& t : texts) items.push_back(DocumentValue::string(t));
  auto out = OW_TRY(substitute_document(DocumentValue::array(std::move(items)), kSubstituteGatedSource, commands_allowed, false,
                                 effects));
  if (!out.tree.is_array())
    return std::unexpected(Error{error::MalformedSubstitution{"non-array substitution result", std::string(kSubstituteGatedSource)}});
  std::vector<std::string> result;
  for (auto& item : out.tree.items()) result.push_back(std::move(item.as_string()));
  return result;
}

std::string QuarantineWarning::note_line() const {
  std::string out = "note: ${";
  out += variable;
  out += "} referenced in ";
  out += path;
  out += " at ";
  out += pointer;
  out += " \u2014 ";
  out += message;
  return out;
}

std::string unescape_pointer_token(std::string_view token) {
  std::string step;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      step += '/';
      ++i;
    } else {
      step += token[i];
    }
  }
  std::string out;
  for (std::size_t i = 0; i < step.size(); ++i) {
    if (step[i] == '~' && i + 1 < step.size() && step[i + 1] == '0') {
      out += '~';
      ++i;
    } else {
      out += step[i];
    }
  }
  return out;
}

std::string escape_pointer_token(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace ow::config
