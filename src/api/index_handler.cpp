#include "api/index_handler.hpp"

#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "templates/template_set.hpp"

namespace drovik_tramet_ui::api {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kTextHtml = "text/html; charset=utf-8";

templates::RenderResult render_page(const UiState& state, const std::string& base_path) {
  nlohmann::json context = nlohmann::json::object();
  context["base_path"] = base_path;
  return state.templates->render("index.html", context);
}

Response render_failure(std::string description) {
  return make_response(http::status::internal_server_error, kTextPlain,
                       "Template error: " + std::move(description));
}

}  // namespace

std::string mount_prefix(const http::fields& headers) {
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
  std::shared_lock lock(mutex_);
  const auto it = pages_.find(base_path);
  return it == pages_.end() ? nullptr : it->second;
}

std::shared_ptr<const std::string> PageCache::insert(std::string base_path, std::string page) {
  auto shared = std::make_shared<const std::string>(std::move(page));
  const std::size_t cost = base_path.size() + shared->size();
  if (cost > max_bytes_ || max_entries_ == 0) return shared;
  std::unique_lock lock(mutex_);
  if (pages_.contains(base_path)) return shared;  // another thread rendered it meanwhile
  if (pages_.size() + 1 > max_entries_ || bytes_ + cost > max_bytes_) {
    pages_.clear();
    bytes_ = 0;
  }
  pages_.emplace(std::move(base_path), shared);
  bytes_ += cost;
  return shared;
}

std::size_t PageCache::entries() const {
  std::shared_lock lock(mutex_);
  return pages_.size();
}

std::size_t PageCache::bytes() const {
  std::shared_lock lock(mutex_);
  return bytes_;
}

Response index_handler(const UiState& state, const http::fields& headers) {
  auto rendered = render_page(state, mount_prefix(headers));
  if (!rendered.ok) return render_failure(std::move(rendered.text));
  return make_response(http::status::ok, kTextHtml, std::move(rendered.text));
}

Response index_handler(const UiState& state, const http::fields& headers, PageCache& cache) {
  std::string base_path = mount_prefix(headers);
  auto page = cache.find(base_path);
  if (!page) {
    auto rendered = render_page(state, base_path);
    if (!rendered.ok) return render_failure(std::move(rendered.text));
    page = cache.insert(std::move(base_path), std::move(rendered.text));
  }
  // The answer shares the cached bytes instead of copying them.
  Response res = make_response(http::status::ok, kTextHtml, std::string());
  res.body().share(std::move(page));
  return res;
}

}  // namespace drovik_tramet_ui::api
