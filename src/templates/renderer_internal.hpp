// The renderer's own pieces, shared by its files: values, helpers and the Renderer class that
// walks a template. renderer.cpp holds the templates and statements, renderer_expressions.cpp
// the expressions, renderer_filters.cpp the filters and tests, renderer_macros.cpp the calls
// of macros and super(). Not for use outside src/templates/.
#ifndef TRAMET_UI_TEMPLATES_RENDERER_INTERNAL_HPP_
#define TRAMET_UI_TEMPLATES_RENDERER_INTERNAL_HPP_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "templates/escape.hpp"
#include "templates/limits.hpp"

#include "templates/renderer.hpp"

namespace drovik_tramet_ui::templates::rendering {

using json = nlohmann::json;

struct LoopState {
  std::size_t index0 = 0;
  std::size_t length = 0;
};

// What an expression evaluates to. JSON data is held by pointer, never copied: it points
// into the render context, into a literal of the tree, or into `owner`, which the renderer
// allocated for a value it computed. Copying a Value is therefore cheap.
struct Value {
  enum class Kind : std::uint8_t { undefined, data, loop, module, macro };
  Kind kind = Kind::undefined;
  bool safe = false;  // written without escaping
  const json* data = nullptr;
  std::shared_ptr<const json> owner;
  const LoopState* loop = nullptr;
  const Template* tmpl = nullptr;  // module: the imported template; macro: where it is defined
  const MacroNode* macro = nullptr;
  std::string missing;  // undefined: the text of the error if it is used
};

inline Value data_ref(const json& j, std::shared_ptr<const json> owner = {}) {
  Value v;
  v.kind = Value::Kind::data;
  v.data = &j;
  v.owner = std::move(owner);
  return v;
}

inline Value owned(json j, bool safe = false) {
  auto holder = std::make_shared<const json>(std::move(j));
  Value v;
  v.kind = Value::Kind::data;
  v.data = holder.get();
  v.owner = std::move(holder);
  v.safe = safe;
  return v;
}

inline Value undefined(std::string missing) {
  Value v;
  v.missing = std::move(missing);
  return v;
}

inline const json& json_bool(bool b) {
  // Leaked on purpose: constants shared by every render, never destroyed.
  static const json* const kTrue = new json(true);
  static const json* const kFalse = new json(false);
  return b ? *kTrue : *kFalse;
}

inline std::string type_name(const Value& v) {
  switch (v.kind) {
    case Value::Kind::undefined: return "undefined";
    case Value::Kind::loop: return "loop";
    case Value::Kind::module: return "module";
    case Value::Kind::macro: return "macro";
    case Value::Kind::data: break;
  }
  switch (v.data->type()) {
    case json::value_t::null: return "none";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "float";
    case json::value_t::string: return "string";
    case json::value_t::array: return "list";
    case json::value_t::object: return "mapping";
    default: return "value";
  }
}

// Describes an expression for error texts: "user.name" for name chains, else a type word.
inline std::string describe_expr(const Expr& e) {
  if (const auto* name = std::get_if<NameExpr>(&e.node)) return std::string(name->name);
  if (const auto* attr = std::get_if<AttributeExpr>(&e.node)) {
    return describe_expr(*attr->object) + "." + std::string(attr->name);
  }
  return "expression";
}

inline void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    out += json(d).dump();
  }
}

inline void append_quoted(std::string& out, const std::string& s) {
  out.push_back('\'');
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

// Appends the text of `j`: strings as they are at the top level and quoted inside lists and
// mappings; True, False, None; numbers in decimal; [a, b] and {'k': v}. Returns false when
// `j` nests deeper than kMaxValueDepth.
inline bool append_repr(std::string& out, const json& j, int depth, bool top) {
  if (depth > kMaxValueDepth) return false;
  switch (j.type()) {
    case json::value_t::null: out += "None"; return true;
    case json::value_t::boolean: out += j.get<bool>() ? "True" : "False"; return true;
    case json::value_t::number_integer: out += std::to_string(j.get<std::int64_t>()); return true;
    case json::value_t::number_unsigned: out += std::to_string(j.get<std::uint64_t>()); return true;
    case json::value_t::number_float: append_float(out, j.get<double>()); return true;
    case json::value_t::string:
      if (top) {
        out += j.get_ref<const std::string&>();
      } else {
        append_quoted(out, j.get_ref<const std::string&>());
      }
      return true;
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : j) {
        if (!first) out += ", ";
        first = false;
        if (!append_repr(out, item, depth + 1, false)) return false;
      }
      out.push_back(']');
      return true;
    }
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, it.key());
        out += ": ";
        if (!append_repr(out, it.value(), depth + 1, false)) return false;
      }
      out.push_back('}');
      return true;
    }
    default: out += "<binary>"; return true;
  }
}

struct Number {
  bool floating = false;
  std::int64_t i = 0;
  double d = 0;
  double as_double() const { return floating ? d : static_cast<double>(i); }
};

inline bool to_number(const Value& v, Number& n) {
  if (v.kind != Value::Kind::data) return false;
  const json& j = *v.data;
  if (j.is_number_integer() && !j.is_number_unsigned()) {
    n = Number{false, j.get<std::int64_t>(), 0};
    return true;
  }
  if (j.is_number_unsigned()) {
    const auto u = j.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      n = Number{false, static_cast<std::int64_t>(u), 0};
    } else {
      n = Number{true, 0, static_cast<double>(u)};
    }
    return true;
  }
  if (j.is_number_float()) {
    n = Number{true, 0, j.get<double>()};
    return true;
  }
  return false;
}

