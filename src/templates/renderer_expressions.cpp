// Rendering: names, operators, comparisons and the conversions of values.
#include "templates/renderer_internal.hpp"

namespace drovik_tramet_ui::templates::rendering {

// Searches the frames from the inside out, then the current template's macros, its imports and the
// context, so a variable hides a macro of the same name. An unknown name still returns true, with
// an undefined value, and the code that uses the value decides whether that is an error.
bool Renderer::lookup(std::string_view name, SourceLocation where, Value& out) {
  for (std::size_t i = frames_.size(); i-- > 0;) {
    const Frame& frame = frames_[i];
    // Newest first, so in a for loop the `loop` entry, which is added last, wins over a loop
    // variable that is itself named loop.
    for (auto it = frame.vars.rbegin(); it != frame.vars.rend(); ++it) {
      if (it->first == name) {
        out = it->second;
        return true;
      }
    }
    // Tested after the frame's own variables, so the barrier frame is still searched and only the
    // frames outside it are hidden. Macros, imports and the context remain reachable.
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
      // Import targets are resolved when a name is used, so a missing template goes unnoticed
      // until a lookup reaches its alias.
      if (!target) return fail(where, "imported template '" + import.target + "' not found");
      out = Value{};
      out.kind = Value::Kind::module;
      out.tmpl = target;
      return true;
    }
    for (const auto& [macro_name, alias] : import.names) {
      // The alias is what the template writes, and macro_name is what the target defines. For
      // `import b as c`, looking up c finds macro b, while b itself does not match here.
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

// Each expression node costs one step, so expressions share the work limit with statements and
// loop passes. False means that an error has been recorded; an undefined result is still a
// success.
bool Renderer::eval(const Expr& expr, Value& out) {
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
          // Any remaining alternative is treated as a call, so a new expression type needs its own
          // branch above.
          return eval_call(n, expr.where, out);
        }
      },
      expr.node);
}

