/*
 * Builds a template's tree of nodes and expressions from its tokens by recursive descent. The
 * source is lexed first, then the parse_body loop turns text and output tags into nodes and passes
 * block tags to one function per statement, which may call parse_body again for a nested body.
 * Expressions go down a ladder of functions from "or" to postfix chains, the loosest binding
 * first. Ordinary statements are appended to the current body, the parent, macros and imports are
 * recorded on the Template, and blocks go to both places. A function that fails sets error_ and
 * returns false or null, which its callers pass straight up.
 */
#include "templates/parser.hpp"

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "templates/limits.hpp"

namespace drovik_tramet_ui::templates {
namespace {

using Kind = Token::Kind;

// One row of kFilters. The argument counts leave out the filtered value itself, so "x|replace('a',
// 'b')" has two.
struct FilterInfo {
  std::string_view name;
  FilterKind kind;
  std::size_t min_args;
  std::size_t max_args;
};

// Several names can share a kind, as "e" and "escape" do. Names are matched exactly, including
// case.
constexpr FilterInfo kFilters[] = {
    {"safe", FilterKind::safe, 0, 0},          {"escape", FilterKind::escape, 0, 0},
    {"e", FilterKind::escape, 0, 0},           {"default", FilterKind::default_value, 0, 2},
    {"d", FilterKind::default_value, 0, 2},    {"upper", FilterKind::upper, 0, 0},
    {"lower", FilterKind::lower, 0, 0},        {"trim", FilterKind::trim, 0, 1},
    {"length", FilterKind::length, 0, 0},      {"count", FilterKind::length, 0, 0},
    {"replace", FilterKind::replace, 2, 3},    {"join", FilterKind::join, 0, 1},
};

struct TestInfo {
  std::string_view name;
  TestKind kind;
};

constexpr TestInfo kTests[] = {
    {"defined", TestKind::defined}, {"undefined", TestKind::undefined},
    {"none", TestKind::none},       {"boolean", TestKind::boolean},
    {"number", TestKind::number},   {"string", TestKind::string},
    {"mapping", TestKind::mapping}, {"sequence", TestKind::sequence},
    {"odd", TestKind::odd},         {"even", TestKind::even},
};

// Words that cannot serve as a variable, macro, block or parameter name because the expression
// grammar gives them a meaning. Attribute names after a dot are not checked against this list.
bool is_keyword(std::string_view name) {
  return name == "and" || name == "or" || name == "not" || name == "in" || name == "is" ||
         name == "if" || name == "else";
}

// Tags that never start a statement. parse_body uses the list to report a stray one as unexpected
// rather than unknown; "endraw" is here because the lexer consumes the ones that close a raw
// block.
bool is_end_tag(std::string_view tag) {
  return tag == "elif" || tag == "else" || tag == "endif" || tag == "endfor" ||
         tag == "endblock" || tag == "endmacro" || tag == "endraw" || tag == "endset";
}

std::string describe(const Token& token) {
  switch (token.kind) {
    case Kind::end: return "end of template";
    case Kind::text: return "text";
    case Kind::string: return "a string";
    default: return "'" + std::string(token.text) + "'";
  }
}

// Decodes a string literal's text (quotes included) into its value.
std::string decode_string(std::string_view literal) {
  // The lexer emits a string token only with both quotes present, so the text has at least two
  // bytes.
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  std::string out;
  out.reserve(inner.size());
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] != '\\' || i + 1 >= inner.size()) {
      out.push_back(inner[i]);
      continue;
    }
    const char c = inner[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '0': out.push_back('\0'); break;
      case '\\': case '\'': case '"': out.push_back(c); break;
      default:
        // An unknown escape keeps its backslash: "\d" stays two characters.
        out.push_back('\\');
        out.push_back(c);
    }
  }
  return out;
}

