"use strict";

// The health strip's figures, computed from two scrapes through the metrics viewer's parser.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { loadModules } = require("./load-partial.js");

const registry = loadModules(["metrics-core", "health-core"]);
const M = registry.use("metrics-core");
const H = registry.use("health-core");

// Two scrapes `dt` seconds apart, as the strip gets them.
function tilesOf(before, after, dt = 10) {
  const prev = before == null ? null : M.parseExposition(before);
  const rows = M.computeRows(M.parseExposition(after), prev, prev ? dt : 0);
  const out = {};
  for (const t of H.computeTiles(rows)) out[t.id] = t;
  return out;
}

const BEFORE = `# TYPE tramet_requests_total counter
tramet_requests_total{model="a",code="200"} 100
tramet_requests_total{model="b",code="200"} 50
tramet_requests_total{model="a",code="500"} 10
# TYPE tramet_tokens_total counter
tramet_tokens_total{model="a",kind="prompt"} 1000
tramet_tokens_total{model="a",kind="completion"} 2000
# TYPE tramet_inflight_requests gauge
tramet_inflight_requests{worker="1"} 2
tramet_inflight_requests{worker="2"} 1
# TYPE tramet_models_loaded gauge
tramet_models_loaded 4
# TYPE tramet_request_duration_seconds histogram
tramet_request_duration_seconds_bucket{model="a",le="0.1"} 10
tramet_request_duration_seconds_bucket{model="a",le="1"} 20
tramet_request_duration_seconds_bucket{model="a",le="+Inf"} 20
tramet_request_duration_seconds_count{model="a"} 20
tramet_request_duration_seconds_sum{model="a"} 5
tramet_request_duration_seconds_bucket{model="b",le="0.1"} 0
tramet_request_duration_seconds_bucket{model="b",le="1"} 0
tramet_request_duration_seconds_bucket{model="b",le="+Inf"} 0
tramet_request_duration_seconds_count{model="b"} 0
tramet_request_duration_seconds_sum{model="b"} 0
`;
// Ten seconds later: 150 more requests (30 of them 500s), 500 prompt and 1,500 completion
// tokens, and 100 observations: 80 under 0.1 s (model a), 20 between 0.1 and 1 s (model b).
const AFTER = BEFORE
  .replace('model="a",code="200"} 100', 'model="a",code="200"} 200')
  .replace('model="b",code="200"} 50', 'model="b",code="200"} 70')
  .replace('model="a",code="500"} 10', 'model="a",code="500"} 40')
  .replace('kind="prompt"} 1000', 'kind="prompt"} 1500')
  .replace('kind="completion"} 2000', 'kind="completion"} 3500')
  .replace('{worker="1"} 2', '{worker="1"} 5')
  .replace('model="a",le="0.1"} 10', 'model="a",le="0.1"} 90')
  .replace('model="a",le="1"} 20', 'model="a",le="1"} 100')
  .replace('model="a",le="+Inf"} 20', 'model="a",le="+Inf"} 100')
  .replace('count{model="a"} 20', 'count{model="a"} 100')
  .replace('model="b",le="1"} 0', 'model="b",le="1"} 20')
  .replace('model="b",le="+Inf"} 0', 'model="b",le="+Inf"} 20')
  .replace('count{model="b"} 0', 'count{model="b"} 20');

