/*
 * Keeps request counts, token totals and duration histograms per model, and renders them with
 * server gauges as Prometheus text. Finished requests come in through observe, while each render
 * also advances the scrape count and adds one made-up duration, so two scrapes differ even on an
 * idle server. Both take mutex_ and then use series_for and add_duration, which do no locking
 * themselves. The optional showcase and bulk families keep no state: their values are computed
 * from the scrape count alone.
 */
#include "metrics.hpp"

#include <array>
#include <cstdio>

#include "models.hpp"

namespace drovik_tramet_ui::fake_tramet {
namespace {

// Upper limits in seconds, ascending. kBoundLabels holds the same limits as text in the same
// order, and a series' buckets are matched to both by index, so the two arrays must change
// together.
constexpr std::array<double, 8> kBounds{0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
constexpr std::array<std::string_view, 8> kBoundLabels{"0.05", "0.1", "0.25", "0.5",
                                                      "1",    "2.5", "5",    "10"};

// Model names come from request bodies; past this many series the rest share one.
constexpr std::size_t kMaxSeries = 32;
// A model that is itself called "other" shares this series.
constexpr std::string_view kOverflowModel = "other";

// Escapes the three characters that would end or break a quoted label value: a"b becomes a\"b, and
// a line feed becomes a backslash and an n, so a name cannot split its line.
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

// Six significant digits, so large values are rounded: 1234567 prints as 1.23457e+06.
std::string number(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.6g", v);
  return buffer;
}

}  // namespace

Metrics::Metrics() : started_(std::chrono::steady_clock::now()) {
  // Creating these series up front makes the known models show up with zeros from the first
  // scrape. They count towards kMaxSeries.
  for (const auto& model : kModels) series_for(model.id);
}

Metrics::Series& Metrics::series_for(std::string_view model) {
  auto it = series_.find(model);
  if (it != series_.end()) return it->second;
  // Only a new name is redirected; existing series keep growing under their own. The overflow
  // series comes on top of the limit, so the map holds 33 entries at the most. Once it exists,
  // try_emplace returns it unchanged and the resize below does nothing.
  if (series_.size() >= kMaxSeries) model = kOverflowModel;
  auto [inserted, _] = series_.try_emplace(std::string(model));
  inserted->second.buckets.resize(kBounds.size());
  return inserted->second;
}

// Buckets are cumulative, as the histogram format wants: 0.3 s raises the five buckets from 0.5 to
// 10. A duration above 10 s raises no bucket and shows only in count and sum.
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

namespace {

// The showcase families after `scrapes` scrapes. Every scrape adds ten token observations:
// one of at most 16 tokens, three of at most 64, four of at most 256 and two of at most 1024.
void render_showcase(std::string& out, std::uint64_t scrapes) {
  // Each scrape adds 100 waits totalling 1.2 s, an average of 0.012 s. After 5 scrapes the sum is
  // 126 and the count 10500.
  out += "# HELP tramet_queue_wait_seconds Time a request waits for a worker.\n";
  out += "# TYPE tramet_queue_wait_seconds summary\n";
  out += "tramet_queue_wait_seconds{quantile=\"0.5\"} 0.012\n";
  out += "tramet_queue_wait_seconds{quantile=\"0.99\"} 0.25\n";
  out += "tramet_queue_wait_seconds_sum " + number(120 + 1.2 * static_cast<double>(scrapes)) + "\n";
  out += "tramet_queue_wait_seconds_count " + std::to_string(10000 + 100 * scrapes) + "\n";

  constexpr std::array<std::string_view, 5> kTokenBounds{"16", "64", "256", "1024", "+Inf"};
  // Running totals of the steps 1, 3, 4 and 2. The +Inf entry must equal the 10 observations a
  // scrape adds to the count below.
  constexpr std::array<std::uint64_t, 5> kTokenSteps{1, 4, 8, 10, 10};
  out += "# HELP tramet_prompt_tokens Tokens in each request's prompt.\n";
  out += "# TYPE tramet_prompt_tokens histogram\n";
  for (std::size_t i = 0; i < kTokenBounds.size(); ++i) {
    out += "tramet_prompt_tokens_bucket{le=\"" + std::string(kTokenBounds[i]) + "\"} " +
           std::to_string(kTokenSteps[i] * scrapes) + "\n";
  }
  out += "tramet_prompt_tokens_sum " + std::to_string(2000 * scrapes) + "\n";
  out += "tramet_prompt_tokens_count " + std::to_string(10 * scrapes) + "\n";

  // A long label set, as engines export their configuration.
  out += "# HELP tramet_cache_config_info Configuration of the key-value cache.\n";
  out += "# TYPE tramet_cache_config_info gauge\n";
  out += "tramet_cache_config_info{block_size=\"16\",cache_dtype=\"auto\",cpu_offload_gb=\"0\","
         "enable_prefix_caching=\"True\",gpu_memory_utilization=\"0.9\",num_cpu_blocks=\"2048\","
         "num_gpu_blocks=\"27689\",num_gpu_blocks_override=\"None\",sliding_window=\"None\","
         "swap_space_bytes=\"4294967296\"} 1\n";

  out += "# HELP tramet_worker_jobs_total Jobs done by a worker that restarts every third scrape.\n";
  out += "# TYPE tramet_worker_jobs_total counter\n";
  // Runs 15, 25, 5 over the first three scrapes and then repeats; the drop to 5 is the counter
  // reset a reader has to cope with.
  out += "tramet_worker_jobs_total " + std::to_string(5 + 10 * (scrapes % 3)) + "\n";
}

// `count` series in families of 100, counters and gauges by turns, labelled by model and shard.
void render_bulk(std::string& out, std::size_t count, std::uint64_t scrapes) {
  constexpr std::size_t kPerFamily = 100;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t family = i / kPerFamily;
    const bool counter = family % 2 == 0;
    const std::string name = "tramet_bulk_" + std::to_string(family) + (counter ? "_total" : "");
    // Families are contiguous in i, so the header is written once, ahead of its family's first
    // sample. A count of 250 gives three families, the last with 50 series.
    if (i % kPerFamily == 0) {
      out += "# HELP " + name + " Bulk series " + std::to_string(family) + ".\n";
      out += "# TYPE " + name + (counter ? " counter\n" : " gauge\n");
    }
    // Counters never fall as scrapes grow: series 10 goes from 13 to 16 between scrapes 1 and 2,
    // while multiples of 7 stand still. Gauges wrap below 1000: series 100 at scrape 2 is 3134 %
    // 1000 = 134.
    const std::uint64_t value = counter ? i + scrapes * (i % 7) : (i * 31 + scrapes * 17) % 1000;
    out += name + "{model=\"m" + std::to_string(i % 8) + "\",shard=\"" + std::to_string(i) +
           "\"} " + std::to_string(value) + "\n";
  }
}

}  // namespace

std::string Metrics::render(const Stats& stats, const ExtraMetrics& extra) {

  // Held to the end, so the per-model figures in one answer agree with each other; observe waits
  // meanwhile.
  std::lock_guard lock(mutex_);
  ++scrapes_;
  // xorshift64: a background request of a few hundred milliseconds on a rotating model.
  random_state_ ^= random_state_ << 13;
  // These steps turn zero into zero, so random_state_ must start nonzero for the durations to
  // vary.
  random_state_ ^= random_state_ >> 7;
  random_state_ ^= random_state_ << 17;
  // Ranges from 0.02 to 3.019 s; a remainder of 280 gives 0.3 s.
  const double drift = 0.02 + static_cast<double>(random_state_ % 3000) / 1000.0;
  // Goes past observe, which would take mutex_ again. Only the duration histogram grows, so its
  // count runs ahead of tramet_requests_total.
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
  // The format keeps a family's samples together under its header, hence a separate pass over
  // series_ for each family.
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
  // The server's gauges are atomics changed without mutex_, so they may move while this text is
  // being built.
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
    // The +Inf bucket is count itself, which takes in durations above the last bound.
    out += "tramet_request_duration_seconds_bucket{model=\"" + label + "\",le=\"+Inf\"} " +
           std::to_string(s.count) + "\n";
    out += "tramet_request_duration_seconds_sum{model=\"" + label + "\"} " + number(s.sum) + "\n";
    out += "tramet_request_duration_seconds_count{model=\"" + label + "\"} " +
           std::to_string(s.count) + "\n";
  }
  // scrapes_ was raised above, so these families see 1 on the first scrape.
  if (extra.showcase) render_showcase(out, scrapes_);
  if (extra.bulk_series > 0) render_bulk(out, extra.bulk_series, scrapes_);
  return out;
}

}  // namespace drovik_tramet_ui::fake_tramet
