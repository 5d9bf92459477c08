#include "tool_flow/interp/parser.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/try.hpp"
#include "tool_flow/interp/bigint.hpp"
#include "tool_flow/interp/objects.hpp"

namespace ow::tool_flow::interp {
namespace {

using ast::Expr;
using ast::ExprKind;
using ast::ExprPtr;
using ast::Op;
using ast::Stmt;
using ast::StmtKind;
using ast::StmtPtr;

// Local early returns of the tokenizer and the parser, whose errors carry the failing place.
#define OW_TRY_LEX(call)                                        \
  do {                                                          \
    if (auto r = (call); !r) return std::unexpected(r.error()); \
  } while (0)
#define OW_TRY_P(call)                                             \
  do {                                                             \
    if (auto r_ = (call); !r_) return std::unexpected(r_.error()); \
  } while (0)
#define OW_LET_P(var, call)                              \
  auto var##_r = (call);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// `fstring`: an f-string's text with its escapes done, literal braces doubled and each
// replacement field's source kept between its braces.
enum class Tok : std::uint8_t { name, number, string, op, newline, indent, dedent, end, fstring, bytes };

struct Token {
  Tok kind = Tok::end;
  std::string text;  // name, operator, the number's digits, the string's decoded value
  int line = 0;
};

struct Failure {
  SyntaxProblem problem;
};

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_name_start(unsigned char c) { return std::isalpha(c) || c == '_' || c >= 0x80; }
bool is_name_char(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  std::expected<std::vector<Token>, Failure> run() {
    std::vector<int> indents{0};
    bool line_start = true;
    while (pos_ < src_.size()) {
      if (line_start && depth_ == 0) {
        int width = 0;
        std::size_t p = pos_;
        while (p < src_.size() && (src_[p] == ' ' || src_[p] == '\t')) {
          width = src_[p] == '\t' ? (width / 8 + 1) * 8 : width + 1;
          ++p;
        }
        // Blank and comment-only lines do not count for indentation.
        if (p >= src_.size() || src_[p] == '\n' || src_[p] == '#' || src_[p] == '\r') {
          pos_ = p;
          skip_to_line_end();
          continue;
        }
        pos_ = p;
        if (width > indents.back()) {
          indents.push_back(width);
          push(Tok::indent, "");
        } else {
          while (width < indents.back()) {
            indents.pop_back();
            push(Tok::dedent, "");
          }
          if (width != indents.back()) return fail("unindent does not match any outer indentation level", true);
        }
        line_start = false;
      }
      char c = src_[pos_];
      if (c == '\n') {
        ++pos_;
        if (depth_ == 0) {
          push(Tok::newline, "");
          line_start = true;
        }
        ++line_;
        continue;
      }
      if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
        ++pos_;
        continue;
      }
      if (c == '#') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
        continue;
      }
      if (c == '\\' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '\n') {
        pos_ += 2;
        ++line_;
        continue;
      }
      if (is_name_start(static_cast<unsigned char>(c))) {
        std::size_t start = pos_;
        while (pos_ < src_.size() && is_name_char(static_cast<unsigned char>(src_[pos_]))) ++pos_;
        std::string_view word = src_.substr(start, pos_ - start);
        if (pos_ < src_.size() && (src_[pos_] == '\'' || src_[pos_] == '"') && word.size() <= 2) {
          std::string lower;
          for (char w : word) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(w)));
          if (lower == "r" || lower == "u") {
            OW_TRY_LEX(string_literal(lower == "r"));
            continue;
          }
          if (lower == "f" || lower == "rf" || lower == "fr") {
            OW_TRY_LEX(string_literal(lower != "f", true));
            continue;
          }
          if (lower == "b" || lower == "br" || lower == "rb") {
            OW_TRY_LEX(string_literal(lower != "b", false, true));
            continue;
          }
        }
        push(Tok::name, std::string(word));
        continue;
      }
      if (std::isdigit(static_cast<unsigned char>(c)) ||
          (c == '.' && pos_ + 1 < src_.size() && std::isdigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
        std::size_t start = pos_;
        while (pos_ < src_.size()) {
          char d = src_[pos_];
          if (std::isalnum(static_cast<unsigned char>(d)) || d == '_' || d == '.') {
            ++pos_;
          } else if ((d == '+' || d == '-') && (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E') &&
                     !(src_.substr(start, 2) == "0x" || src_.substr(start, 2) == "0X")) {
            ++pos_;
          } else {
            break;
          }
        }
        push(Tok::number, std::string(src_.substr(start, pos_ - start)));
        continue;
      }
      if (c == '\'' || c == '"') {
        OW_TRY_LEX(string_literal(false));
        continue;
      }
      static constexpr std::string_view kThree[] = {"**=", "//=", ">>=", "<<=", "..."};
      static constexpr std::string_view kTwo[] = {"**", "//", "<<", ">>", "<=", ">=", "==", "!=", "->", "+=",
                                                  "-=", "*=", "/=", "%=", "&=", "|=", "^=", "@=", ":="};
      std::string_view rest = src_.substr(pos_);
      std::string_view op;
      for (auto t : kThree)
        if (rest.starts_with(t)) op = t;
      if (op.empty())
        for (auto t : kTwo)
          if (rest.starts_with(t)) op = t;
      if (op.empty()) {
        if (std::string_view("+-*/%@&|^~<>()[]{},:.;=").find(c) == std::string_view::npos)
          return fail(std::string("invalid character '") + c + "'", false);
        op = rest.substr(0, 1);
      }
      if (op == "(" || op == "[" || op == "{") ++depth_;
      if ((op == ")" || op == "]" || op == "}") && depth_ > 0) --depth_;
      pos_ += op.size();
      push(Tok::op, std::string(op));
    }
    if (!tokens_.empty() && tokens_.back().kind != Tok::newline && tokens_.back().kind != Tok::dedent)
      push(Tok::newline, "");
    while (indents.size() > 1) {
      indents.pop_back();
      push(Tok::dedent, "");
    }
    push(Tok::end, "");
    return std::move(tokens_);
  }

 private:

  void skip_to_line_end() {
    while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
    if (pos_ < src_.size()) {
      ++pos_;
      ++line_;
    }
  }

  std::unexpected<Failure> fail(std::string message, bool indentation) const {
    return std::unexpected(Failure{SyntaxProblem{indentation, std::move(message), line_}});
  }

  void push(Tok kind, std::string text) { tokens_.push_back(Token{kind, std::move(text), line_}); }

  // Inside an f-string at an opening brace: the field's source, copied up to its closing brace.
  std::expected<void, Failure> fstring_field(std::string& out, char quote, bool triple) {
    int depth = 0;
    char in_string = 0;
    while (true) {
      if (pos_ >= src_.size()) return fail("f-string: expecting '}'", false);
      char c = src_[pos_];
      if (!in_string && (triple ? src_.substr(pos_, 3) == std::string(3, quote) : c == quote))
        return fail("f-string: expecting '}'", false);
      if (c == '\\') return fail("f-string expression part cannot include a backslash", false);
      if (c == '\n') {
        if (!triple) return fail("unterminated string literal", false);
        ++line_;
      }
      if (in_string) {
        if (c == in_string) in_string = 0;
      } else if (c == '\'' || c == '"') {
        in_string = c;
      } else if (c == '{' || c == '[' || c == '(') {
        ++depth;
      } else if (c == '}' || c == ']' || c == ')') {
        --depth;
      }
      out += c;
      ++pos_;
      if (depth == 0) return {};
    }
  }

