// The administration page at "/": "index.html" rendered with the mount prefix.
#ifndef TRAMET_UI_API_INDEX_HANDLER_HPP_
#define TRAMET_UI_API_INDEX_HANDLER_HPP_

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/beast/http/fields.hpp>

#include "api/response.hpp"
#include "api/ui_state.hpp"

namespace drovik_tramet_ui::api {

// Returns the page's `base_path` from the first "x-forwarded-prefix" value: "" when the header
// is absent or holds a byte other than tab or 0x20 to 0x7E, otherwise the value exactly as
// received with every trailing "/" removed.
std::string mount_prefix(const boost::beast::http::fields& headers);

// Pages already rendered, by `base_path`. The templates never change while the service runs,
// so an equal prefix gives equal bytes and a page is rendered once per prefix. The prefix comes
// from a request header, so the cache is bounded both in entries and in bytes (keys included):
// an insert that would pass either bound first empties the cache, and a page larger than the
// byte bound on its own is never kept. Not synchronised: one thread at a time uses it, which
// `PageCaches` arranges.
class PageCache {
 public:
  static constexpr std::size_t kDefaultMaxEntries = 64;
  static constexpr std::size_t kDefaultMaxBytes = 1u << 20;

  explicit PageCache(std::size_t max_entries = kDefaultMaxEntries,
                     std::size_t max_bytes = kDefaultMaxBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The page kept for `base_path`, or null.
  std::shared_ptr<const std::string> find(std::string_view base_path) const;
  // Keeps `page` for `base_path` within the bounds; returns the page either way.
  std::shared_ptr<const std::string> insert(std::string base_path, std::string page);

  std::size_t entries() const { return pages_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };

  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>, Hash, std::equal_to<>>
      pages_;
  std::size_t bytes_ = 0;
};

// One `PageCache` for each thread that serves the page, so that nothing on a request's path
// takes a lock or shares a cache line with another thread. The worker pool runs one event loop
// per thread, so this is a cache per worker loop; any other thread (a test) gets its own too.
// Each cache has the bounds given here, so the pages kept in all take at most that many bytes
// per thread. Any number of threads may call `local` at once.
class PageCaches {
 public:
  explicit PageCaches(std::size_t max_entries = PageCache::kDefaultMaxEntries,
                      std::size_t max_bytes = PageCache::kDefaultMaxBytes)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}

  // The calling thread's cache, made on its first call. It lives until the thread ends; one
  // left by a `PageCaches` that is gone is dropped when the thread next makes a cache.
  PageCache& local() const;

 private:
  const std::size_t max_entries_;
  const std::size_t max_bytes_;
  // Names this set of caches in each thread's list; never shared with anything else.
  const std::shared_ptr<const int> identity_ = std::make_shared<const int>(0);
};

// Renders "index.html" with `base_path`: 200 "text/html; charset=utf-8", or 500
// "Template error: " with the engine's description. Reads no file.
Response index_handler(const UiState& state, const boost::beast::http::fields& headers);

// The same answer, rendered only the first time a prefix is seen and then taken from `cache`.
// Failed renders are not kept: they are answered afresh every time.
Response index_handler(const UiState& state, const boost::beast::http::fields& headers,
                       PageCache& cache);

}  // namespace drovik_tramet_ui::api

#endif  // TRAMET_UI_API_INDEX_HANDLER_HPP_
