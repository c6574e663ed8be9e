/*
 * Splits template source into a flat token list in one forward pass; a token is a view into the
 * source plus its line and column. The main loop alternates between the text up to the next
 * opening mark and the inside of that tag, and a strip flag carries a closing dash over to the
 * text that follows. After a block tag the last tokens are checked for a raw tag, whose content is
 * then taken without lexing. The steps share one position cursor that only moves forward, so
 * tokens must be emitted in source order. The first failure stops the pass and is returned in
 * place of the tokens.
 */
#include "templates/lexer.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovik_tramet_ui::templates {
namespace {

using Kind = Token::Kind;

constexpr std::string_view kWhitespace = " \t\n\r\f\v";

bool is_space(char c) { return kWhitespace.find(c) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// ASCII letters only, so a byte of a multi-byte character inside a tag reaches the error branch of
// scan_token unless it stands in a string.
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

std::string_view trim_left(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kWhitespace);
  return first == std::string_view::npos ? std::string_view{} : s.substr(first);
}

std::string_view trim_right(std::string_view s) {
  const std::size_t last = s.find_last_not_of(kWhitespace);
  return last == std::string_view::npos ? std::string_view{} : s.substr(0, last + 1);
}

class Lexer {
 public:
  explicit Lexer(std::string_view source) : src_(source) {}

  LexResult run() {
    LexResult result;
    if (!scan()) {
      result.error = std::move(error_);
      return result;
    }
    Token end;
    end.kind = Kind::end;
    end.text = src_.substr(src_.size());
    end.where = location_at(src_.size());
    tokens_.push_back(end);
    result.tokens = std::move(tokens_);
    return result;
  }

 private:
  // Returns the location of byte `offset`. Offsets must not decrease between calls, which
  // keeps the whole scan linear.
  SourceLocation location_at(std::size_t offset) {
    for (; cursor_offset_ < offset && cursor_offset_ < src_.size(); ++cursor_offset_) {
      // UTF-8 continuation bytes (10xxxxxx) add no column, so a two-byte letter such as C3 A9
      // advances the column by one.
      const auto c = static_cast<unsigned char>(src_[cursor_offset_]);
      if (c == '\n') {
        ++cursor_.line;
        cursor_.column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++cursor_.column;
      }
    }
    return cursor_;
  }

  bool fail(std::size_t offset, std::string message) {
    return fail_at(location_at(offset), std::move(message));
  }

  // Takes a ready location for errors that point back to an earlier tag, because location_at
  // cannot return to an offset the cursor has passed.
  bool fail_at(SourceLocation where, std::string message) {
    error_ = SyntaxError{std::move(message), where};
    return false;
  }

  void emit(Kind kind, std::size_t begin, std::size_t end) {
    tokens_.push_back(Token{kind, src_.substr(begin, end - begin), location_at(begin)});
  }

  void emit_text(std::string_view text) {
    // The trim functions return a view with a null data pointer when nothing is left, so empty
    // text must be dropped before the offset is computed from text.data().
    if (text.empty()) return;
    const auto begin = static_cast<std::size_t>(text.data() - src_.data());
    tokens_.push_back(Token{Kind::text, text, location_at(begin)});
  }

  // Returns the offset of the next "{{", "{%" or "{#" at or after `from`, or npos.
  std::size_t find_tag(std::size_t from) const {
    while (true) {
      const std::size_t brace = src_.find('{', from);
      if (brace == std::string_view::npos || brace + 1 >= src_.size()) return std::string_view::npos;
      const char next = src_[brace + 1];
      if (next == '{' || next == '%' || next == '#') return brace;
      from = brace + 1;
    }
  }

