// Rendering: the filters and the tests (`is`).
#include "templates/renderer_internal.hpp"

namespace drovik_tramet_ui::templates::rendering {

// Applies one filter or one `is` test to an operand and hands the result back as a Value.
// eval_filter evaluates the operand, then the arguments, settles the default filter first and
// sends the rest through a switch, with trim, replace and join in methods of their own. Text
// computed here goes through charge(), which counts it towards the render's byte limit, before
// owned() wraps it. A false return ends the evaluation, and `out` must then not be used.
bool Renderer::eval_filter(const FilterExpr& n, SourceLocation where, Value& out) {
  Value in;
  if (!eval(*n.operand, in)) return false;
  // Arguments are evaluated even when the filter ends up not using them, so an undefined fallback
  // fails although the operand has a value.
  std::vector<Value> args(n.args.size());
  for (std::size_t i = 0; i < n.args.size(); ++i) {
    if (!eval(*n.args[i], args[i])) return false;
    if (args[i].kind == Value::Kind::undefined) return fail(n.args[i]->where, args[i].missing);
  }
  // Has to come before the undefined check below, which would reject the very operand this filter
  // replaces.
  if (n.filter == FilterKind::default_value) {
    bool use_fallback = in.kind == Value::Kind::undefined;
    // A truthy second argument extends the fallback to falsy operands: for a falsy x, default(5)
    // keeps x while default(5, true) gives 5.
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
        // Only ASCII letters change, since the bytes of multi-byte UTF-8 characters lie outside
        // both ranges. The length stays the same, so it could be charged beforehand.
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

// Moves `begin` forward and then `end` back over strippable characters, and copies only what lies
// between. An argument replaces the whitespace set instead of adding to it, and an empty one
// strips nothing. The input's safe mark is kept.
bool Renderer::filter_trim(const Value& in, const std::vector<Value>& args, SourceLocation where,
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
    // Steps back over continuation bytes to the start of the character: for a final "é" (C3 A9),
    // `start` moves from A9 to C3 and both bytes are tested together.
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

// Needs at least two arguments, as args[0] and args[1] are read without a size check. The result
// is not marked safe, even for safe input.
bool Renderer::filter_replace(const Value& in, const std::vector<Value>& args, SourceLocation where,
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
    // The number of insertions: "ab" has 3 slots, so a count of 2 gives a limit of 2, and
    // inserting "-" yields "-a-b".
    const std::size_t limit = count < 0 ? slots : std::min<std::size_t>(slots, count);
    // Dividing the remaining bytes avoids an overflow in limit * new_text.size(), and testing
    // limit first prevents a division by zero when the count is 0.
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
      // The search resumes behind the match in the source, so inserted text is not searched again:
      // replacing "aa" by "a" in "aaa" gives "aa".
      pos = hit + old_text.size();
      ++done;
    }
    result.append(text, pos, std::string::npos);
  }
  if (!charge(result.size(), where)) return false;
  out = owned(json(std::move(result)));
  return true;
}

// Joins the elements of a list or the keys of a mapping; values of a mapping are ignored. Strings
// at the top level go in bare while nested ones are quoted, so ["a", ["b"]] joined with "-" gives
// a-['b']. The result is not marked safe.
bool Renderer::filter_join(const Value& in, const std::vector<Value>& args, SourceLocation where,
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

// Only `defined` and `undefined` accept an undefined operand; the other tests report its error.
// Loop, module and macro values hold no JSON, hence the `data &&` before each dereference.
bool Renderer::eval_test(const TestExpr& n, SourceLocation where, Value& out) {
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
        // Unsigned values above the int64 maximum arrive here as floating and are rejected too.
        if (!to_number(v, number) || number.floating) {
          return fail(where, "test '" + std::string(n.test == TestKind::odd ? "odd" : "even") +
                                 "' needs an integer, got " + type_name(v));
        }
        // Compared with 0 and not 1 because the remainder keeps the sign: -3 % 2 is -1.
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

}  // namespace drovik_tramet_ui::templates::rendering
