// Counters of the substitute server: connection statistics for tests and the Prometheus
// metrics that the /metrics route exposes.
#ifndef TRAMET_UI_TOOLS_FAKE_TRAMET_METRICS_HPP_
#define TRAMET_UI_TOOLS_FAKE_TRAMET_METRICS_HPP_

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace drovik_tramet_ui::fake_tramet {

// Connection and request counts, shared by every connection task.
struct Stats {
  std::atomic<std::uint64_t> connections{0};  // accepted so far
  std::atomic<std::uint64_t> requests{0};     // complete requests read so far
  std::atomic<std::uint64_t> open{0};         // connections open now
  std::atomic<std::uint64_t> inflight{0};     // requests read but not yet answered
};

// Families added to the exposition on request, for exercising a metrics viewer.
struct ExtraMetrics {
  // A summary, a histogram counted in tokens, and a counter that restarts every third scrape.
  bool showcase = false;
  // This many more series (counters and gauges, 100 to a family), with values that move.
  std::size_t bulk_series = 0;
};

// Largest `bulk_series` accepted.
inline constexpr std::size_t kMaxBulkSeries = 500000;

// Per-model request counters and a duration histogram. Thread-safe.
class Metrics {
 public:
  Metrics();

  // Records one served request of `model` that took `seconds`.
  void observe(std::string_view model, double seconds, std::uint64_t prompt_tokens,
               std::uint64_t completion_tokens);

  // Returns the text exposition of all metrics. Every call also records one synthetic
  // background observation, so that successive scrapes differ even without traffic.
  std::string render(const Stats& stats, const ExtraMetrics& extra = {});

 private:
  struct Series {
    std::uint64_t requests = 0;
    std::uint64_t prompt_tokens = 0;
    std::uint64_t completion_tokens = 0;
    std::vector<std::uint64_t> buckets;  // cumulative counts, one per bound
    std::uint64_t count = 0;
    double sum = 0;
  };

  void add_duration(Series& series, double seconds);
  Series& series_for(std::string_view model);

  std::mutex mutex_;
  std::map<std::string, Series, std::less<>> series_;
  std::uint64_t scrapes_ = 0;
  std::uint64_t random_state_ = 0x9e3779b97f4a7c15ull;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace drovik_tramet_ui::fake_tramet

#endif  // TRAMET_UI_TOOLS_FAKE_TRAMET_METRICS_HPP_