  bool scan() {
    std::size_t pos = 0;
    bool strip_next = false;
    while (true) {
      const std::size_t tag = find_tag(pos);
      std::string_view text =
          src_.substr(pos, (tag == std::string_view::npos ? src_.size() : tag) - pos);
      if (strip_next) text = trim_left(text);
      // A '-' right after the opener is read as a trim mark, never as a minus sign: in "a {{-1}}"
      // the text becomes "a" and the expression is 1.
      const bool dash = tag != std::string_view::npos && tag + 2 < src_.size() && src_[tag + 2] == '-';
      if (dash) text = trim_right(text);
      emit_text(text);
      if (tag == std::string_view::npos) return true;

      const char opener = src_[tag + 1];
      const std::size_t body = tag + 2 + (dash ? 1 : 0);
      if (opener == '#') {
        const std::size_t close = src_.find("#}", body);
        if (close == std::string_view::npos) return fail(tag, "unclosed comment");
        // In "{#-#}" close is tag + 3, so the single dash trims the text on both sides.
        strip_next = close > tag + 2 && src_[close - 1] == '-';
        pos = close + 2;
        continue;
      }
      const bool is_block = opener == '%';
      emit(is_block ? Kind::block_open : Kind::expression_open, tag, body);
      std::size_t after = 0;
      // The tag's location is read back from the token just emitted, for an unclosed-tag error
      // found after the cursor has moved on.
      if (!scan_tag(tokens_.back().where, body, is_block, after, strip_next)) return false;
      pos = after;
      if (is_block && !take_raw(pos, strip_next)) return false;
    }
  }

  // Lexes the inside of a tag that opened at `tag`, up to and including its closer.
  bool scan_tag(SourceLocation tag, std::size_t i, bool is_block, std::size_t& after,
                bool& strip_next) {
    const std::string_view closer = is_block ? "%}" : "}}";
    const Kind close_kind = is_block ? Kind::block_close : Kind::expression_close;
    while (true) {
      while (i < src_.size() && is_space(src_[i])) ++i;
      if (i >= src_.size()) {
        return fail_at(tag, is_block ? "unclosed tag '{%'" : "unclosed tag '{{'");
      }
      const std::string_view rest = src_.substr(i);
      // The closer is tested before single tokens, otherwise "%}" would start as a percent
      // operator.
      if (rest.starts_with(closer)) {
        emit(close_kind, i, i + 2);
        after = i + 2;
        strip_next = false;
        return true;
      }
      // A '-' counts as a trim mark only when the closer follows at once; "x - }}" yields a minus
      // token and then a plain closer.
      if (rest.size() > 2 && rest[0] == '-' && rest.substr(1).starts_with(closer)) {
        emit(close_kind, i, i + 3);
        after = i + 3;
        strip_next = true;
        return true;
      }
      if (!scan_token(i)) return false;
    }
  }

  bool scan_token(std::size_t& i) {
    const char c = src_[i];
    const std::size_t begin = i;
    if (is_name_start(c)) {
      while (i < src_.size() && is_name_char(src_[i])) ++i;
      emit(Kind::name, begin, i);
      return true;
    }
    if (is_digit(c)) return scan_number(i);
    if (c == '"' || c == '\'') return scan_string(i);

    auto two = [&](char second) { return i + 1 < src_.size() && src_[i + 1] == second; };
    Kind kind = Kind::end;
    std::size_t length = 1;
    switch (c) {
      case '.': kind = Kind::dot; break;
      case ',': kind = Kind::comma; break;
      case '(': kind = Kind::lparen; break;
      case ')': kind = Kind::rparen; break;
      case '[': kind = Kind::lbracket; break;
      case ']': kind = Kind::rbracket; break;
      case '|': kind = Kind::pipe; break;
      case '~': kind = Kind::tilde; break;
      case '+': kind = Kind::plus; break;
      case '-': kind = Kind::minus; break;
      case '*': kind = Kind::star; break;
      case '%': kind = Kind::percent; break;
      case '/':
        kind = two('/') ? Kind::floor_divide : Kind::slash;
        length = two('/') ? 2 : 1;
        break;
      case '=':
        kind = two('=') ? Kind::eq : Kind::assign;
        length = two('=') ? 2 : 1;
        break;
      case '!':
        if (!two('=')) return fail(i, "unexpected character '!'");
        kind = Kind::ne;
        length = 2;
        break;
      case '<':
        kind = two('=') ? Kind::le : Kind::lt;
        length = two('=') ? 2 : 1;
        break;
      case '>':
        kind = two('=') ? Kind::ge : Kind::gt;
        length = two('=') ? 2 : 1;
        break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        // Only printable ASCII is quoted in the message, which keeps control bytes and fragments
        // of UTF-8 sequences out of it.
        if (u < 0x20 || u >= 0x7F) return fail(i, "unexpected character");
        return fail(i, std::string("unexpected character '") + c + "'");
      }
    }
    i += length;
    emit(kind, begin, i);
    return true;
  }

