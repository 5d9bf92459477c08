// Recursive descent over the command line's characters: bash's tokens depend on where they
// stand (reserved words only in command position, here-document bodies after the next
// newline), so there is no separate token stream.
#include <cctype>
#include <initializer_list>

#include "base/text_space.hpp"
#include "daemon/permissions/shell_syntax.hpp"

namespace ow::daemon::permissions {
namespace {

constexpr int kMaxDepth = 64;

bool is_meta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' ||
         c == '>' || c == '(' || c == ')';
}

bool is_name_start_shell_parser(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char_shell_parser(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_name(std::string_view s) {
  if (s.empty() || !is_name_start_shell_parser(s[0])) return false;
  for (char c : s)
    if (!is_name_char_shell_parser(c)) return false;
  return true;
}

struct PendingHeredoc {
  std::shared_ptr<std::string> body;
  std::string delimiter;
  bool strip_tabs;
};

class Parser {
 public:
  explicit Parser(std::string_view src) : s_(src) {}

  std::optional<Program> program() {
    Program out;
    if (!list(out.items, {}, false)) return std::nullopt;
    skip_blanks();
    if (failed_ || pos_ != s_.size() || !pending_.empty()) return std::nullopt;
    return out;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool failed_ = false;
  std::vector<PendingHeredoc> pending_;

  bool fail() {
    failed_ = true;
    return false;
  }
  bool eof() const { return pos_ >= s_.size(); }
  char at(std::size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  char cur() const { return at(pos_); }
  bool starts(std::string_view t) const { return s_.substr(pos_).starts_with(t); }

  // Blanks, line continuations and a comment; stops before a newline.
  bool skip_blanks() {
    for (;;) {
      if (cur() == ' ' || cur() == '\t') {
        ++pos_;
      } else if (cur() == '\\' && at(pos_ + 1) == '\n') {
        pos_ += 2;
      } else if (cur() == '\\' && pos_ + 1 == s_.size()) {
        return fail();
      } else if (cur() == '#') {
        while (!eof() && cur() != '\n') ++pos_;
      } else {
        return true;
      }
    }
  }

  // Consumes one newline and reads the bodies of the here-documents waiting for it.
  bool newline() {
    ++pos_;
    for (auto& h : pending_) {
      std::string body;
      for (;;) {
        if (eof()) return fail();  // the body would run into what follows the command
        std::size_t nl = s_.find('\n', pos_);
        std::size_t line_end = nl == std::string_view::npos ? s_.size() : nl;
        std::string_view line = s_.substr(pos_, line_end - pos_);
        if (h.strip_tabs)
          while (line.starts_with('\t')) line.remove_prefix(1);
        pos_ = nl == std::string_view::npos ? s_.size() : nl + 1;
        if (line == h.delimiter) break;
        body.append(line);
        body.push_back('\n');
      }
      *h.body = std::move(body);
    }
    pending_.clear();
    return true;
  }

  bool linebreak() {
    for (;;) {
      if (!skip_blanks()) return false;
      if (cur() != '\n') return true;
      if (!newline()) return false;
    }
  }

  // The word starting here when it is plain text, without consuming it: enough to recognise
  // reserved words. kQuotedWord for a word with quotes or expansions, which is never one, and
  // kSplitWord for a word a line continuation splits, which bash may still read as one.
  static constexpr std::string_view kQuotedWord = "\x01";
  static constexpr std::string_view kSplitWord = "\x02";
  std::string peek_word() const {
    std::size_t i = pos_;
    while (i < s_.size() && !is_meta(s_[i])) {
      char c = s_[i];
      if (c == '\\' && at(i + 1) == '\n') return std::string(kSplitWord);
      if (c == '\\' || c == '\'' || c == '"' || c == '$' || c == '`') return std::string(kQuotedWord);
      ++i;
    }
    return std::string(s_.substr(pos_, i - pos_));
  }

  bool at_reserved(std::initializer_list<std::string_view> words) {
    std::string w = peek_word();
    for (auto r : words)
      if (w == r) return true;
    return false;
  }

  bool expect_word(std::string_view word) {
    if (!linebreak()) return false;
    if (peek_word() != word) return fail();
    pos_ += word.size();
    return true;
  }

  // A list of and-or lists up to one of `stops` (reserved words), a ")" when `in_parens`,
  // a case terminator, or the end.
  bool list(std::vector<ListItem>& items, std::initializer_list<std::string_view> stops,
            bool in_parens) {
    if (++depth_ > kMaxDepth) return fail();
    for (;;) {
      if (!linebreak()) return false;
      if (eof()) break;
      if (cur() == ')' && in_parens) break;
      if (starts(";;") || starts(";&")) break;
      if (stops.size() > 0 && at_reserved(stops)) break;
      ListItem item;
      if (!and_or(item.and_or)) return false;
      if (!skip_blanks()) return false;
      if (starts(";;") || starts(";&")) {
        items.push_back(std::move(item));
        break;
      }
      if (cur() == ';') {
        ++pos_;
      } else if (cur() == '&') {
        ++pos_;
        item.async = true;
      } else if (cur() == '\n') {
        if (!newline()) return false;
      } else if (!(eof() || (cur() == ')' && in_parens) || (stops.size() > 0 && at_reserved(stops)))) {
        return fail();
      }
      items.push_back(std::move(item));
    }
    --depth_;
    return true;
  }

  bool and_or(AndOr& out) {
    Pipeline p;
    if (!pipeline(p)) return false;
    out.pipelines.push_back(std::move(p));
    for (;;) {
      if (!skip_blanks()) return false;
      bool is_and = starts("&&");
      if (!is_and && !starts("||")) return true;
      pos_ += 2;
      if (!linebreak()) return false;
      Pipeline next;
      if (!pipeline(next)) return false;
      out.and_joins.push_back(is_and);
      out.pipelines.push_back(std::move(next));
    }
  }

  // "time [-p]" and "!" in front of a pipeline or, starting with "time", of a later member.
  // Sets `empty` when "time" stands alone, which bash accepts.
  bool prefixes(Pipeline& out, bool after_pipe, bool& empty) {
    empty = false;
    bool timed_here = false;
    for (;;) {
      if (!skip_blanks()) return false;
      std::string w = peek_word();
      if (w == "time") {
        out.timed = timed_here = true;
        pos_ += 4;
        if (!skip_blanks()) return false;
        if (peek_word() == "-p") pos_ += 2;
      } else if (w == "!" && (!after_pipe || timed_here)) {
        out.negated = true;
        ++pos_;
      } else {
        break;
      }
    }
    if (timed_here && (eof() || cur() == '\n' || cur() == ';' || cur() == '&' || cur() == ')' || cur() == '|'))
      empty = true;
    return true;
  }

  bool pipeline(Pipeline& out) {
    bool empty = false;
    if (!prefixes(out, false, empty)) return false;
    for (;;) {
      if (!empty) {
        Command c;
        if (!command(c)) return false;
        out.commands.push_back(std::move(c));
      }
      if (!skip_blanks()) return false;
      if (starts("||") || !starts("|")) return true;
      std::string join = starts("|&") ? "|&" : "|";
      pos_ += join.size();
      if (!empty) out.joins.push_back(join);
      if (!linebreak()) return false;
      if (!prefixes(out, true, empty)) return false;
    }
  }

  bool command(Command& out) {
    if (!skip_blanks()) return false;
    std::size_t start = pos_;
    std::string w = peek_word();
    if (w == kSplitWord) return fail();
    if (++depth_ > kMaxDepth) return fail();
    bool ok = command_at(out, start, w);
    --depth_;
    return ok;
  }

  bool command_at(Command& out, std::size_t start, const std::string& w) {
    bool compound = true;
    if (cur() == '(') {
      if (at(pos_ + 1) == '(') {
        if (!arith_command()) return false;
      } else {
        ++pos_;
        std::vector<ListItem> inner;
        if (!list(inner, {}, true)) return false;
        if (inner.empty() || cur() != ')') return fail();
        ++pos_;
      }
    } else if (w == "{") {
      ++pos_;
      if (!body_until("}")) return false;
    } else if (w == "if") {
      pos_ += 2;
      if (!if_rest()) return false;
    } else if (w == "while" || w == "until") {
      pos_ += w.size();
      if (!body_until("do") || !body_until("done")) return false;
    } else if (w == "for") {
      pos_ += 3;
      if (!for_rest()) return false;
    } else if (w == "case") {
      pos_ += 4;
      if (!case_rest()) return false;
    } else if (w == "[[") {
      pos_ += 2;
      if (!extended_test()) return false;
      out.kind = CommandKind::ExtendedTest;
    } else if (w == "function") {
      pos_ += 8;
      if (!skip_blanks()) return false;
      Word name;
      if (eof() || is_meta(cur()) || !scan_word(name)) return fail();
      if (!skip_blanks()) return false;
      if (cur() == '(') {
        ++pos_;
        if (!skip_blanks() || cur() != ')') return fail();
        ++pos_;
      }
      if (!function_body()) return false;
      out.kind = CommandKind::FunctionDefinition;
    } else if (w == "}" || w == "then" || w == "else" || w == "elif" || w == "fi" || w == "do" ||
               w == "done" || w == "esac" || w == "in" || w == "]]" || w == "select" ||
               w == "coproc" || w == "!" || w == "time") {
      return fail();
    } else {
      compound = false;
    }
    if (compound) {
      if (out.kind == CommandKind::Simple) out.kind = CommandKind::Compound;
      if (!trailing_redirections(out)) return false;
      out.text = std::string(base::trim_ascii_end(s_.substr(start, pos_ - start), base::kBlankSpace));
      return true;
    }
    return simple_command(out, start);
  }

  bool body_until(std::string_view stop) {
    std::vector<ListItem> inner;
    if (!list(inner, {stop}, false)) return false;
    if (inner.empty()) return fail();
    return expect_word(stop);
  }

  bool if_rest() {
    if (!body_until("then")) return false;
    for (;;) {
      std::vector<ListItem> inner;
      if (!list(inner, {"elif", "else", "fi"}, false)) return false;
      if (inner.empty()) return fail();
      std::string w = peek_word();
      pos_ += w.size();
      if (w == "fi") return true;
      if (w == "else") return body_until("fi");
      if (!body_until("then")) return false;
    }
  }

  bool for_rest() {
    if (!skip_blanks()) return false;
    Word name;
    if (eof() || is_meta(cur()) || !scan_word(name) || !is_name(name.text)) return fail();
    if (!linebreak()) return false;
    if (peek_word() == "in") {
      pos_ += 2;
      for (;;) {
        if (!skip_blanks()) return false;
        if (eof() || is_meta(cur())) break;
        Word w;
        if (!scan_word(w)) return false;
      }
      if (cur() == ';') {
        ++pos_;
      } else if (cur() == '\n') {
        if (!newline()) return false;
      } else {
        return fail();
      }
    } else if (cur() == ';') {
      ++pos_;
    }
    if (!expect_word("do")) return false;
    return body_until("done");
  }

  bool case_rest() {
    if (!skip_blanks()) return false;
    Word subject;
    if (eof() || is_meta(cur()) || !scan_word(subject)) return fail();
    if (!expect_word("in")) return false;
    for (;;) {
      if (!linebreak()) return false;
      if (peek_word() == "esac") {
        pos_ += 4;
        return true;
      }
      if (cur() == '(') ++pos_;
      for (;;) {
        if (!skip_blanks()) return false;
        Word pattern;
        if (eof() || is_meta(cur()) || !scan_word(pattern)) return fail();
        if (!skip_blanks()) return false;
        if (cur() == '|') {
          ++pos_;
          continue;
        }
        if (cur() != ')') return fail();
        ++pos_;
        break;
      }
      std::vector<ListItem> inner;
      if (!list(inner, {"esac"}, false)) return false;
      if (starts(";;&")) {
        pos_ += 3;
      } else if (starts(";;") || starts(";&")) {
        pos_ += 2;
      } else if (peek_word() != "esac") {
        return fail();
      }
    }
  }

  bool function_body() {
    if (!linebreak()) return false;
    Command body;
    if (!command(body)) return false;
    return body.kind == CommandKind::Compound || fail();
  }

  bool arith_command() {
    pos_ += 2;
    return skip_arithmetic(true);
  }

  // Past the "))" that closes an arithmetic body; a line end with a here-document pending
  // fails where `newline_ends` says so.
  bool skip_arithmetic(bool newline_ends) {
    int depth = 0;
    while (!eof()) {
      char c = cur();
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth == 0) {
          if (at(pos_ + 1) != ')') return fail();
          pos_ += 2;
          return true;
        }
        --depth;
      } else if (newline_ends && c == '\n' && !pending_.empty()) {
        return fail();
      }
      ++pos_;
    }
    return fail();
  }

  // Everything up to "]]" as plain tokens; the operators of a conditional expression and
  // nothing else.
  bool extended_test() {
    int tokens = 0;
    for (;;) {
      if (!skip_blanks()) return false;
      if (eof() || cur() == '\n') return fail();
      if (starts("&&") || starts("||")) {
        pos_ += 2;
        continue;
      }
      if (cur() == '(' || cur() == ')' || cur() == '<' || cur() == '>') {
        ++pos_;
        continue;
      }
      if (is_meta(cur())) return fail();
      Word w;
      if (!scan_word(w)) return false;
      if (w.text == "]]") return tokens > 0 || fail();
      ++tokens;
    }
  }

  bool trailing_redirections(Command& out) {
    for (;;) {
      if (!skip_blanks()) return false;
      std::size_t save = pos_;
      std::string fd;
      while (std::isdigit(static_cast<unsigned char>(cur()))) ++pos_;
      fd = std::string(s_.substr(save, pos_ - save));
      if (!redirect_op_here()) {
        pos_ = save;
        if (eof() || cur() == '\n' || cur() == ';' || cur() == '&' || cur() == '|' || cur() == ')')
          return true;
        // A reserved word may close an enclosing construct; anything else is an error.
        std::string w = peek_word();
        if (w == "}" || w == "fi" || w == "done" || w == "esac" || w == "then" || w == "do" ||
            w == "else" || w == "elif")
          return true;
        return fail();
      }
      Item item;
      item.kind = ItemKind::Redirection;
      item.redirection.fd = fd;
      if (!redirection(item.redirection)) return false;
      out.has_redirections = true;
      out.simple.suffix.push_back(std::move(item));
    }
  }

  bool redirect_op_here() const {
    return cur() == '<' || cur() == '>' || starts("&>");
  }

  // Reads the operator and its target; `r.fd` is already set.
  bool redirection(Redirection& r) {
    static const struct {
      std::string_view text;
      RedirectOp op;
    } ops[] = {
        {"&>>", RedirectOp::OutErrAppend}, {"&>", RedirectOp::OutErr},
        {"<<<", RedirectOp::HereString},   {"<<-", RedirectOp::HereDoc},
        {"<<", RedirectOp::HereDoc},       {"<&", RedirectOp::DupInput},
        {"<>", RedirectOp::ReadWrite},     {">>", RedirectOp::Append},
        {">&", RedirectOp::DupOutput},     {">|", RedirectOp::Clobber},
        {"<", RedirectOp::Read},           {">", RedirectOp::Write},
    };
    bool found = false;
    for (const auto& o : ops) {
      if (starts(o.text)) {
        r.op = o.op;
        r.op_text = std::string(o.text);
        pos_ += o.text.size();
        found = true;
        break;
      }
    }
    if (!found) return fail();
    if (!r.fd.empty() && (r.op == RedirectOp::OutErr || r.op == RedirectOp::OutErrAppend))
      return fail();
    if (!skip_blanks()) return false;
    if (eof() || (is_meta(cur()) && !((cur() == '<' || cur() == '>') && at(pos_ + 1) == '(')))
      return fail();
    if ((cur() == '<' || cur() == '>') && at(pos_ + 1) == '(') {
      if (r.op == RedirectOp::HereDoc || r.op == RedirectOp::HereString) return fail();
      r.target_kind = RedirectTarget::ProcessSubstitution;
      return process_substitution(r.target);
    }
    if (!scan_word(r.target)) return false;
    if (r.op == RedirectOp::HereDoc) {
      std::string delimiter;
      bool quoted = false;
      for (const auto& p : r.target.pieces) {
        switch (p.kind) {
          case PieceKind::Plain: delimiter += p.text; break;
          case PieceKind::SingleQuoted:
            quoted = true;
            delimiter += p.text.substr(1, p.text.size() - 2);
            break;
          case PieceKind::Escape:
            quoted = true;
            delimiter += p.text.substr(1);
            break;
          case PieceKind::DoubleQuoted:
            quoted = true;
            // The plain text inside the quotes; anything dynamic is refused.
            for (const auto& q : p.parts) {
              if (q.kind == PieceKind::Plain) delimiter += q.text;
              else if (q.kind == PieceKind::Escape) delimiter += q.text.substr(1);
              else return fail();
            }
            break;
          case PieceKind::Tilde: delimiter += p.text; break;
          default: return fail();
        }
      }
      r.heredoc_expands = !quoted;
      r.heredoc_body = std::make_shared<std::string>();
      pending_.push_back({r.heredoc_body, delimiter, r.op_text == "<<-"});
    } else if (r.op == RedirectOp::DupInput || r.op == RedirectOp::DupOutput) {
      bool plain = r.target.pieces.size() == 1 && r.target.pieces[0].kind == PieceKind::Plain;
      r.target_kind = plain && is_digits(r.target.text) ? RedirectTarget::Descriptor
                                                          : RedirectTarget::Duplicate;
    }
    return true;
  }

  bool process_substitution(Word& out) {
    out.start = static_cast<std::uint32_t>(pos_);
    pos_ += 2;
    std::vector<ListItem> inner;
    if (!list(inner, {}, true)) return false;
    if (cur() != ')') return fail();
    ++pos_;
    out.end = static_cast<std::uint32_t>(pos_);
    out.text = std::string(s_.substr(out.start, out.end - out.start));
    out.pieces.push_back({PieceKind::CommandSubstitution, out.text, {}});
    return true;
  }

  bool simple_command(Command& out, std::size_t start) {
    SimpleCommand& sc = out.simple;
    (void)start;
    for (;;) {
      if (!skip_blanks()) return false;
      if (eof() || cur() == '\n' || cur() == ';' || cur() == '|' || cur() == ')' ||
          (cur() == '&' && !starts("&>")))
        break;
      if (cur() == '(') {
        // name ( ) compound: a function definition.
        if (sc.name && sc.prefix.empty() && sc.suffix.empty()) {
          ++pos_;
          if (!skip_blanks() || cur() != ')') return fail();
          ++pos_;
          if (!function_body()) return false;
          out.kind = CommandKind::FunctionDefinition;
          out.simple = {};
          if (!trailing_redirections(out)) return false;
          out.text = std::string(base::trim_ascii_end(s_.substr(start, pos_ - start), base::kBlankSpace));
          return true;
        }
        return fail();
      }
      Item item;
      if ((cur() == '<' || cur() == '>') && at(pos_ + 1) == '(') {
        item.kind = ItemKind::ProcessSubstitution;
        if (!process_substitution(item.word)) return false;
      } else if (redirect_op_here()) {
        item.kind = ItemKind::Redirection;
        if (!redirection(item.redirection)) return false;
      } else {
        std::size_t word_start = pos_;
        Word w;
        if (!scan_word(w, !sc.name)) return false;
        if ((cur() == '<' || cur() == '>') && is_digits(w.text) &&
            !((cur() == '<' || cur() == '>') && at(pos_ + 1) == '(')) {
          item.kind = ItemKind::Redirection;
          item.redirection.fd = w.text;
          if (!redirection(item.redirection)) return false;
        } else if ((cur() == '<' || cur() == '>') && w.text.size() > 2 && w.text.front() == '{' &&
                   w.text.back() == '}' && is_name(std::string_view(w.text).substr(1, w.text.size() - 2))) {
          return fail();  // {name}>file allocates a descriptor into a variable
        } else {
          (void)word_start;
          if (!sc.name && is_assignment(w)) {
            item.kind = ItemKind::Assignment;
            if (cur() == '(') return fail();  // array assignment
          } else if (!sc.name) {
            sc.name = std::move(w);
            continue;
          } else {
            item.kind = is_assignment(w) ? ItemKind::Assignment : ItemKind::Word;
          }
          item.word = std::move(w);
        }
      }
      (sc.name ? sc.suffix : sc.prefix).push_back(std::move(item));
    }
    if (!sc.name && sc.prefix.empty()) return fail();
    return true;
  }

  static bool is_assignment(const Word& w) {
    if (w.pieces.empty() || w.pieces[0].kind != PieceKind::Plain) return false;
    const std::string& t = w.pieces[0].text;
    std::size_t eq = t.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    std::string_view name(t.data(), eq);
    if (name.ends_with('+')) name.remove_suffix(1);
    if (name.ends_with(']')) {
      std::size_t open = name.find('[');
      if (open == std::string_view::npos) return false;
      name = name.substr(0, open);
    }
    return is_name(name);
  }

  // ---- words ----

  void add_plain(std::vector<WordPiece>& pieces, char c) {
    if (pieces.empty() || pieces.back().kind != PieceKind::Plain)
      pieces.push_back({PieceKind::Plain, {}, {}});
    pieces.back().text.push_back(c);
  }

  // In command position bash reads `name[` as the start of a subscript assignment and takes
  // everything up to the matching `]`, blanks and operators included.
  bool subscript(std::vector<WordPiece>& pieces) {
    std::size_t i = pos_ + 1;
    int depth = 1;
    while (i < s_.size() && depth > 0) {
      char c = s_[i];
      if (c == '\\') {
        i += 2;
        continue;
      }
      if (c == '\'' || c == '"') {
        std::size_t close = s_.find(c, i + 1);
        if (close == std::string_view::npos) return fail();
        i = close + 1;
        continue;
      }
      if (c == '[') ++depth;
      if (c == ']') --depth;
      ++i;
    }
    if (depth > 0) return fail();
    for (std::size_t k = pos_; k < i; ++k) add_plain(pieces, s_[k]);
    pos_ = i;
    return true;
  }

  bool scan_word(Word& w, bool command_position = false) {
    w.start = static_cast<std::uint32_t>(pos_);
    if (cur() == '~') {
      std::size_t e = pos_ + 1;
      while (e < s_.size() && !is_meta(s_[e]) && s_[e] != '/' &&
             (std::isalnum(static_cast<unsigned char>(s_[e])) || s_[e] == '_' || s_[e] == '.' ||
              s_[e] == '-' || s_[e] == '+'))
        ++e;
      if (e >= s_.size() || is_meta(s_[e]) || s_[e] == '/') {
        w.pieces.push_back({PieceKind::Tilde, std::string(s_.substr(pos_, e - pos_)), {}});
        pos_ = e;
      }
    }
    while (!eof() && !is_meta(cur())) {
      char c = cur();
      if (c == '\\') {
        if (at(pos_ + 1) == '\n') {
          pos_ += 2;
          continue;
        }
        if (pos_ + 1 >= s_.size()) return fail();
        w.pieces.push_back({PieceKind::Escape, std::string(s_.substr(pos_, 2)), {}});
        pos_ += 2;
      } else if (c == '\'') {
        std::size_t close = s_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) return fail();
        w.pieces.push_back({PieceKind::SingleQuoted, std::string(s_.substr(pos_, close + 1 - pos_)), {}});
        pos_ = close + 1;
      } else if (c == '"') {
        WordPiece p{PieceKind::DoubleQuoted, {}, {}};
        if (!double_quoted(p, 1)) return false;
        w.pieces.push_back(std::move(p));
      } else if (c == '$' && at(pos_ + 1) == '\'') {
        std::size_t i = pos_ + 2;
        while (i < s_.size() && s_[i] != '\'') {
          // \u and \U decode through the locale, which the analysis cannot know.
          if (s_[i] == '\\' && (at(i + 1) == 'u' || at(i + 1) == 'U')) return fail();
          i += s_[i] == '\\' ? 2 : 1;
        }
        if (i >= s_.size()) return fail();
        w.pieces.push_back({PieceKind::AnsiC, std::string(s_.substr(pos_, i + 1 - pos_)), {}});
        pos_ = i + 1;
      } else if (c == '$' && at(pos_ + 1) == '"') {
        WordPiece p{PieceKind::GettextDoubleQuoted, {}, {}};
        if (!double_quoted(p, 2)) return false;
        w.pieces.push_back(std::move(p));
      } else if (c == '$' || c == '`') {
        WordPiece p;
        bool literal = false;
        if (!dollar_or_backquote(p, literal, false)) return false;
        if (literal) add_plain(w.pieces, c), ++pos_;
        else w.pieces.push_back(std::move(p));
      } else if (c == '[' && command_position && w.pieces.size() == 1 &&
                 w.pieces[0].kind == PieceKind::Plain && is_name(w.pieces[0].text)) {
        if (!subscript(w.pieces)) return false;
      } else {
        add_plain(w.pieces, c);
        ++pos_;
      }
    }
    w.end = static_cast<std::uint32_t>(pos_);
    if (w.end == w.start) return fail();
    w.text = std::string(s_.substr(w.start, w.end - w.start));
    return true;
  }

  // At `"` (open == 1) or `$"` (open == 2).
  bool double_quoted(WordPiece& p, std::size_t open) {
    std::size_t start = pos_;
    pos_ += open;
    for (;;) {
      if (eof()) return fail();
      char c = cur();
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c == '\\') {
        char n = at(pos_ + 1);
        if (pos_ + 1 >= s_.size()) return fail();
        if (n == '\n') {
          pos_ += 2;
          continue;
        }
        if (n == '$' || n == '`' || n == '"' || n == '\\') {
          p.parts.push_back({PieceKind::Escape, std::string(s_.substr(pos_, 2)), {}});
          pos_ += 2;
          continue;
        }
        add_plain(p.parts, c);
        ++pos_;
      } else if (c == '$' || c == '`') {
        WordPiece inner;
        bool literal = false;
        if (!dollar_or_backquote(inner, literal, true)) return false;
        if (literal) add_plain(p.parts, c), ++pos_;
        else p.parts.push_back(std::move(inner));
      } else {
        add_plain(p.parts, c);
        ++pos_;
      }
    }
    p.text = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  // At `$` or a backquote. Sets `literal` for a `$` that starts no expansion.
  bool dollar_or_backquote(WordPiece& p, bool& literal, bool in_dquote) {
    std::size_t start = pos_;
    if (++depth_ > kMaxDepth) return fail();
    if (cur() == '`') {
      std::size_t i = pos_ + 1;
      while (i < s_.size() && s_[i] != '`') i += s_[i] == '\\' ? 2 : 1;
      if (i >= s_.size()) return fail();
      p.kind = PieceKind::Backquoted;
      pos_ = i + 1;
    } else {
      char n = at(pos_ + 1);
      if (n == '(' && at(pos_ + 2) == '(') {
        p.kind = PieceKind::Arithmetic;
        if (!arith_expansion()) return false;
      } else if (n == '(') {
        p.kind = PieceKind::CommandSubstitution;
        pos_ += 2;
        std::vector<ListItem> inner;
        auto saved = std::move(pending_);
        pending_.clear();
        if (!list(inner, {}, true)) return false;
        if (cur() != ')' || !pending_.empty()) return fail();
        pending_ = std::move(saved);
        ++pos_;
      } else if (n == '[') {
        p.kind = PieceKind::Arithmetic;
        std::size_t i = pos_ + 2;
        int d = 1;
        while (i < s_.size() && d > 0) {
          if (s_[i] == '[') ++d;
          else if (s_[i] == ']') --d;
          ++i;
        }
        if (d > 0) return fail();
        pos_ = i;
      } else if (n == '{') {
        p.kind = PieceKind::Parameter;
        pos_ += 2;
        if (!brace_parameter(p, in_dquote)) return false;
      } else if (is_name_start_shell_parser(n)) {
        p.kind = PieceKind::Parameter;
        pos_ += 1;
        while (is_name_char_shell_parser(cur())) ++pos_;
      } else if (std::isdigit(static_cast<unsigned char>(n)) || n == '@' || n == '*' || n == '#' ||
                 n == '?' || n == '-' || n == '$' || n == '!') {
        p.kind = PieceKind::Parameter;
        pos_ += 2;
      } else {
        literal = true;
        --depth_;
        return true;
      }
    }
    p.text = std::string(s_.substr(start, pos_ - start));
    --depth_;
    return true;
  }

  bool arith_expansion() {
    pos_ += 3;
    return skip_arithmetic(false);
  }

  // After `${`, up to the matching `}`; pieces that expand are kept in `p.parts`.
  bool brace_parameter(WordPiece& p, bool in_dquote) {
    if (cur() == '}') return fail();  // ${} is a bad substitution
    for (;;) {
      if (eof()) return fail();
      char c = cur();
      if (c == '}') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        if (pos_ + 1 >= s_.size()) return fail();
        pos_ += 2;
      } else if (c == '\'' && !in_dquote) {
        std::size_t close = s_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) return fail();
        pos_ = close + 1;
      } else if (c == '"') {
        WordPiece q{PieceKind::DoubleQuoted, {}, {}};
        if (!double_quoted(q, 1)) return false;
        p.parts.push_back(std::move(q));
      } else if (c == '$' || c == '`') {
        WordPiece inner;
        bool literal = false;
        if (!dollar_or_backquote(inner, literal, in_dquote)) return false;
        if (literal) ++pos_;
        else p.parts.push_back(std::move(inner));
      } else {
        ++pos_;
      }
    }
  }
};

}  // namespace

std::optional<Program> parse_program(std::string_view line) {
  Parser parser(line);
  return parser.program();
}

}  // namespace ow::daemon::permissions
