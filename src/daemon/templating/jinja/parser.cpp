#include "base/try.hpp"
#include "daemon/templating/jinja/parser.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

#include <fmt/format.h>

namespace ow::daemon::jinja {

namespace {

constexpr std::array<std::string_view, 10> kFilters = {"length", "join",  "default", "trim", "lower",
                                                       "upper",  "replace", "first", "last", "indent"};
constexpr std::array<std::string_view, 7> kTests = {"defined", "undefined", "none", "string",
                                                    "number",  "mapping",   "sequence"};
// Jinja statements outside the subset; named so the error says so instead of "unknown tag".
constexpr std::array<std::string_view, 11> kUnsupportedTags = {"block", "extends", "print", "macro", "include", "from",
                                                               "import", "with", "autoescape", "call", "filter"};

using Kind = Token::Kind;

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::expected<std::shared_ptr<const Template>, Error> run() {
    auto tpl = std::make_shared<Template>();
    auto body = subparse({});
    if (!body) return std::unexpected(body.error());
    tpl->body = std::move(*body);
    if (current().kind != Kind::Eof) return fail("unexpected token " + describe(current()));
    return tpl;
  }

 private:
  template <class T>
  using Parsed = std::expected<T, Error>;

  const Token& current() const { return tokens_[std::min(index_, tokens_.size() - 1)]; }
  const Token& look() const { return tokens_[std::min(index_ + 1, tokens_.size() - 1)]; }
  const Token& advance() {
    const Token& t = current();
    if (index_ + 1 < tokens_.size()) ++index_;
    return t;
  }
  bool is_name(const Token& t, std::string_view value) const { return t.kind == Kind::Name && t.text == value; }
  bool is_op(const Token& t, std::string_view op) const { return t.kind == Kind::Operator && t.text == op; }

  std::unexpected<Error> fail(std::string message, std::uint32_t line = 0) const {
    return std::unexpected(Error{std::move(message), line == 0 ? current().line : line});
  }

  static std::string describe(const Token& t) {
    switch (t.kind) {
      case Kind::VariableEnd: return "'end of print statement'";
      case Kind::BlockEnd: return "'end of statement block'";
      case Kind::VariableBegin: return "'begin of print statement'";
      case Kind::BlockBegin: return "'begin of statement block'";
      case Kind::Eof: return "'end of template'";
      case Kind::Data: return "'template data'";
      case Kind::String: return "string";
      default: return "'" + t.text + "'";
    }
  }

  Parsed<void> expect(Kind kind, std::string_view text = {}) {
    const Token& t = current();
    if (t.kind != kind || (!text.empty() && t.text != text)) {
      std::string wanted = kind == Kind::BlockEnd      ? "'end of statement block'"
                           : kind == Kind::VariableEnd ? "'end of print statement'"
                           : kind == Kind::Name        ? (text.empty() ? std::string("name") : "'" + std::string(text) + "'")
                                                       : "'" + std::string(text) + "'";
      if (t.kind == Kind::Eof) return fail("unexpected end of template, expected " + wanted);
      return fail("expected token " + wanted + ", got " + describe(t));
    }
    advance();
    return {};
  }

  Parsed<Body> subparse(std::initializer_list<std::string_view> end_tags) {
    Body body;
    while (current().kind != Kind::Eof) {
      const Token& t = current();
      if (t.kind == Kind::Data) {
        Stmt s;
        s.kind = Stmt::Kind::Data;
        s.line = t.line;
        s.text = t.text;
        body.push_back(std::move(s));
        advance();
      } else if (t.kind == Kind::VariableBegin) {
        advance();
        auto expr = parse_tuple(true);
        if (!expr) return std::unexpected(expr.error());
        Stmt s;
        s.kind = Stmt::Kind::Output;
        s.line = (*expr)->line;
        s.expr = std::move(*expr);
        body.push_back(std::move(s));
        OW_TRY(expect(Kind::VariableEnd));
      } else if (t.kind == Kind::BlockBegin) {
        advance();
        for (std::string_view end : end_tags) {
          if (is_name(current(), end)) return body;
        }
        auto stmt = OW_TRY(parse_statement());
        body.push_back(std::move(stmt));
        OW_TRY(expect(Kind::BlockEnd));
      } else {
        return fail("unexpected token " + describe(t));
      }
    }
    return body;
  }

