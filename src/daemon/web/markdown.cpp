#include "daemon/web/markdown.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace ow::daemon::web {
namespace {

// Stands for a hard line break inside an inline run until the run is trimmed.
constexpr char kBreak = '\x01';

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::span<GumboNode* const> children_of(const GumboNode* node) {
  const GumboVector* v = nullptr;
  if (node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE) v = &node->v.element.children;
  else if (node->type == GUMBO_NODE_DOCUMENT) v = &node->v.document.children;
  if (!v) return {};
  return {reinterpret_cast<GumboNode* const*>(v->data), v->length};
}

GumboTag tag_of(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT ? node->v.element.tag : GUMBO_TAG_UNKNOWN;
}

std::string attribute(const GumboNode* node, const char* name) {
  if (node->type != GUMBO_NODE_ELEMENT) return {};
  const GumboAttribute* a = gumbo_get_attribute(&node->v.element.attributes, name);
  return a ? std::string(a->value) : std::string();
}

bool dropped(GumboTag tag) {
  return tag == GUMBO_TAG_SCRIPT || tag == GUMBO_TAG_STYLE || tag == GUMBO_TAG_NOSCRIPT ||
         tag == GUMBO_TAG_TEMPLATE || tag == GUMBO_TAG_HEAD;
}

bool is_block(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_UL: case GUMBO_TAG_OL:
    case GUMBO_TAG_LI: case GUMBO_TAG_PRE: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_TABLE: case GUMBO_TAG_HR:
    case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_MAIN: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_BODY: case GUMBO_TAG_HTML:
    case GUMBO_TAG_FORM: case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_DL: case GUMBO_TAG_DT:
    case GUMBO_TAG_DD: case GUMBO_TAG_ADDRESS: case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY:
    case GUMBO_TAG_FIELDSET:
      return true;
    default: return false;
  }
}

// Appends text with every run of white space as one space. Runs of other characters go in
// whole: this and finish_inline see every byte of the page's text.
void append_collapsed(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (is_space(text[i])) {
      if (out.empty() || out.back() != ' ') out.push_back(' ');
      while (i < text.size() && is_space(text[i])) ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    out.append(text.substr(start, i - start));
  }
}

// The finished inline run: spaces collapsed across nodes, trimmed, breaks made "  \n".
std::string finish_inline(std::string_view run) {
  constexpr std::string_view kTrimmed{" \x01", 2};   // a space and kBreak
  std::string collapsed;
  collapsed.reserve(run.size());
  for (char c : run) {
    if (c == ' ' && !collapsed.empty() && (collapsed.back() == ' ' || collapsed.back() == kBreak)) continue;
    if (c == kBreak) while (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    collapsed.push_back(c);
  }
  const std::string_view view = collapsed;
  const auto first = view.find_first_not_of(kTrimmed);
  if (first == std::string_view::npos) return {};
  const auto last = view.find_last_not_of(kTrimmed);
  const std::string_view kept = view.substr(first, last - first + 1);
  if (kept.find(kBreak) == std::string_view::npos) return std::string(kept);
  std::string out;
  out.reserve(kept.size() + 8);
  for (char c : kept) {
    if (c == kBreak) out.append("  \n");
    else out.push_back(c);
  }
  return out;
}

void append_raw_text(const GumboNode* node, std::string& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out.append(node->v.text.text);
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT) return;
  if (tag_of(node) == GUMBO_TAG_BR) {
    out.push_back('\n');
    return;
  }
  for (const GumboNode* c : children_of(node)) append_raw_text(c, out);
}

std::string raw_text(const GumboNode* node) {
  std::string out;
  append_raw_text(node, out);
  return out;
}

// Wraps trimmed inner text in a marker, keeping the spaces outside it.
void wrap(std::string& out, const std::string& inner, std::string_view marker) {
  const auto first = inner.find_first_not_of(' ');
  if (first == std::string::npos) {
    if (!inner.empty()) out.push_back(' ');
    return;
  }
  const auto last = inner.find_last_not_of(' ');
  if (first > 0) out.push_back(' ');
  out.append(marker).append(inner, first, last - first + 1).append(marker);
  if (last + 1 < inner.size()) out.push_back(' ');
}

class Writer {
 public:
  // The node's children as markdown blocks separated by blank lines.
  std::string blocks(const GumboNode* node) {
    std::string joined;
    for (const std::string& b : child_blocks(node)) {
      if (!joined.empty()) joined.append("\n\n");
      joined.append(b);
    }
    return joined;
  }

 private:
  // The node's children as markdown blocks: each block child on its own, the inline runs
  // between them each as one.
  std::vector<std::string> child_blocks(const GumboNode* node) {
    std::vector<std::string> out;
    std::string run;
    auto flush = [&] {
      std::string text = finish_inline(run);
      if (!text.empty()) out.push_back(std::move(text));
      run.clear();
    };
    for (const GumboNode* child : children_of(node)) {
      const GumboTag tag = tag_of(child);
      if (child->type == GUMBO_NODE_ELEMENT && dropped(tag)) continue;
      if (child->type == GUMBO_NODE_ELEMENT && is_block(tag)) {
        flush();
        std::string block = block_of(child);
        if (!block.empty()) out.push_back(std::move(block));
      } else {
        inline_of(child, run);
      }
    }
    flush();
    return out;
  }