inline json number_json(const Number& n) { return n.floating ? json(n.d) : json(n.i); }

inline std::size_t code_points(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Length of the UTF-8 sequence starting at s[i] (1 for stray bytes), never past the end.
inline std::size_t sequence_length(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

inline const char* arithmetic_symbol(ArithmeticOp op) {
  switch (op) {
    case ArithmeticOp::add: return "+";
    case ArithmeticOp::subtract: return "-";
    case ArithmeticOp::multiply: return "*";
    case ArithmeticOp::divide: return "/";
    case ArithmeticOp::floor_divide: return "//";
    case ArithmeticOp::modulo: return "%";
    case ArithmeticOp::concat: return "~";
  }
  return "?";
}

template <typename F>
class Restore {
 public:
  explicit Restore(F f) : f_(std::move(f)) {}
  ~Restore() { f_(); }
  Restore(const Restore&) = delete;
  Restore& operator=(const Restore&) = delete;

 private:
  F f_;
};

class Renderer {
 public:
  Renderer(const TemplateMap& templates, const json& context)
      : templates_(templates), context_(context) {}

  bool render_root(const Template& tmpl, std::string& out);

  RenderError take_error() { return std::move(error_); }

 private:
  struct Frame {
    std::vector<std::pair<std::string_view, Value>> vars;
    bool barrier = false;  // macro frames: names further out are not visible
  };

  // The implementations of one block along the extends chain, most derived first, and the
  // one being rendered (super() renders the next).
  struct BlockChain {
    std::vector<std::pair<const Template*, const BlockNode*>> impls;
    std::size_t index = 0;
  };

  bool fail(SourceLocation where, std::string why);

  bool step(SourceLocation where);

  bool charge(std::size_t bytes, SourceLocation where);

  bool enter_call(SourceLocation where);

  const Template* find_template(std::string_view name) const;

  // Templates.

  bool render_template(const Template& tmpl, std::string& out);

  bool render_body(const Body& body, std::string& out);

  bool render_if(const IfNode& node, std::string& out);

  bool render_for(const ForNode& node, SourceLocation where, std::string& out);

  bool exec_set(const SetNode& node);

  void assign(std::string_view name, Value v);

  bool render_include(const IncludeNode& node, SourceLocation where, std::string& out);

  bool render_block(const BlockNode& node, std::string& out);

  bool render_block_impl(BlockChain& chain, std::string& out);

  bool call_super(const CallExpr& call, SourceLocation where, Value& out);

  bool call_macro(const Value& callee, const CallExpr& call, SourceLocation where, Value& out);

  // Names.

  bool lookup(std::string_view name, SourceLocation where, Value& out);

  // Expressions.

  bool eval(const Expr& expr, Value& out);

  bool eval_attribute(const AttributeExpr& n, Value& out);

  bool eval_index(const IndexExpr& n, Value& out);

  bool eval_negate(const NegateExpr& n, SourceLocation where, Value& out);

  bool eval_logical(const LogicalExpr& n, Value& out);

  bool eval_arithmetic(const ArithmeticExpr& n, Value& out);

  bool arithmetic(ArithmeticOp op, const Number& a, const Number& b, SourceLocation where,
                  Number& r);

  // a ~ b ~ c: all parts to text, joined once. In an escaping template, when any part is
  // marked safe the others are escaped and the result is safe, so nothing is escaped twice.
  bool eval_concat(const ArithmeticExpr& n, Value& out);

  bool eval_compare(const CompareExpr& n, Value& out);

  bool compare(CompareOp op, const Value& l, const Value& r, SourceLocation where, bool& yes);

  bool eval_filter(const FilterExpr& n, SourceLocation where, Value& out);

  bool filter_trim(const Value& in, const std::vector<Value>& args, SourceLocation where,
                   Value& out);

  bool filter_replace(const Value& in, const std::vector<Value>& args, SourceLocation where,
                      Value& out);

  bool filter_join(const Value& in, const std::vector<Value>& args, SourceLocation where,
                   Value& out);

  bool eval_test(const TestExpr& n, SourceLocation where, Value& out);

  bool eval_call(const CallExpr& n, SourceLocation where, Value& out);

  // Conversions.

  bool truthy(const Value& v, SourceLocation where, bool& yes);

  bool to_text(const Value& v, SourceLocation where, std::string& out);

  bool write_value(const Value& v, std::string& out, SourceLocation where);

  const TemplateMap& templates_;
  const json& context_;
  std::vector<Frame> frames_;
  const Template* current_ = nullptr;  // the template whose code is running
  std::string_view current_macro_;     // the macro whose body is running, if any
  const std::vector<const Template*>* chain_ = nullptr;  // extends chain, most derived first
  BlockChain* block_ = nullptr;                          // the block being rendered
  int call_depth_ = 0;
  std::size_t steps_ = 0;
  std::size_t bytes_ = 0;
  bool failed_ = false;
  RenderError error_;
};

}  // namespace drovik_tramet_ui::templates::rendering

#endif  // TRAMET_UI_TEMPLATES_RENDERER_INTERNAL_HPP_
