"use strict";

// The metrics viewer's figures, one exposition per row of the table, with the expected texts
// worked out by hand from the exposition (percentiles as histogram_quantile on the increase).

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadMetricsCore } = require("./metrics-core.js");

const M = loadMetricsCore();

// Parses each scrape in turn, `dt` seconds apart, and returns the last scrape's rows by key.
function figures(scrapes, dt = 5) {
  let previous = null;
  let rows = null;
  let parsed = null;
  for (const text of scrapes) {
    parsed = M.parseExposition(text);
    rows = M.computeRows(parsed, previous, previous ? dt : 0);
    previous = parsed;
  }
  return { rows: new Map(rows.map((r) => [r.key, r])), parsed, list: rows };
}

const SUMMARY = `# HELP rpc_duration_seconds RPC latency.
# TYPE rpc_duration_seconds summary
rpc_duration_seconds{quantile="0.5"} 0.012
rpc_duration_seconds{quantile="0.99"} 0.25
rpc_duration_seconds_sum 120
rpc_duration_seconds_count 10000
`;

function histogram(name, labels, bounds, counts, sum) {
  const l = labels ? `${labels},` : "";
  const lines = bounds.map((b, i) => `${name}_bucket{${l}le="${b}"} ${counts[i]}`);
  lines.push(`${name}_sum${labels ? `{${labels}}` : ""} ${sum}`);
  lines.push(`${name}_count${labels ? `{${labels}}` : ""} ${counts[counts.length - 1]}`);
  return `# TYPE ${name} histogram\n${lines.join("\n")}\n`;
}