  std::string block_of(const GumboNode* node) {
    const GumboTag tag = tag_of(node);
    switch (tag) {
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
      case GUMBO_TAG_H6: {
        std::string text = inline_block(node);
        if (text.empty()) return {};
        std::ranges::replace(text, '\n', ' ');
        return std::string(static_cast<std::size_t>(tag - GUMBO_TAG_H1 + 1), '#') + " " + text;
      }
      case GUMBO_TAG_P: return inline_block(node);
      case GUMBO_TAG_PRE: return pre_block(node);
      case GUMBO_TAG_UL: case GUMBO_TAG_OL: return list_block(node);
      case GUMBO_TAG_BLOCKQUOTE: {
        const std::string inner = blocks(node);
        if (inner.empty()) return {};
        std::string out = "> ";
        for (char c : inner) {
          out.push_back(c);
          if (c == '\n') out.append("> ");
        }
        // "> " on an empty line is just ">".
        std::string tidy;
        for (std::size_t i = 0; i < out.size(); ++i) {
          if (out[i] == ' ' && i > 0 && out[i - 1] == '>' && (i + 1 == out.size() || out[i + 1] == '\n')) continue;
          tidy.push_back(out[i]);
        }
        return tidy;
      }
      case GUMBO_TAG_TABLE: return table_block(node);
      case GUMBO_TAG_HR: return "---";
      case GUMBO_TAG_LI: return list_item(node, "- ");
      default: return blocks(node);
    }
  }

  std::string inline_block(const GumboNode* node) {
    std::string run;
    for (const GumboNode* c : children_of(node)) inline_of(c, run);
    return finish_inline(run);
  }

  void inline_children(const GumboNode* node, std::string& run) {
    for (const GumboNode* c : children_of(node)) inline_of(c, run);
  }

  void inline_of(const GumboNode* node, std::string& run) {
    switch (node->type) {
      case GUMBO_NODE_TEXT: case GUMBO_NODE_WHITESPACE: case GUMBO_NODE_CDATA:
        append_collapsed(run, node->v.text.text);
        return;
      case GUMBO_NODE_ELEMENT: break;
      default: return;   // comments and the rest
    }
    const GumboTag tag = tag_of(node);
    if (dropped(tag)) return;
    switch (tag) {
      case GUMBO_TAG_BR: run.push_back(kBreak); return;
      case GUMBO_TAG_EM: case GUMBO_TAG_I: {
        std::string inner;
        inline_children(node, inner);
        wrap(run, inner, "*");
        return;
      }
      case GUMBO_TAG_STRONG: case GUMBO_TAG_B: {
        std::string inner;
        inline_children(node, inner);
        wrap(run, inner, "**");
        return;
      }
      case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: {
        std::string inner;
        append_collapsed(inner, raw_text(node));
        wrap(run, inner, inner.find('`') == std::string::npos ? "`" : "``");
        return;
      }
      case GUMBO_TAG_A: {
        std::string inner;
        inline_children(node, inner);
        const std::string href = attribute(node, "href");
        const std::string text = finish_inline(inner);
        if (href.empty()) {
          run.append(inner);
          return;
        }
        if (!inner.empty() && inner.front() == ' ') run.push_back(' ');
        run.append("[").append(text).append("](").append(href).append(")");
        if (!inner.empty() && inner.back() == ' ') run.push_back(' ');
        return;
      }
      case GUMBO_TAG_IMG:
        run.append("![").append(attribute(node, "alt")).append("](").append(attribute(node, "src")).append(")");
        return;
      default:
        // Blocks met inside inline content read as their text with a space around it.
        if (is_block(tag)) run.push_back(' ');
        inline_children(node, run);
        if (is_block(tag)) run.push_back(' ');
        return;
    }
  }

  std::string pre_block(const GumboNode* node) {
    std::string text = raw_text(node);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::string fence = "```";
    while (text.find(fence) != std::string::npos) fence.push_back('`');
    return fence + "\n" + text + "\n" + fence;
  }

  // Later lines indented under the marker.
  std::string list_item(const GumboNode* node, const std::string& marker) {
    std::string body;
    for (const std::string& p : child_blocks(node)) {
      if (!body.empty()) body.push_back('\n');
      body.append(p);
    }
    const std::string indent(marker.size(), ' ');
    std::string out = marker;
    for (char c : body) {
      out.push_back(c);
      if (c == '\n') out.append(indent);
    }
    // No indentation on blank lines.
    std::string tidy;
    for (std::size_t i = 0; i < out.size(); ++i) {
      tidy.push_back(out[i]);
      if (out[i] == '\n' && out.compare(i + 1, indent.size(), indent) == 0 &&
          (i + 1 + indent.size() == out.size() || out[i + 1 + indent.size()] == '\n'))
        i += indent.size();
    }
    while (!tidy.empty() && tidy.back() == ' ') tidy.pop_back();
    return tidy;
  }

