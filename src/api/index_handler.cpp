/*
 * Answers the page from one request header. mount_prefix reduces the header to a base path, which
 * is both the template's variable and the cache key; the caching overload of index_handler looks
 * it up, renders on a miss and hands the result to the cache. PageCaches::local picks the cache by
 * calling thread and owner, so it must be called on the thread that then uses the cache.
 */
#include "api/index_handler.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "templates/template_set.hpp"

namespace drovik_tramet_ui::api {
namespace {

namespace bhttp = boost::beast::http;

constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

// The base path is the context's one value, which lets it serve alone as the cache key; another
// request-dependent value would have to join the key.
templates::RenderResult render_page(const UiState& state, const std::string& base_path) {
  nlohmann::json context = nlohmann::json::object();
  context["base_path"] = base_path;
  return state.templates->render("index.html", context);
}

Response render_failure(std::string description) {
  return make_response(bhttp::status::internal_server_error, kTextPlain,
                       "Template error: " + std::move(description));
}

}  // namespace

// "/admin//" gives "/admin", and "/" gives "", the same cache key as no header.
std::string mount_prefix(const bhttp::fields& headers) {
  const auto it = headers.find("x-forwarded-prefix");
  if (it == headers.end()) return {};
  std::string_view value = it->value();
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7E)) return {};
  }
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  return std::string(value);
}

std::shared_ptr<const std::string> PageCache::find(std::string_view base_path) const {
  const auto it = pages_.find(base_path);
  return it == pages_.end() ? nullptr : it->second;
}

std::shared_ptr<const std::string> PageCache::insert(std::string base_path, std::string page) {
  auto shared = std::make_shared<const std::string>(std::move(page));
  const std::size_t cost = base_path.size() + shared->size();
  // Tested before any clearing, so an oversized page does not evict the others; with zero entries
  // allowed, the code below would still insert one.
  if (cost > max_bytes_ || max_entries_ == 0) return shared;
  // For a duplicate, emplace would insert nothing while bytes_ still grew by the cost.
  if (pages_.contains(base_path)) return shared;
  if (pages_.size() + 1 > max_entries_ || bytes_ + cost > max_bytes_) {
    pages_.clear();
    bytes_ = 0;
  }
  pages_.emplace(std::move(base_path), shared);
  bytes_ += cost;
  return shared;
}

namespace {

// A thread's cache for one `PageCaches`, known by a weak handle on its identity: the handle
// tells whether the owner is still there, and, since it keeps the identity's control block,
// no later owner can be mistaken for a dead one.
struct ThreadCache {
  ThreadCache(std::weak_ptr<const int> owner, std::size_t max_entries, std::size_t max_bytes)
      : owner(std::move(owner)), cache(max_entries, max_bytes) {}
  std::weak_ptr<const int> owner;
  PageCache cache;
};

// Ordering by control block still works once the owner has expired, when lock() would give just
// null.
bool same_owner(const std::weak_ptr<const int>& a, const std::shared_ptr<const int>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

PageCache& PageCaches::local() const {
  // Usually one entry: the route table's.
  thread_local std::vector<std::unique_ptr<ThreadCache>> caches;
  for (const auto& entry : caches) {
    if (same_owner(entry->owner, identity_)) return entry->cache;
  }
  std::erase_if(caches, [](const auto& entry) { return entry->owner.expired(); });
  // Held by pointer so that references already returned stay valid when the vector grows or drops
  // other entries.
  caches.push_back(std::make_unique<ThreadCache>(identity_, max_entries_, max_bytes_));
  return caches.back()->cache;
}

Response index_handler(const UiState& state, const bhttp::fields& headers) {
  auto rendered = render_page(state, mount_prefix(headers));
  if (!rendered) return render_failure(rendered.error());
  return make_response(bhttp::status::ok, kTextHtml, std::move(*rendered));
}

Response index_handler(const UiState& state, const bhttp::fields& headers, PageCache& cache) {
  std::string base_path = mount_prefix(headers);
  auto page = cache.find(base_path);
  if (!page) {
    auto rendered = render_page(state, base_path);
    if (!rendered) return render_failure(rendered.error());
    page = cache.insert(std::move(base_path), std::move(*rendered));
  }
  // The answer shares the cached bytes instead of copying them.
  Response res = make_response(bhttp::status::ok, kTextHtml, std::string());
  // Shared ownership lets the page outlive a later insert that empties the cache.
  res.body().share(std::move(page));
  return res;
}

}  // namespace drovik_tramet_ui::api