// Each case: the scrapes, and for some series key the expected text, sub-line, marks.
const CASES = [
  {
    name: "a summary shows its quantiles on the first scrape",
    scrapes: [SUMMARY],
    expect: { "rpc_duration_seconds{}": { text: "p50 12 ms · p99 250 ms", sub: "count 10,000 · mean 12 ms since start" } },
  },
  {
    name: "a summary's count becomes a rate and its mean covers the same window",
    // 500 more observations in 5 s, 6 s more in all: 100/s, mean 6/500 = 12 ms.
    scrapes: [SUMMARY, SUMMARY.replace("_sum 120", "_sum 126").replace("_count 10000", "_count 10500")],
    expect: { "rpc_duration_seconds{}": { text: "p50 12 ms · p99 250 ms", sub: "100 obs/s · mean 12 ms over the last 5 s" } },
  },
  {
    name: "a token histogram is shown in plain numbers",
    // 10 observations: rank 5 lies in (100, 500] holding 6 of them, 3 into it: 100 + 400 * 3/6.
    scrapes: [histogram("vllm:request_prompt_tokens", 'model_name="m"', ["100", "500", "+Inf"], [2, 8, 10], 3000)],
    expect: { 'vllm:request_prompt_tokens{model_name="m"}': { text: "p50 300 · p95 500 · p99 500", marks: ["lifetime"] } },
  },
  {
    name: "a bytes histogram is shown in bytes",
    // rank 5 of 10 in (0, 1e6]: 500,000 B = 488.28 KiB.
    scrapes: [histogram("http_response_size_bytes", "", ["1e+06", "+Inf"], [10, 10], 5e6)],
    expect: { "http_response_size_bytes{}": { text: "p50 488 KiB · p95 928 KiB · p99 967 KiB" } },
  },
  {
    name: "a microseconds histogram is converted to a duration",
    // rank 5 of 10 in (100, 200] holding all 10: 100 + 100 * 5/10 = 150 µs.
    scrapes: [histogram("request_duration_microseconds", "", ["100", "200", "+Inf"], [0, 10, 10], 1320)],
    expect: { "request_duration_microseconds{}": { text: "p50 150 µs · p95 195 µs · p99 199 µs", sub: "count 10 · mean 132 µs · since the series started" } },
  },
  {
    name: "units of gauges: timestamps, short durations, milliseconds, UNIT lines, ratios, throughputs, plain numbers",
    scrapes: [`# TYPE process_start_time_seconds gauge
process_start_time_seconds 1700000000
# TYPE lag_seconds gauge
lag_seconds 0.0002
# TYPE gc_pause_milliseconds gauge
gc_pause_milliseconds 2500
# TYPE room gauge
# UNIT room celsius
room 21.5
# TYPE cache_hit_ratio gauge
cache_hit_ratio 0.25
# TYPE generation_tokens_per_second gauge
generation_tokens_per_second 2048
# TYPE queue_length gauge
queue_length 1234567
`],
    expect: {
      "process_start_time_seconds{}": { text: "2023-11-14 22:13:20 UTC" },
      "lag_seconds{}": { text: "200 µs" },
      "gc_pause_milliseconds{}": { text: "2.5 s" },
      "room{}": { text: "21.5 °C" },
      "cache_hit_ratio{}": { text: "25 %" },
      "generation_tokens_per_second{}": { text: "2,048/s" },
      "queue_length{}": { text: "1,234,567" },
    },
  },
  {
    name: "a counter that falls is a reset: the new value is the increase",
    // 150 -> 5 in 5 s: 5 since the reset, 1/s.
    scrapes: ["# TYPE jobs_total counter\njobs_total 150\n", "# TYPE jobs_total counter\njobs_total 5\n"],
    expect: { "jobs_total{}": { text: "1/s", sub: "total 5", marks: ["reset"] } },
  },
  {
    name: "a histogram whose count falls is a reset, never a negative rate",
    // 150 -> 5: the 5 observations since the reset, all in (0, 1]: p50 at rank 2.5 is 0.5 s.
    scrapes: [histogram("work_seconds", "", ["1", "+Inf"], [150, 150], 75), histogram("work_seconds", "", ["1", "+Inf"], [5, 5], 2.5)],
    expect: { "work_seconds{}": { text: "p50 500 ms · p95 950 ms · p99 990 ms", sub: "1 obs/s · mean 500 ms · over the last 5 s", marks: ["reset"] } },
  },
  {
    name: "a falling bucket alone is a reset too",
    scrapes: [histogram("work_seconds", "", ["1", "+Inf"], [8, 10], 5), histogram("work_seconds", "", ["1", "+Inf"], [6, 12], 9)],
    expect: { "work_seconds{}": { marks: ["reset"], sub: "2.4 obs/s · mean 750 ms · over the last 5 s" } },
  },
  {
    name: "a histogram with no new observations shows no percentile and says so",
    scrapes: [histogram("work_seconds", "", ["1", "+Inf"], [4, 4], 2), histogram("work_seconds", "", ["1", "+Inf"], [4, 4], 2)],
    expect: { "work_seconds{}": { text: "no observations", sub: "none in the last 5 s; since start p50 500 ms · p95 950 ms · p99 990 ms, count 4", marks: ["quiet"] } },
  },
  {
    name: "a histogram that never had an observation says so",
    scrapes: [histogram("work_seconds", "", ["1", "+Inf"], [0, 0], 0), histogram("work_seconds", "", ["1", "+Inf"], [0, 0], 0)],
    expect: { "work_seconds{}": { text: "no observations", sub: "none in the last 5 s; none since the series started", marks: ["quiet"] } },
  },
  {
    name: "the mean covers the same window as the percentiles",
    // 50 obs with 100 s, then 60 with 101 s: the window holds 10 obs with 1 s, mean 100 ms (lifetime 1.68 s).
    scrapes: [histogram("work_seconds", "", ["0.1", "1", "+Inf"], [0, 10, 50], 100), histogram("work_seconds", "", ["0.1", "1", "+Inf"], [10, 20, 60], 101)],
    expect: { "work_seconds{}": { text: "p50 50 ms · p95 95 ms · p99 99 ms", sub: "2 obs/s · mean 100 ms · over the last 5 s" } },
  },
  {
    name: "label sets that join to the same text stay two series",
    scrapes: ['# TYPE x gauge\nx{a="1,b=2"} 1\nx{a="1",b="2"} 2\n'],
    expect: { 'x{a="1,b=2"}': { text: "1" }, 'x{a="1",b="2"}': { text: "2" } },
  },
  {
    name: "an untyped histogram keeps its le label, so its rows differ",
    scrapes: ['foo_bucket{le="1"} 1\nfoo_bucket{le="+Inf"} 2\n'],
    expect: { 'foo_bucket{le="1"}': { text: "1", labelText: 'le="1"' }, 'foo_bucket{le="+Inf"}': { text: "2", labelText: 'le="+Inf"' } },
  },
  {
    name: "blanks around labels and a value straight after the brace are valid",
    scrapes: ['name {a="b"} 1\nname{a="c"}2\nname\t{ a = "d" , }\t3\t1700000000000\n'],
    expect: { 'name{a="b"}': { text: "1" }, 'name{a="c"}': { text: "2" }, 'name{a="d"}': { text: "3" } },
    invalid: 0,
  },
  {
    name: "HELP escapes are decoded",
    scrapes: ['# HELP x a\\\\b\\nc\n# TYPE x gauge\nx 1\n'],
    expect: { "x{}": { help: "a\\b\nc" } },
  },
  {
    name: "NaN and the infinities are shown as such",
    scrapes: ['# TYPE x gauge\nx{v="nan"} NaN\nx{v="inf"} +Inf\nx{v="minus"} -Inf\n'],
    expect: { 'x{v="nan"}': { text: "NaN" }, 'x{v="inf"}': { text: "+Inf" }, 'x{v="minus"}': { text: "−Inf" } },
  },
  {
    name: "OpenMetrics: _created is the counter's start, exemplars are no series",
    scrapes: [`# TYPE requests counter
# HELP requests Requests.
requests_total{path="/"} 10 # {trace_id="abc"} 1 1700000000.5
requests_created{path="/"} 1700000000
# TYPE latency_seconds histogram
latency_seconds_bucket{le="1"} 3 # {trace_id="def"} 0.5
latency_seconds_bucket{le="+Inf"} 4
latency_seconds_count 4
latency_seconds_sum 3
latency_seconds_created 1700000000
# EOF
`, `# TYPE requests counter
requests_total{path="/"} 20
requests_created{path="/"} 1700000000
# EOF
`],
    expect: { 'requests{path="/"}': { text: "2/s", sub: "total 20" } },
    keys: ['requests{path="/"}'],
    invalid: 0,
  },
  {
    name: "a new _created is a reset even when the count grew",
    scrapes: ["# TYPE r counter\nr_total 10\nr_created 100\n# EOF\n", "# TYPE r counter\nr_total 15\nr_created 200\n# EOF\n"],
    expect: { "r{}": { text: "3/s", marks: ["reset"] } },
  },
];