  std::string list_block(const GumboNode* node) {
    const bool ordered = tag_of(node) == GUMBO_TAG_OL;
    long number = 1;
    if (ordered) {
      const std::string start = attribute(node, "start");
      char* end = nullptr;
      const long value = start.empty() ? 1 : std::strtol(start.c_str(), &end, 10);
      if (!start.empty() && end && *end == '\0' && value >= 0) number = value;
    }
    std::string out;
    for (const GumboNode* child : children_of(node)) {
      const GumboTag tag = tag_of(child);
      std::string item;
      if (tag == GUMBO_TAG_LI) {
        item = list_item(child, ordered ? std::to_string(number++) + ". " : std::string("- "));
      } else if (tag == GUMBO_TAG_UL || tag == GUMBO_TAG_OL) {
        item = list_block(child);   // a list straight inside a list
      } else {
        continue;
      }
      if (!out.empty()) out.push_back('\n');
      out.append(item);
    }
    return out;
  }

  void collect_rows(const GumboNode* node, std::vector<const GumboNode*>& rows) {
    for (const GumboNode* c : children_of(node)) {
      const GumboTag tag = tag_of(c);
      if (tag == GUMBO_TAG_TR) rows.push_back(c);
      else if (tag == GUMBO_TAG_THEAD || tag == GUMBO_TAG_TBODY || tag == GUMBO_TAG_TFOOT) collect_rows(c, rows);
    }
  }

  std::string table_block(const GumboNode* node) {
    std::vector<const GumboNode*> rows;
    collect_rows(node, rows);
    std::vector<std::vector<std::string>> cells;
    std::size_t columns = 0;
    for (const GumboNode* row : rows) {
      std::vector<std::string> line;
      for (const GumboNode* c : children_of(row)) {
        const GumboTag tag = tag_of(c);
        if (tag != GUMBO_TAG_TD && tag != GUMBO_TAG_TH) continue;
        std::string text = inline_block(c);
        std::string escaped;
        for (char ch : text) {
          if (ch == '|') escaped.append("\\|");
          else if (ch == '\n') escaped.push_back(' ');
          else escaped.push_back(ch);
        }
        // A hard break leaves "  " before the space it became.
        std::string tidy;
        append_collapsed(tidy, escaped);
        line.push_back(std::move(tidy));
      }
      columns = std::max(columns, line.size());
      cells.push_back(std::move(line));
    }
    if (columns == 0) return {};
    std::string out;
    auto write_row = [&](const std::vector<std::string>& line) {
      out.append("|");
      for (std::size_t i = 0; i < columns; ++i) out.append(" ").append(i < line.size() ? line[i] : "").append(" |");
      out.push_back('\n');
    };
    write_row(cells.front());
    out.append("|");
    for (std::size_t i = 0; i < columns; ++i) out.append(" --- |");
    out.push_back('\n');
    for (std::size_t r = 1; r < cells.size(); ++r) write_row(cells[r]);
    out.pop_back();
    return out;
  }
};

}  // namespace

namespace {

// The parser's memory for one conversion. Gumbo allocates every node, attribute and text
// buffer on its own and frees each again, a third of a conversion spent in malloc and free:
// here every block is cut from large chunks, nothing is given back one by one, and the whole
// tree goes at once with the arena (gumbo_destroy_output would only free). A block that gumbo
// frees while parsing (a buffer it outgrew) stays in the chunk until the end; for a page that
// is a few times the tree, bounded by the 1 MiB text cut.
class ParseArena {
 public:
  GumboOptions options() {
    GumboOptions o = kGumboDefaultOptions;
    o.allocator = &ParseArena::allocate;
    o.deallocator = &ParseArena::deallocate;
    o.userdata = this;
    return o;
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{1} << 20;
  static constexpr std::size_t kAlign = alignof(std::max_align_t);

  static void* allocate(void* self, std::size_t size) { return static_cast<ParseArena*>(self)->take(size); }
  static void deallocate(void*, void*) {}

  void* take(std::size_t size) {
    size = (size + kAlign - 1) / kAlign * kAlign;
    if (size > kChunk / 4) return chunks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(size)).get();
    if (left_ < size) {
      next_ = chunks_.emplace_back(std::make_unique_for_overwrite<std::byte[]>(kChunk)).get();
      left_ = kChunk;
    }
    void* block = next_;
    next_ += size;
    left_ -= size;
    return block;
  }

  std::vector<std::unique_ptr<std::byte[]>> chunks_;
  std::byte* next_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace

std::string html_to_markdown(std::string_view html) {
  ParseArena arena;
  const GumboOptions options = arena.options();
  GumboOutput* output = gumbo_parse_with_options(&options, html.data(), html.size());
  return Writer().blocks(output->document);
}

}  // namespace ow::daemon::web
