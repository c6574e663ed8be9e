// Query strings and the fault plan they select. Every request may carry, in its query, a plan
// that changes how the substitute server answers (delays, broken framing, forced statuses);
// the --mode flag gives a default plan in the same syntax.
#ifndef TRAMET_UI_TOOLS_FAKE_TRAMET_PLAN_HPP_
#define TRAMET_UI_TOOLS_FAKE_TRAMET_PLAN_HPP_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/result.hpp>

#include "failure.hpp"

namespace drovik_tramet_ui::fake_tramet {

using QueryParams = std::vector<std::pair<std::string, std::string>>;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Returns `text` with every "%XX" sequence replaced by the byte it encodes. A malformed sequence
// is kept as it is, and "+" stays "+".
std::string percent_decode(std::string_view text);

// Splits "a=1&b&c=%20" into decoded (key, value) pairs in their order. A key without "=" gets an
// empty value; empty segments are skipped.
QueryParams parse_query(std::string_view query);

// Returns the value of the last pair named `key`, if any.
std::optional<std::string_view> find_param(const QueryParams& params, std::string_view key);

// A fault replaces the whole answer with something a client has to survive.
enum class Fault {
  none,
  echo,              // 200 text/plain with the raw request bytes
  close,             // close without answering
  malformed,         // an unparsable status line, then close
  broken_body,       // content-length 100, 10 bytes of body, then close
  close_after_head,  // a complete head announcing 100 bytes, then close
  partial_head,      // half a head, then close
  bad_chunk,         // chunked coding with an invalid chunk size, then close
  eof_body,          // the route's answer without framing, ended by closing
};

// Returns the query name of `fault` ("echo", "close", ...); "none" for Fault::none.
std::string_view fault_name(Fault fault);

// What one request asks of the server besides its route.
struct Plan {
  Fault fault = Fault::none;
  bool chunked = false;  // send the body with the chunked coding and a trailer
  bool interim = false;  // send 100 and 103 before the final answer
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds chunk_delay{0};  // pause between chunks of a chunked answer
  std::optional<unsigned> status;            // answer this status instead of the route's
  std::optional<std::string> body;           // body for `status`
  std::optional<std::string> content_type;   // content type for `status` or `size`
  std::optional<std::uint64_t> size;         // answer this many pattern bytes instead
  HeaderList headers;                        // extra answer headers, in order
};

// Largest body that size=N produces.
inline constexpr std::uint64_t kMaxPatternSize = std::uint64_t{1} << 30;

// Applies the recognised keys of `params` to `plan`, later keys overriding earlier ones: fake
// (comma-separated names; repeatable), delay_ms, chunk_delay_ms, status, body, ctype, size and
// header ("Name: value"; repeatable). Unrecognised keys are left for the routes. Fails on an
// unknown fake name, a bad number or a bad header.
boost::system::result<void, Failure> apply_params(const QueryParams& params, Plan& plan);

// Returns the byte at offset `i` of the size=N answer body: 'a' to 'z', repeating.
inline char pattern_byte(std::uint64_t i) { return static_cast<char>('a' + i % 26); }

}  // namespace drovik_tramet_ui::fake_tramet

#endif  // TRAMET_UI_TOOLS_FAKE_TRAMET_PLAN_HPP_