  bool scan_number(std::size_t& i) {
    const std::size_t begin = i;
    bool floating = false;
    while (i < src_.size() && is_digit(src_[i])) ++i;
    // A dot belongs to the number only when a digit follows: "1.5" is one floating token, while "1
    // .x" and "1.x" both give integer, dot and name.
    if (i + 1 < src_.size() && src_[i] == '.' && is_digit(src_[i + 1])) {
      floating = true;
      ++i;
      while (i < src_.size() && is_digit(src_[i])) ++i;
    }
    if (i < src_.size() && (src_[i] == 'e' || src_[i] == 'E')) {
      // The exponent is tried with a separate index, so i moves only once a digit is found. For
      // "2e+" i stays on the 'e' and the name check below reports an invalid number.
      std::size_t j = i + 1;
      if (j < src_.size() && (src_[j] == '+' || src_[j] == '-')) ++j;
      if (j < src_.size() && is_digit(src_[j])) {
        floating = true;
        i = j;
        while (i < src_.size() && is_digit(src_[i])) ++i;
      }
    }
    if (i < src_.size() && is_name_start(src_[i])) return fail(begin, "invalid number");
    emit(floating ? Kind::floating : Kind::integer, begin, i);
    return true;
  }

  bool scan_string(std::size_t& i) {
    const std::size_t begin = i;
    const char quote = src_[i++];
    while (i < src_.size() && src_[i] != quote) {
      // A backslash skips the next byte too, so an escaped quote does not close the string. The
      // step may carry i one past the end, hence the >= test after the loop.
      i += src_[i] == '\\' ? 2 : 1;
    }
    if (i >= src_.size()) return fail(begin, "unterminated string");
    ++i;
    emit(Kind::string, begin, i);
    return true;
  }

  // After a block tag: when it was exactly {% raw %}, takes everything up to the matching
  // {% endraw %} as one text token.
  bool take_raw(std::size_t& pos, bool& strip_next) {
    const std::size_t n = tokens_.size();
    // A tag with anything more in it, such as {% raw x %}, does not match and stays as ordinary
    // tokens.
    if (n < 3 || tokens_[n - 3].kind != Kind::block_open || tokens_[n - 2].kind != Kind::name ||
        tokens_[n - 2].text != "raw" || tokens_[n - 1].kind != Kind::block_close) {
      return true;
    }
    const SourceLocation raw_tag = tokens_[n - 3].where;
    tokens_.resize(n - 3);
    std::size_t from = pos;
    while (true) {
      const std::size_t open = src_.find("{%", from);
      if (open == std::string_view::npos) return fail_at(raw_tag, "unclosed 'raw' block");
      std::size_t i = open + 2;
      const bool dash_open = i < src_.size() && src_[i] == '-';
      if (dash_open) ++i;
      while (i < src_.size() && is_space(src_[i])) ++i;
      // The byte after the word is checked so that a longer name such as "endrawx" does not end
      // the block.
      if (src_.substr(i).starts_with("endraw") &&
          (i + 6 >= src_.size() || !is_name_char(src_[i + 6]))) {
        i += 6;
        while (i < src_.size() && is_space(src_[i])) ++i;
        const bool dash_close = i < src_.size() && src_[i] == '-';
        if (dash_close) ++i;
        if (src_.substr(i).starts_with("%}")) {
          // For "{% raw %}{{ x }}{% endraw %}" pos is 9 and open is 16, giving the text "{{ x }}";
          // pos then moves to 28, just behind the closing tag.
          std::string_view text = src_.substr(pos, open - pos);
          if (strip_next) text = trim_left(text);
          if (dash_open) text = trim_right(text);
          emit_text(text);
          pos = i + 2;
          strip_next = dash_close;
          return true;
        }
      }
      // This "{%" did not open the closing tag, so it remains part of the raw text and the search
      // goes on behind it.
      from = open + 2;
    }
  }

  std::string_view src_;
  std::vector<Token> tokens_;
  std::optional<SyntaxError> error_;
  // cursor_ is the location of the byte at cursor_offset_; the two must be advanced together, as
  // location_at does.
  std::size_t cursor_offset_ = 0;
  SourceLocation cursor_;
};

}  // namespace

LexResult lex(std::string_view source) { return Lexer(source).run(); }

}  // namespace drovik_tramet_ui::templates
