/*
 * Turns a multipart/form-data body into a list of parts. The boundary is read from the content
 * type first, and one position then walks the body from delimiter to delimiter, reading a part's
 * headers and then its data on each round. Names, filenames and content types are copied, but a
 * part's data remains a view into the body, so the body must outlive the result. Bad input comes
 * back as a Failure with a message rather than as an exception.
 */
#include "multipart.hpp"

#include <cctype>

namespace drovik_tramet_ui::fake_tramet {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Reads the parameters of a header value such as `form-data; name="file"; filename="a.wav"`
// and returns the value of `key` (case-insensitive), unquoted.
std::optional<std::string> header_param(std::string_view value, std::string_view key) {
  // Whatever precedes the first semicolon is the main value; a header without parameters ends
  // here.
  const auto semi = value.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(semi + 1);
  while (!rest.empty()) {
    rest = trim(rest);
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string name = lower(trim(rest.substr(0, eq)));
    rest = trim(rest.substr(eq + 1));
    std::string param;
    if (!rest.empty() && rest.front() == '"') {
      // Inside quotes a backslash makes the next byte literal and a semicolon is plain data, so
      // `"a\"b;c"` yields `a"b;c`.
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        param.push_back(rest[i]);
      }
      // An unterminated quote leaves `i` at the end; what was read so far becomes the value, and
      // the check keeps `substr` from throwing.
      rest = i < rest.size() ? rest.substr(i + 1) : std::string_view{};
      const auto next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    } else {
      const auto next = rest.find(';');
      param = std::string(trim(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
    }
    // Only the name from the header was lowered, so callers must pass `key` in lower case.
    if (name == key) return param;
  }
  return std::nullopt;
}

}  // namespace

boost::system::result<std::string, Failure> form_boundary(std::string_view content_type) {
  const std::string type = lower(trim(content_type.substr(0, content_type.find(';'))));
  if (type != "multipart/form-data") {
    return Failure{"expected a multipart/form-data body, got content type \"" +
                   std::string(content_type) + "\""};
  }
  // This reads the original text, not the lowered `type`, because a boundary is case-sensitive.
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) {
    return Failure{"the multipart/form-data content type has no boundary"};
  }
  return boost::system::result<std::string, Failure>(boost::system::in_place_value, *boundary);
}

boost::system::result<std::vector<FormPart>, Failure> parse_form(std::string_view content_type,
                                                                 std::string_view body) {
  auto boundary = form_boundary(content_type);
  if (!boundary) return boundary.error();
  const std::string delimiter = "--" + *boundary;
  // The line break before a delimiter belongs to the delimiter, so it must not end up in the
  // part's data.
  const std::string separator = "\r\n" + delimiter;

  // The first delimiter may follow a preamble, but must start a line.
  std::size_t pos = 0;
  if (body.substr(0, delimiter.size()) != delimiter) {
    pos = body.find(separator);
    if (pos == std::string_view::npos) return Failure{"the body has no multipart delimiter"};
    pos += 2;
  }
  pos += delimiter.size();

  std::vector<FormPart> parts;
  for (;;) {
    // Two dashes right after a delimiter close the form, and whatever follows them is ignored. A
    // form that closes at its first delimiter gives an empty list.
    if (body.substr(pos, 2) == "--") return parts;
    // Transport padding after the delimiter is allowed, then the line ends.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return Failure{"malformed multipart delimiter line"};
    pos += 2;

    const auto head_end = body.find("\r\n\r\n", pos);
    FormPart part;
    std::string_view head;
    // A blank line straight away means a part without headers. This is tested before `head_end` is
    // used, since that search may have matched a blank line further on, in the data or a later
    // part.
    if (body.substr(pos, 2) == "\r\n") {
      head = {};
      pos += 2;
    } else if (head_end == std::string_view::npos) {
      return Failure{"a multipart part has no end of headers"};
    } else {
      head = body.substr(pos, head_end - pos);
      pos = head_end + 4;
    }
    while (!head.empty()) {
      const auto eol = head.find("\r\n");
      const std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string_view value = trim(line.substr(colon + 1));
      if (name == "content-disposition") {
        part.name = header_param(value, "name").value_or("");
        part.filename = header_param(value, "filename");
      } else if (name == "content-type") {
        part.content_type = std::string(value);
      }
    }

    const auto end = body.find(separator, pos);
    if (end == std::string_view::npos) return Failure{"the multipart body has no closing delimiter"};
    part.data = body.substr(pos, end - pos);
    parts.push_back(std::move(part));
    // The position is again just past a delimiter, as it was on entering the loop.
    pos = end + separator.size();
  }
}

}  // namespace drovik_tramet_ui::fake_tramet
