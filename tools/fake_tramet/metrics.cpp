#include "metrics.hpp"

#include <array>
#include <cstdio>

#include "models.hpp"

namespace drovik_tramet_ui::fake_tramet {
namespace {

constexpr std::array<double, 8> kBounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr std::array<std::string_view, 8> kBoundLabels{"0.05", "0.1", "0.25", "0.5",
                                                      "1",    "2.5", "5",    "10"};

// Model names come from request bodies; past this many series the rest share one.
constexpr std::size_t kMaxSeries = 32;
constexpr std::string_view kOverflowModel = "other";

std::string label_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string number(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", v);
  return buffer;
}

}  // namespace

Metrics::Metrics() : started_(std::chrono::steady_clock::now()) {
  for (const auto& model : kModels) series_for(model.id);
}

Metrics::Series& Metrics::series_for(std::string_view model) {
  auto it = series_.find(model);
  if (it != series_.end()) return it->second;
  if (series_.size() >= kMaxSeries) model = kOverflowModel;
  auto [inserted, _] = series_.try_emplace(std::string(model));
  inserted->second.buckets.resize(kBounds.size());
  return inserted->second;
}

void Metrics::add_duration(Series& series, double seconds) {
  for (std::size_t i = 0; i < kBounds.size(); ++i) {
    if (seconds <= kBounds[i]) ++series.buckets[i];
  }
  ++series.count;
  series.sum += seconds;
}

void Metrics::observe(std::string_view model, double seconds, std::uint64_t prompt_tokens,
                      std::uint64_t completion_tokens) {
  std::lock_guard lock(mutex_);
  Series& series = series_for(model);
  ++series.requests;
  series.prompt_tokens += prompt_tokens;
  series.completion_tokens += completion_tokens;
  add_duration(series, seconds);
}

std::string Metrics::render(const Stats& stats) {
  std::lock_guard lock(mutex_);
  ++scrapes_;
  // xorshift64: a background request of a few hundred milliseconds on a rotating model.
  random_state_ ^= random_state_ << 13;
  random_state_ ^= random_state_ >> 7;
  random_state_ ^= random_state_ << 17;
  const double drift = 0.02 + static_cast<double>(random_state_ % 3000) / 1000.0;
  add_duration(series_for(kModels[scrapes_ % kModels.size()].id), drift);

  std::string out;
  out += "# HELP tramet_requests_total Requests served, by model.\n";
  out += "# TYPE tramet_requests_total counter\n";
  for (const auto& [model, s] : series_) {
    out += "tramet_requests_total{model=\"" + label_value(model) + "\"} " +
           std::to_string(s.requests) + "\n";
  }
  out += "# HELP tramet_tokens_total Tokens processed, by model and kind.\n";
  out += "# TYPE tramet_tokens_total counter\n";
  for (const auto& [model, s] : series_) {
    const std::string label = label_value(model);
    out += "tramet_tokens_total{model=\"" + label + "\",kind=\"prompt\"} " +
           std::to_string(s.prompt_tokens) + "\n";
    out += "tramet_tokens_total{model=\"" + label + "\",kind=\"completion\"} " +
           std::to_string(s.completion_tokens) + "\n";
  }
  out += "# HELP tramet_scrapes_total Scrapes of this endpoint.\n";
  out += "# TYPE tramet_scrapes_total counter\n";
  out += "tramet_scrapes_total " + std::to_string(scrapes_) + "\n";
  out += "# HELP tramet_inflight_requests Requests being served right now.\n";
  out += "# TYPE tramet_inflight_requests gauge\n";
  out += "tramet_inflight_requests " + std::to_string(stats.inflight.load()) + "\n";
  out += "# HELP tramet_open_connections Client connections open right now.\n";
  out += "# TYPE tramet_open_connections gauge\n";
  out += "tramet_open_connections " + std::to_string(stats.open.load()) + "\n";
  out += "# HELP tramet_models_loaded Models loaded and ready to serve.\n";
  out += "# TYPE tramet_models_loaded gauge\n";
  out += "tramet_models_loaded " + std::to_string(kModels.size()) + "\n";
  out += "# HELP tramet_uptime_seconds Seconds since the server started.\n";
  out += "# TYPE tramet_uptime_seconds gauge\n";
  const std::chrono::duration<double> uptime = std::chrono::steady_clock::now() - started_;
  out += "tramet_uptime_seconds " + number(uptime.count()) + "\n";
  out += "# HELP tramet_request_duration_seconds Time taken to serve a request, by model.\n";
  out += "# TYPE tramet_request_duration_seconds histogram\n";
  for (const auto& [model, s] : series_) {
    const std::string label = label_value(model);
    for (std::size_t i = 0; i < kBounds.size(); ++i) {
      out += "tramet_request_duration_seconds_bucket{model=\"" + label + "\",le=\"" +
             std::string(kBoundLabels[i]) + "\"} " + std::to_string(s.buckets[i]) + "\n";
    }
    out += "tramet_request_duration_seconds_bucket{model=\"" + label + "\",le=\"+Inf\"} " +
           std::to_string(s.count) + "\n";
    out += "tramet_request_duration_seconds_sum{model=\"" + label + "\"} " + number(s.sum) + "\n";
    out += "tramet_request_duration_seconds_count{model=\"" + label + "\"} " +
           std::to_string(s.count) + "\n";
  }
  return out;
}

}  // namespace drovik_tramet_ui::fake_tramet
