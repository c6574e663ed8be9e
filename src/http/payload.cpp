/*
 * Keeps a body in one of three forms: blocks of its own, a shared string or a view of lasting
 * bytes. Each way of replacing the body calls `clear` first, so two forms are never set at once.
 * Collecting starts with `expect`, and each `append` then fills the last block before opening
 * another.
 */
#include "http/payload.hpp"

#include <algorithm>
#include <utility>

namespace drovik_tramet_ui::http {

Payload::Payload(std::string text) { *this = std::move(text); }

Payload& Payload::operator=(std::string text) {
  clear();
  size_ = text.size();
  if (!text.empty()) blocks_.push_back(std::move(text));
  return *this;
}

void Payload::share(std::shared_ptr<const std::string> bytes) {
  clear();
  // Read before `bytes` is moved from; a null pointer makes an empty body.
  size_ = bytes ? bytes->size() : 0;
  shared_ = std::move(bytes);
}

void Payload::refer(std::string_view lasting) {
  clear();
  size_ = lasting.size();
  lasting_ = lasting;
}

void Payload::expect(std::optional<std::uint64_t> declared) {
  clear();
  remaining_ = declared;
}

void Payload::append(std::string_view bytes) {
  if (shared_ || !lasting_.empty()) {
    // Shared or lasting bytes are never written to: they become the first block of a body of
    // its own.
    std::string own = shared_ ? std::string(*shared_) : std::string(lasting_);
    shared_.reset();
    lasting_ = {};
    blocks_.push_back(std::move(own));
  }
  // Counted up front, so `size_ - bytes.size()` below is what is already stored on each pass.
  size_ += bytes.size();
  while (!bytes.empty()) {
    if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
      // The next block: as large as what came so far (within bounds), and no larger than the
      // rest of a declared length, so a body of known length fits its blocks exactly.
      std::size_t block = std::clamp(size_ - bytes.size(), kMinBlock, kMaxBlock);
      if (remaining_ && *remaining_ > 0) block = static_cast<std::size_t>(std::min<std::uint64_t>(block, *remaining_));
      // With 100,000 bytes stored and 4,000 still declared, a 1,000-byte piece gets a 4,000-byte
      // block; a 6,000-byte piece gets 6,000, as bytes beyond the declared length are kept too.
      block = std::max(block, std::min(bytes.size(), kMaxBlock));
      blocks_.emplace_back().reserve(block);
    }
    std::string& last = blocks_.back();
    const std::size_t room = last.capacity() - last.size();
    const std::size_t taken = std::min(room, bytes.size());
    last.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    // Stops at zero when more arrives than was declared; the unsigned count would otherwise wrap.
    if (remaining_) *remaining_ -= std::min<std::uint64_t>(*remaining_, taken);
  }
}

std::size_t Payload::reserved() const {
  std::size_t total = 0;
  for (const std::string& block : blocks_) total += block.capacity();
  return total;
}

std::size_t Payload::release_blocks(std::size_t count) {
  shared_.reset();
  if (!lasting_.empty()) {
    lasting_ = {};
    size_ = 0;
  }
  for (; count > 0 && !blocks_.empty(); --count) {
    size_ -= blocks_.back().size();
    blocks_.pop_back();
  }
  // Also zeroes the size left over from shared bytes, which have no blocks to subtract.
  if (blocks_.empty()) clear();
  return blocks_.size();
}

void Payload::clear() {
  blocks_.clear();
  shared_.reset();
  lasting_ = {};
  size_ = 0;
  remaining_.reset();
}

std::string Payload::text() const {
  if (shared_) return *shared_;
  if (!lasting_.empty()) return std::string(lasting_);
  std::string all;
  all.reserve(size_);
  for (const std::string& block : blocks_) all.append(block);
  return all;
}

bool operator==(const Payload& payload, std::string_view text) {
  // Equal sizes mean the blocks below use up `text` exactly, so no tail is left to check.
  if (payload.size() != text.size()) return false;
  if (payload.shared_) return std::string_view(*payload.shared_) == text;
  if (!payload.lasting_.empty()) return payload.lasting_ == text;
  for (const std::string& block : payload.blocks_) {
    if (text.substr(0, block.size()) != std::string_view(block)) return false;
    text.remove_prefix(block.size());
  }
  return true;
}

std::ostream& operator<<(std::ostream& out, const Payload& payload) { return out << payload.text(); }

}  // namespace drovik_tramet_ui::http