  Parsed<Body> parse_statements(std::initializer_list<std::string_view> end_tags, bool drop_needle) {
    if (is_op(current(), ":")) advance();
    OW_TRY(expect(Kind::BlockEnd));
    auto body = subparse(end_tags);
    if (!body) return body;
    if (current().kind == Kind::Eof) {
      std::string wanted;
      for (std::string_view end : end_tags) wanted += (wanted.empty() ? "'" : " or '") + std::string(end) + "'";
      return fail("unexpected end of template, expected " + wanted);
    }
    if (drop_needle) advance();
    return body;
  }

  Parsed<Stmt> parse_statement() {
    const Token& t = current();
    if (t.kind != Kind::Name) return fail("tag name expected");
    if (t.text == "if") return parse_if();
    if (t.text == "for") return parse_for();
    if (t.text == "set") return parse_set();
    if (std::find(kUnsupportedTags.begin(), kUnsupportedTags.end(), t.text) != kUnsupportedTags.end()) {
      return fail(fmt::format("the '{}' tag is not supported; use transclude() to include another template", t.text));
    }
    return fail(fmt::format("encountered unknown tag '{}'", t.text));
  }

  Parsed<Stmt> parse_if() {
    Stmt s;
    s.kind = Stmt::Kind::If;
    s.line = advance().line;
    std::uint32_t branch_line = s.line;
    while (true) {
      auto test = OW_TRY(parse_tuple(false));
      auto body = OW_TRY(parse_statements({"elif", "else", "endif"}, false));
      s.branches.push_back(IfBranch{std::move(test), branch_line, std::move(body)});
      const Token& end = advance();
      if (end.text == "elif") {
        branch_line = current().line;
        continue;
      }
      if (end.text == "else") {
        auto else_body = OW_TRY(parse_statements({"endif"}, true));
        s.branches.push_back(IfBranch{nullptr, end.line, std::move(else_body)});
      }
      break;
    }
    return s;
  }

  Parsed<std::string> parse_target_name() {
    const Token& t = current();
    if (t.kind != Kind::Name) return fail("expected a name to assign to, got " + describe(t));
    if (t.text == "true" || t.text == "false" || t.text == "True" || t.text == "False" || t.text == "none" ||
        t.text == "None") {
      return fail("can't assign to 'const'");
    }
    std::string name = t.text;
    advance();
    if (is_op(current(), ",")) return fail("tuple unpacking is not supported");
    return name;
  }

  Parsed<Stmt> parse_for() {
    Stmt s;
    s.kind = Stmt::Kind::For;
    s.line = advance().line;
    auto target = OW_TRY(parse_target_name());
    s.text = std::move(target);
    OW_TRY(expect(Kind::Name, "in"));
    auto iterable = OW_TRY(parse_tuple(false));
    s.expr = std::move(iterable);
    if (is_name(current(), "if")) return fail("loop filters are not supported");
    if (is_name(current(), "recursive")) return fail("recursive loops are not supported");
    auto body = parse_statements({"endfor", "else"}, false);
    if (!body) return std::unexpected(body.error());
    s.body = std::move(*body);
    if (advance().text == "else") {
      auto else_body = parse_statements({"endfor"}, true);
      if (!else_body) return std::unexpected(else_body.error());
      s.else_body = std::move(*else_body);
    }
    return s;
  }

  Parsed<Stmt> parse_set() {
    Stmt s;
    s.line = advance().line;
    if (current().kind == Kind::Name && is_op(look(), ".")) {
      s.kind = Stmt::Kind::SetAttribute;
      s.text = advance().text;
      advance();
      if (current().kind != Kind::Name) return fail("expected token 'name', got " + describe(current()));
      s.attribute = advance().text;
    } else {
      s.kind = Stmt::Kind::Set;
      auto target = OW_TRY(parse_target_name());
      s.text = std::move(target);
    }
    if (!is_op(current(), "=")) return fail("block assignments are not supported");
    advance();
    auto value = OW_TRY(parse_tuple(true));
    s.expr = std::move(value);
    return s;
  }

  // A single expression; tuples are outside the subset.
  Parsed<ExprPtr> parse_tuple(bool with_condexpr) {
    auto expr = parse_expression(with_condexpr);
    if (!expr) return expr;
    if (is_op(current(), ",")) return fail("tuples are not supported");
    return expr;
  }