test("figures of the metrics table", async (t) => {
  for (const c of CASES) {
    await t.test(c.name, () => {
      const { rows, parsed } = figures(c.scrapes);
      for (const [key, want] of Object.entries(c.expect)) {
        const row = rows.get(key);
        assert.ok(row, `no row ${key}; rows: ${[...rows.keys()].join(" ")}`);
        if ("text" in want) assert.equal(row.text, want.text, `${key} text`);
        if ("sub" in want) assert.equal(row.sub, want.sub, `${key} sub-line`);
        if ("help" in want) assert.equal(row.help, want.help);
        if ("labelText" in want) assert.equal(row.labelText, want.labelText);
        if ("marks" in want) assert.deepEqual([...row.marks].map((m) => m.kind).filter((k) => k !== "exported"), want.marks, `${key} marks`);
      }
      if (c.keys) assert.deepEqual([...rows.keys()], c.keys);
      if ("invalid" in c) assert.equal(parsed.invalid, c.invalid, JSON.stringify(parsed.firstInvalid));
    });
  }
});

// Lines that do not parse: each is counted and skipped, and the first is located.
const INVALID = [
  ['x{label="\\t"} 1', "invalid escape \\t in label label"],
  ['x{a="1"} 1 2 3', "unexpected text after the value"],
  ["x{a=1} 2", "label a has no quoted value"],
  ["x 1a", 'value "1a" is not a number'],
  ['x{a="1" 2', 'expected "," or "}" after label a'],
  ['x{a="1",a="2"} 2', "label a given twice"],
  ["x", "no value"],
  ['x{a="1"} 1 # trace', "unexpected text after the value"],
  ["# TYPE y histogram\ny 3", "y is a histogram: expected _bucket, _count or _sum"],
  ['# TYPE h histogram\nh_bucket{le="x"} 1', 'le="x" is not a number'],
  ["# TYPE y gauge\ny 1\ny 2", "the same series twice"],
  ["# TYPE z sometype", 'unknown type "sometype"'],
  ["z 1\n# TYPE z gauge", "TYPE for z after its samples"],
  ["# EOF\nz 1", "text after # EOF"],
];

