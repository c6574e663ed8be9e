// The parsed form of a template: expressions, statements and the template itself.
// Names and text are views into the template's source, which the Template owns.
#ifndef TRAMET_UI_TEMPLATES_AST_HPP_
#define TRAMET_UI_TEMPLATES_AST_HPP_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "templates/token.hpp"

namespace drovik_tramet_ui::templates {

struct Expr;
using ExprPtr = std::unique_ptr<Expr>;

enum class ArithmeticOp : std::uint8_t { add, subtract, multiply, divide, floor_divide, modulo, concat };
enum class CompareOp : std::uint8_t { eq, ne, lt, le, gt, ge, in, not_in };

enum class FilterKind : std::uint8_t {
  safe, escape, default_value, upper, lower, trim, length, replace, join
};

enum class TestKind : std::uint8_t {
  defined, undefined, none, boolean, number, string, mapping, sequence, odd, even
};

struct LiteralExpr {
  nlohmann::json value;
};

struct NameExpr {
  std::string_view name;
};

struct AttributeExpr {  // object.name
  ExprPtr object;
  std::string_view name;
};

struct IndexExpr {  // object[index], and object.0
  ExprPtr object;
  ExprPtr index;
};

struct NegateExpr {  // -operand, or +operand when `plus`
  ExprPtr operand;
  bool plus = false;
};

struct NotExpr {
  ExprPtr operand;
};

// a and b and c / a or b or c, kept flat so long chains do not nest.
struct LogicalExpr {
  bool is_and = false;
  std::vector<ExprPtr> operands;
};

// first op1 x1 op2 x2 ..., evaluated left to right; operators of one precedence level.
struct ArithmeticExpr {
  ExprPtr first;
  std::vector<std::pair<ArithmeticOp, ExprPtr>> rest;
};

// first op1 x1 op2 x2 ...: true when every neighbouring pair compares true.
struct CompareExpr {
  ExprPtr first;
  std::vector<std::pair<CompareOp, ExprPtr>> rest;
};

struct FilterExpr {
  ExprPtr operand;
  FilterKind filter;
  std::vector<ExprPtr> args;
};

struct TestExpr {  // operand is [not] name
  ExprPtr operand;
  TestKind test;
  bool negated = false;
};

struct Argument {
  std::string_view keyword;  // empty for a positional argument
  ExprPtr value;
};

struct CallExpr {  // macro(args), module.macro(args), super()
  ExprPtr callee;
  std::vector<Argument> args;
};

struct Expr {
  SourceLocation where;
  std::variant<LiteralExpr, NameExpr, AttributeExpr, IndexExpr, NegateExpr, NotExpr, LogicalExpr,
               ArithmeticExpr, CompareExpr, FilterExpr, TestExpr, CallExpr>
      node;
};

struct Node;
using Body = std::vector<Node>;

struct TextNode {
  std::string_view text;
};

struct OutputNode {
  ExprPtr expr;
};

struct IfNode {
  std::vector<std::pair<ExprPtr, Body>> branches;  // if, then each elif
  Body otherwise;
};

struct ForNode {
  std::string_view variable;
  ExprPtr iterable;
  Body body;
  Body otherwise;  // rendered when the iterable is empty
};

struct SetNode {
  std::string_view name;
  ExprPtr value;
};

struct IncludeNode {
  std::string target;
};

struct BlockNode {
  std::string_view name;
  Body body;
};

struct Node {
  SourceLocation where;
  std::variant<TextNode, OutputNode, std::unique_ptr<IfNode>, std::unique_ptr<ForNode>, SetNode,
               IncludeNode, std::unique_ptr<BlockNode>>
      node;
};

struct MacroParam {
  std::string_view name;
  ExprPtr default_value;  // null when the parameter has no default
};

struct MacroNode {
  std::string_view name;
  std::vector<MacroParam> params;
  Body body;
};

// {% import "target" as alias %} or {% from "target" import name [as alias], ... %}.
struct Import {
  SourceLocation where;
  std::string target;
  std::string_view alias;                                         // whole-module import
  std::vector<std::pair<std::string_view, std::string_view>> names;  // macro, bound as
  bool whole_module = false;
};

// One parsed template. Built once, then only read, so any number of threads may render it.
// `source` must not change after parsing: every view in the tree points into it, and a
// Template is held through a unique_ptr so its address (and its source's) never moves.
struct Template {
  std::string name;
  std::string source;
  bool autoescape = false;
  Body body;
  bool has_parent = false;
  std::string parent;
  SourceLocation parent_where;
  std::map<std::string_view, const BlockNode*> blocks;  // every block, nested ones included
  std::map<std::string_view, std::unique_ptr<MacroNode>> macros;
  std::vector<Import> imports;  // bound for the whole template, wherever they appear
};

using TemplateMap = std::map<std::string, std::unique_ptr<const Template>, std::less<>>;

}  // namespace drovik_tramet_ui::templates

#endif  // TRAMET_UI_TEMPLATES_AST_HPP_