  std::expected<void, Failure> string_literal(bool raw, bool fstring = false, bool bytes = false) {
    char quote = src_[pos_];
    bool triple = src_.substr(pos_, 3) == std::string(3, quote);
    int start_line = line_;
    pos_ += triple ? 3 : 1;
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) {
        line_ = start_line;
        return fail(triple ? "unterminated triple-quoted string literal" : "unterminated string literal", false);
      }
      char c = src_[pos_];
      if (triple ? src_.substr(pos_, 3) == std::string(3, quote) : c == quote) {
        pos_ += triple ? 3 : 1;
        break;
      }
      if (c == '\n') {
        if (!triple) return fail("unterminated string literal", false);
        ++line_;
      }
      if (fstring && (c == '{' || c == '}')) {
        if (pos_ + 1 < src_.size() && src_[pos_ + 1] == c) {
          out += c;
          out += c;
          pos_ += 2;
          continue;
        }
        if (c == '}') return fail("f-string: single '}' is not allowed", false);
        OW_TRY_LEX(fstring_field(out, quote, triple));
        continue;
      }
      if (bytes && static_cast<unsigned char>(c) >= 0x80)
        return fail("bytes can only contain ASCII literal characters", false);
      if (c == '\\' && pos_ + 1 < src_.size()) {
        char e = src_[pos_ + 1];
        if (bytes && !raw && (e == 'u' || e == 'U')) {
          // Not an escape in bytes: kept as written.
          out += c;
          out += e;
          pos_ += 2;
          continue;
        }
        if (raw) {
          out += c;
          out += e;
          if (e == '\n') ++line_;
          pos_ += 2;
          continue;
        }
        pos_ += 2;
        switch (e) {
          case '\n': ++line_; break;
          case 'n': out += '\n'; break;
          case 't': out += '\t'; break;
          case 'r': out += '\r'; break;
          case '0': out += '\0'; break;
          case 'a': out += '\a'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'v': out += '\v'; break;
          case '\\': out += '\\'; break;
          case '\'': out += '\''; break;
          case '"': out += '"'; break;
          case 'x':
          case 'u':
          case 'U': {
            std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
            if (pos_ + digits > src_.size()) return fail("truncated escape in string literal", false);
            std::uint32_t code = 0;
            auto [p, ec] = std::from_chars(src_.data() + pos_, src_.data() + pos_ + digits, code, 16);
            if (ec != std::errc() || p != src_.data() + pos_ + digits || code > 0x10FFFF)
              return fail("invalid escape in string literal", false);
            if (bytes) {
              out += static_cast<char>(code);
            } else {
              append_utf8(out, code);
            }
            if (fstring && (code == '{' || code == '}')) append_utf8(out, code);
            pos_ += digits;
            break;
          }
          default:
            out += '\\';
            if (fstring && (e == '{' || e == '}')) {
              --pos_;  // the brace is the f-string's, seen next
            } else {
              out += e;
            }
        }
        continue;
      }
      out += c;
      ++pos_;
    }
    // Adjacent literals join into one; with an f-string among them, an f-string, in which
    // the plain parts' braces are literal.
    auto doubled = [](const std::string& text) {
      std::string d;
      for (char ch : text) {
        d += ch;
        if (ch == '{' || ch == '}') d += ch;
      }
      return d;
    };
    const bool after_literal = !tokens_.empty() && joinable_ &&
                               (tokens_.back().kind == Tok::string || tokens_.back().kind == Tok::fstring ||
                                tokens_.back().kind == Tok::bytes);
    if (after_literal && (tokens_.back().kind == Tok::bytes) != bytes)
      return fail("cannot mix bytes and nonbytes literals", false);
    if (bytes) {
      if (after_literal) {
        tokens_.back().text += out;
      } else {
        tokens_.push_back(Token{Tok::bytes, std::move(out), start_line});
      }
      joinable_ = true;
      return {};
    }
    if (!tokens_.empty() && (tokens_.back().kind == Tok::string || tokens_.back().kind == Tok::fstring) &&
        joinable_) {
      Token& last = tokens_.back();
      if (last.kind == Tok::string && fstring) {
        last.text = doubled(last.text);
        last.kind = Tok::fstring;
      }
      last.text += last.kind == Tok::fstring && !fstring ? doubled(out) : out;
    } else {
      tokens_.push_back(Token{fstring ? Tok::fstring : Tok::string, std::move(out), start_line});
    }
    joinable_ = true;
    return {};
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  int line_ = 1;
  int depth_ = 0;
  bool joinable_ = true;
  std::vector<Token> tokens_;
};

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : t_(std::move(tokens)) {}

  std::expected<ast::Module, Failure> module() {
    ast::Module m;
    while (peek().kind != Tok::end) {
      if (peek().kind == Tok::newline) {
        ++i_;
        continue;
      }
      if (peek().kind == Tok::indent) return fail_here("unexpected indent", true);
      OW_TRY_P(statement(m.body));
    }
    return m;
  }

 private:

  template <class T = void>
  using R = std::expected<T, Failure>;

  const Token& peek(std::size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
  bool at_op(std::string_view op) const { return peek().kind == Tok::op && peek().text == op; }
  bool at_word(std::string_view w) const { return peek().kind == Tok::name && peek().text == w; }
  bool accept_op(std::string_view op) {
    if (!at_op(op)) return false;
    ++i_;
    return true;
  }
  bool accept_word(std::string_view w) {
    if (!at_word(w)) return false;
    ++i_;
    return true;
  }

  std::unexpected<Failure> fail_here(std::string message, bool indentation = false) const {
    return std::unexpected(Failure{SyntaxProblem{indentation, std::move(message), peek().line}});
  }
  R<> expect_op(std::string_view op) {
    if (accept_op(op)) return {};
    if (op == ":" ) return fail_here("expected ':'");
    return fail_here("invalid syntax");
  }

  static bool is_keyword(std::string_view w) {
    static const std::set<std::string_view> kWords = {
        "False", "None", "True", "and", "as", "assert", "async", "await", "break", "class", "continue", "def", "del",
        "elif", "else", "except", "finally", "for", "from", "global", "if", "import", "in", "is", "lambda",
        "nonlocal", "not", "or", "pass", "raise", "return", "try", "while", "with", "yield"};
    return kWords.contains(w);
  }

  // The evaluator and the tree's destructor recurse over it: a tree deeper than this is refused
  // here rather than taking the stack with it.
  static constexpr int kMaxExprDepth = 400;
  static constexpr int kMaxNesting = 100;

  R<ExprPtr> deepen(ExprPtr e) {
    int d = 0;
    for (const Expr* child : {e->a.get(), e->b.get(), e->c.get()})
      if (child) d = std::max(d, child->depth);
    for (const auto& item : e->items) d = std::max(d, item->depth);
    e->depth = d + 1;
    if (e->depth > kMaxExprDepth)
      return std::unexpected(Failure{{false, "expression is too deeply nested", e->line}});
    return e;
  }

  // Parentheses, brackets and unary operators nest the parser's own calls.
  struct Nesting {
    Parser& p;
    explicit Nesting(Parser& p) : p(p) { ++p.nesting_; }
    ~Nesting() { --p.nesting_; }
  };
  R<> enter_nesting() {
    if (nesting_ >= kMaxNesting) return fail_here("too many nested parentheses");
    return {};
  }

  ExprPtr node(ExprKind kind, int line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  // ---- statements

  R<> statement(ast::Block& out) {
    const Token& t = peek();
    if (t.kind == Tok::name) {
      if (t.text == "if") return if_statement(out);
      if (t.text == "while") return while_statement(out);
      if (t.text == "for") return for_statement(out);
      if (t.text == "try") return try_statement(out);
      if (t.text == "def") return def_statement(out);
      if (t.text == "class" || t.text == "with" || t.text == "async" || t.text == "yield" || t.text == "await")
        return fail_here("'" + t.text + "' is not supported in tool flows");
      // `match` is a keyword only where a statement starts with it and its line ends in ':'
      // (the same name stays usable as a variable).
      if (t.text == "match" && peek(1).kind != Tok::op) {
        std::size_t ahead = 1;
        while (peek(ahead).kind != Tok::newline && peek(ahead).kind != Tok::end) ++ahead;
        const Token& last = peek(ahead - 1);
        if (last.kind == Tok::op && last.text == ":") return fail_here("'match' is not supported in tool flows");
      }
    }
    if (at_op("@")) return fail_here("decorators are not supported in tool flows");
    return simple_statements(out);
  }

  R<> simple_statements(ast::Block& out) {
    while (true) {
      OW_LET_P(s, simple_statement());
      out.push_back(std::move(s));
      if (accept_op(";")) {
        if (peek().kind == Tok::newline) break;
        continue;
      }
      break;
    }
    if (peek().kind != Tok::newline && peek().kind != Tok::end) return fail_here("invalid syntax");
    if (peek().kind == Tok::newline) ++i_;
    return {};
  }

  R<StmtPtr> simple_statement() {
    auto s = std::make_unique<Stmt>();
    s->line = peek().line;
    if (accept_word("pass")) {
      s->kind = StmtKind::pass;
      return s;
    }
    if (accept_word("break")) {
      if (loops_ == 0) return std::unexpected(Failure{{false, "'break' outside loop", s->line}});
      s->kind = StmtKind::break_;
      return s;
    }
    if (accept_word("continue")) {
      if (loops_ == 0) return std::unexpected(Failure{{false, "'continue' not properly in loop", s->line}});
      s->kind = StmtKind::continue_;
      return s;
    }
    if (accept_word("return")) {
      if (functions_ == 0) return std::unexpected(Failure{{false, "'return' outside function", s->line}});
      s->kind = StmtKind::return_;
      if (!end_of_simple()) {
        OW_LET_P(v, expression_list());
        s->value = std::move(v);
      }
      return s;
    }
    if (accept_word("raise")) {
      s->kind = StmtKind::raise;
      if (!end_of_simple()) {
        OW_LET_P(v, expression());
        s->value = std::move(v);
        if (accept_word("from")) {
          OW_LET_P(cause, expression());
          s->message = std::move(cause);
        }
      }
      return s;
    }
    if (accept_word("assert")) {
      s->kind = StmtKind::assert_;
      OW_LET_P(v, expression());
      s->value = std::move(v);
      if (accept_op(",")) {
        OW_LET_P(m, expression());
        s->message = std::move(m);
      }
      return s;
    }
    if (accept_word("from")) {
      s->kind = StmtKind::import_from;
      if (peek().kind != Tok::name) return fail_here("invalid syntax");
      s->name = peek().text;
      ++i_;
      if (!accept_word("import")) return fail_here("invalid syntax");
      bool parenthesised = accept_op("(");
      if (at_op("*")) return fail_here("'from ... import *' is not supported in tool flows");
      do {
        if (parenthesised && at_op(")")) break;
        if (peek().kind != Tok::name) return fail_here("invalid syntax");
        s->names.push_back(peek().text);
        ++i_;
        std::string alias = s->names.back();
        if (accept_word("as")) {
          if (peek().kind != Tok::name) return fail_here("invalid syntax");
          alias = peek().text;
          ++i_;
        }
        note_assigned(alias);
        s->aliases.push_back(alias);
      } while (accept_op(","));
      if (parenthesised) OW_TRY_P(expect_op(")"));
      return s;
    }
    if (accept_word("import")) {
      s->kind = StmtKind::import;
      if (peek().kind != Tok::name) return fail_here("invalid syntax");
      s->name = peek().text;
      ++i_;
      s->alias = s->name;
      if (accept_word("as")) {
        if (peek().kind != Tok::name) return fail_here("invalid syntax");
        s->alias = peek().text;
        ++i_;
      }
      note_assigned(s->alias);
      return s;
    }
    if (accept_word("del")) {
      s->kind = StmtKind::del;
      OW_LET_P(targets, expression_list());
      std::vector<ExprPtr> items;
      if (targets->kind == ExprKind::tuple) {
        items = std::move(targets->items);
      } else {
        items.push_back(std::move(targets));
      }
      for (auto& target : items) {
        if (target->kind != ExprKind::name && target->kind != ExprKind::subscript)
          return std::unexpected(Failure{{false, "cannot delete " + describe(*target), s->line}});
        OW_TRY_P(check_target(*target));
        s->targets.push_back(std::move(target));
      }
      return s;
    }
    if (accept_word("nonlocal")) {
      s->kind = StmtKind::nonlocal;
      if (nonlocals_.empty()) return fail_here("nonlocal declaration not allowed at module level");
      do {
        if (peek().kind != Tok::name) return fail_here("invalid syntax");
        s->names.push_back(peek().text);
        nonlocals_.back().insert(peek().text);
        globals_.back().insert(peek().text);
        ++i_;
      } while (accept_op(","));
      return s;
    }
    if (accept_word("global")) {
      s->kind = StmtKind::global;
      do {
        if (peek().kind != Tok::name) return fail_here("invalid syntax");
        s->names.push_back(peek().text);
        if (!globals_.empty()) globals_.back().insert(peek().text);
        ++i_;
      } while (accept_op(","));
      return s;
    }
    OW_LET_P(first, expression_list(true));
    static constexpr std::pair<std::string_view, Op> kAug[] = {
        {"+=", Op::add},     {"-=", Op::sub},     {"*=", Op::mul},    {"/=", Op::div},    {"//=", Op::floordiv},
        {"%=", Op::mod},     {"**=", Op::pow},    {"<<=", Op::lshift}, {">>=", Op::rshift}, {"&=", Op::bitand_},
        {"|=", Op::bitor_}, {"^=", Op::bitxor}, {"@=", Op::matmul}};
    for (auto [text, op] : kAug) {
      if (accept_op(text)) {
        if (first->kind != ExprKind::name && first->kind != ExprKind::subscript && first->kind != ExprKind::attribute)
          return std::unexpected(Failure{{false, "'" + describe(*first) + "' is an illegal expression for augmented assignment", s->line}});
        OW_TRY_P(check_target(*first));
        s->kind = StmtKind::augassign;
        s->op = op;
        s->targets.push_back(std::move(first));
        OW_LET_P(v, expression_list(true));
        s->value = std::move(v);
        return s;
      }
    }
    if (at_op("=")) {
      s->kind = StmtKind::assign;
      s->targets.push_back(std::move(first));
      while (accept_op("=")) {
        OW_LET_P(next, expression_list(true));
        s->targets.push_back(std::move(next));
      }
      s->value = std::move(s->targets.back());
      s->targets.pop_back();
      for (auto& target : s->targets) OW_TRY_P(check_target(*target));
      return s;
    }
    s->kind = StmtKind::expr;
    s->value = std::move(first);
    return s;
  }

  static std::string describe(const Expr& e) {
    switch (e.kind) {
      case ExprKind::constant: return "literal";
      case ExprKind::call: return "function call";
      case ExprKind::tuple: return "tuple";
      case ExprKind::list: return "list";
      default: return "expression";
    }
  }

  R<> check_target(const Expr& e) {
    switch (e.kind) {
      case ExprKind::name:
        if (e.name == "True" || e.name == "False" || e.name == "None")
          return std::unexpected(Failure{{false, "cannot assign to " + e.name, e.line}});
        note_assigned(e.name);
        return {};
      case ExprKind::subscript:
      case ExprKind::attribute:
        return {};
      case ExprKind::tuple:
      case ExprKind::list: {
        int starred = 0;
        for (const auto& item : e.items) {
          if (item->kind == ExprKind::starred) {
            if (++starred > 1)
              return std::unexpected(Failure{{false, "multiple starred expressions in assignment", e.line}});
            OW_TRY_P(check_target(*item->a));
            continue;
          }
          OW_TRY_P(check_target(*item));
        }
        return {};
      }
      default:
        return std::unexpected(Failure{{false, "cannot assign to " + describe(e) + " here. Maybe you meant '==' instead of '='?", e.line}});
    }
  }

  void note_assigned(const std::string& name) {
    if (!locals_.empty()) locals_.back().insert(name);
  }

  bool end_of_simple() const { return peek().kind == Tok::newline || peek().kind == Tok::end || at_op(";"); }

  R<ast::Block> block() {
    OW_TRY_P(expect_op(":"));
    ast::Block body;
    if (peek().kind != Tok::newline) {
      OW_TRY_P(simple_statements(body));
      return body;
    }
    ++i_;
    if (peek().kind != Tok::indent) return fail_here("expected an indented block", true);
    ++i_;
    while (peek().kind != Tok::dedent && peek().kind != Tok::end) {
      if (peek().kind == Tok::newline) {
        ++i_;
        continue;
      }
      if (peek().kind == Tok::indent) return fail_here("unexpected indent", true);
      OW_TRY_P(statement(body));
    }
    if (peek().kind == Tok::dedent) ++i_;
    return body;
  }

  R<> if_statement(ast::Block& out) {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::if_;
    s->line = peek().line;
    ++i_;  // if / elif
    OW_LET_P(test, named_expression());
    s->value = std::move(test);
    OW_LET_P(body, block());
    s->body = std::move(body);
    if (at_word("elif")) {
      OW_TRY_P(if_statement(s->orelse));
    } else if (accept_word("else")) {
      OW_LET_P(orelse, block());
      s->orelse = std::move(orelse);
    }
    out.push_back(std::move(s));
    return {};
  }

  R<> while_statement(ast::Block& out) {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::while_;
    s->line = peek().line;
    ++i_;
    OW_LET_P(test, named_expression());
    s->value = std::move(test);
    ++loops_;
    auto body = block();
    --loops_;
    if (!body) return std::unexpected(body.error());
    s->body = std::move(*body);
    if (accept_word("else")) {
      OW_LET_P(orelse, block());
      s->orelse = std::move(orelse);
    }
    out.push_back(std::move(s));
    return {};
  }

  R<> for_statement(ast::Block& out) {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::for_;
    s->line = peek().line;
    ++i_;
    OW_LET_P(target, target_list());
    OW_TRY_P(check_target(*target));
    s->targets.push_back(std::move(target));
    if (!accept_word("in")) return fail_here("invalid syntax");
    OW_LET_P(iterable, expression_list());
    s->value = std::move(iterable);
    ++loops_;
    auto body = block();
    --loops_;
    if (!body) return std::unexpected(body.error());
    s->body = std::move(*body);
    if (accept_word("else")) {
      OW_LET_P(orelse, block());
      s->orelse = std::move(orelse);
    }
    out.push_back(std::move(s));
    return {};
  }

  // `for` targets: or-level expressions, so that `in` is not taken as the operator.
  R<ExprPtr> target_list() {
    int line = peek().line;
    auto one = [&]() -> R<ExprPtr> {
      if (!at_op("*")) return bitor_expr();
      ++i_;
      auto star = node(ExprKind::starred, line);
      OW_LET_P(inner, bitor_expr());
      star->a = std::move(inner);
      return deepen(std::move(star));
    };
    OW_LET_P(first, one());
    if (!at_op(",")) {
      if (first->kind == ExprKind::starred)
        return std::unexpected(Failure{{false, "starred assignment target must be in a list or tuple", line}});
      return first;
    }
    auto tuple = node(ExprKind::tuple, line);
    tuple->items.push_back(std::move(first));
    while (accept_op(",")) {
      if (at_word("in")) break;
      OW_LET_P(next, one());
      tuple->items.push_back(std::move(next));
    }
    return deepen(std::move(tuple));
  }

  R<> try_statement(ast::Block& out) {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::try_;
    s->line = peek().line;
    ++i_;
    OW_LET_P(body, block());
    s->body = std::move(body);
    while (at_word("except")) {
      ast::Handler h;
      h.line = peek().line;
      ++i_;
      if (!at_op(":")) {
        OW_LET_P(type, expression());
        h.type = std::move(type);
        if (accept_word("as")) {
          if (peek().kind != Tok::name) return fail_here("invalid syntax");
          h.name = peek().text;
          note_assigned(h.name);
          ++i_;
        }
      }
      OW_LET_P(hb, block());
      h.body = std::move(hb);
      s->handlers.push_back(std::move(h));
    }
    if (!s->handlers.empty() && accept_word("else")) {
      OW_LET_P(orelse, block());
      s->orelse = std::move(orelse);
    }
    if (accept_word("finally")) {
      OW_LET_P(fin, block());
      s->finalbody = std::move(fin);
    }
    if (s->handlers.empty() && s->finalbody.empty()) return fail_here("expected 'except' or 'finally' block");
    out.push_back(std::move(s));
    return {};
  }

  R<> def_statement(ast::Block& out) {
    auto s = std::make_unique<Stmt>();
    s->kind = StmtKind::def;
    s->line = peek().line;
    ++i_;
    if (peek().kind != Tok::name || is_keyword(peek().text)) return fail_here("invalid syntax");
    auto fn = std::make_shared<ast::FunctionDef>();
    fn->name = peek().text;
    note_assigned(fn->name);
    ++i_;
    OW_TRY_P(expect_op("("));
    std::set<std::string> params;
    OW_TRY_P(parameters(*fn, ")", params, true));
    OW_TRY_P(expect_op(")"));
    if (accept_op("->")) {
      OW_LET_P(annotation, expression());
      (void)annotation;
    }
    locals_.emplace_back(params.begin(), params.end());
    globals_.emplace_back();
    nonlocals_.emplace_back();
    ++functions_;
    int saved_loops = loops_;
    loops_ = 0;
    auto body = block();
    loops_ = saved_loops;
    --functions_;
    std::set<std::string> assigned = std::move(locals_.back());
    std::set<std::string> declared = std::move(globals_.back());
    fn->nonlocals.assign(nonlocals_.back().begin(), nonlocals_.back().end());
    nonlocals_.pop_back();
    locals_.pop_back();
    globals_.pop_back();
    if (!body) return std::unexpected(body.error());
    fn->body = std::move(*body);
    for (const auto& name : assigned)
      if (!declared.contains(name)) fn->locals.push_back(name);
    s->function = std::move(fn);
    out.push_back(std::move(s));
    return {};
  }

  // ---- expressions

  // A comma-separated list: a tuple when it has a comma. `starred_ok` allows nothing more;
  // the name is kept for the unpacking forms a later language level adds.
  R<ExprPtr> expression_list(bool /*assignment_side*/ = false) {
    int line = peek().line;
    OW_LET_P(first, starred_or_expression());
    if (!at_op(",")) {
      if (first->kind == ExprKind::starred)
        return std::unexpected(Failure{{false, "can't use starred expression here", line}});
      return first;
    }
    auto tuple = node(ExprKind::tuple, line);
    tuple->items.push_back(std::move(first));
    while (accept_op(",")) {
      if (end_of_expression_list()) break;
      OW_LET_P(next, starred_or_expression());
      tuple->items.push_back(std::move(next));
    }
    return deepen(std::move(tuple));
  }

  bool end_of_expression_list() const {
    return peek().kind == Tok::newline || peek().kind == Tok::end || at_op("=") || at_op(")") || at_op(";") ||
           at_op("]") || at_op("}") || at_op(":") || (peek().kind == Tok::op && peek().text.size() >= 2 &&
                                                      peek().text.back() == '=' && peek().text != "==" &&
                                                      peek().text != "<=" && peek().text != ">=" &&
                                                      peek().text != "!=");
  }

  R<ExprPtr> named_expression() { return expression(); }

  R<ExprPtr> expression() {
    OW_TRY_P(enter_nesting());
    Nesting nested(*this);
    int line = peek().line;
    if (at_word("lambda")) return lambda(line);
    if (peek().kind == Tok::name && !is_keyword(peek().text) && peek(1).kind == Tok::op && peek(1).text == ":=") {
      auto w = node(ExprKind::walrus, line);
      w->name = peek().text;
      i_ += 2;
      note_assigned(w->name);
      OW_LET_P(value, expression());
      w->a = std::move(value);
      return deepen(std::move(w));
    }
    OW_LET_P(body, or_test());
    if (!at_word("if")) return body;
    ++i_;
    OW_LET_P(test, or_test());
    if (!accept_word("else")) return fail_here("expected 'else' after 'if' expression");
    OW_LET_P(orelse, expression());
    auto e = node(ExprKind::conditional, line);
    e->a = std::move(body);
    e->b = std::move(test);
    e->c = std::move(orelse);
    return deepen(std::move(e));
  }

  // A parameter list up to `closer`: names with defaults, `*` or `*args` (the names after it
  // keyword-only), `**kwargs`. Annotations only where `annotations` (a `def`).
  R<> parameters(ast::FunctionDef& fn, std::string_view closer, std::set<std::string>& names, bool annotations) {
    bool star = false;
    auto take_name = [&]() -> R<std::string> {
      if (peek().kind != Tok::name || is_keyword(peek().text)) return fail_here("invalid syntax");
      std::string name = peek().text;
      if (!names.insert(name).second) return fail_here("duplicate argument '" + name + "' in function definition");
      ++i_;
      if (annotations && accept_op(":")) {
        OW_LET_P(annotation, expression());
        (void)annotation;
      }
      return name;
    };
    while (!at_op(closer)) {
      if (!fn.varkw.empty()) return fail_here("arguments cannot follow var-keyword argument");
      if (accept_op("**")) {
        OW_LET_P(name, take_name());
        fn.varkw = name;
      } else if (accept_op("*")) {
        if (star) return fail_here("* argument may appear only once");
        star = true;
        if (!at_op(",") && !at_op(closer)) {
          OW_LET_P(name, take_name());
          fn.varargs = name;
        } else if (at_op(closer) || (peek(1).kind == Tok::op && peek(1).text == std::string(closer))) {
          return fail_here("named arguments must follow bare *");
        }
      } else {
        OW_LET_P(param, take_name());
        fn.params.push_back(param);
        if (star) {
          ++fn.kwonly;
          ExprPtr d;
          if (accept_op("=")) {
            OW_LET_P(value, expression());
            d = std::move(value);
          }
          fn.kw_defaults.push_back(std::move(d));
        } else if (accept_op("=")) {
          OW_LET_P(d, expression());
          fn.defaults.push_back(std::move(d));
        } else if (!fn.defaults.empty()) {
          return fail_here("parameter without a default follows parameter with a default");
        }
      }
      if (!accept_op(",")) break;
    }
    return {};
  }

  // An item of a tuple display: `*iterable` or an expression.
  R<ExprPtr> starred_or_expression() {
    if (!at_op("*")) return expression();
    int line = peek().line;
    ++i_;
    auto star = node(ExprKind::starred, line);
    OW_LET_P(inner, bitor_expr());
    star->a = std::move(inner);
    return deepen(std::move(star));
  }

  // `lambda params: expression`, a function whose body returns the expression. Its parameters
  // are its only locals.
  R<ExprPtr> lambda(int line) {
    ++i_;
    auto fn = std::make_shared<ast::FunctionDef>();
    fn->name = "<lambda>";
    std::set<std::string> params;
    OW_TRY_P(parameters(*fn, ":", params, false));
    OW_TRY_P(expect_op(":"));
    OW_LET_P(value, expression());
    auto ret = std::make_unique<Stmt>();
    ret->kind = StmtKind::return_;
    ret->line = line;
    ret->value = std::move(value);
    fn->body.push_back(std::move(ret));
    fn->locals.assign(params.begin(), params.end());
    auto e = node(ExprKind::lambda, line);
    e->function = std::move(fn);
    return deepen(std::move(e));
  }

  // After the element (and value) of a display, at `for`: the clauses, parsed with their
  // targets as the locals of the comprehension's own function. `kind` is "list" or "dict";
  // `name` the function's.
  R<ExprPtr> comprehension(int line, const char* kind, const char* name, ExprPtr element, ExprPtr value) {
    locals_.emplace_back();
    globals_.emplace_back();
    struct Pop {
      Parser& p;
      ~Pop() {
        p.locals_.pop_back();
        p.globals_.pop_back();
      }
    } pop{*this};
    auto loop = node(ExprKind::comprehension_loop, line);
    loop->name = kind;
    loop->a = std::move(element);
    loop->b = std::move(value);
    ExprPtr first_iter;
    while (accept_word("for")) {
      if (at_word("async")) return fail_here("'async' is not supported in tool flows");
      ast::ComprehensionFor clause;
      OW_LET_P(target, target_list());
      OW_TRY_P(check_target(*target));
      clause.target = std::move(target);
      if (!accept_word("in")) return fail_here("invalid syntax");
      OW_LET_P(iter, or_test());
      if (!first_iter) {
        first_iter = std::move(iter);
        iter = node(ExprKind::name, line);
        iter->name = ".0";
      }
      clause.iter = std::move(iter);
      while (at_word("if")) {
        ++i_;
        OW_LET_P(condition, or_test());
        clause.conditions.push_back(std::move(condition));
      }
      loop->fors.push_back(std::move(clause));
    }
    auto fn = std::make_shared<ast::FunctionDef>();
    fn->name = name;
    fn->params.push_back(".0");
    std::set<std::string> assigned = std::move(locals_.back());
    assigned.insert(".0");
    fn->locals.assign(assigned.begin(), assigned.end());
    auto ret = std::make_unique<Stmt>();
    ret->kind = StmtKind::return_;
    ret->line = line;
    ret->value = std::move(loop);
    fn->body.push_back(std::move(ret));
    auto call = node(ExprKind::comprehension, line);
    call->a = std::move(first_iter);
    call->function = std::move(fn);
    return deepen(std::move(call));
  }

  // Where the field starting at text[open] (a '{') closes, skipping brackets and strings.
  static std::size_t field_end(std::string_view text, std::size_t open) {
    int depth = 0;
    char in_string = 0;
    for (std::size_t k = open; k < text.size(); ++k) {
      char c = text[k];
      if (in_string) {
        if (c == in_string) in_string = 0;
      } else if (c == '\'' || c == '"') {
        in_string = c;
      } else if (c == '{' || c == '[' || c == '(') {
        ++depth;
      } else if ((c == '}' || c == ']' || c == ')') && --depth == 0) {
        return k;
      }
    }
    return text.size();
  }

  // An f-string's text (from the lexer: literal braces doubled, fields kept as source).
  R<ExprPtr> fstring(std::string_view text, int line) {
    auto e = node(ExprKind::fstring, line);
    std::string literal;
    auto flush = [&] {
      if (literal.empty()) return;
      auto c = node(ExprKind::constant, line);
      c->constant = make_str(std::move(literal));
      literal.clear();
      e->items.push_back(std::move(c));
    };
    for (std::size_t k = 0; k < text.size();) {
      char c = text[k];
      if ((c == '{' || c == '}') && k + 1 < text.size() && text[k + 1] == c) {
        literal += c;
        k += 2;
        continue;
      }
      if (c != '{') {
        literal += c;
        ++k;
        continue;
      }
      std::size_t close = field_end(text, k);
      if (close >= text.size()) return std::unexpected(Failure{{false, "f-string: expecting '}'", line}});
      OW_TRY_P(fstring_field(text.substr(k + 1, close - k - 1), line, literal));
      flush();
      e->items.push_back(std::move(pending_field_));
      k = close + 1;
    }
    flush();
    return deepen(std::move(e));
  }

  // One replacement field's source: `expression[=][!conversion][:spec]`. A self-documenting
  // `=` puts the expression's text into `literal`.
  R<> fstring_field(std::string_view field, int line, std::string& literal) {
    std::size_t k = 0, depth = 0;
    char in_string = 0;
    for (; k < field.size(); ++k) {
      char c = field[k];
      if (in_string) {
        if (c == in_string) in_string = 0;
      } else if (c == '\'' || c == '"') {
        in_string = c;
      } else if (c == '{' || c == '[' || c == '(') {
        ++depth;
      } else if (c == '}' || c == ']' || c == ')') {
        --depth;
      } else if (depth == 0 && (c == ':' || (c == '!' && (k + 1 >= field.size() || field[k + 1] != '=')))) {
        break;
      }
    }
    std::string_view source = field.substr(0, k);
    std::string conversion;
    std::string_view spec;
    if (k < field.size() && field[k] == '!') {
      std::size_t colon = field.find(':', k);
      conversion = std::string(field.substr(k + 1, colon == std::string_view::npos ? std::string_view::npos
                                                                                  : colon - k - 1));
      if (conversion != "r" && conversion != "s" && conversion != "a")
        return std::unexpected(Failure{{false, "f-string: invalid conversion character: expected 's', 'r', or 'a'",
                                        line}});
      if (colon != std::string_view::npos) spec = field.substr(colon + 1);
    } else if (k < field.size()) {
      spec = field.substr(k + 1);
    }
    bool debug = false;
    std::size_t last = source.find_last_not_of(" \t");
    if (last != std::string_view::npos && source[last] == '=' &&
        (last == 0 || std::string_view("=!<>").find(source[last - 1]) == std::string_view::npos)) {
      debug = true;
      literal += std::string(source);
      source = source.substr(0, last);
    }
    if (source.find_first_not_of(" \t\n") == std::string_view::npos)
      return std::unexpected(Failure{{false, "f-string: empty expression not allowed", line}});
    auto tokens = Lexer("(" + std::string(source) + ")").run();
    if (!tokens) return std::unexpected(Failure{{false, "f-string: " + tokens.error().problem.message, line}});
    for (auto& token : *tokens) token.line = line;
    Parser sub(std::move(*tokens));
    sub.nesting_ = nesting_;
    OW_LET_P(value, sub.expression());
    if (sub.peek().kind != Tok::newline && sub.peek().kind != Tok::end)
      return std::unexpected(Failure{{false, "f-string: invalid syntax", line}});
    auto f = node(ExprKind::formatted, line);
    f->a = std::move(value);
    f->name = debug && conversion.empty() && spec.empty() ? "r" : conversion;
    if (!spec.empty()) {
      OW_LET_P(spec_expr, fstring(spec, line));
      f->b = std::move(spec_expr);
    }
    OW_LET_P(deeper, deepen(std::move(f)));
    pending_field_ = std::move(deeper);
    return {};
  }

  ExprPtr pending_field_;

  R<ExprPtr> boolean_chain(Op op, std::string_view word, R<ExprPtr> (Parser::*next)()) {
    int line = peek().line;
    OW_LET_P(first, (this->*next)());
    if (!at_word(word)) return first;
    auto e = node(ExprKind::boolean, line);
    e->op = op;
    e->items.push_back(std::move(first));
    while (accept_word(word)) {
      OW_LET_P(more, (this->*next)());
      e->items.push_back(std::move(more));
    }
    return deepen(std::move(e));
  }
  R<ExprPtr> or_test() { return boolean_chain(Op::or_, "or", &Parser::and_test); }
  R<ExprPtr> and_test() { return boolean_chain(Op::and_, "and", &Parser::not_test); }

  R<ExprPtr> not_test() {
    if (at_word("not")) {
      OW_TRY_P(enter_nesting());
      Nesting nested(*this);
      int line = peek().line;
      ++i_;
      OW_LET_P(operand, not_test());
      auto e = node(ExprKind::unary, line);
      e->op = Op::not_;
      e->a = std::move(operand);
      return deepen(std::move(e));
    }
    return comparison();
  }

  std::optional<Op> comparison_op() {
    if (peek().kind == Tok::op) {
      static constexpr std::pair<std::string_view, Op> kOps[] = {
          {"==", Op::eq}, {"!=", Op::ne}, {"<", Op::lt}, {"<=", Op::le}, {">", Op::gt}, {">=", Op::ge}};
      for (auto [text, op] : kOps)
        if (peek().text == text) {
          ++i_;
          return op;
        }
      return std::nullopt;
    }
    if (accept_word("in")) return Op::in;
    if (at_word("not") && peek(1).kind == Tok::name && peek(1).text == "in") {
      i_ += 2;
      return Op::not_in;
    }
    if (accept_word("is")) return accept_word("not") ? Op::is_not : Op::is;
    return std::nullopt;
  }

  R<ExprPtr> comparison() {
    int line = peek().line;
    OW_LET_P(first, bitor_expr());
    auto op = comparison_op();
    if (!op) return first;
    auto e = node(ExprKind::compare, line);
    e->items.push_back(std::move(first));
    while (op) {
      e->ops.push_back(*op);
      OW_LET_P(next, bitor_expr());
      e->items.push_back(std::move(next));
      op = comparison_op();
    }
    return deepen(std::move(e));
  }

  using Level = R<ExprPtr> (Parser::*)();
  R<ExprPtr> binary_level(std::initializer_list<std::pair<std::string_view, Op>> ops, Level next) {
    OW_LET_P(left, (this->*next)());
    while (true) {
      std::optional<Op> found;
      if (peek().kind == Tok::op)
        for (auto [text, op] : ops)
          if (peek().text == text) found = op;
      if (!found) return left;
      int line = peek().line;
      ++i_;
      OW_LET_P(right, (this->*next)());
      auto e = node(ExprKind::binary, line);
      e->op = *found;
      e->a = std::move(left);
      e->b = std::move(right);
      OW_LET_P(deeper, deepen(std::move(e)));
      left = std::move(deeper);
    }
  }
  R<ExprPtr> bitor_expr() { return binary_level({{"|", Op::bitor_}}, &Parser::bitxor_expr); }
  R<ExprPtr> bitxor_expr() { return binary_level({{"^", Op::bitxor}}, &Parser::bitand_expr); }
  R<ExprPtr> bitand_expr() { return binary_level({{"&", Op::bitand_}}, &Parser::shift_expr); }
  R<ExprPtr> shift_expr() { return binary_level({{"<<", Op::lshift}, {">>", Op::rshift}}, &Parser::arith_expr); }
  R<ExprPtr> arith_expr() { return binary_level({{"+", Op::add}, {"-", Op::sub}}, &Parser::term); }
  R<ExprPtr> term() {
    return binary_level({{"*", Op::mul}, {"/", Op::div}, {"//", Op::floordiv}, {"%", Op::mod}, {"@", Op::matmul}},
                        &Parser::factor);
  }

  R<ExprPtr> factor() {
    if (peek().kind == Tok::op && (peek().text == "-" || peek().text == "+" || peek().text == "~")) {
      int line = peek().line;
      Op op = peek().text == "-" ? Op::neg : peek().text == "+" ? Op::pos : Op::invert;
      OW_TRY_P(enter_nesting());
      Nesting nested(*this);
      ++i_;
      OW_LET_P(operand, factor());
      auto e = node(ExprKind::unary, line);
      e->op = op;
      e->a = std::move(operand);
      return deepen(std::move(e));
    }
    return power();
  }

  R<ExprPtr> power() {
    int line = peek().line;
    OW_LET_P(base, primary());
    if (!accept_op("**")) return base;
    OW_LET_P(exponent, factor());
    auto e = node(ExprKind::binary, line);
    e->op = Op::pow;
    e->a = std::move(base);
    e->b = std::move(exponent);
    return deepen(std::move(e));
  }

  R<ExprPtr> primary() {
    OW_LET_P(e, atom());
    while (true) {
      int line = peek().line;
      if (accept_op(".")) {
        if (peek().kind != Tok::name) return fail_here("invalid syntax");
        auto a = node(ExprKind::attribute, line);
        a->a = std::move(e);
        a->name = peek().text;
        ++i_;
        OW_LET_P(deeper, deepen(std::move(a)));
        e = std::move(deeper);
      } else if (accept_op("(")) {
        auto call = node(ExprKind::call, line);
        call->a = std::move(e);
        while (!at_op(")")) {
          if (at_op("*") || at_op("**")) {
            bool two = peek().text == "**";
            ++i_;
            auto star = node(ExprKind::starred, peek().line);
            OW_LET_P(inner, expression());
            star->a = std::move(inner);
            OW_LET_P(starred, deepen(std::move(star)));
            if (two) {
              call->keywords.push_back("**");
              call->items.push_back(std::move(starred));
            } else {
              if (std::find(call->keywords.begin(), call->keywords.end(), "**") != call->keywords.end())
                return fail_here("iterable argument unpacking follows keyword argument unpacking");
              // Positional: before the keyword arguments, where the evaluator looks for them.
              call->items.insert(call->items.end() - static_cast<std::ptrdiff_t>(call->keywords.size()),
                                 std::move(starred));
            }
            if (!accept_op(",")) break;
            continue;
          }
          if (peek().kind == Tok::name && peek(1).kind == Tok::op && peek(1).text == "=") {
            std::string name = peek().text;
            i_ += 2;
            if (std::find(call->keywords.begin(), call->keywords.end(), name) != call->keywords.end())
              return fail_here("keyword argument repeated: " + name);
            OW_LET_P(v, expression());
            call->keywords.push_back(name);
            call->items.push_back(std::move(v));
          } else {
            if (!call->keywords.empty())
              return fail_here(std::find(call->keywords.begin(), call->keywords.end(), "**") != call->keywords.end()
                                   ? "positional argument follows keyword argument unpacking"
                                   : "positional argument follows keyword argument");
            OW_LET_P(v, expression());
            if (at_word("for")) {
              // The sole argument may be a bare generator expression: `sum(x for x in xs)`.
              if (!call->items.empty() || !call->keywords.empty())
                return fail_here("Generator expression must be parenthesized");
              OW_LET_P(gen, comprehension(line, "list", "<genexpr>", std::move(v), nullptr));
              v = std::move(gen);
              if (!at_op(")")) return fail_here("Generator expression must be parenthesized");
            }
            call->items.push_back(std::move(v));
          }
          if (!accept_op(",")) break;
        }
        OW_TRY_P(expect_op(")"));
        OW_LET_P(deeper, deepen(std::move(call)));
        e = std::move(deeper);
      } else if (accept_op("[")) {
        auto sub = node(ExprKind::subscript, line);
        sub->a = std::move(e);
        OW_LET_P(index, subscript_list());
        sub->b = std::move(index);
        OW_TRY_P(expect_op("]"));
        OW_LET_P(deeper, deepen(std::move(sub)));
        e = std::move(deeper);
      } else {
        return e;
      }
    }
  }

  R<ExprPtr> subscript_list() {
    int line = peek().line;
    OW_LET_P(first, subscript_item());
    if (!at_op(",")) return first;
    auto tuple = node(ExprKind::tuple, line);
    tuple->items.push_back(std::move(first));
    while (accept_op(",")) {
      if (at_op("]")) break;
      OW_LET_P(next, subscript_item());
      tuple->items.push_back(std::move(next));
    }
    return deepen(std::move(tuple));
  }

  R<ExprPtr> subscript_item() {
    int line = peek().line;
    ExprPtr lower;
    if (!at_op(":")) {
      OW_LET_P(l, expression());
      if (!at_op(":")) return l;
      lower = std::move(l);
    }
    auto slice = node(ExprKind::slice, line);
    slice->a = std::move(lower);
    ++i_;  // ':'
    if (!at_op(":") && !at_op("]") && !at_op(",")) {
      OW_LET_P(u, expression());
      slice->b = std::move(u);
    }
    if (accept_op(":") && !at_op("]") && !at_op(",")) {
      OW_LET_P(s, expression());
      slice->c = std::move(s);
    }
    return deepen(std::move(slice));
  }

  R<ExprPtr> number(const Token& t) {
    std::string digits;
    for (char c : t.text)
      if (c != '_') digits += c;
    auto e = node(ExprKind::constant, t.line);
    auto bad = [&] { return std::unexpected(Failure{{false, "invalid decimal literal", t.line}}); };
    int base = 10;
    std::string_view body = digits;
    if (digits.size() > 1 && digits[0] == '0' && std::isalpha(static_cast<unsigned char>(digits[1]))) {
      char p = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
      base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
      if (base == 0) return bad();
      body.remove_prefix(2);
      if (body.empty()) return bad();
    } else if (digits.find_first_of(".eEjJ") != std::string::npos) {
      if (digits.find_first_of("jJ") != std::string::npos)
        return std::unexpected(Failure{{false, "complex numbers are not supported in a tool flow", t.line}});
      double d = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
      if (p != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range))
        return bad();
      if (ec == std::errc::result_out_of_range) d = std::strtod(digits.c_str(), nullptr);
      e->constant = Value::from_float(d);
      return e;
    }
    if (base == 10 && body.size() > 1 && body[0] == '0' && body.find_first_not_of('0') != std::string_view::npos)
      return std::unexpected(Failure{{false, "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers", t.line}});
    BigInt n = 0;
    for (char c : body) {
      int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
              : std::isalpha(static_cast<unsigned char>(c))
                  ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                  : 99;
      if (d >= base) return bad();
      n = n * base + d;
    }
    e->constant = make_int(n);
    return e;
  }

  R<ExprPtr> atom() {
    const Token& t = peek();
    int line = t.line;
    switch (t.kind) {
      case Tok::number: {
        ++i_;
        return number(t_[i_ - 1]);
      }
      case Tok::fstring: {
        ++i_;
        return fstring(t.text, line);
      }
      case Tok::string: {
        ++i_;
        auto e = node(ExprKind::constant, line);
        e->constant = make_str(t.text);
        return e;
      }
      case Tok::bytes: {
        ++i_;
        auto e = node(ExprKind::constant, line);
        e->constant = make_bytes(t.text);
        return e;
      }
      case Tok::name: {
        if (t.text == "True" || t.text == "False" || t.text == "None") {
          ++i_;
          auto e = node(ExprKind::constant, line);
          if (t.text != "None") e->constant = Value::from_bool(t.text == "True");
          return e;
        }
        if (is_keyword(t.text)) return fail_here("invalid syntax");
        ++i_;
        auto e = node(ExprKind::name, line);
        e->name = t.text;
        return e;
      }
      case Tok::op: {
        if (accept_op("(")) {
          if (accept_op(")")) return node(ExprKind::tuple, line);
          OW_LET_P(first, starred_or_expression());
          if (at_word("for")) {
            // A generator expression, consumed eagerly: it is built as a list.
            OW_LET_P(gen, comprehension(line, "list", "<genexpr>", std::move(first), nullptr));
            OW_TRY_P(expect_op(")"));
            return gen;
          }
          if (first->kind == ExprKind::starred && at_op(")")) return fail_here("cannot use starred expression here");
          if (accept_op(")")) return first;
          auto tuple = node(ExprKind::tuple, line);
          tuple->items.push_back(std::move(first));
          while (accept_op(",")) {
            if (at_op(")")) break;
            OW_LET_P(next, starred_or_expression());
            tuple->items.push_back(std::move(next));
          }
          OW_TRY_P(expect_op(")"));
          return deepen(std::move(tuple));
        }
        if (accept_op("[")) {
          auto list = node(ExprKind::list, line);
          while (!at_op("]")) {
            if (accept_op("*")) {
              auto star = node(ExprKind::starred, line);
              OW_LET_P(inner, bitor_expr());
              star->a = std::move(inner);
              OW_LET_P(starred, deepen(std::move(star)));
              list->items.push_back(std::move(starred));
              if (!accept_op(",")) break;
              continue;
            }
            OW_LET_P(item, expression());
            if (list->items.empty() && at_word("for")) {
              OW_LET_P(comp, comprehension(line, "list", "<listcomp>", std::move(item), nullptr));
              OW_TRY_P(expect_op("]"));
              return comp;
            }
            list->items.push_back(std::move(item));
            if (!accept_op(",")) break;
          }
          OW_TRY_P(expect_op("]"));
          return deepen(std::move(list));
        }
        if (accept_op("{")) {
          auto dict = node(ExprKind::dict, line);
          while (!at_op("}")) {
            if (accept_op("**")) {
              auto star = node(ExprKind::starred, line);
              star->name = "**";
              OW_LET_P(inner, bitor_expr());
              star->a = std::move(inner);
              OW_LET_P(starred, deepen(std::move(star)));
              dict->items.push_back(std::move(starred));
              dict->items.push_back(node(ExprKind::constant, line));
              if (!accept_op(",")) break;
              continue;
            }
            if (dict->items.empty() && at_op("*")) return set_display(line, nullptr);
            OW_LET_P(key, expression());
            if (!accept_op(":")) {
              if (!dict->items.empty()) return fail_here("':' expected after dictionary key");
              return set_display(line, std::move(key));
            }
            OW_LET_P(value, expression());
            if (dict->items.empty() && at_word("for")) {
              OW_LET_P(comp, comprehension(line, "dict", "<dictcomp>", std::move(key), std::move(value)));
              OW_TRY_P(expect_op("}"));
              return comp;
            }
            dict->items.push_back(std::move(key));
            dict->items.push_back(std::move(value));
            if (!accept_op(",")) break;
          }
          OW_TRY_P(expect_op("}"));
          return deepen(std::move(dict));
        }
        if (at_op(")") || at_op("]") || at_op("}")) return fail_here("unmatched '" + t.text + "'");
        return fail_here("invalid syntax");
      }
      case Tok::newline:
      case Tok::end:
        return fail_here("invalid syntax");
      case Tok::indent:
        return fail_here("unexpected indent", true);
      case Tok::dedent:
        return fail_here("invalid syntax");
    }
    return fail_here("invalid syntax");
  }

  // The rest of `{a, *b, ...}` or `{x for ...}` after its first item (null when that is starred).
  R<ExprPtr> set_display(int line, ExprPtr first) {
    auto set = node(ExprKind::set, line);
    if (first) {
      if (at_word("for")) {
        OW_LET_P(comp, comprehension(line, "set", "<setcomp>", std::move(first), nullptr));
        OW_TRY_P(expect_op("}"));
        return comp;
      }
      set->items.push_back(std::move(first));
      if (!accept_op(",")) {
        OW_TRY_P(expect_op("}"));
        return deepen(std::move(set));
      }
    }
    while (!at_op("}")) {
      if (accept_op("*")) {
        auto star = node(ExprKind::starred, line);
        OW_LET_P(inner, bitor_expr());
        star->a = std::move(inner);
        OW_LET_P(starred, deepen(std::move(star)));
        set->items.push_back(std::move(starred));
      } else {
        OW_LET_P(item, expression());
        set->items.push_back(std::move(item));
      }
      if (!accept_op(",")) break;
    }
    OW_TRY_P(expect_op("}"));
    return deepen(std::move(set));
  }

  std::vector<Token> t_;
  std::size_t i_ = 0;
  int loops_ = 0;
  int functions_ = 0;
  int nesting_ = 0;
  std::vector<std::set<std::string>> locals_;
  std::vector<std::set<std::string>> globals_;
  std::vector<std::set<std::string>> nonlocals_;  // per enclosing `def`
};

}  // namespace

std::expected<ast::Module, SyntaxProblem> parse(std::string_view code) {
  auto tokens = Lexer(code).run();
  if (!tokens) return std::unexpected(tokens.error().problem);
  auto module = Parser(std::move(*tokens)).module();
  if (!module) return std::unexpected(module.error().problem);
  return std::move(*module);
}

}  // namespace ow::tool_flow::interp
