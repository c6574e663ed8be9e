#include "templates/renderer.hpp"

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

namespace drovik_tramet_ui::templates {
namespace {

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

Value data_ref(const json& j, std::shared_ptr<const json> owner = {}) {
  Value v;
  v.kind = Value::Kind::data;
  v.data = &j;
  v.owner = std::move(owner);
  return v;
}

Value owned(json j, bool safe = false) {
  auto holder = std::make_shared<const json>(std::move(j));
  Value v;
  v.kind = Value::Kind::data;
  v.data = holder.get();
  v.owner = std::move(holder);
  v.safe = safe;
  return v;
}

Value undefined(std::string missing) {
  Value v;
  v.missing = std::move(missing);
  return v;
}

const json& json_bool(bool b) {
  // Leaked on purpose: constants shared by every render, never destroyed.
  static const json* const kTrue = new json(true);
  static const json* const kFalse = new json(false);
  return b ? *kTrue : *kFalse;
}

std::string type_name(const Value& v) {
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
std::string describe_expr(const Expr& e) {
  if (const auto* name = std::get_if<NameExpr>(&e.node)) return std::string(name->name);
  if (const auto* attr = std::get_if<AttributeExpr>(&e.node)) {
    return describe_expr(*attr->object) + "." + std::string(attr->name);
  }
  return "expression";
}

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    out += json(d).dump();
  }
}

void append_quoted(std::string& out, const std::string& s) {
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
bool append_repr(std::string& out, const json& j, int depth, bool top) {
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

bool to_number(const Value& v, Number& n) {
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

json number_json(const Number& n) { return n.floating ? json(n.d) : json(n.i); }

std::size_t code_points(std::string_view s) {
  std::size_t count = 0;
  for (char c : s) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

// Length of the UTF-8 sequence starting at s[i] (1 for stray bytes), never past the end.
std::size_t sequence_length(std::string_view s, std::size_t i) {
  std::size_t n = 1;
  while (i + n < s.size() && (static_cast<unsigned char>(s[i + n]) & 0xC0) == 0x80) ++n;
  return n;
}

const char* arithmetic_symbol(ArithmeticOp op) {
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

  bool render_root(const Template& tmpl, std::string& out) {
    current_ = &tmpl;
    out.reserve(out.size() + tmpl.source.size() + tmpl.source.size() / 2);
    frames_.emplace_back();
    return render_template(tmpl, out);
  }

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

  bool fail(SourceLocation where, std::string why) {
    if (!failed_) {
      failed_ = true;
      error_ = RenderError{std::move(why), current_ ? current_->name : std::string(), where,
                           std::string(current_macro_)};
    }
    return false;
  }

  bool step(SourceLocation where) {
    if (++steps_ <= kMaxRenderSteps) return true;
    return fail(where, "the template does too much work (more than " +
                           std::to_string(kMaxRenderSteps) + " steps)");
  }

  bool charge(std::size_t bytes, SourceLocation where) {
    if (bytes <= kMaxRenderBytes - bytes_) {
      bytes_ += bytes;
      return true;
    }
    bytes_ = kMaxRenderBytes;
    return fail(where, "the output is too large (more than " + std::to_string(kMaxRenderBytes) +
                           " bytes)");
  }

  bool enter_call(SourceLocation where) {
    if (call_depth_ < kMaxCallDepth) {
      ++call_depth_;
      return true;
    }
    return fail(where, "includes, macro calls and super() nested too deeply (more than " +
                           std::to_string(kMaxCallDepth) + ")");
  }

  const Template* find_template(std::string_view name) const {
    const auto it = templates_.find(name);
    return it == templates_.end() ? nullptr : it->second.get();
  }

  // Templates.

  bool render_template(const Template& tmpl, std::string& out) {
    std::vector<const Template*> chain{&tmpl};
    const Template* saved_current = current_;
    const std::vector<const Template*>* saved_chain = chain_;
    BlockChain* saved_block = block_;
    Restore restore([&] {
      current_ = saved_current;
      chain_ = saved_chain;
      block_ = saved_block;
    });
    while (chain.back()->has_parent) {
      const Template& child = *chain.back();
      current_ = &child;
      if (chain.size() >= kMaxExtendsDepth) {
        return fail(child.parent_where, "extends chain too long (more than " +
                                            std::to_string(kMaxExtendsDepth) + " templates)");
      }
      const Template* parent = find_template(child.parent);
      if (!parent) return fail(child.parent_where, "parent template '" + child.parent + "' not found");
      chain.push_back(parent);
    }
    // A child's own top-level assignments take effect before its parent renders; the rest of
    // a child's top level (text, output) is not rendered, only its blocks are.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      current_ = chain[i];
      for (const Node& node : chain[i]->body) {
        const auto* set = std::get_if<SetNode>(&node.node);
        if (set && !(step(node.where) && exec_set(*set))) return false;
      }
    }
    current_ = chain.back();
    chain_ = &chain;
    block_ = nullptr;
    return render_body(chain.back()->body, out);
  }

  bool render_body(const Body& body, std::string& out) {
    for (const Node& node : body) {
      if (!step(node.where)) return false;
      bool ok = std::visit(
          [&](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, TextNode>) {
              if (!charge(n.text.size(), node.where)) return false;
              out.append(n.text);
              return true;
            } else if constexpr (std::is_same_v<T, OutputNode>) {
              Value v;
              return eval(*n.expr, v) && write_value(v, out, n.expr->where);
            } else if constexpr (std::is_same_v<T, std::unique_ptr<IfNode>>) {
              return render_if(*n, out);
            } else if constexpr (std::is_same_v<T, std::unique_ptr<ForNode>>) {
              return render_for(*n, node.where, out);
            } else if constexpr (std::is_same_v<T, SetNode>) {
              return exec_set(n);
            } else if constexpr (std::is_same_v<T, IncludeNode>) {
              return render_include(n, node.where, out);
            } else {
              return render_block(*n, out);
            }
          },
          node.node);
      if (!ok) return false;
    }
    return true;
  }

  bool render_if(const IfNode& node, std::string& out) {
    for (const auto& [condition, body] : node.branches) {
      Value v;
      bool yes = false;
      if (!eval(*condition, v) || !truthy(v, condition->where, yes)) return false;
      if (yes) return render_body(body, out);
    }
    return render_body(node.otherwise, out);
  }

  bool render_for(const ForNode& node, SourceLocation where, std::string& out) {
    Value iterable;
    if (!eval(*node.iterable, iterable)) return false;
    if (iterable.kind == Value::Kind::undefined) return fail(node.iterable->where, iterable.missing);
    if (iterable.kind != Value::Kind::data ||
        !(iterable.data->is_array() || iterable.data->is_object())) {
      return fail(node.iterable->where, "cannot loop over " + type_name(iterable));
    }
    const json& items = *iterable.data;
    if (items.empty()) return render_body(node.otherwise, out);

    LoopState state;
    state.length = items.size();
    Value loop_value;
    loop_value.kind = Value::Kind::loop;
    loop_value.loop = &state;
    frames_.emplace_back();
    const std::size_t frame = frames_.size() - 1;
    Restore pop([&] { frames_.resize(frame); });
    for (auto it = items.begin(); it != items.end(); ++it, ++state.index0) {
      if (!step(where)) return false;
      auto& vars = frames_[frame].vars;
      vars.clear();
      if (items.is_array()) {
        vars.emplace_back(node.variable, data_ref(*it, iterable.owner));
      } else {
        vars.emplace_back(node.variable, owned(json(it.key())));
      }
      vars.emplace_back("loop", loop_value);
      if (!render_body(node.body, out)) return false;
    }
    return true;
  }

  bool exec_set(const SetNode& node) {
    Value v;
    if (!eval(*node.value, v)) return false;
    assign(node.name, std::move(v));
    return true;
  }

  void assign(std::string_view name, Value v) {
    auto& vars = frames_.back().vars;
    for (auto& [existing, value] : vars) {
      if (existing == name) {
        value = std::move(v);
        return;
      }
    }
    vars.emplace_back(name, std::move(v));
  }

  bool render_include(const IncludeNode& node, SourceLocation where, std::string& out) {
    const Template* target = find_template(node.target);
    if (!target) return fail(where, "included template '" + node.target + "' not found");
    if (!enter_call(where)) return false;
    frames_.emplace_back();
    const std::size_t frame = frames_.size() - 1;
    const std::string_view saved_macro = current_macro_;
    Restore restore([&] {
      frames_.resize(frame);
      current_macro_ = saved_macro;
      --call_depth_;
    });
    current_macro_ = {};
    return render_template(*target, out);
  }

  bool render_block(const BlockNode& node, std::string& out) {
    BlockChain chain;
    if (chain_) {
      for (const Template* t : *chain_) {
        const auto it = t->blocks.find(node.name);
        if (it != t->blocks.end()) chain.impls.emplace_back(t, it->second);
      }
    }
    if (chain.impls.empty()) chain.impls.emplace_back(current_, &node);
    return render_block_impl(chain, out);
  }

  bool render_block_impl(BlockChain& chain, std::string& out) {
    const Template* saved_current = current_;
    BlockChain* saved_block = block_;
    frames_.emplace_back();
    const std::size_t frame = frames_.size() - 1;
    Restore restore([&] {
      frames_.resize(frame);
      current_ = saved_current;
      block_ = saved_block;
    });
    const auto& [tmpl, block] = chain.impls[chain.index];
    current_ = tmpl;
    block_ = &chain;
    return render_body(block->body, out);
  }

  bool call_super(const CallExpr& call, SourceLocation where, Value& out) {
    if (!call.args.empty()) return fail(where, "super() takes no arguments");
    if (!block_ || block_->index + 1 >= block_->impls.size()) {
      return fail(where, "super() called outside a block that has a parent block");
    }
    if (!enter_call(where)) return false;
    BlockChain& chain = *block_;
    ++chain.index;
    Restore restore([&] {
      --chain.index;
      --call_depth_;
    });
    std::string text;
    if (!render_block_impl(chain, text)) return false;
    out = owned(json(std::move(text)), true);
    return true;
  }

  bool call_macro(const Value& callee, const CallExpr& call, SourceLocation where, Value& out) {
    const MacroNode& macro = *callee.macro;
    const std::string macro_name(macro.name);
    std::vector<std::optional<Value>> bound(macro.params.size());
    std::size_t positional = 0;
    for (const Argument& arg : call.args) {
      Value v;
      if (!eval(*arg.value, v)) return false;
      std::size_t index = 0;
      if (arg.keyword.empty()) {
        index = positional++;
        if (index >= macro.params.size()) {
          return fail(arg.value->where, "too many positional arguments for macro '" +
                                            macro_name + "'");
        }
      } else {
        while (index < macro.params.size() && macro.params[index].name != arg.keyword) ++index;
        if (index == macro.params.size()) {
          return fail(arg.value->where, "macro '" + macro_name + "' has no parameter '" +
                                            std::string(arg.keyword) + "'");
        }
        if (bound[index]) {
          return fail(arg.value->where, "macro '" + macro_name + "' got argument '" +
                                            std::string(arg.keyword) + "' twice");
        }
      }
      bound[index] = std::move(v);
    }
    if (!enter_call(where)) return false;

    const Template* saved_current = current_;
    const std::string_view saved_macro = current_macro_;
    const std::vector<const Template*>* saved_chain = chain_;
    BlockChain* saved_block = block_;
    frames_.emplace_back();
    const std::size_t frame = frames_.size() - 1;
    frames_[frame].barrier = true;
    Restore restore([&] {
      frames_.resize(frame);
      current_ = saved_current;
      current_macro_ = saved_macro;
      chain_ = saved_chain;
      block_ = saved_block;
      --call_depth_;
    });
    current_ = callee.tmpl;
    current_macro_ = macro.name;
    chain_ = nullptr;
    block_ = nullptr;
    for (std::size_t i = 0; i < macro.params.size(); ++i) {
      const MacroParam& param = macro.params[i];
      if (bound[i]) {
        frames_[frame].vars.emplace_back(param.name, std::move(*bound[i]));
      } else if (param.default_value) {
        Value v;
        if (!eval(*param.default_value, v)) return false;
        frames_[frame].vars.emplace_back(param.name, std::move(v));
      } else {
        frames_[frame].vars.emplace_back(param.name,
                                         undefined("'" + std::string(param.name) + "' is undefined"));
      }
    }
    std::string text;
    if (!render_body(macro.body, text)) return false;
    out = owned(json(std::move(text)), callee.tmpl->autoescape);
    return true;
  }

  // Names.

  bool lookup(std::string_view name, SourceLocation where, Value& out) {
    for (std::size_t i = frames_.size(); i-- > 0;) {
      const Frame& frame = frames_[i];
      for (auto it = frame.vars.rbegin(); it != frame.vars.rend(); ++it) {
        if (it->first == name) {
          out = it->second;
          return true;
        }
      }
      if (frame.barrier) break;
    }
    if (const auto it = current_->macros.find(name); it != current_->macros.end()) {
      out = Value{};
      out.kind = Value::Kind::macro;
      out.tmpl = current_;
      out.macro = it->second.get();
      return true;
    }
    for (const Import& import : current_->imports) {
      if (import.whole_module && import.alias == name) {
        const Template* target = find_template(import.target);
        if (!target) return fail(where, "imported template '" + import.target + "' not found");
        out = Value{};
        out.kind = Value::Kind::module;
        out.tmpl = target;
        return true;
      }
      for (const auto& [macro_name, alias] : import.names) {
        if (alias != name) continue;
        const Template* target = find_template(import.target);
        if (!target) return fail(where, "imported template '" + import.target + "' not found");
        const auto it = target->macros.find(macro_name);
        if (it == target->macros.end()) {
          return fail(where, "template '" + import.target + "' has no macro '" +
                                 std::string(macro_name) + "'");
        }
        out = Value{};
        out.kind = Value::Kind::macro;
        out.tmpl = target;
        out.macro = it->second.get();
        return true;
      }
    }
    if (context_.is_object()) {
      const auto it = context_.find(name);
      if (it != context_.end()) {
        out = data_ref(*it);
        return true;
      }
    }
    out = undefined("'" + std::string(name) + "' is undefined");
    return true;
  }

  // Expressions.

  bool eval(const Expr& expr, Value& out) {
    if (!step(expr.where)) return false;
    return std::visit(
        [&](const auto& n) -> bool {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, LiteralExpr>) {
            out = data_ref(n.value);
            return true;
          } else if constexpr (std::is_same_v<T, NameExpr>) {
            return lookup(n.name, expr.where, out);
          } else if constexpr (std::is_same_v<T, AttributeExpr>) {
            return eval_attribute(n, out);
          } else if constexpr (std::is_same_v<T, IndexExpr>) {
            return eval_index(n, out);
          } else if constexpr (std::is_same_v<T, NegateExpr>) {
            return eval_negate(n, expr.where, out);
          } else if constexpr (std::is_same_v<T, NotExpr>) {
            Value v;
            bool yes = false;
            if (!eval(*n.operand, v) || !truthy(v, n.operand->where, yes)) return false;
            out = data_ref(json_bool(!yes));
            return true;
          } else if constexpr (std::is_same_v<T, LogicalExpr>) {
            return eval_logical(n, out);
          } else if constexpr (std::is_same_v<T, ArithmeticExpr>) {
            return eval_arithmetic(n, out);
          } else if constexpr (std::is_same_v<T, CompareExpr>) {
            return eval_compare(n, out);
          } else if constexpr (std::is_same_v<T, FilterExpr>) {
            return eval_filter(n, expr.where, out);
          } else if constexpr (std::is_same_v<T, TestExpr>) {
            return eval_test(n, expr.where, out);
          } else {
            return eval_call(n, expr.where, out);
          }
        },
        expr.node);
  }

  bool eval_attribute(const AttributeExpr& n, Value& out) {
    Value object;
    if (!eval(*n.object, object)) return false;
    if (object.kind == Value::Kind::undefined) {
      out = std::move(object);
      return true;
    }
    const std::string_view attribute = n.name;
    if (object.kind == Value::Kind::data && object.data->is_object()) {
      const auto it = object.data->find(attribute);
      if (it != object.data->end()) {
        out = data_ref(*it, object.owner);
        return true;
      }
    } else if (object.kind == Value::Kind::loop) {
      const LoopState& s = *object.loop;
      const auto index0 = static_cast<std::int64_t>(s.index0);
      const auto length = static_cast<std::int64_t>(s.length);
      if (attribute == "index") return (out = owned(json(index0 + 1)), true);
      if (attribute == "index0") return (out = owned(json(index0)), true);
      if (attribute == "revindex") return (out = owned(json(length - index0)), true);
      if (attribute == "revindex0") return (out = owned(json(length - index0 - 1)), true);
      if (attribute == "length") return (out = owned(json(length)), true);
      if (attribute == "first") return (out = data_ref(json_bool(index0 == 0)), true);
      if (attribute == "last") return (out = data_ref(json_bool(index0 + 1 == length)), true);
    } else if (object.kind == Value::Kind::module) {
      const auto it = object.tmpl->macros.find(attribute);
      if (it != object.tmpl->macros.end()) {
        out = Value{};
        out.kind = Value::Kind::macro;
        out.tmpl = object.tmpl;
        out.macro = it->second.get();
        return true;
      }
    }
    out = undefined("'" + describe_expr(*n.object) + "' has no attribute '" + std::string(attribute) +
                    "'");
    return true;
  }

  bool eval_index(const IndexExpr& n, Value& out) {
    Value object;
    Value index;
    if (!eval(*n.object, object) || !eval(*n.index, index)) return false;
    if (object.kind == Value::Kind::undefined) {
      out = std::move(object);
      return true;
    }
    if (index.kind == Value::Kind::undefined) return fail(n.index->where, index.missing);
    const std::string subject = describe_expr(*n.object);
    Number number;
    if (object.kind == Value::Kind::data && object.data->is_array() && to_number(index, number) &&
        !number.floating) {
      const auto size = static_cast<std::int64_t>(object.data->size());
      std::int64_t i = number.i;
      if (i < 0 && i >= -size) i += size;
      if (i >= 0 && i < size) {
        out = data_ref((*object.data)[static_cast<std::size_t>(i)], object.owner);
        return true;
      }
      out = undefined("'" + subject + "' has no item " + std::to_string(number.i));
      return true;
    }
    if (object.kind == Value::Kind::data && object.data->is_object() &&
        index.kind == Value::Kind::data && index.data->is_string()) {
      const auto& key = index.data->get_ref<const std::string&>();
      const auto it = object.data->find(key);
      if (it != object.data->end()) {
        out = data_ref(*it, object.owner);
        return true;
      }
      out = undefined("'" + subject + "' has no item '" + key + "'");
      return true;
    }
    out = undefined("'" + subject + "' (" + type_name(object) + ") has no item of type " +
                    type_name(index));
    return true;
  }

  bool eval_negate(const NegateExpr& n, SourceLocation where, Value& out) {
    Value v;
    if (!eval(*n.operand, v)) return false;
    if (v.kind == Value::Kind::undefined) return fail(n.operand->where, v.missing);
    Number number;
    if (!to_number(v, number)) {
      return fail(where, std::string("cannot apply unary '") + (n.plus ? "+" : "-") + "' to " +
                             type_name(v));
    }
    if (n.plus) {
      out = std::move(v);
      return true;
    }
    if (number.floating) {
      number.d = -number.d;
    } else {
      if (number.i == std::numeric_limits<std::int64_t>::min()) return fail(where, "integer overflow");
      number.i = -number.i;
    }
    out = owned(number_json(number));
    return true;
  }

  bool eval_logical(const LogicalExpr& n, Value& out) {
    for (std::size_t i = 0; i + 1 < n.operands.size(); ++i) {
      Value v;
      bool yes = false;
      if (!eval(*n.operands[i], v) || !truthy(v, n.operands[i]->where, yes)) return false;
      if (yes != n.is_and) {
        out = std::move(v);
        return true;
      }
    }
    return eval(*n.operands.back(), out);
  }

  bool eval_arithmetic(const ArithmeticExpr& n, Value& out) {
    if (!n.rest.empty() && n.rest.front().first == ArithmeticOp::concat) return eval_concat(n, out);
    Value acc;
    if (!eval(*n.first, acc)) return false;
    for (const auto& [op, operand] : n.rest) {
      Value rhs;
      if (!eval(*operand, rhs)) return false;
      if (acc.kind == Value::Kind::undefined) return fail(n.first->where, acc.missing);
      if (rhs.kind == Value::Kind::undefined) return fail(operand->where, rhs.missing);
      Number a;
      Number b;
      if (!to_number(acc, a) || !to_number(rhs, b)) {
        return fail(operand->where, std::string("cannot apply '") + arithmetic_symbol(op) +
                                        "' to " + type_name(acc) + " and " + type_name(rhs));
      }
      Number result;
      if (!arithmetic(op, a, b, operand->where, result)) return false;
      acc = owned(number_json(result));
    }
    out = std::move(acc);
    return true;
  }

  bool arithmetic(ArithmeticOp op, const Number& a, const Number& b, SourceLocation where,
                  Number& r) {
    const bool integers = !a.floating && !b.floating;
    const bool zero = b.floating ? b.d == 0 : b.i == 0;
    if ((op == ArithmeticOp::divide || op == ArithmeticOp::floor_divide ||
         op == ArithmeticOp::modulo) && zero) {
      return fail(where, "division by zero");
    }
    if (integers && op != ArithmeticOp::divide) {
      std::int64_t v = 0;
      bool overflow = false;
      switch (op) {
        case ArithmeticOp::add: overflow = __builtin_add_overflow(a.i, b.i, &v); break;
        case ArithmeticOp::subtract: overflow = __builtin_sub_overflow(a.i, b.i, &v); break;
        case ArithmeticOp::multiply: overflow = __builtin_mul_overflow(a.i, b.i, &v); break;
        case ArithmeticOp::floor_divide:
          if (b.i == -1) {
            overflow = a.i == std::numeric_limits<std::int64_t>::min();
            v = overflow ? 0 : -a.i;
          } else {
            v = a.i / b.i;
            if (a.i % b.i != 0 && ((a.i < 0) != (b.i < 0))) --v;
          }
          break;
        case ArithmeticOp::modulo:
          if (b.i == -1) {
            v = 0;
          } else {
            v = a.i % b.i;
            if (v != 0 && ((v < 0) != (b.i < 0))) v += b.i;
          }
          break;
        default: break;
      }
      if (overflow) return fail(where, "integer overflow");
      r = Number{false, v, 0};
      return true;
    }
    const double x = a.as_double();
    const double y = b.as_double();
    double v = 0;
    switch (op) {
      case ArithmeticOp::add: v = x + y; break;
      case ArithmeticOp::subtract: v = x - y; break;
      case ArithmeticOp::multiply: v = x * y; break;
      case ArithmeticOp::divide: v = x / y; break;
      case ArithmeticOp::floor_divide: v = std::floor(x / y); break;
      case ArithmeticOp::modulo:
        v = std::fmod(x, y);
        if (v != 0 && ((v < 0) != (y < 0))) v += y;
        break;
      default: break;
    }
    r = Number{true, 0, v};
    return true;
  }

  // a ~ b ~ c: all parts to text, joined once. In an escaping template, when any part is
  // marked safe the others are escaped and the result is safe, so nothing is escaped twice.
  bool eval_concat(const ArithmeticExpr& n, Value& out) {
    std::vector<Value> parts;
    parts.reserve(n.rest.size() + 1);
    std::vector<const Expr*> exprs{n.first.get()};
    for (const auto& entry : n.rest) exprs.push_back(entry.second.get());
    bool any_safe = false;
    for (const Expr* e : exprs) {
      Value v;
      if (!eval(*e, v)) return false;
      if (v.kind == Value::Kind::undefined) return fail(e->where, v.missing);
      any_safe = any_safe || v.safe;
      parts.push_back(std::move(v));
    }
    const bool escape_parts = any_safe && current_->autoescape;
    std::string text;
    std::string piece;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      piece.clear();
      if (!to_text(parts[i], exprs[i]->where, piece)) return false;
      if (!charge(piece.size(), exprs[i]->where)) return false;
      if (escape_parts && !parts[i].safe) {
        append_html_escaped(text, piece);
      } else {
        text += piece;
      }
    }
    out = owned(json(std::move(text)), escape_parts);
    return true;
  }

  bool eval_compare(const CompareExpr& n, Value& out) {
    Value left;
    if (!eval(*n.first, left)) return false;
    const Expr* left_expr = n.first.get();
    for (const auto& [op, operand] : n.rest) {
      Value right;
      if (!eval(*operand, right)) return false;
      if (left.kind == Value::Kind::undefined) return fail(left_expr->where, left.missing);
      if (right.kind == Value::Kind::undefined) return fail(operand->where, right.missing);
      bool yes = false;
      if (!compare(op, left, right, operand->where, yes)) return false;
      if (!yes) {
        out = data_ref(json_bool(false));
        return true;
      }
      left = std::move(right);
      left_expr = operand.get();
    }
    out = data_ref(json_bool(true));
    return true;
  }

  bool compare(CompareOp op, const Value& l, const Value& r, SourceLocation where, bool& yes) {
    const bool data = l.kind == Value::Kind::data && r.kind == Value::Kind::data;
    if (op == CompareOp::eq || op == CompareOp::ne) {
      if (!data) return fail(where, "cannot compare " + type_name(l) + " with " + type_name(r));
      yes = (*l.data == *r.data) == (op == CompareOp::eq);
      return true;
    }
    if (op == CompareOp::in || op == CompareOp::not_in) {
      if (!data) return fail(where, "cannot test membership in " + type_name(r));
      const json& haystack = *r.data;
      bool found = false;
      if (haystack.is_string() && l.data->is_string()) {
        found = haystack.get_ref<const std::string&>().find(l.data->get_ref<const std::string&>()) !=
                std::string::npos;
      } else if (haystack.is_array()) {
        for (const json& item : haystack) {
          if (item == *l.data) {
            found = true;
            break;
          }
        }
      } else if (haystack.is_object() && l.data->is_string()) {
        found = haystack.contains(l.data->get_ref<const std::string&>());
      } else {
        return fail(where, "cannot test whether " + type_name(l) + " is in " + type_name(r));
      }
      yes = found == (op == CompareOp::in);
      return true;
    }
    int order = 0;
    Number a;
    Number b;
    if (to_number(l, a) && to_number(r, b)) {
      if (!a.floating && !b.floating) {
        order = a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
      } else {
        const double x = a.as_double();
        const double y = b.as_double();
        if (std::isnan(x) || std::isnan(y)) {
          yes = false;
          return true;
        }
        order = x < y ? -1 : (x > y ? 1 : 0);
      }
    } else if (data && l.data->is_string() && r.data->is_string()) {
      const int c = l.data->get_ref<const std::string&>().compare(r.data->get_ref<const std::string&>());
      order = c < 0 ? -1 : (c > 0 ? 1 : 0);
    } else {
      return fail(where, "cannot compare " + type_name(l) + " with " + type_name(r));
    }
    switch (op) {
      case CompareOp::lt: yes = order < 0; break;
      case CompareOp::le: yes = order <= 0; break;
      case CompareOp::gt: yes = order > 0; break;
      default: yes = order >= 0; break;
    }
    return true;
  }

  bool eval_filter(const FilterExpr& n, SourceLocation where, Value& out) {
    Value in;
    if (!eval(*n.operand, in)) return false;
    std::vector<Value> args(n.args.size());
    for (std::size_t i = 0; i < n.args.size(); ++i) {
      if (!eval(*n.args[i], args[i])) return false;
      if (args[i].kind == Value::Kind::undefined) return fail(n.args[i]->where, args[i].missing);
    }
    if (n.filter == FilterKind::default_value) {
      bool use_fallback = in.kind == Value::Kind::undefined;
      if (!use_fallback && args.size() > 1) {
        bool boolean = false;
        bool yes = false;
        if (!truthy(args[1], where, boolean)) return false;
        if (boolean) {
          if (!truthy(in, where, yes)) return false;
          use_fallback = !yes;
        }
      }
      if (!use_fallback) {
        out = std::move(in);
      } else if (!args.empty()) {
        out = std::move(args[0]);
      } else {
        out = owned(json(""));
      }
      return true;
    }
    if (in.kind == Value::Kind::undefined) return fail(n.operand->where, in.missing);

    switch (n.filter) {
      case FilterKind::safe:
        out = std::move(in);
        out.safe = true;
        return true;
      case FilterKind::escape: {
        if (in.safe) {
          out = std::move(in);
          return true;
        }
        std::string text;
        if (!to_text(in, where, text)) return false;
        std::string escaped = html_escape(text);
        if (!charge(escaped.size(), where)) return false;
        out = owned(json(std::move(escaped)), true);
        return true;
      }
      case FilterKind::upper:
      case FilterKind::lower: {
        std::string text;
        if (!to_text(in, where, text) || !charge(text.size(), where)) return false;
        const bool upper = n.filter == FilterKind::upper;
        for (char& c : text) {
          if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
          if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        out = owned(json(std::move(text)), in.safe);
        return true;
      }
      case FilterKind::trim: return filter_trim(in, args, where, out);
      case FilterKind::length: {
        if (in.kind != Value::Kind::data) return fail(where, type_name(in) + " has no length");
        const json& j = *in.data;
        std::size_t length = 0;
        if (j.is_string()) {
          length = code_points(j.get_ref<const std::string&>());
        } else if (j.is_array() || j.is_object()) {
          length = j.size();
        } else {
          return fail(where, type_name(in) + " has no length");
        }
        out = owned(json(static_cast<std::int64_t>(length)));
        return true;
      }
      case FilterKind::replace: return filter_replace(in, args, where, out);
      case FilterKind::join: return filter_join(in, args, where, out);
      case FilterKind::default_value: break;
    }
    return fail(where, "unknown filter");
  }

  bool filter_trim(const Value& in, const std::vector<Value>& args, SourceLocation where,
                   Value& out) {
    std::string text;
    std::string chars = " \t\n\r\f\v";
    if (!to_text(in, where, text)) return false;
    if (!args.empty()) {
      chars.clear();
      if (!to_text(args[0], where, chars)) return false;
    }
    // Strips whole characters: a code point is removed when it occurs in `chars`.
    auto strippable = [&](std::size_t begin, std::size_t length) {
      const std::string_view cp(text.data() + begin, length);
      for (std::size_t i = 0; i < chars.size();) {
        const std::size_t n = sequence_length(chars, i);
        if (std::string_view(chars).substr(i, n) == cp) return true;
        i += n;
      }
      return false;
    };
    std::size_t begin = 0;
    while (begin < text.size()) {
      const std::size_t n = sequence_length(text, begin);
      if (!strippable(begin, n)) break;
      begin += n;
    }
    std::size_t end = text.size();
    while (end > begin) {
      std::size_t start = end - 1;
      while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
      if (!strippable(start, end - start)) break;
      end = start;
    }
    std::string result = text.substr(begin, end - begin);
    if (!charge(result.size(), where)) return false;
    out = owned(json(std::move(result)), in.safe);
    return true;
  }

  bool filter_replace(const Value& in, const std::vector<Value>& args, SourceLocation where,
                      Value& out) {
    std::string text;
    std::string old_text;
    std::string new_text;
    if (!to_text(in, where, text) || !to_text(args[0], where, old_text) ||
        !to_text(args[1], where, new_text)) {
      return false;
    }
    std::int64_t count = -1;
    if (args.size() > 2) {
      Number n;
      if (!to_number(args[2], n) || n.floating) {
        return fail(where, "the count of 'replace' must be an integer");
      }
      count = n.i;
    }
    auto remaining = [&](std::int64_t done) { return count < 0 || done < count; };
    std::string result;
    std::int64_t done = 0;
    if (old_text.empty()) {
      // Like Python: the new text goes before every character and at the end.
      const std::size_t slots = code_points(text) + 1;
      const std::size_t limit = count < 0 ? slots : std::min<std::size_t>(slots, count);
      if (limit > 0 && new_text.size() > (kMaxRenderBytes - bytes_) / limit) {
        return charge(kMaxRenderBytes, where);
      }
      std::size_t i = 0;
      while (true) {
        if (remaining(done)) {
          result += new_text;
          ++done;
        }
        if (i >= text.size()) break;
        const std::size_t n = sequence_length(text, i);
        result.append(text, i, n);
        i += n;
      }
    } else {
      std::size_t pos = 0;
      while (remaining(done)) {
        const std::size_t hit = text.find(old_text, pos);
        if (hit == std::string::npos) break;
        result.append(text, pos, hit - pos);
        result += new_text;
        if (result.size() > kMaxRenderBytes - bytes_) return charge(result.size(), where);
        pos = hit + old_text.size();
        ++done;
      }
      result.append(text, pos, std::string::npos);
    }
    if (!charge(result.size(), where)) return false;
    out = owned(json(std::move(result)));
    return true;
  }

  bool filter_join(const Value& in, const std::vector<Value>& args, SourceLocation where,
                   Value& out) {
    std::string separator;
    if (!args.empty() && !to_text(args[0], where, separator)) return false;
    if (in.kind != Value::Kind::data || !(in.data->is_array() || in.data->is_object())) {
      return fail(where, "cannot join " + type_name(in));
    }
    std::string result;
    bool first = true;
    for (auto it = in.data->begin(); it != in.data->end(); ++it) {
      if (!first) result += separator;
      first = false;
      if (in.data->is_object()) {
        result += it.key();
      } else if (!append_repr(result, *it, 0, true)) {
        return fail(where, "value nested too deeply");
      }
      if (result.size() > kMaxRenderBytes - bytes_) return charge(result.size(), where);
    }
    if (!charge(result.size(), where)) return false;
    out = owned(json(std::move(result)));
    return true;
  }

  bool eval_test(const TestExpr& n, SourceLocation where, Value& out) {
    Value v;
    if (!eval(*n.operand, v)) return false;
    bool yes = false;
    if (n.test == TestKind::defined || n.test == TestKind::undefined) {
      yes = (v.kind != Value::Kind::undefined) == (n.test == TestKind::defined);
    } else {
      if (v.kind == Value::Kind::undefined) return fail(n.operand->where, v.missing);
      const bool data = v.kind == Value::Kind::data;
      switch (n.test) {
        case TestKind::none: yes = data && v.data->is_null(); break;
        case TestKind::boolean: yes = data && v.data->is_boolean(); break;
        case TestKind::number: yes = data && v.data->is_number(); break;
        case TestKind::string: yes = data && v.data->is_string(); break;
        case TestKind::mapping: yes = data && v.data->is_object(); break;
        case TestKind::sequence: yes = data && (v.data->is_array() || v.data->is_string()); break;
        case TestKind::odd:
        case TestKind::even: {
          Number number;
          if (!to_number(v, number) || number.floating) {
            return fail(where, "test '" + std::string(n.test == TestKind::odd ? "odd" : "even") +
                                   "' needs an integer, got " + type_name(v));
          }
          const bool odd = number.i % 2 != 0;
          yes = odd == (n.test == TestKind::odd);
          break;
        }
        default: break;
      }
    }
    out = data_ref(json_bool(yes != n.negated));
    return true;
  }

  bool eval_call(const CallExpr& n, SourceLocation where, Value& out) {
    if (const auto* name = std::get_if<NameExpr>(&n.callee->node); name && name->name == "super") {
      return call_super(n, where, out);
    }
    Value callee;
    if (!eval(*n.callee, callee)) return false;
    if (callee.kind == Value::Kind::undefined) return fail(n.callee->where, callee.missing);
    if (callee.kind != Value::Kind::macro) {
      return fail(where, "'" + describe_expr(*n.callee) + "' is not a macro");
    }
    return call_macro(callee, n, where, out);
  }

  // Conversions.

  bool truthy(const Value& v, SourceLocation where, bool& yes) {
    if (v.kind == Value::Kind::undefined) return fail(where, v.missing);
    if (v.kind != Value::Kind::data) {
      yes = true;
      return true;
    }
    const json& j = *v.data;
    switch (j.type()) {
      case json::value_t::null: yes = false; break;
      case json::value_t::boolean: yes = j.get<bool>(); break;
      case json::value_t::number_integer: yes = j.get<std::int64_t>() != 0; break;
      case json::value_t::number_unsigned: yes = j.get<std::uint64_t>() != 0; break;
      case json::value_t::number_float: yes = j.get<double>() != 0; break;
      // json::empty() is false for every string, so strings are checked by their text.
      case json::value_t::string: yes = !j.get_ref<const std::string&>().empty(); break;
      case json::value_t::array:
      case json::value_t::object: yes = !j.empty(); break;
      default: yes = true; break;
    }
    return true;
  }

  bool to_text(const Value& v, SourceLocation where, std::string& out) {
    if (v.kind == Value::Kind::undefined) return fail(where, v.missing);
    if (v.kind != Value::Kind::data) return fail(where, "cannot write a " + type_name(v) + " as text");
    if (!append_repr(out, *v.data, 0, true)) return fail(where, "value nested too deeply");
    return true;
  }

  bool write_value(const Value& v, std::string& out, SourceLocation where) {
    const bool escape = current_->autoescape && !v.safe;
    if (v.kind == Value::Kind::data && v.data->is_string()) {
      const std::string& text = v.data->get_ref<const std::string&>();
      if (!charge(text.size(), where)) return false;
      if (escape) {
        append_html_escaped(out, text);
      } else {
        out += text;
      }
      return true;
    }
    std::string text;
    if (!to_text(v, where, text) || !charge(text.size(), where)) return false;
    if (escape) {
      append_html_escaped(out, text);
    } else {
      out += text;
    }
    return true;
  }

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

}  // namespace

std::optional<RenderError> render_template(const TemplateMap& templates, const Template& tmpl,
                                           const nlohmann::json& context, std::string& out) {
  Renderer renderer(templates, context);
  if (renderer.render_root(tmpl, out)) return std::nullopt;
  return renderer.take_error();
}

}  // namespace drovik_tramet_ui::templates
