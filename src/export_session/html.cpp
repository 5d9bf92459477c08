#include "export_session/html.hpp"

#include <md4c.h>

#include <vector>

#include "base/utf8.hpp"
#include "tui_text/markdown/entities.hpp"
#include "tui_text/markdown/md_events.hpp"

namespace ow::export_session {

namespace {

constexpr unsigned kFlags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

bool refused_char(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  return base::is_unicode_whitespace(c);
}

bool invisible_lead(char32_t c) { return c == 0xFEFF || c == 0x200B || c == 0x200C || c == 0x200D; }

// md4c hands attributes over as written: entity pieces are decoded here, NUL pieces become U+FFFD.
std::string decode_attribute(const MD_ATTRIBUTE& a) {
  std::string out;
  if (a.text == nullptr || a.size == 0) return out;
  for (unsigned i = 0; a.substr_offsets[i] < a.size; ++i) {
    const std::string_view piece(a.text + a.substr_offsets[i], a.substr_offsets[i + 1] - a.substr_offsets[i]);
    switch (a.substr_types[i]) {
      case MD_TEXT_ENTITY: tui_text::append_entity(out, piece); break;
      case MD_TEXT_NULLCHAR: out += kReplacement; break;
      default: out += piece;
    }
  }
  return out;
}

class Renderer {
 public:
  std::string run(std::string_view markdown) {
    // md4c reads a little past the end of some constructs: it parses a copy that ends in bytes
    // it cannot mistake for markdown.
    std::string buffer;
    buffer.reserve(markdown.size() + tui_text::kParserPadding);
    buffer.append(markdown);
    buffer.append(tui_text::kParserPadding, '\0');
    MD_PARSER parser{};
    parser.flags = kFlags;
    parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* self) { return static_cast<Renderer*>(self)->enter_block(t, d); };
    parser.leave_block = [](MD_BLOCKTYPE t, void* d, void* self) { return static_cast<Renderer*>(self)->leave_block(t, d); };
    parser.enter_span = [](MD_SPANTYPE t, void* d, void* self) { return static_cast<Renderer*>(self)->enter_span(t, d); };
    parser.leave_span = [](MD_SPANTYPE t, void*, void* self) { return static_cast<Renderer*>(self)->leave_span(t); };
    parser.text = [](MD_TEXTTYPE t, const MD_CHAR* text, MD_SIZE size, void* self) {
      return static_cast<Renderer*>(self)->text(t, std::string_view(text, size));
    };
    md_parse(buffer.data(), static_cast<MD_SIZE>(markdown.size()), &parser, this);
    return std::move(out_);
  }

 private:
  int enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_DOC:
      case MD_BLOCK_HTML:
      case MD_BLOCK_TBODY:
        break;
      case MD_BLOCK_QUOTE: out_ += "<blockquote>"; break;
      case MD_BLOCK_UL: out_ += "<ul>"; break;
      case MD_BLOCK_OL:
        out_ += "<ol start=\"";
        out_ += std::to_string(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start);
        out_ += "\">";
        break;
      case MD_BLOCK_LI: {
        out_ += "<li>";
        const auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
        if (li->is_task) out_ += (li->task_mark == ' ') ? "\u2610 " : "\u2611 ";
        break;
      }
      case MD_BLOCK_HR: out_ += "<hr>"; break;
      case MD_BLOCK_H:
        out_ += "<h";
        out_ += static_cast<char>('0' + static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        out_ += '>';
        break;
      case MD_BLOCK_CODE: {
        const auto* code = static_cast<MD_BLOCK_CODE_DETAIL*>(detail);
        out_ += "<pre><code";
        if (code->fence_char != 0) {
          const std::string info = decode_attribute(code->info);
          if (!info.empty()) {
            out_ += " class=\"language-";
            append_escaped(out_, info);
            out_ += '"';
          }
        }
        out_ += '>';
        break;
      }
      case MD_BLOCK_P: out_ += "<p>"; break;
      case MD_BLOCK_TABLE:
        out_ += "<div class=\"table-scroll\"><table>";
        table_body_ = false;
        break;
      case MD_BLOCK_THEAD:
        out_ += "<thead><tr>";
        head_row_ = true;
        break;
      case MD_BLOCK_TR:
        if (!head_row_) out_ += "<tr>";   // the head's own row is written with the head
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        out_ += head_row_ ? "<th scope=\"col\">" : "<td>";
        break;
    }
    return 0;
  }

