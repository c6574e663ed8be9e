// The body of an answer: bytes of its own, bytes that other answers share (a cached page), or
// a relayed body collected in blocks as it arrived.
//
// A relayed body grows with the bytes that actually come, never with the length its sender
// declared: a `content-length` of 30 GB followed by ten bytes costs ten bytes, not a 30 GB
// reservation. Blocks are never moved or copied once filled, so a body that arrives in the
// chunked coding costs about its size at its peak, as one framed by `content-length` does,
// instead of twice while one string doubles and copies itself. The blocks go out as the parts
// of one gathered send.
#ifndef TRAMET_UI_HTTP_PAYLOAD_HPP_
#define TRAMET_UI_HTTP_PAYLOAD_HPP_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

namespace drovik_tramet_ui::http {

class Payload {
 public:
  // Blocks of a body whose length is unknown start small and grow with what came so far, up
  // to this size; so the space reserved and not yet filled stays below one such block.
  static constexpr std::size_t kMinBlock = 16 * 1024;
  static constexpr std::size_t kMaxBlock = 1024 * 1024;

  Payload() = default;
  Payload(std::string text);  // a handler's text converts implicitly
  Payload(const char* text) : Payload(std::string(text)) {}

  // Replaces the body with `text`, owned.
  Payload& operator=(std::string text);
  Payload& operator=(const char* text) { return *this = std::string(text); }

  // Replaces the body with bytes that other answers share; they are sent without a copy.
  void share(std::shared_ptr<const std::string> bytes);

  // Replaces the body with bytes that outlive every answer (the program's own data, an answer
  // prepared at start-up): sent without a copy and without counting references.
  void refer(std::string_view lasting);

  // Starts a body that is to be collected by `append`. `declared` is the length the sender
  // announced, if any: a hint for the block sizes, trusted no further than one block.
  void expect(std::optional<std::uint64_t> declared);

  // Adds bytes at the end, into the last block while it has room.
  void append(std::string_view bytes);

  std::size_t size() const { return size_; }
  // Bytes of storage held (filled or not); shared bytes are not counted.
  std::size_t reserved() const;
  bool empty() const { return size_ == 0; }
  void clear();
  // Frees up to `count` blocks from the end (the body is then cut short: for a body already
  // sent) and returns how many blocks are left; shared bytes are let go of at once.
  std::size_t release_blocks(std::size_t count);

  // Adds the bytes in order to `out`, as parts to send; an empty body adds none.
  // `Parts` is any sequence container of `const_buffer` (a vector, a small vector).
  template <typename Parts>
  void append_parts(Parts& out) const {
    if (!lasting_.empty()) {
      out.emplace_back(lasting_.data(), lasting_.size());
      return;
    }
    if (shared_) {
      if (!shared_->empty()) out.emplace_back(shared_->data(), shared_->size());
      return;
    }
    for (const std::string& block : blocks_) {
      if (!block.empty()) out.emplace_back(block.data(), block.size());
    }
  }

  // Every byte in one string (a copy): for tests and checks, not for the request path.
  std::string text() const;

  friend bool operator==(const Payload& payload, std::string_view text);
  friend std::ostream& operator<<(std::ostream& out, const Payload& payload);

 private:
  std::vector<std::string> blocks_;
  std::shared_ptr<const std::string> shared_;  // when set, the whole body (and `blocks_` empty)
  std::string_view lasting_;                   // when not empty, the whole body (and the rest empty)
  std::size_t size_ = 0;
  std::optional<std::uint64_t> remaining_;  // of the declared length, while collecting
};

// The Beast body type of a `Payload`, so that a parser collects an answer straight into one.
struct PayloadBody {
  using value_type = Payload;

  static std::uint64_t size(const value_type& body) { return body.size(); }

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, boost::beast::error_code& ec) {
      body_.expect(length ? std::optional<std::uint64_t>(*length) : std::nullopt);
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      std::size_t taken = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers);
           it != boost::asio::buffer_sequence_end(buffers); ++it) {
        const boost::asio::const_buffer part = *it;
        body_.append({static_cast<const char*>(part.data()), part.size()});
        taken += part.size();
      }
      ec = {};
      return taken;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };

  // For Beast's serializer (checks and tools; the service writes its answers itself).
  class writer {
   public:
    using const_buffers_type = boost::asio::const_buffer;

    template <bool isRequest, class Fields>
    writer(const boost::beast::http::header<isRequest, Fields>&, const value_type& body)
        : body_(body) {}

    void init(boost::beast::error_code& ec) {
      parts_.clear();
      body_.append_parts(parts_);
      next_ = 0;
      ec = {};
    }

    boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
      ec = {};
      if (next_ >= parts_.size()) return boost::none;
      const const_buffers_type part = parts_[next_++];
      return std::make_pair(part, next_ < parts_.size());
    }

   private:
    const value_type& body_;
    std::vector<boost::asio::const_buffer> parts_;
    std::size_t next_ = 0;
  };
};

}  // namespace drovik_tramet_ui::http

#endif  // TRAMET_UI_HTTP_PAYLOAD_HPP_