  Parsed<ExprPtr> parse_expression(bool with_condexpr) {
    auto expr = parse_or();
    if (!expr) return expr;
    if (with_condexpr && is_name(current(), "if")) return fail("conditional expressions are not supported");
    return expr;
  }

  static ExprPtr make(Expr::Kind kind, std::uint32_t line) {
    auto e = std::make_unique<Expr>();
    e->kind = kind;
    e->line = line;
    return e;
  }

  Parsed<ExprPtr> parse_binary_chain(Expr::Kind kind, std::string_view keyword, Parsed<ExprPtr> (Parser::*next)()) {
    std::uint32_t line = current().line;
    auto left = (this->*next)();
    if (!left) return left;
    while (is_name(current(), keyword)) {
      advance();
      auto right = (this->*next)();
      if (!right) return right;
      auto node = make(kind, line);
      node->subject = std::move(*left);
      node->other = std::move(*right);
      *left = std::move(node);
      line = current().line;
    }
    return left;
  }

  Parsed<ExprPtr> parse_or() { return parse_binary_chain(Expr::Kind::Or, "or", &Parser::parse_and); }
  Parsed<ExprPtr> parse_and() { return parse_binary_chain(Expr::Kind::And, "and", &Parser::parse_not); }

  Parsed<ExprPtr> parse_not() {
    if (is_name(current(), "not")) {
      std::uint32_t line = advance().line;
      auto operand = parse_not();
      if (!operand) return operand;
      auto node = make(Expr::Kind::Not, line);
      node->subject = std::move(*operand);
      return node;
    }
    return parse_compare();
  }

  Parsed<ExprPtr> parse_compare() {
    std::uint32_t line = current().line;
    auto first = parse_math1();
    if (!first) return first;
    std::vector<std::pair<CompareOp, ExprPtr>> ops;
    while (true) {
      const Token& t = current();
      std::optional<CompareOp> op;
      if (t.kind == Kind::Operator) {
        if (t.text == "==") op = CompareOp::eq;
        else if (t.text == "!=") op = CompareOp::ne;
        else if (t.text == "<") op = CompareOp::lt;
        else if (t.text == "<=") op = CompareOp::le;
        else if (t.text == ">") op = CompareOp::gt;
        else if (t.text == ">=") op = CompareOp::ge;
        if (op) advance();
      } else if (is_name(t, "in")) {
        op = CompareOp::in;
        advance();
      } else if (is_name(t, "not") && is_name(look(), "in")) {
        op = CompareOp::not_in;
        advance();
        advance();
      }
      if (!op) break;
      auto operand = parse_math1();
      if (!operand) return operand;
      ops.emplace_back(*op, std::move(*operand));
      line = current().line;
    }
    if (ops.empty()) return first;
    auto node = make(Expr::Kind::Compare, line);
    node->subject = std::move(*first);
    node->comparisons = std::move(ops);
    return node;
  }

  Parsed<ExprPtr> parse_math1() {
    std::uint32_t line = current().line;
    auto left = parse_concat();
    if (!left) return left;
    while (is_op(current(), "+") || is_op(current(), "-")) {
      if (is_op(current(), "-")) return fail("the '-' operator is not supported");
      advance();
      auto right = parse_concat();
      if (!right) return right;
      auto node = make(Expr::Kind::Add, line);
      node->subject = std::move(*left);
      node->other = std::move(*right);
      *left = std::move(node);
      line = current().line;
    }
    return left;
  }

  Parsed<ExprPtr> parse_concat() {
    std::uint32_t line = current().line;
    auto first = parse_math2();
    if (!first) return first;
    if (!is_op(current(), "~")) return first;
    auto node = make(Expr::Kind::Concat, line);
    node->items.push_back(std::move(*first));
    while (is_op(current(), "~")) {
      advance();
      auto next = parse_math2();
      if (!next) return next;
      node->items.push_back(std::move(*next));
    }
    return node;
  }

  Parsed<ExprPtr> parse_math2() {
    auto operand = parse_unary(true);
    if (!operand) return operand;
    for (std::string_view op : {"*", "/", "//", "%", "**"}) {
      if (is_op(current(), op)) return fail(fmt::format("the '{}' operator is not supported", op));
    }
    return operand;
  }

