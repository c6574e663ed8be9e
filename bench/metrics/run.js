#!/usr/bin/env node
"use strict";

// The metrics table in Chromium, behind nginx as in production: time to render one scrape and
// to answer one filter keystroke at 5,000 and 50,000 series, and the renderer's heap over many
// scrapes whose labels keep changing. The expositions are handed to the table's render() in
// the page, so the figures are the page's own work, not the network's.
//
//   node bench/metrics/run.js [--runs N] [--sizes 5000,50000] [--against REV] [--out FILE]
//
// --against REV also times the table of git revision REV, side by side in the same browser and
// run: its metrics scripts and styles, read from the repository at REV, in a page of their own
// on the same origin (revisions that have templates/partials/metrics-view.html or
// templates/partials/scripts/metrics-view.html).
//
// Needs a build (TRAMET_UI_BUILD_DIR, default build/), chromium and nginx, like the browser test.

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { Stack, CHROMIUM, missingTools } = require("../../tests/e2e/stack");
const { exposition } = require("./expositions");

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i === -1 ? fallback : process.argv[i + 1];
}
const RUNS = Number(arg("runs", "5"));
const SIZES = arg("sizes", "5000,50000").split(",").map(Number);
const OUT = arg("out", "");
const AGAINST = arg("against", "");
const { execFileSync } = require("node:child_process");

// The metrics table of revision `rev` as a page of its own: the same element ids as the
// panel's, the revision's style sheets and metrics scripts (with its module registry when it
// has one), the template markers removed.
function pageOf(rev) {
  const show = (file) => {
    try {
      return execFileSync("git", ["show", `${rev}:templates/partials/${file}`], { cwd: path.join(__dirname, "..", ".."), encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
    } catch (err) {
      return null;
    }
  };
  const strip = (text) => text.replace(/\{% raw %\}|\{% endraw %\}/g, "");
  const scripts = ["scripts/modules.html", "scripts/format.html", "scripts/dom.html", "scripts/metrics-core.html", "scripts/metrics-view.html",
    "metrics-core.html", "metrics-view.html"].map(show).filter(Boolean);
  if (!scripts.length) throw new Error(`${rev} has no metrics scripts`);
  const styles = ["styles.html", "metrics-styles.html"].map(show).filter(Boolean);
  const markup = show("metrics.html") || "";
  return `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>metrics at ${rev}</title>${styles.map(strip).join("\n")}</head>
<body><main>${strip(markup).replace(/\{%[^%]*%\}/g, "")}</main>${scripts.map(strip).join("\n")}</body></html>`;
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}
const ms = (x) => `${x.toFixed(0)} ms`;

// Times one page's table: scrape renders and filter keystrokes at every size, into `into`.
async function timeTable(page, into, label) {
  for (const size of SIZES) {
    const render = [];
    const script = [];
    for (let r = 0; r <= RUNS; r += 1) {
      const t = await page.evaluate(async ({ size, scrape, at }) => {
        const nextFrame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
        const text = window.benchExposition(size, scrape);
        await nextFrame();
        const t0 = performance.now();
        (window.tramet && window.tramet.use ? window.tramet.use("metrics-view") : window.trametMetricsView).render(text, at, text.length);
        const t1 = performance.now();
        await nextFrame();
        return { script: t1 - t0, frame: performance.now() - t0, rows: (window.tramet && window.tramet.use ? window.tramet.use("metrics-view") : window.trametMetricsView).rows().length, bytes: text.length };
      }, { size, scrape: r + 1, at: 5000 * (r + 1) + size });
      if (r > 0) { render.push(t.frame); script.push(t.script); } // the first fills the history
      into[size] = { rows: t.rows, bytes: t.bytes };
    }
    // Keystrokes: "model-3" typed one character at a time, then cleared.
    const keys = [];
    const work = [];
    for (let r = 0; r < RUNS; r += 1) {
      for (const q of ["m", "mo", "model-3", ""]) {
        const t = await page.evaluate(async (value) => {
          const input = document.getElementById("metrics-filter");
          const body = document.getElementById("metrics-body");
          const nextFrame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(res, 0)));
          await nextFrame();
          const changed = new Promise((res) => {
            const mo = new MutationObserver(() => { mo.disconnect(); res(performance.now()); });
            mo.observe(body, { childList: true });
          });
          const t0 = performance.now();
          input.value = value;
          input.dispatchEvent(new Event("input", { bubbles: true }));
          const started = await changed;
          await nextFrame();
          return { total: performance.now() - t0, sinceWork: performance.now() - started };
        }, q);
        keys.push(t.total);
        work.push(t.sinceWork);
      }
    }
    Object.assign(into[size], {
      renderMedian: median(render), renderMax: Math.max(...render), scriptMedian: median(script),
      keyMedian: median(keys), keyMax: Math.max(...keys), keyPaintMedian: median(work),
    });
    console.log(`${label ? label + ": " : ""}${size} series (${into[size].bytes} bytes): scrape render median ${ms(median(render))}, max ${ms(Math.max(...render))} ` +
      `(script ${ms(median(script))}); keystroke to updated table median ${ms(median(keys))}, max ${ms(Math.max(...keys))}`);
  }

}

