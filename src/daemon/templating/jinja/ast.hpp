// The compiled form of a template: statements and expressions, each with the line Jinja would
// report for it, so that errors name the same line as the reference implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/templating/jinja/value.hpp"

namespace ow::daemon::jinja {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class CompareOp { eq, ne, lt, le, gt, ge, in, not_in };

struct Expr {
  enum class Kind { Literal, Name, List, GetAttr, GetItem, Call, Filter, Test, Not, Neg, And, Or, Compare, Concat, Add };
  Kind kind = Kind::Literal;
  std::uint32_t line = 0;
  Value literal;                    // Literal
  std::string name;                 // Name; GetAttr attribute; Filter and Test name
  ExprPtr subject;                  // GetAttr, GetItem, Call, Filter, Test, Not, Neg; And, Or, Add: left
  ExprPtr other;                    // GetItem key; And, Or, Add: right
  std::vector<ExprPtr> items;       // List items; Call, Filter, Test arguments; Concat operands
  std::vector<std::pair<std::string, ExprPtr>> keywords;   // Call
  std::vector<std::pair<CompareOp, ExprPtr>> comparisons;  // Compare: subject op item op item...
};

struct Stmt;
using Body = std::vector<Stmt>;

struct IfBranch {
  ExprPtr test;   // null for else
  std::uint32_t line = 0;
  Body body;
};

struct Stmt {
  enum class Kind { Data, Output, If, For, Set, SetAttribute };
  Kind kind = Kind::Data;
  std::uint32_t line = 0;
  std::string text;                 // Data; For, Set target name; SetAttribute namespace name
  std::string attribute;            // SetAttribute
  ExprPtr expr;                     // Output, Set, SetAttribute value; For iterable
  std::vector<IfBranch> branches;   // If
  Body body;                        // For
  Body else_body;                   // For
};

struct Template {
  Body body;
};

}  // namespace ow::daemon::jinja