  Parsed<ExprPtr> parse_unary(bool with_filter) {
    std::uint32_t line = current().line;
    Parsed<ExprPtr> node;
    if (is_op(current(), "-")) {
      advance();
      auto operand = parse_unary(false);
      if (!operand) return operand;
      auto neg = make(Expr::Kind::Neg, line);
      neg->subject = std::move(*operand);
      node = std::move(neg);
    } else if (is_op(current(), "+")) {
      return fail("the unary '+' operator is not supported");
    } else {
      node = parse_primary();
      if (!node) return node;
    }
    node = parse_trailers(std::move(*node), false);
    if (!node || !with_filter) return node;
    return parse_trailers(std::move(*node), true);
  }

  Parsed<ExprPtr> parse_primary() {
    const Token& t = current();
    if (t.kind == Kind::Name) {
      ExprPtr node = make(Expr::Kind::Literal, t.line);
      if (t.text == "true" || t.text == "True") {
        node->literal = Value::boolean(true);
      } else if (t.text == "false" || t.text == "False") {
        node->literal = Value::boolean(false);
      } else if (t.text == "none" || t.text == "None") {
        node->literal = Value::none();
      } else {
        node->kind = Expr::Kind::Name;
        node->name = t.text;
      }
      advance();
      return node;
    }
    if (t.kind == Kind::String) {
      ExprPtr node = make(Expr::Kind::Literal, t.line);
      std::string text;
      while (current().kind == Kind::String) text += advance().text;
      node->literal = Value::string(std::move(text));
      return node;
    }
    if (t.kind == Kind::Integer) {
      ExprPtr node = make(Expr::Kind::Literal, t.line);
      node->literal = Value::integer(t.integer);
      advance();
      return node;
    }
    if (t.kind == Kind::Float) return fail("float literals are not supported");
    if (is_op(t, "(")) {
      advance();
      if (is_op(current(), ")")) return fail("tuples are not supported");
      auto inner = parse_tuple(true);
      if (!inner) return inner;
      OW_TRY(expect(Kind::Operator, ")"));
      return inner;
    }
    if (is_op(t, "[")) return parse_list();
    if (is_op(t, "{")) return fail("dict literals are not supported");
    return fail("unexpected " + describe(t));
  }

  Parsed<ExprPtr> parse_list() {
    ExprPtr node = make(Expr::Kind::List, advance().line);
    while (!is_op(current(), "]")) {
      if (!node->items.empty()) {
        OW_TRY(expect(Kind::Operator, ","));
        if (is_op(current(), "]")) break;
      }
      auto item = parse_expression(true);
      if (!item) return item;
      node->items.push_back(std::move(*item));
    }
    OW_TRY(expect(Kind::Operator, "]"));
    return node;
  }

  // What may follow an operand: subscripts and calls (postfix), or filters, tests and calls.
  Parsed<ExprPtr> parse_trailers(ExprPtr node, bool filters) {
    while (true) {
      Parsed<ExprPtr> next;
      if (!filters && (is_op(current(), ".") || is_op(current(), "["))) {
        next = parse_subscript(std::move(node));
      } else if (filters && is_op(current(), "|")) {
        next = parse_filter(std::move(node));
      } else if (filters && is_name(current(), "is")) {
        next = parse_test(std::move(node));
      } else if (is_op(current(), "(")) {
        next = parse_call(std::move(node));
      } else {
        return node;
      }
      if (!next) return next;
      node = std::move(*next);
    }
  }

  Parsed<ExprPtr> parse_subscript(ExprPtr node) {
    const Token& t = advance();
    if (t.text == ".") {
      const Token& attr = current();
      if (attr.kind == Kind::Name) {
        ExprPtr get = make(Expr::Kind::GetAttr, t.line);
        get->subject = std::move(node);
        get->name = attr.text;
        advance();
        return get;
      }
      if (attr.kind != Kind::Integer) return fail("expected name or number", attr.line);
      ExprPtr key = make(Expr::Kind::Literal, attr.line);
      key->literal = Value::integer(attr.integer);
      advance();
      ExprPtr get = make(Expr::Kind::GetItem, t.line);
      get->subject = std::move(node);
      get->other = std::move(key);
      return get;
    }
    if (is_op(current(), "]") || is_op(current(), ":")) return fail("slices are not supported");
    auto key = parse_expression(true);
    if (!key) return key;
    if (is_op(current(), ":")) return fail("slices are not supported");
    if (is_op(current(), ",")) return fail("tuples are not supported");
    OW_TRY(expect(Kind::Operator, "]"));
    ExprPtr get = make(Expr::Kind::GetItem, t.line);
    get->subject = std::move(node);
    get->other = std::move(*key);
    return get;
  }