// Holds the state of one parse and serves a single run(). References to tokens stay valid across
// next() because tokens_ is not changed after construction; many functions rely on this when they
// read token.where after moving on.
class Parser {
 public:
  Parser(Template& tmpl, std::vector<Token> tokens) : tmpl_(tmpl), tokens_(std::move(tokens)) {}

  std::optional<SyntaxError> run() {
    std::string_view found;
    if (!parse_body(tmpl_.body, {}, found, "", {})) return std::move(error_);
    return std::nullopt;
  }

 private:
  // RAII depth counter for one kind of nesting; `ok` is false once the bound is passed.
  class Depth {
   public:
    // Counts even when the bound is exceeded, and the destructor undoes it, so an early return
    // leaves the counter as it was.
    explicit Depth(int& counter) : counter_(counter) { ++counter_; }
    ~Depth() { --counter_; }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;
    bool ok() const { return counter_ <= kMaxNesting; }

   private:
    int& counter_;
  };

  // Looking past the last token returns that token, which is the end token the lexer appends on
  // success. tokens_ must therefore not be empty.
  const Token& look(std::size_t ahead = 0) const {
    const std::size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  const Token& next() {
    const Token& t = look();
    if (pos_ + 1 < tokens_.size()) ++pos_;
    return t;
  }
  bool next_if(Kind kind) {
    if (look().kind != kind) return false;
    next();
    return true;
  }
  bool next_if_name(std::string_view name) {
    if (look().kind != Kind::name || look().text != name) return false;
    next();
    return true;
  }

  bool fail(SourceLocation where, std::string message) {
    // The first error is kept, so a later call cannot replace it.
    if (!error_) error_ = SyntaxError{std::move(message), where};
    return false;
  }
  ExprPtr fail_expr(SourceLocation where, std::string message) {
    fail(where, std::move(message));
    return nullptr;
  }
  bool expect(Kind kind, std::string_view what) {
    if (next_if(kind)) return true;
    return fail(look().where, "expected " + std::string(what) + ", got " + describe(look()));
  }
  bool expect_name(std::string_view what, std::string_view& out) {
    if (look().kind != Kind::name || is_keyword(look().text)) {
      return fail(look().where, "expected " + std::string(what) + ", got " + describe(look()));
    }
    out = next().text;
    return true;
  }
  bool expect_keyword(std::string_view keyword) {
    if (next_if_name(keyword)) return true;
    return fail(look().where, "expected '" + std::string(keyword) + "', got " + describe(look()));
  }
  // Accepts a literal only, so the targets of include, extends, import and from are fixed when the
  // template is parsed.
  bool expect_string(std::string& out) {
    if (look().kind != Kind::string) {
      return fail(look().where, "expected a template name in quotes, got " + describe(look()));
    }
    out = decode_string(next().text);
    return true;
  }
  bool close_tag() { return expect(Kind::block_close, "'%}'"); }

  // Parses nodes into `out` until one of `end_tags` opens a block tag (the tag name is
  // consumed and stored in `found`, the rest of that tag is left to the caller) or, when
  // `end_tags` is empty, until the end of the source.
  bool parse_body(Body& out, std::initializer_list<std::string_view> end_tags,
                  std::string_view& found, std::string_view opener, SourceLocation opened_at) {
    // The outermost body already counts as 1, so 63 further levels fit within the kMaxNesting of
    // 64.
    Depth depth(statement_depth_);
    if (!depth.ok()) return fail(opened_at, "statements nested too deeply");
    while (true) {
      const Token& token = look();
      switch (token.kind) {
        case Kind::end:
          if (end_tags.size() == 0) return true;
          // The last entry of end_tags is the one named as missing, so callers must list the real
          // closing tag last: {"elif", "else", "endif"} reports 'endif'.
          return fail(opened_at, "unclosed '" + std::string(opener) + "' (expected '" +
                                     std::string(*(end_tags.end() - 1)) + "')");
        case Kind::text:
          out.push_back(Node{token.where, TextNode{token.text}});
          next();
          break;
        case Kind::expression_open: {
          next();
          ExprPtr expr = parse_expression();
          if (!expr || !expect(Kind::expression_close, "'}}'")) return false;
          out.push_back(Node{token.where, OutputNode{std::move(expr)}});
          break;
        }
        case Kind::block_open: {
          const Token& tag = look(1);
          if (tag.kind != Kind::name) {
            return fail(tag.where, "expected a tag name, got " + describe(tag));
          }
          // Accepted end tags are tried before is_end_tag, since "else" is in both and would
          // otherwise be refused inside an if.
          for (std::string_view end_tag : end_tags) {
            if (tag.text == end_tag) {
              // Skips the opening mark and the tag name. The caller deals with the rest because it
              // differs: a condition after "elif", an optional name after "endblock", just the
              // closer after "endif".
              next();
              next();
              found = end_tag;
              return true;
            }
          }
          if (is_end_tag(tag.text)) {
            return fail(tag.where, "unexpected '" + std::string(tag.text) + "'");
          }
          next();
          if (!parse_statement(out, token.where)) return false;
          break;
        }
        default:
          return fail(token.where, "unexpected " + describe(token));
      }
    }
  }

  // Parses the statement whose tag opened at `where`; its name token is next.
  bool parse_statement(Body& out, SourceLocation where) {
    const Token& tag = next();
    const std::string_view name = tag.text;
    if (name == "if") return parse_if(out, where);
    if (name == "for") return parse_for(out, where);
    if (name == "set") return parse_set(out, where);
    if (name == "include") return parse_include(out, where);
    // extends, macro, import and from get no `out`: they write to tmpl_ and leave no node. A macro
    // inside an if branch is thus registered whatever the condition is.
    if (name == "extends") return parse_extends(where);
    if (name == "block") return parse_block(out, where);
    if (name == "macro") return parse_macro(where);
    if (name == "import") return parse_import(where);
    if (name == "from") return parse_from(where);
    return fail(tag.where, "unknown tag '" + std::string(name) + "'");
  }

  // Each turn of the loop reads one condition and its body. "{% if a %}1{% elif b %}2{% else %}3{%
  // endif %}" gives two branches, a with 1 and b with 2, and puts 3 in `otherwise`. A missing
  // endif is reported at the first tag, even from a later branch.
  bool parse_if(Body& out, SourceLocation where) {
    auto node = std::make_unique<IfNode>();
    std::string_view found;
    while (true) {
      ExprPtr condition = parse_expression();
      if (!condition || !close_tag()) return false;
      Body body;
      if (!parse_body(body, {"elif", "else", "endif"}, found, "if", where)) return false;
      node->branches.emplace_back(std::move(condition), std::move(body));
      if (found != "elif") break;
    }
    if (found == "else") {
      // Only endif is accepted here, so a second else or an elif after else is an error.
      if (!close_tag() || !parse_body(node->otherwise, {"endif"}, found, "if", where)) return false;
    }
    if (!close_tag()) return false;
    out.push_back(Node{where, std::move(node)});
    return true;
  }

  bool parse_for(Body& out, SourceLocation where) {
    auto node = std::make_unique<ForNode>();
    if (!expect_name("a loop variable", node->variable) || !expect_keyword("in")) return false;
    node->iterable = parse_expression();
    if (!node->iterable || !close_tag()) return false;
    std::string_view found;
    if (!parse_body(node->body, {"else", "endfor"}, found, "for", where)) return false;
    if (found == "else") {
      if (!close_tag() || !parse_body(node->otherwise, {"endfor"}, found, "for", where)) {
        return false;
      }
    }
    if (!close_tag()) return false;
    out.push_back(Node{where, std::move(node)});
    return true;
  }

  bool parse_set(Body& out, SourceLocation where) {
    SetNode node;
    if (!expect_name("a variable name", node.name) || !expect(Kind::assign, "'='")) return false;
    node.value = parse_expression();
    if (!node.value || !close_tag()) return false;
    out.push_back(Node{where, std::move(node)});
    return true;
  }

  bool parse_include(Body& out, SourceLocation where) {
    IncludeNode node;
    if (!expect_string(node.target) || !close_tag()) return false;
    out.push_back(Node{where, std::move(node)});
    return true;
  }

  bool parse_extends(SourceLocation where) {
    // parse_body has counted the outermost body as 1, so a larger depth means that the tag stands
    // inside another statement.
    if (statement_depth_ != 1 || in_macro_) {
      return fail(where, "'extends' must be at the top level of the template");
    }
    if (tmpl_.has_parent) return fail(where, "'extends' may appear only once");
    if (!expect_string(tmpl_.parent) || !close_tag()) return false;
    tmpl_.has_parent = true;
    tmpl_.parent_where = where;
    return true;
  }

  bool parse_block(Body& out, SourceLocation where) {
    if (in_macro_) return fail(where, "blocks cannot be defined inside a macro");
    auto node = std::make_unique<BlockNode>();
    if (!expect_name("a block name", node->name) || !close_tag()) return false;
    if (tmpl_.blocks.contains(node->name)) {
      return fail(where, "block '" + std::string(node->name) + "' is defined twice");
    }
    std::string_view found;
    if (!parse_body(node->body, {"endblock"}, found, "block", where)) return false;
    // The name after endblock is optional, but when given it must match the opening tag.
    if (look().kind == Kind::name) {
      const Token& end_name = next();
      if (end_name.text != node->name) {
        return fail(end_name.where, "'endblock " + std::string(end_name.text) +
                                        "' does not close block '" + std::string(node->name) + "'");
      }
    }
    if (!close_tag()) return false;
    // Must come before the move below, while `node` still owns the block. Moving the unique_ptr
    // into `out`, and later moving that body, does not change the block's address, so the stored
    // pointer stays good.
    tmpl_.blocks.emplace(node->name, node.get());
    out.push_back(Node{where, std::move(node)});
    return true;
  }

  // Reads the parameters first, then the body with in_macro_ set, so that blocks, extends and
  // further macros inside it are refused. The finished macro goes to tmpl_.macros under its name.
  bool parse_macro(SourceLocation where) {
    if (in_macro_) return fail(where, "macros cannot be nested");
    auto node = std::make_unique<MacroNode>();
    if (!expect_name("a macro name", node->name) || !expect(Kind::lparen, "'('")) return false;
    if (tmpl_.macros.contains(node->name)) {
      return fail(where, "macro '" + std::string(node->name) + "' is defined twice");
    }
    // Handles "()" and a trailing comma alike: after a comma the loop test sees ')' and ends.
    // Without a comma the list must close at once.
    while (!next_if(Kind::rparen)) {
      MacroParam param;
      const SourceLocation param_at = look().where;
      if (!expect_name("a parameter name", param.name)) return false;
      for (const MacroParam& earlier : node->params) {
        if (earlier.name == param.name) {
          return fail(param_at, "parameter '" + std::string(param.name) + "' appears twice");
        }
      }
      if (next_if(Kind::assign)) {
        param.default_value = parse_expression();
        if (!param.default_value) return false;
      }
      node->params.push_back(std::move(param));
      if (!next_if(Kind::comma)) {
        if (!expect(Kind::rparen, "',' or ')'")) return false;
        break;
      }
    }
    if (!close_tag()) return false;
    in_macro_ = true;
    std::string_view found;
    const bool body_ok = parse_body(node->body, {"endmacro"}, found, "macro", where);
    // Cleared before the result is checked, so the flag is reset on failure too.
    in_macro_ = false;
    if (!body_ok) return false;
    if (look().kind == Kind::name) {
      const Token& end_name = next();
      if (end_name.text != node->name) {
        return fail(end_name.where, "'endmacro " + std::string(end_name.text) +
                                        "' does not close macro '" + std::string(node->name) + "'");
      }
    }
    if (!close_tag()) return false;
    const std::string_view macro_name = node->name;
    tmpl_.macros.emplace(macro_name, std::move(node));
    return true;
  }

  bool parse_import(SourceLocation where) {
    Import import;
    import.where = where;
    import.whole_module = true;
    if (!expect_string(import.target) || !expect_keyword("as") ||
        !expect_name("a name", import.alias) || !close_tag()) {
      return false;
    }
    tmpl_.imports.push_back(std::move(import));
    return true;
  }

  bool parse_from(SourceLocation where) {
    Import import;
    import.where = where;
    if (!expect_string(import.target) || !expect_keyword("import")) return false;
    // Without "as" the alias equals the name: "import a, b as c" stores (a, a) and (b, c). A name
    // must follow each comma, so a trailing comma is an error here, unlike in macro parameters and
    // call arguments.
    do {
      std::string_view name;
      if (!expect_name("a macro name", name)) return false;
      std::string_view alias = name;
      if (next_if_name("as") && !expect_name("a name", alias)) return false;
      import.names.emplace_back(name, alias);
    } while (next_if(Kind::comma));
    if (!close_tag()) return false;
    tmpl_.imports.push_back(std::move(import));
    return true;
  }

  // Expressions, one function per precedence level.

  ExprPtr make(SourceLocation where, auto node) {
    auto expr = std::make_unique<Expr>();
    expr->where = where;
    expr->node = std::move(node);
    return expr;
  }

  ExprPtr parse_expression() {
    // Counts one level for each nested entry, such as parentheses, index brackets or call
    // arguments. Without the bound a long run of '(' would recurse until the stack overflows.
    Depth depth(expression_depth_);
    if (!depth.ok()) return fail_expr(look().where, "expression nested too deeply");
    return parse_or();
  }

  // Serves both levels: for "or" the operands come from the "and" level, for "and" from parse_not,
  // so "a or b and c" becomes or(a, and(b, c)). Operands go into one flat list, so "a or b or c"
  // is a single node with three. A lone operand is returned without a node around it.
  ExprPtr parse_logical(bool is_and) {
    const std::string_view keyword = is_and ? "and" : "or";
    ExprPtr first = is_and ? parse_not() : parse_logical(true);
    if (!first || look().kind != Kind::name || look().text != keyword) return first;
    const SourceLocation where = first->where;
    LogicalExpr node;
    node.is_and = is_and;
    node.operands.push_back(std::move(first));
    while (next_if_name(keyword)) {
      ExprPtr operand = is_and ? parse_not() : parse_logical(true);
      if (!operand) return nullptr;
      node.operands.push_back(std::move(operand));
    }
    return make(where, std::move(node));
  }
  ExprPtr parse_or() { return parse_logical(false); }

  ExprPtr parse_not() {
    if (look().kind == Kind::name && look().text == "not") {
      const SourceLocation where = next().where;
      // parse_not calls itself without going through parse_expression, so a run of "not not not"
      // has to be counted here. parse_unary does the same for signs.
      Depth depth(expression_depth_);
      if (!depth.ok()) return fail_expr(where, "expression nested too deeply");
      ExprPtr operand = parse_not();
      if (!operand) return nullptr;
      return make(where, NotExpr{std::move(operand)});
    }
    return parse_compare();
  }

  std::optional<CompareOp> compare_op() {
    switch (look().kind) {
      case Kind::eq: next(); return CompareOp::eq;
      case Kind::ne: next(); return CompareOp::ne;
      case Kind::lt: next(); return CompareOp::lt;
      case Kind::le: next(); return CompareOp::le;
      case Kind::gt: next(); return CompareOp::gt;
      case Kind::ge: next(); return CompareOp::ge;
      case Kind::name:
        if (look().text == "in") {
          next();
          return CompareOp::in;
        }
        // Two tokens are needed: "not" is left unconsumed unless "in" follows it.
        if (look().text == "not" && look(1).kind == Kind::name && look(1).text == "in") {
          next();
          next();
          return CompareOp::not_in;
        }
        return std::nullopt;
      default: return std::nullopt;
    }
  }

  // Comparisons chain into one node: "1 < x < 5" has 1 as first and (lt, x), (lt, 5) as rest.
  // Operands come from parse_sum, so "a + 1 == b" compares the sum.
  ExprPtr parse_compare() {
    ExprPtr first = parse_sum();
    if (!first) return nullptr;
    std::optional<CompareOp> op = compare_op();
    if (!op) return first;
    const SourceLocation where = first->where;
    CompareExpr node;
    node.first = std::move(first);
    while (op) {
      ExprPtr operand = parse_sum();
      if (!operand) return nullptr;
      node.rest.emplace_back(*op, std::move(operand));
      op = compare_op();
    }
    return make(where, std::move(node));
  }

  // One left-to-right level of binary operators; `ops` maps token kinds to operators.
  template <typename Next>
  ExprPtr parse_binary(Next next_level, std::initializer_list<std::pair<Kind, ArithmeticOp>> ops) {
    // next_level parses one operand at the next tighter level. "1 - 2 - 3" gives first 1 and rest
    // (subtract, 2), (subtract, 3) in source order, so a long chain does not nest nodes.
    ExprPtr first = (this->*next_level)();
    if (!first) return nullptr;
    auto match = [&]() -> std::optional<ArithmeticOp> {
      for (const auto& [kind, op] : ops) {
        if (look().kind == kind) {
          next();
          return op;
        }
      }
      return std::nullopt;
    };
    std::optional<ArithmeticOp> op = match();
    if (!op) return first;
    const SourceLocation where = first->where;
    ArithmeticExpr node;
    node.first = std::move(first);
    while (op) {
      ExprPtr operand = (this->*next_level)();
      if (!operand) return nullptr;
      node.rest.emplace_back(*op, std::move(operand));
      op = match();
    }
    return make(where, std::move(node));
  }

  ExprPtr parse_sum() {
    return parse_binary(&Parser::parse_concat,
                        {{Kind::plus, ArithmeticOp::add}, {Kind::minus, ArithmeticOp::subtract}});
  }
  // '~' sits between sums and products: "a + b ~ c * d" parses as a + (b ~ (c * d)).
  ExprPtr parse_concat() {
    return parse_binary(&Parser::parse_product, {{Kind::tilde, ArithmeticOp::concat}});
  }
  ExprPtr parse_product() {
    return parse_binary(&Parser::parse_unary, {{Kind::star, ArithmeticOp::multiply},
                                               {Kind::slash, ArithmeticOp::divide},
                                               {Kind::floor_divide, ArithmeticOp::floor_divide},
                                               {Kind::percent, ArithmeticOp::modulo}});
  }

  // Signs bind looser than postfix links, so "-x|length" negates the filter's result. A plus sign
  // also makes a NegateExpr, marked by its second member.
  ExprPtr parse_unary() {
    if (look().kind == Kind::minus || look().kind == Kind::plus) {
      const Token& sign = next();
      Depth depth(expression_depth_);
      if (!depth.ok()) return fail_expr(sign.where, "expression nested too deeply");
      ExprPtr operand = parse_unary();
      if (!operand) return nullptr;
      return make(sign.where, NegateExpr{std::move(operand), sign.kind == Kind::plus});
    }
    return parse_postfix();
  }

  ExprPtr parse_postfix() {
    ExprPtr expr = parse_primary();
    if (!expr) return nullptr;
    // Each link of a chain deepens the tree, so chains count towards the nesting bound.
    const int saved_depth = expression_depth_;
    // Raises the count for one link and leaves it raised, so an index or argument inside the chain
    // starts from the deeper level: in "a.b[c]" the c is parsed two links down, plus one for its
    // own parse_expression.
    auto deeper = [&](SourceLocation where) {
      if (++expression_depth_ <= kMaxNesting) return true;
      return fail(where, "expression nested too deeply");
    };
    // Each return from here on must go through restore; a raised count left behind would make
    // later expressions hit the bound too early.
    auto restore = [&](ExprPtr result) {
      expression_depth_ = saved_depth;
      return result;
    };
    while (true) {
      const Token& token = look();
      if (token.kind == Kind::dot) {
        next();
        if (!deeper(token.where)) return restore(nullptr);
        const Token& member = next();
        // Keywords are allowed after a dot, so "item.in" is an attribute.
        if (member.kind == Kind::name) {
          expr = make(token.where, AttributeExpr{std::move(expr), member.text});
        } else if (member.kind == Kind::integer) {
          // "items.0" builds the same kind of node as "items[0]".
          ExprPtr index = parse_number(member);
          if (!index) return restore(nullptr);
          expr = make(token.where, IndexExpr{std::move(expr), std::move(index)});
        } else {
          fail(member.where, "expected an attribute name after '.', got " + describe(member));
          return restore(nullptr);
        }
      } else if (token.kind == Kind::lbracket) {
        next();
        if (!deeper(token.where)) return restore(nullptr);
        ExprPtr index = parse_expression();
        if (!index || !expect(Kind::rbracket, "']'")) return restore(nullptr);
        expr = make(token.where, IndexExpr{std::move(expr), std::move(index)});
      } else if (token.kind == Kind::lparen) {
        next();
        if (!deeper(token.where)) return restore(nullptr);
        CallExpr call;
        call.callee = std::move(expr);
        if (!parse_call_args(call.args)) return restore(nullptr);
        expr = make(token.where, std::move(call));
      } else if (token.kind == Kind::pipe) {
        next();
        if (!deeper(token.where)) return restore(nullptr);
        expr = parse_filter(std::move(expr));
        if (!expr) return restore(nullptr);
      } else if (token.kind == Kind::name && token.text == "is") {
        // "is" is handled as a postfix link and so binds tighter than arithmetic: "a + b is odd"
        // means a + (b is odd).
        next();
        if (!deeper(token.where)) return restore(nullptr);
        expr = parse_test(std::move(expr));
        if (!expr) return restore(nullptr);
      } else {
        return restore(std::move(expr));
      }
    }
  }

  // The opening '(' has already been consumed; the closing one is consumed here. Positional
  // arguments leave `keyword` empty, which parse_filter uses to tell the two apart.
  bool parse_call_args(std::vector<Argument>& args) {
    bool seen_keyword = false;
    while (!next_if(Kind::rparen)) {
      Argument arg;
      // "==" is a token of its own, so "f(a == 1)" is a positional argument and "f(a=1)" a keyword
      // one.
      if (look().kind == Kind::name && look(1).kind == Kind::assign) {
        arg.keyword = next().text;
        next();
        seen_keyword = true;
      } else if (seen_keyword) {
        return fail(look().where, "positional argument after a keyword argument");
      }
      arg.value = parse_expression();
      if (!arg.value) return false;
      args.push_back(std::move(arg));
      if (!next_if(Kind::comma)) return expect(Kind::rparen, "',' or ')'");
    }
    return true;
  }

  // Called after the '|' has been consumed. Parentheses are optional: "x|trim" and "x|trim()"
  // produce the same node.
  ExprPtr parse_filter(ExprPtr operand) {
    const Token& name = next();
    if (name.kind != Kind::name) {
      return fail_expr(name.where, "expected a filter name, got " + describe(name));
    }
    const FilterInfo* info = nullptr;
    for (const FilterInfo& f : kFilters) {
      if (f.name == name.text) info = &f;
    }
    if (!info) return fail_expr(name.where, "unknown filter '" + std::string(name.text) + "'");
    FilterExpr node;
    node.operand = std::move(operand);
    node.filter = info->kind;
    if (next_if(Kind::lparen)) {
      std::vector<Argument> args;
      if (!parse_call_args(args)) return nullptr;
      for (Argument& arg : args) {
        if (!arg.keyword.empty()) {
          return fail_expr(name.where, "filter '" + std::string(name.text) +
                                           "' takes no keyword arguments");
        }
        node.args.push_back(std::move(arg.value));
      }
    }
    // "x|replace('a')" has one argument, below the minimum of 2, and is refused here, so the tree
    // holds only filters with a permitted count.
    if (node.args.size() < info->min_args || node.args.size() > info->max_args) {
      return fail_expr(name.where, "wrong number of arguments for filter '" +
                                       std::string(name.text) + "'");
    }
    return make(name.where, std::move(node));
  }

  // Reads the part after "is", with an optional "not": "x is not defined" gives the defined test
  // with `negated` set.
  ExprPtr parse_test(ExprPtr operand) {
    const bool negated = next_if_name("not");
    const Token& name = next();
    if (name.kind != Kind::name) {
      return fail_expr(name.where, "expected a test name, got " + describe(name));
    }
    for (const TestInfo& t : kTests) {
      if (t.name == name.text) return make(name.where, TestExpr{std::move(operand), t.kind, negated});
    }
    return fail_expr(name.where, "unknown test '" + std::string(name.text) + "'");
  }

  ExprPtr parse_number(const Token& token) {
    const char* begin = token.text.data();
    const char* end = begin + token.text.size();
    if (token.kind == Kind::integer) {
      std::int64_t value = 0;
      // from_chars needs no terminating null. The sign is a separate token, so 9223372036854775807
      // is the largest integer literal accepted.
      const auto [ptr, ec] = std::from_chars(begin, end, value);
      if (ec != std::errc{} || ptr != end) return fail_expr(token.where, "integer literal too large");
      return make(token.where, LiteralExpr{nlohmann::json(value)});
    }
    double value = 0;
    // A value beyond the range of double, such as 1e999, is refused rather than turned into
    // infinity.
    const auto [ptr, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc{} || ptr != end) return fail_expr(token.where, "number literal out of range");
    return make(token.where, LiteralExpr{nlohmann::json(value)});
  }

  ExprPtr parse_primary() {
    const Token& token = look();
    switch (token.kind) {
      case Kind::name: {
        const std::string_view name = token.text;
        // Catches misplaced operators, such as the second one in "a and or b".
        if (is_keyword(name)) return fail_expr(token.where, "unexpected '" + std::string(name) + "'");
        next();
        if (name == "true" || name == "True") return make(token.where, LiteralExpr{true});
        if (name == "false" || name == "False") return make(token.where, LiteralExpr{false});
        if (name == "none" || name == "None") return make(token.where, LiteralExpr{nullptr});
        return make(token.where, NameExpr{name});
      }
      case Kind::string:
        next();
        return make(token.where, LiteralExpr{nlohmann::json(decode_string(token.text))});
      case Kind::integer:
      case Kind::floating:
        next();
        return parse_number(token);
      case Kind::lparen: {
        next();
        ExprPtr inner = parse_expression();
        if (!inner || !expect(Kind::rparen, "')'")) return nullptr;
        // The inner expression is returned unwrapped, yet grouping is kept: "(a < b) < c" puts one
        // comparison inside another instead of extending the chain.
        return inner;
      }
      default:
        return fail_expr(token.where, "expected an expression, got " + describe(token));
    }
  }

  Template& tmpl_;
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  std::optional<SyntaxError> error_;
  int statement_depth_ = 0;
  int expression_depth_ = 0;
  bool in_macro_ = false;
};

}  // namespace

// Names in the tree, such as loop variables and block names, are views into tmpl.source, so that
// string must outlive the tree and must not be changed or moved. After a parse error tmpl may
// already hold some nodes and macros and is not a complete template.
std::optional<SyntaxError> parse_template(Template& tmpl) {
  LexResult lexed = lex(tmpl.source);
  if (lexed.error) return std::move(lexed.error);
  return Parser(tmpl, std::move(lexed.tokens)).run();
}

}  // namespace drovik_tramet_ui::templates