test("an invalid line is counted, skipped and located", async (t) => {
  for (const [line, reason] of INVALID) {
    await t.test(line, () => {
      const text = `# TYPE ok gauge\nok 7\n${line}\n`;
      const parsed = M.parseExposition(text);
      assert.equal(parsed.invalid, 1);
      assert.equal(parsed.firstInvalid.reason, reason);
      assert.equal(parsed.firstInvalid.line, 2 + line.split("\n").length);
      assert.equal(parsed.series.get("ok{}").value, 7);
    });
  }
});

test("a broken line never shifts a value onto another series", () => {
  const parsed = M.parseExposition('x{a="1"} 1\nx{a="1" 2\nx{a="2"} 3\n');
  assert.equal(parsed.invalid, 1);
  assert.equal(parsed.firstInvalid.line, 2);
  assert.equal(parsed.series.get('x{a="1"}').value, 1);
  assert.equal(parsed.series.get('x{a="2"}').value, 3);
  assert.equal(parsed.series.size, 2);
});

test("histogram_quantile arithmetic", () => {
  const b = (pairs) => pairs.map(([le, count]) => ({ le, count }));
  // rank 5 of 10 in (0.1, 1]: 0.1 + 0.9 * 5/10.
  assert.equal(M.quantile(0.5, b([[0.1, 0], [1, 10], [Infinity, 10]])), 0.55);
  // The rank in the +Inf bucket gives the highest finite bound.
  assert.equal(M.quantile(0.99, b([[1, 1], [Infinity, 10]])), 1);
  // No observations, no +Inf bucket, a single bucket: no figure.
  assert.equal(M.quantile(0.5, b([[1, 0], [Infinity, 0]])), null);
  assert.equal(M.quantile(0.5, b([[1, 5], [2, 10]])), null);
  assert.equal(M.quantile(0.5, b([[Infinity, 10]])), null);
  // A first bound at or below zero is returned as is.
  assert.equal(M.quantile(0.1, b([[-1, 5], [0, 6], [Infinity, 10]])), -1);
});