async function main() {
  const missing = missingTools();
  if (missing.length) throw new Error(`missing: ${missing.join(", ")}`);
  const { chromium } = require("playwright-core");
  const stack = await new Stack().start();
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tramet-bench-profile-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--js-flags=--expose-gc", "--enable-precise-memory-info"],
    viewport: { width: 1440, height: 1000 },
  });
  const results = { sizes: {}, memory: null, chromium: context.browser() ? context.browser().version() : "" };
  try {
    const page = context.pages()[0] || (await context.newPage());
    await page.goto(`${stack.origin}/admin/`);
    await page.waitForFunction(() => window.tramet && Number(document.getElementById("panel-metrics").getAttribute("data-scrapes")) > 0);
    // No scrapes of the substitute server from here on: only the benchmark's expositions.
    await page.selectOption("#metrics-interval", "0");
    await page.evaluate(() => document.getElementById("panel-metrics").scrollIntoView());

    // The expositions are built inside the page, outside the timed part, so that no large
    // argument of the automation protocol stays behind in the renderer's heap.
    await page.addScriptTag({ content: `window.benchExposition = ${exposition.toString()};` });
    await timeTable(page, results.sizes, "");
    if (AGAINST) {
      // The revision's table, in a second page of the same browser, on the same origin.
      const other = await context.newPage();
      await other.route(`${stack.origin}/bench-against/`, (route) => route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: pageOf(AGAINST) }));
      await other.goto(`${stack.origin}/bench-against/`);
      await other.waitForFunction(() => (window.tramet && window.tramet.use) || window.trametMetricsView);
      await other.addScriptTag({ content: `window.benchExposition = ${exposition.toString()};` });
      const then = {};
      await timeTable(other, then, AGAINST);
      for (const size of SIZES) {
        const now = results.sizes[size], old = then[size];
        Object.assign(now, { against: AGAINST, againstRenderMedian: old.renderMedian, againstKeyMedian: old.keyMedian });
        console.log(`${AGAINST}/now, ${size} series: render ${(old.renderMedian / now.renderMedian).toFixed(2)}x, keystroke ${(old.keyMedian / now.keyMedian).toFixed(2)}x`);
      }
      await other.close();
    }

    // Memory: 2,000 series of which a quarter change their pod label on every scrape, 60 scrapes.
    const heap = [];
    for (let s = 1; s <= 60; s += 1) {
      const h = await page.evaluate(({ s, at, measure }) => {
        const text = window.benchExposition(2000, s, 0.25);
        window.tramet.use("metrics-view").render(text, at, text.length);
        if (!measure) return null;
        window.gc();
        return { heap: performance.memory.usedJSHeapSize, history: window.tramet.use("metrics-view").historySize() };
      }, { s, at: 200000 + s * 5000, measure: s % 10 === 0 || s === 5 });
      if (h) heap.push({ scrape: s, mb: h.heap / 1048576, history: h.history });
    }
    results.memory = heap;
    console.log(`heap over 60 scrapes with changing labels: ${heap.map((h) => `#${h.scrape} ${h.mb.toFixed(1)} MB (${h.history} trends)`).join(", ")}`);
  } finally {
    await context.close();
    await stack.stop();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  if (OUT) fs.writeFileSync(OUT, JSON.stringify(results, null, 2));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
