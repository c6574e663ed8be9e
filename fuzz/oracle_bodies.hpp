// Bodies for the parsers inside the fuzz targets' own checks. Beast's string_body reserves the
// length a head declares before a byte of the body is there, so an oracle using it would
// allocate what its input claims (a head with "content-length: 30000000000" and ten bytes asks
// for 30 GB) and die of it instead of judging the service. These bodies cost only the bytes
// that arrive.
#ifndef TRAMET_UI_FUZZ_ORACLE_BODIES_HPP_
#define TRAMET_UI_FUZZ_ORACLE_BODIES_HPP_

#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>

#include "http/net.hpp"

namespace drovik_tramet_ui::fuzz {

// Counted past, never stored.
struct DiscardedBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(beast::http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// Kept as text that grows with each piece that arrives; the declared length is not looked at.
struct ArrivingBody {
  using value_type = std::string;
  struct reader {
    value_type& body;
    template <bool isRequest, class Fields>
    reader(beast::http::header<isRequest, Fields>&, value_type& b) : body(b) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) {
      body.clear();
      ec = {};
    }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, beast::error_code& ec) {
      ec = {};
      std::size_t n = 0;
      for (const auto piece : beast::buffers_range_ref(buffers)) {
        body.append(static_cast<const char*>(piece.data()), piece.size());
        n += piece.size();
      }
      return n;
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

}  // namespace drovik_tramet_ui::fuzz

#endif  // TRAMET_UI_FUZZ_ORACLE_BODIES_HPP_