test("number formats", () => {
  const cases = [
    [M.fmtNumber(0), "0"], [M.fmtNumber(1234567.8), "1,234,568"], [M.fmtNumber(-1500), "-1,500"],
    [M.fmtNumber(12.345), "12.3"], [M.fmtNumber(0.0123), "0.012"], [M.fmtNumber(0.00012), "1.2e-4"],
    [M.fmtNumber(2e15), "2e15"], [M.fmtDuration(90), "90 s"], [M.fmtDuration(150), "2.5 min"],
    [M.fmtDuration(7200), "2 h"], [M.fmtDuration(3e-9), "3 ns"], [M.fmtBytes(1536), "1.5 KiB"],
    [M.fmtBytes(3 * 1024 ** 3), "3 GiB"], [M.fmtBytes(100), "100 B"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("adding up by model sums rates, gauges and bucket increases per model", () => {
  const one = `# TYPE req_total counter
req_total{model="a",code="200"} 10
req_total{model="a",code="500"} 5
req_total{model="b",code="200"} 1
other_total 3
# TYPE busy gauge
busy{model_name="a",gpu="0"} 2
busy{model_name="a",gpu="1"} 3
${histogram("lat_seconds", 'model="a",route="x"', ["1", "+Inf"], [0, 0], 0)}${histogram("lat_seconds", 'model="a",route="y"', ["1", "+Inf"], [0, 0], 0).replace(/# TYPE.*\n/, "")}`;
  const two = one.replace('code="200"} 10', 'code="200"} 20').replace('code="500"} 5', 'code="500"} 10')
    .replace(/route="x",le="1"\} 0/, 'route="x",le="1"} 4').replace(/route="x",le="\+Inf"\} 0/, 'route="x",le="+Inf"} 4')
    .replace(/route="y",le="\+Inf"\} 0/, 'route="y",le="+Inf"} 4')
    .replace(/_count\{model="a",route="x"\} 0/, '_count{model="a",route="x"} 4').replace(/_count\{model="a",route="y"\} 0/, '_count{model="a",route="y"} 4');
  const { list } = figures([one, two]);
  const summed = new Map(M.addUpByModel(list).map((r) => [r.key, r]));
  // (10 + 5) more in 5 s for model a: 3/s; model b did not move.
  assert.equal(summed.get('req_total{model="a"}+').text, "3/s");
  assert.equal(summed.get('req_total{model="a"}+').sub, "total 30 · 2 series summed");
  // A model with one series keeps that series' own row.
  assert.equal(summed.get('req_total{code="200",model="b"}').text, "0/s");
  assert.equal(summed.get('busy{model_name="a"}+').text, "5");
  // 8 observations: 4 under 1 s, 4 above; rank 4 is at the bound, rank 7.6 in +Inf gives 1.
  assert.equal(summed.get('lat_seconds{model="a"}+').text, "p50 1 s · p95 1 s · p99 1 s");
  assert.ok(summed.has("other_total{}"), "a series without a model label stays");
});

test("sorting by value puts the largest first and rows without a figure last", () => {
  const { list } = figures(['# TYPE g gauge\ng{i="1"} 5\ng{i="2"} NaN\ng{i="3"} 50\ng{i="4"} -1\n']);
  assert.deepEqual([...M.sortRows(list, "desc")].map((r) => r.labels.i), ["3", "1", "4", "2"]);
  assert.deepEqual([...M.sortRows(list, "asc")].map((r) => r.labels.i), ["4", "1", "3", "2"]);
  assert.deepEqual([...M.sortRows(list, "name")].map((r) => r.labels.i), ["1", "2", "3", "4"]);
});

test("label values that are numbers sort as numbers", () => {
  const { list } = figures(['# TYPE g gauge\ng{shard="16"} 1\ng{shard="8"} 1\ng{shard="0"} 1\ng{shard="24"} 1\ng{shard="x"} 1\ng{shard="008"} 1\n']);
  assert.deepEqual([...M.sortRows(list, "name")].map((r) => r.labels.shard), ["0", "008", "8", "16", "24", "x"]);
});

test("natural order of label texts", () => {
  const cases = [
    ["a", "b", -1], ["a2", "a10", -1], ["a10", "a2", 1], ["a2b", "a2c", -1], ["x=\"9\"", "x=\"10\"", -1],
    ["v1.10", "v1.9", 1], ["same", "same", 0], ["a", "a1", -1], ["01", "1", -1], ["1", "01", 1],
  ];
  for (const [a, b, want] of cases) assert.equal(Math.sign(M.naturalCompare(a, b)), want, `${a} vs ${b}`);
});