bool Renderer::eval_attribute(const AttributeExpr& n, Value& out) {
  Value object;
  if (!eval(*n.object, object)) return false;
  if (object.kind == Value::Kind::undefined) {
    // Passes the undefined value on with its original message, so `user.address.city` with no user
    // reports that user is undefined rather than blaming city.
    out = std::move(object);
    return true;
  }
  const std::string_view attribute = n.name;
  if (object.kind == Value::Kind::data && object.data->is_object()) {
    const auto it = object.data->find(attribute);
    if (it != object.data->end()) {
      // The owner travels with the reference because `object` is destroyed on return and the
      // element may live inside a temporary value.
      out = data_ref(*it, object.owner);
      return true;
    }
  } else if (object.kind == Value::Kind::loop) {
    const LoopState& s = *object.loop;
    // On the second of three items index0 is 1, which gives index 2, revindex 2, revindex0 1, and
    // false for both first and last.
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
  // Reached both when a key, loop field or macro is absent and when the kind of value has no
  // attributes at all. Neither is a failure yet.
  out = undefined("'" + describe_expr(*n.object) + "' has no attribute '" + std::string(attribute) +
                  "'");
  return true;
}

bool Renderer::eval_index(const IndexExpr& n, Value& out) {
  Value object;
  Value index;
  if (!eval(*n.object, object) || !eval(*n.index, index)) return false;
  if (object.kind == Value::Kind::undefined) {
    out = std::move(object);
    return true;
  }
  // Unlike an undefined object, which is passed on, an undefined index is an error at once.
  if (index.kind == Value::Kind::undefined) return fail(n.index->where, index.missing);
  const std::string subject = describe_expr(*n.object);
  Number number;
  if (object.kind == Value::Kind::data && object.data->is_array() && to_number(index, number) &&
      !number.floating) {
    const auto size = static_cast<std::int64_t>(object.data->size());
    std::int64_t i = number.i;
    // Negative positions count from the end. With three items, -1 becomes 2 and -3 becomes 0,
    // while -4 is left alone and fails the range check below.
    if (i < 0 && i >= -size) i += size;
    if (i >= 0 && i < size) {
      out = data_ref((*object.data)[static_cast<std::size_t>(i)], object.owner);
      return true;
    }
    // Reports the index as the template gave it, before the adjustment for negative positions.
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
  // Also covers a floating index into an array and a key that is not a string on an object.
  out = undefined("'" + subject + "' (" + type_name(object) + ") has no item of type " +
                  type_name(index));
  return true;
}

bool Renderer::eval_negate(const NegateExpr& n, SourceLocation where, Value& out) {
  Value v;
  if (!eval(*n.operand, v)) return false;
  if (v.kind == Value::Kind::undefined) return fail(n.operand->where, v.missing);
  Number number;
  if (!to_number(v, number)) {
    return fail(where, std::string("cannot apply unary '") + (n.plus ? "+" : "-") + "' to " +
                           type_name(v));
  }
  // Placed after the conversion so that unary plus still rejects operands that are not numbers,
  // though it returns the operand itself unchanged.
  if (n.plus) {
    out = std::move(v);
    return true;
  }
  if (number.floating) {
    number.d = -number.d;
  } else {
    // The smallest 64-bit integer has no positive counterpart, so negating it would be undefined
    // behaviour.
    if (number.i == std::numeric_limits<std::int64_t>::min()) return fail(where, "integer overflow");
    number.i = -number.i;
  }
  out = owned(number_json(number));
  return true;
}

// Yields one of the operands, not a boolean. The last one is returned without a truth test, so it
// may be undefined. There must be at least one operand.
bool Renderer::eval_logical(const LogicalExpr& n, Value& out) {
  for (std::size_t i = 0; i + 1 < n.operands.size(); ++i) {
    Value v;
    bool yes = false;
    if (!eval(*n.operands[i], v) || !truthy(v, n.operands[i]->where, yes)) return false;
    // Stops `and` at the first false operand and `or` at the first true one. For `0 or 5 or x`, 0
    // is false and goes on, then 5 is true and becomes the result without evaluating x.
    if (yes != n.is_and) {
      out = std::move(v);
      return true;
    }
  }
  return eval(*n.operands.back(), out);
}

bool Renderer::eval_arithmetic(const ArithmeticExpr& n, Value& out) {
  // Looking at the first operator is enough because `~` has its own binding level, so it does not
  // share a list with the other operators.
  if (!n.rest.empty() && n.rest.front().first == ArithmeticOp::concat) return eval_concat(n, out);
  Value acc;
  if (!eval(*n.first, acc)) return false;
  for (const auto& [op, operand] : n.rest) {
    Value rhs;
    if (!eval(*operand, rhs)) return false;
    // The accumulator can be undefined only on the first pass, since later it holds a computed
    // number. That is why the error points at the first operand.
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
    // Folds from the left: `10 - 3 - 2` gives 7 and then 5.
    acc = owned(number_json(result));
  }
  out = std::move(acc);
  return true;
}

// Two integers give an integer, except for `/`, which always gives a float: `7 / 2` is 3.5.
// Integer overflow is an error and does not fall back to floating point.
bool Renderer::arithmetic(ArithmeticOp op, const Number& a, const Number& b, SourceLocation where,
                Number& r) {
  const bool integers = !a.floating && !b.floating;
  const bool zero = b.floating ? b.d == 0 : b.i == 0;
  // Must come before the integer branch, where dividing by zero would be undefined behaviour. It
  // applies to floats too, so they yield an error here instead of infinity or NaN.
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
        // Dividing the smallest integer by -1 overflows, and in C++ the matching remainder is
        // undefined as well, so both operators handle -1 without dividing.
        if (b.i == -1) {
          overflow = a.i == std::numeric_limits<std::int64_t>::min();
          v = overflow ? 0 : -a.i;
        } else {
          v = a.i / b.i;
          // C++ truncates towards zero, so the quotient is lowered when the division is inexact
          // and the signs differ. For `-7 // 2`, -3 becomes -4.
          if (a.i % b.i != 0 && ((a.i < 0) != (b.i < 0))) --v;
        }
        break;
      case ArithmeticOp::modulo:
        if (b.i == -1) {
          v = 0;
        } else {
          v = a.i % b.i;
          // Gives the remainder the sign of the divisor, to match the floored quotient. `-7 % 2`
          // turns -1 into 1, and 2 * -4 + 1 is -7 again.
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
      // The same sign rule as for integers: for `-7.5 % 2`, fmod gives -1.5, which becomes 0.5.
      if (v != 0 && ((v < 0) != (y < 0))) v += y;
      break;
    default: break;
  }
  r = Number{true, 0, v};
  return true;
}

// Evaluates all operands before joining any, because one safe operand anywhere changes how the
// others are treated. If none is safe, the text is joined raw and left unsafe, so that it is
// escaped once when written.
bool Renderer::eval_concat(const ArithmeticExpr& n, Value& out) {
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
    // to_text appends, so the buffer must be emptied for each part.
    piece.clear();
    if (!to_text(parts[i], exprs[i]->where, piece)) return false;
    // Intermediate text counts against the output limit even if it is never written, which bounds
    // strings that are built up by repeated joining.
    if (!charge(piece.size(), exprs[i]->where)) return false;
    if (escape_parts && !parts[i].safe) {
      append_html_escaped(text, piece);
    } else {
      text += piece;
    }
  }
  // Marked safe only when the unsafe parts were escaped above. Otherwise write_value would either
  // escape them twice or not at all.
  out = owned(json(std::move(text)), escape_parts);
  return true;
}

bool Renderer::eval_compare(const CompareExpr& n, Value& out) {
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
    // The first false link settles the chain, so in `3 < 2 < z` z is never evaluated.
    if (!yes) {
      out = data_ref(json_bool(false));
      return true;
    }
    // The right operand becomes the next left one, so in `1 < x < 10` x is evaluated once. Its
    // expression moves along to keep error positions right.
    left = std::move(right);
    left_expr = operand.get();
  }
  out = data_ref(json_bool(true));
  return true;
}