  // Positional arguments, then keyword arguments when allowed.
  Parsed<void> parse_call_args(Expr& node, bool keywords_allowed) {
    const std::uint32_t open_line = current().line;
    advance();
    bool need_comma = false;
    while (!is_op(current(), ")")) {
      if (need_comma) {
        if (auto ok = expect(Kind::Operator, ","); !ok) return ok;
        if (is_op(current(), ")")) break;
      }
      if (is_op(current(), "*") || is_op(current(), "**")) return fail("argument unpacking is not supported");
      if (current().kind == Kind::Name && is_op(look(), "=")) {
        if (!keywords_allowed) return fail("keyword arguments are only supported for namespace()");
        std::string key = advance().text;
        advance();
        auto value = OW_TRY(parse_expression(true));
        node.keywords.emplace_back(std::move(key), std::move(value));
      } else {
        if (!node.keywords.empty()) return fail("invalid syntax for function call expression", open_line);
        auto value = OW_TRY(parse_expression(true));
        node.items.push_back(std::move(value));
      }
      need_comma = true;
    }
    return expect(Kind::Operator, ")");
  }

  Parsed<ExprPtr> parse_call(ExprPtr callee) {
    ExprPtr call = make(Expr::Kind::Call, current().line);
    call->subject = std::move(callee);
    OW_TRY(parse_call_args(*call, true));
    return call;
  }

  Parsed<std::string> dotted_name() {
    if (current().kind != Kind::Name) return fail("expected token 'name', got " + describe(current()));
    std::string name = advance().text;
    while (is_op(current(), ".")) {
      advance();
      if (current().kind != Kind::Name) return fail("expected token 'name', got " + describe(current()));
      name += "." + advance().text;
    }
    return name;
  }

  Parsed<ExprPtr> parse_filter(ExprPtr subject) {
    advance();
    const std::uint32_t line = current().line;
    auto name = dotted_name();
    if (!name) return std::unexpected(name.error());
    if (!is_known_filter(*name)) return fail(fmt::format("no filter named '{}'", *name), line);
    ExprPtr node = make(Expr::Kind::Filter, line);
    node->subject = std::move(subject);
    node->name = std::move(*name);
    if (is_op(current(), "(")) {
      OW_TRY(parse_call_args(*node, false));
    }
    return node;
  }

  Parsed<ExprPtr> parse_test(ExprPtr subject) {
    const std::uint32_t line = advance().line;
    bool negated = false;
    if (is_name(current(), "not")) {
      advance();
      negated = true;
    }
    auto name = dotted_name();
    if (!name) return std::unexpected(name.error());
    if (!is_known_test(*name)) return fail(fmt::format("no test named '{}'", *name), line);
    ExprPtr node = make(Expr::Kind::Test, line);
    node->subject = std::move(subject);
    node->name = std::move(*name);
    const Token& t = current();
    const bool argument_follows =
        is_op(t, "(") || ((t.kind == Kind::Name || t.kind == Kind::String || t.kind == Kind::Integer ||
                           t.kind == Kind::Float || is_op(t, "[") || is_op(t, "{")) &&
                          !is_name(t, "else") && !is_name(t, "or") && !is_name(t, "and"));
    if (argument_follows) {
      if (is_name(t, "is")) return fail("You cannot chain multiple tests with is");
      return fail(fmt::format("the '{}' test takes no arguments", node->name));
    }
    if (!negated) return node;
    ExprPtr not_node = make(Expr::Kind::Not, line);
    not_node->subject = std::move(node);
    return not_node;
  }

  std::vector<Token> tokens_;
  std::size_t index_ = 0;
};

}  // namespace

bool is_known_filter(std::string_view name) { return std::find(kFilters.begin(), kFilters.end(), name) != kFilters.end(); }
bool is_known_test(std::string_view name) { return std::find(kTests.begin(), kTests.end(), name) != kTests.end(); }

std::expected<std::shared_ptr<const Template>, Error> compile(std::string_view source) {
  auto tokens = OW_TRY(tokenize(source));
  return Parser(std::move(tokens)).run();
}

}  // namespace ow::daemon::jinja
