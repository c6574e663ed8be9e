"use strict";

// Synthetic expositions for the metrics viewer's benchmark: counters, gauges and histograms
// labelled the way inference servers label theirs (model, route, shard), with values that
// move from one scrape to the next.

// About `series` table rows: 45 % counters, 45 % gauges, 10 % histograms (each one row of
// eight buckets), 100 series to a family. `scrape` moves the values; `churn` (0 to 1) is the
// share of series whose `pod` label changes with every scrape.
// Self-contained, so that the benchmark can also build it inside the page.
function exposition(series, scrape, churn = 0) {
  const BOUNDS = ["0.005", "0.01", "0.05", "0.1", "0.5", "1", "5", "+Inf"];
  const out = [];
  const perFamily = 100;
  const families = Math.ceil(series / perFamily);
  let made = 0;
  for (let f = 0; f < families && made < series; f += 1) {
    const kind = f % 20 < 9 ? "counter" : f % 20 < 18 ? "gauge" : "histogram";
    const name = kind === "counter" ? `bench_requests_${f}_total` : kind === "gauge" ? `bench_queue_${f}_bytes` : `bench_latency_${f}_seconds`;
    out.push(`# HELP ${name} Synthetic family ${f} (${kind}).`, `# TYPE ${name} ${kind}`);
    for (let i = 0; i < perFamily && made < series; i += 1, made += 1) {
      const pod = i < perFamily * churn ? `pod-${scrape}-${i}` : `pod-${i}`;
      const labels = `model="model-${i % 8}",route="/v1/route/${i % 13}",shard="${i}",pod="${pod}"`;
      if (kind === "histogram") {
        let cum = 0;
        for (let b = 0; b < BOUNDS.length; b += 1) {
          cum += b < BOUNDS.length - 1 ? (i % 5) + scrape * (b + 1) : 0;
          out.push(`${name}_bucket{${labels},le="${BOUNDS[b]}"} ${cum}`);
        }
        out.push(`${name}_sum{${labels}} ${(cum * 0.07).toFixed(3)}`, `${name}_count{${labels}} ${cum}`);
      } else if (kind === "counter") {
        out.push(`${name}{${labels}} ${i * 10 + scrape * ((i % 7) + 1)}`);
      } else {
        out.push(`${name}{${labels}} ${((i * 7919 + scrape * 104729) % 1000003) * 17}`);
      }
    }
  }
  return out.join("\n") + "\n";
}

module.exports = { exposition };