bool Renderer::compare(CompareOp op, const Value& l, const Value& r, SourceLocation where, bool& yes) {
  const bool data = l.kind == Value::Kind::data && r.kind == Value::Kind::data;
  if (op == CompareOp::eq || op == CompareOp::ne) {
    if (!data) return fail(where, "cannot compare " + type_name(l) + " with " + type_name(r));
    // Comparing the two booleans flips the answer for `!=`: with 2 and 3, equality is false and
    // the operator is not eq, so the result is true.
    yes = (*l.data == *r.data) == (op == CompareOp::eq);
    return true;
  }
  if (op == CompareOp::in || op == CompareOp::not_in) {
    if (!data) return fail(where, "cannot test membership in " + type_name(r));
    const json& haystack = *r.data;
    bool found = false;
    // A substring search, so the empty string is found in every string.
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
      // Membership in an object tests its keys, not its values.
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
    // Integers are compared exactly, since doubles cannot tell some neighbours above 2^53 apart.
    if (!a.floating && !b.floating) {
      order = a.i < b.i ? -1 : (a.i > b.i ? 1 : 0);
    } else {
      const double x = a.as_double();
      const double y = b.as_double();
      // NaN makes all four orderings false. Without this check order would be 0, and `<=` and `>=`
      // would hold.
      if (std::isnan(x) || std::isnan(y)) {
        yes = false;
        return true;
      }
      order = x < y ? -1 : (x > y ? 1 : 0);
    }
  } else if (data && l.data->is_string() && r.data->is_string()) {
    // Compares character codes, not numbers or language rules: "10" sorts before "9", and "Z"
    // before "a".
    const int c = l.data->get_ref<const std::string&>().compare(r.data->get_ref<const std::string&>());
    order = c < 0 ? -1 : (c > 0 ? 1 : 0);
  } else {
    return fail(where, "cannot compare " + type_name(l) + " with " + type_name(r));
  }
  switch (op) {
    case CompareOp::lt: yes = order < 0; break;
    case CompareOp::le: yes = order <= 0; break;
    case CompareOp::gt: yes = order > 0; break;
    // Stands for `>=`, the one operator left, because equality and membership returned earlier.
    default: yes = order >= 0; break;
  }
  return true;
}

// An undefined value is an error here rather than false. Macros, modules and loop objects count as
// true.
bool Renderer::truthy(const Value& v, SourceLocation where, bool& yes) {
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

bool Renderer::to_text(const Value& v, SourceLocation where, std::string& out) {
  if (v.kind == Value::Kind::undefined) return fail(where, v.missing);
  if (v.kind != Value::Kind::data) return fail(where, "cannot write a " + type_name(v) + " as text");
  if (!append_repr(out, *v.data, 0, true)) return fail(where, "value nested too deeply");
  return true;
}

// Strings are written without the temporary copy that other values need. An undefined value fails
// in to_text, so it never turns into empty output.
bool Renderer::write_value(const Value& v, std::string& out, SourceLocation where) {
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
  // The charge comes after the conversion, when the length is known, and before anything reaches
  // `out`.
  if (!to_text(v, where, text) || !charge(text.size(), where)) return false;
  if (escape) {
    append_html_escaped(out, text);
  } else {
    out += text;
  }
  return true;
}

}  // namespace drovik_tramet_ui::templates::rendering