  int leave_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_DOC:
      case MD_BLOCK_HTML:
      case MD_BLOCK_TBODY:
      case MD_BLOCK_HR:
        break;
      case MD_BLOCK_QUOTE: out_ += "</blockquote>"; break;
      case MD_BLOCK_UL: out_ += "</ul>"; break;
      case MD_BLOCK_OL: out_ += "</ol>"; break;
      case MD_BLOCK_LI: out_ += "</li>"; break;
      case MD_BLOCK_H:
        out_ += "</h";
        out_ += static_cast<char>('0' + static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
        out_ += '>';
        break;
      case MD_BLOCK_CODE: out_ += "</code></pre>"; break;
      case MD_BLOCK_P: out_ += "</p>"; break;
      case MD_BLOCK_TABLE:
        if (table_body_) out_ += "</tbody>";
        table_body_ = false;
        out_ += "</table></div>";
        break;
      case MD_BLOCK_THEAD:
        out_ += "</tr></thead><tbody>";
        table_body_ = true;
        head_row_ = false;
        break;
      case MD_BLOCK_TR:
        if (!head_row_) out_ += "</tr>";
        break;
      case MD_BLOCK_TH:
      case MD_BLOCK_TD:
        out_ += head_row_ ? "</th>" : "</td>";
        break;
    }
    return 0;
  }

  int enter_span(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM: out_ += "<em>"; break;
      case MD_SPAN_STRONG: out_ += "<strong>"; break;
      case MD_SPAN_DEL: out_ += "<del>"; break;
      case MD_SPAN_A: {
        const std::optional<std::string> target = safe_link_target(decode_attribute(static_cast<MD_SPAN_A_DETAIL*>(detail)->href));
        links_.push_back(target.has_value());
        if (target) {
          out_ += "<a href=\"";
          append_escaped(out_, *target);
          out_ += "\">";
        } else {
          out_ += "<span class=\"unsafe-link\">";
        }
        break;
      }
      case MD_SPAN_IMG: {
        if (image_depth_ == 0) {
          image_source_.reset();
          std::optional<std::string> target = safe_link_target(decode_attribute(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src));
          if (target) {
            const std::string_view scheme = std::string_view(*target).substr(0, target->find(':'));
            if (target->find(':') != std::string::npos && (scheme == "http" || scheme == "https" || scheme == "mailto"))
              image_source_ = std::move(target);
          }
        }
        out_ += "<span class=\"image-alt\">";
        ++image_depth_;
        break;
      }
      default: break;   // code spans write no element; the other kinds are not enabled
    }
    return 0;
  }

  int leave_span(MD_SPANTYPE type) {
    switch (type) {
      case MD_SPAN_EM: out_ += "</em>"; break;
      case MD_SPAN_STRONG: out_ += "</strong>"; break;
      case MD_SPAN_DEL: out_ += "</del>"; break;
      case MD_SPAN_A: {
        const bool anchor = !links_.empty() && links_.back();
        if (!links_.empty()) links_.pop_back();
        out_ += anchor ? "</a>" : "</span>";
        break;
      }
      case MD_SPAN_IMG:
        out_ += "</span>";
        if (image_depth_ > 1) {
          --image_depth_;
          break;
        }
        image_depth_ = 0;
        if (image_source_) {
          out_ += " <a href=\"";
          append_escaped(out_, *image_source_);
          out_ += "\">(image source)</a>";
          image_source_.reset();
        }
        break;
      default: break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, std::string_view text) {
    switch (type) {
      case MD_TEXT_NULLCHAR: out_ += kReplacement; break;
      case MD_TEXT_BR: out_ += "<br>"; break;
      case MD_TEXT_SOFTBR: out_ += '\n'; break;
      case MD_TEXT_ENTITY: {
        std::string decoded;
        tui_text::append_entity(decoded, text);
        append_escaped(out_, decoded);
        break;
      }
      default: append_escaped(out_, text);   // normal text, code, raw HTML: all shown as text
    }
    return 0;
  }

  std::string out_;
  bool table_body_ = false;
  bool head_row_ = false;
  unsigned image_depth_ = 0;
  std::optional<std::string> image_source_;
  std::vector<bool> links_;   // per open link: opened as an anchor
};

}  // namespace

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_escaped(out, text);
  return out;
}

std::string markdown_to_html(std::string_view markdown) {
  if (markdown.empty()) return {};
  return Renderer{}.run(markdown);
}

std::optional<std::string> safe_link_target(std::string_view destination) {
  for (std::size_t i = 0; i < destination.size();) {
    const auto [c, len] = base::decode_utf8_at(destination, i);
    if (refused_char(c)) return std::nullopt;
    i += len;
  }
  std::size_t start = 0;
  while (start < destination.size()) {
    const auto [c, len] = base::decode_utf8_at(destination, start);
    if (!invisible_lead(c)) break;
    start += len;
  }
  const std::string_view rest = destination.substr(start);
  if (rest.starts_with('#')) return std::string(rest);
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(rest.substr(0, colon));
  for (char& ch : scheme)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return std::nullopt;
  return std::string(rest);
}

}  // namespace ow::export_session
