"use strict";

// The metrics table in Chromium behind nginx, against the substitute Tramet server exporting a
// summary, a histogram counted in tokens, a counter that restarts every third scrape, a long
// label set and 20,000 bulk series besides its own metrics.
//
//   node --test tests/e2e/metrics.test.js

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Stack, missingTools, waitFor, CHROMIUM } = require("./stack");

const missing = missingTools();
const skip = missing.length ? `skipped: ${missing.join(", ")} not installed` : false;
const BULK = 20000;

test("metrics table behind nginx", { skip, timeout: 180000 }, async (t) => {
  const { chromium } = require("playwright-core");
  const shots = process.env.TRAMET_E2E_SCREENSHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "tramet-e2e-metrics-"));
  fs.mkdirSync(shots, { recursive: true });
  t.diagnostic(`screenshots in ${shots}`);
  const stack = new Stack({ fakeArgs: ["--mode", `metrics=showcase&metrics_series=${BULK}`] });
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tramet-e2e-profile-"));
  let context = null;
  t.after(async () => {
    if (context) await context.close().catch(() => {});
    await stack.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  try {
    await stack.start();
  } catch (err) {
    err.message += `\n${stack.logs()}`;
    throw err;
  }
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run"],
    viewport: { width: 1440, height: 1000 },
    colorScheme: "dark",
  });
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  page.on("pageerror", (err) => pageErrors.push(err.message));
  await page.goto(`${stack.origin}/admin/`);
  // Scrapes only when the test asks for them.
  const scrapes = () => page.evaluate(() => Number(document.getElementById("panel-metrics").getAttribute("data-scrapes") || 0));
  await waitFor("the first scrape", async () => (await scrapes()) > 0, 30000);
  await page.selectOption("#metrics-interval", "0");
  async function scrapeNow() {
    const before = await scrapes();
    await page.click("#metrics-now");
    await waitFor("a scrape", async () => (await scrapes()) > before, 30000);
  }
  const row = (key) => page.locator(`#metrics-body tr[data-series='${key}']`);
  async function filter(text) {
    await page.fill("#metrics-filter", text);
    // The filter waits for a pause in the typing; the table says when it has applied one.
    await page.waitForFunction((x) => document.getElementById("metrics-table").getAttribute("data-filter") === x, text);
  }

  await t.test("a large exposition: every series counted, only the rows on screen drawn", async () => {
    await scrapeNow();
    const meta = await page.locator("#metrics-meta").textContent();
    const count = Number(/([\d,]+) series in/.exec(meta)[1].replace(/,/g, ""));
    assert.ok(count > BULK && count < BULK + 100, meta);
    const drawn = await page.locator("#metrics-body tr").count();
    assert.ok(drawn < 400, `${drawn} rows in the document`);
    // The table scrolls in a box of its own, under a head that stays; the last family (by
    // name) is drawn only once the box is scrolled down to it.
    const box = await page.locator("#panel-metrics .table-wrap").evaluate((w) => ({ client: w.clientHeight, scroll: w.scrollHeight }));
    assert.ok(box.client < 1000 && box.scroll > 10 * box.client, JSON.stringify(box));
    const last = row("tramet_worker_jobs_total{}");
    assert.equal(await last.count(), 0);
    await page.locator("#panel-metrics .table-wrap").evaluate((w) => { w.scrollTop = w.scrollHeight; });
    await waitFor("the bottom rows", async () => (await last.count()) === 1);
    const head = await page.locator("#metrics-table thead th").first().boundingBox();
    const wrapBox = await page.locator("#panel-metrics .table-wrap").boundingBox();
    assert.ok(Math.abs(head.y - wrapBox.y) < 3, `the head scrolled away: ${head.y} vs ${wrapBox.y}`);
    await page.locator("#panel-metrics .table-wrap").evaluate((w) => { w.scrollTop = 0; });
    // A long family shows its ten series of the highest value and offers the rest; the shard
    // label that tells them apart is shown, the model they share is said once in the head.
    await filter("tramet_bulk_199");
    assert.equal(await page.locator("#metrics-body tr.mrow").count(), 10);
    const shown = await page.locator("#metrics-body tr.mrow").evaluateAll((rs) => rs.map((r) => r.getAttribute("data-series")));
    const all = await page.evaluate(() => window.tramet.use("metrics-view").rows().map((r) => ({ key: r.key, sort: r.sort })));
    const top = [...all].sort((a, b) => (b.sort == null ? -Infinity : b.sort) - (a.sort == null ? -Infinity : a.sort)).slice(0, 10);
    const lowestShown = Math.min(...all.filter((r) => shown.includes(r.key)).map((r) => r.sort));
    assert.ok(lowestShown >= top[9].sort, `shown ${lowestShown}, tenth highest ${top[9].sort}`);
    await page.locator("#metrics-body tr.mmore button").focus();
    await page.keyboard.press("Enter");
    await waitFor("the whole family", async () => (await page.locator("#metrics-body tr.mrow").count()) === 100);
    assert.equal(await page.evaluate(() => document.activeElement.getAttribute("data-family-head")), "tramet_bulk_199");
    // By model, then shards in numeric order, not text order.
    const keys = await page.locator("#metrics-body tr.mrow").evaluateAll((rs) => rs.map((r) => r.getAttribute("data-series")));
    const order = keys.map((k) => [/model="([^"]+)"/.exec(k)[1], Number(/shard="(\d+)"/.exec(k)[1])]);
    const sorted = [...order].sort((a, b) => (a[0] === b[0] ? a[1] - b[1] : a[0] < b[0] ? -1 : 1));
    assert.deepEqual(order, sorted);
    await filter('shard="19999"');
    assert.equal(await page.locator("#metrics-body tr.mrow").count(), 1);
    await filter("");
  });

  await t.test("a summary shows its quantiles, and its count as a rate", async () => {
    await scrapeNow();
    await filter("tramet_queue_wait");
    const r = row("tramet_queue_wait_seconds{}");
    assert.equal(await r.locator(".mval").textContent(), "p50 12 ms · p99 250 ms");
    // 100 observations and 1.2 s more per scrape: a mean of 12 ms.
    assert.match(await r.locator(".mvalue .msub").textContent(), /^[\d.,]+ obs\/s · mean 12 ms over the last [\d.,]+ s$/);
  });

  await t.test("a token histogram reads in tokens, not seconds", async () => {
    // Ten observations a scrape: 1 up to 16, 3 up to 64, 4 up to 256, 2 up to 1024. The rank
    // of p50 is 5, one into (64, 256] holding four: 64 + 192/4 = 112; p95 is 1.5 into
    // (256, 1024] holding two: 256 + 768 * 0.75 = 832; p99: 256 + 768 * 0.95 = 985.6.
    await filter("tramet_prompt_tokens");
    assert.equal(await row("tramet_prompt_tokens{}").locator(".mval").textContent(), "p50 112 · p95 832 · p99 986");
  });

  await t.test("a counter that restarts shows a reset, never a negative rate", async () => {
    let resets = 0;
    await filter("tramet_worker_jobs");
    for (let i = 0; i < 4; i += 1) {
      await scrapeNow();
      const r = row("tramet_worker_jobs_total{}");
      const text = await r.locator(".mval").textContent();
      assert.match(text, /^[\d.,]+\/s$/);
      resets += await r.locator(".mmark-reset").count();
    }
    assert.ok(resets >= 1, "no reset marked in four scrapes of a counter that restarts every third");
  });

  await t.test("quiet histograms are marked, and a long label set leaves Value and Trend on screen", async () => {
    await filter("tramet_request_duration");
    assert.ok((await page.locator("#metrics-body tr[data-series^='tramet_request_duration_seconds{'] .mmark-quiet").count()) >= 1);
    const long = row('tramet_cache_config_info{block_size="16",cache_dtype="auto",cpu_offload_gb="0",enable_prefix_caching="True",gpu_memory_utilization="0.9",num_cpu_blocks="2048",num_gpu_blocks="27689",num_gpu_blocks_override="None",sliding_window="None",swap_space_bytes="4294967296"}');
    await filter("cache_config");
    await long.scrollIntoViewIfNeeded();
    const trend = await long.locator("td.trend").boundingBox();
    assert.ok(trend && trend.x + trend.width <= 1440, JSON.stringify(trend));
    assert.match(await long.locator("td.mseries").getAttribute("title"), /swap_space_bytes="4294967296"/);
    await page.screenshot({ path: path.join(shots, "metrics-1440.png") });
    await filter("");
  });

  await t.test("at 375 px a histogram row keeps its value on one line", async () => {
    await page.setViewportSize({ width: 375, height: 800 });
    await filter("tramet_request_duration");
    const r = page.locator("#metrics-body tr.mrow").first();
    await r.scrollIntoViewIfNeeded();
    const box = await r.boundingBox();
    const line = await r.locator(".mval").boundingBox();
    assert.ok(line.height < 24, `value line ${line.height}px tall`);
    assert.ok(box.height < 90, `row ${box.height}px tall`);
    await page.screenshot({ path: path.join(shots, "metrics-375.png") });
    await page.setViewportSize({ width: 1440, height: 1000 });
    await filter("");
  });

  await t.test("when the backend stops, the figures stay and say how old they are", async () => {
    await stack.fake.stop();
    await page.click("#metrics-now");
    await waitFor("the stale note", async () => page.locator("#metrics-stale").isVisible(), 30000);
    assert.match(await page.locator("#metrics-stale").textContent(), /^Stale: these figures are from the scrape \d+ s ago/);
    assert.ok(await page.locator("#metrics-table.stale").count());
    assert.ok((await page.locator("#metrics-body tr.mrow").count()) > 0, "the last figures stay on screen");
    await page.screenshot({ path: path.join(shots, "metrics-stale.png") });
  });

  await t.test("the page raised no error", () => {
    assert.deepEqual(pageErrors, []);
  });
});