describe("figures over the window between two scrapes", () => {
  const tiles = tilesOf(BEFORE, AFTER, 10);
  test("requests per second add up every series' increase", () => {
    assert.equal(tiles.rps.value, 15);
    assert.equal(tiles.rps.text, "15/s");
  });
  test("the error share counts the non-2xx codes' increase", () => {
    assert.equal(tiles.errors.value, 30 / 150);
    assert.equal(tiles.errors.text, "20 %");
    assert.match(tiles.errors.sub, /30 of 150/);
  });
  test("tokens per second, with the completion share", () => {
    assert.equal(tiles.tokens.value, 200);
    assert.match(tiles.tokens.sub, /of which completion 150\/s/);
  });
  test("in flight and models loaded are gauges added up", () => {
    assert.equal(tiles.inflight.value, 6);
    assert.equal(tiles.models.value, 4);
  });
  test("latency percentiles come from the window's buckets of all series together", () => {
    // 100 observations in the window: 80 at or under 0.1 s (model a), 20 between 0.1 and 1 s
    // (model b); ranks are interpolated inside their bucket.
    const [p50, p95, p99] = tiles.latency.percentiles;
    assert.equal(p50, 0.1 * (50 / 80));
    assert.ok(Math.abs(p95 - (0.1 + 0.9 * (15 / 20))) < 1e-12, `p95 ${p95}`);
    assert.ok(Math.abs(p99 - (0.1 + 0.9 * (19 / 20))) < 1e-12, `p99 ${p99}`);
    assert.equal(tiles.latency.value, p95);
    assert.match(tiles.latency.sub, /last 10 s/);
  });
  test("each tile names the family it is computed from, for the table's filter", () => {
    assert.equal(tiles.rps.family, "tramet_requests_total");
    assert.equal(tiles.latency.family, "tramet_request_duration_seconds");
  });
});

describe("the first scrape", () => {
  const tiles = tilesOf(null, BEFORE);
  for (const id of ["rps", "errors", "tokens"]) {
    test(`${id} waits for a second scrape instead of showing a rate`, () => {
      assert.equal(tiles[id].value, null);
      assert.match(tiles[id].sub, /second scrape/);
    });
  }
  test("latency covers the series' whole life and says so", () => {
    assert.match(tiles.latency.sub, /since start/);
    assert.equal(tiles.latency.percentiles[0], 0.1 * (10 / 10));
  });
});

describe("series the exposition lacks are named, not guessed", () => {
  const cases = [
    ["rps", "tramet_requests_total", /needs tramet_requests_total \(counter\)/],
    ["latency", "tramet_request_duration_seconds", /needs tramet_request_duration_seconds \(histogram\)/],
    ["inflight", "tramet_inflight_requests", /needs tramet_inflight_requests \(gauge\)/],
    ["models", "tramet_models_loaded", /needs tramet_models_loaded \(gauge\)/],
    ["tokens", "tramet_tokens_total", /needs tramet_tokens_total \(counter\)/],
  ];
  for (const [id, family, want] of cases) {
    test(`without ${family}, the ${id} tile says what it needs`, () => {
      const strip = (text) => text.split("\n").filter((l) => !l.includes(family)).join("\n");
      const tiles = tilesOf(strip(BEFORE), strip(AFTER));
      assert.equal(tiles[id].missing, true);
      assert.match(tiles[id].sub, want);
      assert.equal(tiles[id].value, null);
    });
  }
  test("a gauge of the same name as a needed counter does not stand in for it", () => {
    const text = "# TYPE tramet_requests_total gauge\ntramet_requests_total 5\n";
    assert.equal(tilesOf(text, text).rps.missing, true);
  });
  test("without a code or status label the error tile asks for one", () => {
    const plain = (t) => t.replace(/,code="\d+"/g, "").replace(/^tramet_requests_total\{model="a"\} (10|40)$/m, "");
    const tiles = tilesOf(plain(BEFORE), plain(AFTER));
    assert.equal(tiles.errors.missing, true);
    assert.match(tiles.errors.sub, /needs a code or status label on tramet_requests_total/);
  });
});

test("OpenMetrics counters are found under the family name without _total", () => {
  const om = (n) => `# TYPE tramet_requests counter\ntramet_requests_total{code="200"} ${n}\n# EOF\n`;
  const tiles = tilesOf(om(10), om(30), 4);
  assert.equal(tiles.rps.value, 5);
  assert.equal(tiles.rps.family, "tramet_requests");
});

test("a window without requests shows no share and no percentile", () => {
  const tiles = tilesOf(BEFORE, BEFORE);
  assert.equal(tiles.errors.value, null);
  assert.match(tiles.errors.sub, /no requests/);
  assert.equal(tiles.latency.value, null);
  assert.equal(tiles.rps.value, 0);
});
