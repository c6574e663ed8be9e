#!/usr/bin/env node
"use strict";

// Laying out one long unbroken token (a model that emits base64 or a hash) in Chromium, behind
// nginx as in production: the reply box as it was (no height limit, overflow-wrap: anywhere on
// one text node) side by side with the page's box (bounded height, a break opportunity every
// 80 characters, the first 20,000 characters until "Show all"), and one text node with
// word-break: break-all, in the same page and run, at 10 KB, 100 KB and 1 MB: the time from
// inserting the text to the end of its layout. Then a 1 MB reply end to end, through the chat
// form and the substitute server, and alone, with every long task the Long Tasks API reports.
// Figures are reported, never asserted: they depend on the machine.
//
//   node bench/metrics/long-reply.js [--runs N] [--sizes 10000,100000,1000000] [--out FILE]
//
// The old layout of 1 MB can take minutes on a loaded machine; --old-max N (default 100000)
// caps the sizes it is timed at.

const fs = require("node:fs");
const { Stack, CHROMIUM, missingTools } = require("../../tests/e2e/stack");

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i === -1 ? fallback : process.argv[i + 1];
}
const RUNS = Number(arg("runs", "3"));
const SIZES = arg("sizes", "10000,100000,1000000").split(",").map(Number);
const OLD_MAX = Number(arg("old-max", "100000"));
const OUT = arg("out", "");

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

// Runs in the page: lays out `size` characters in the chosen way inside the chat pane, and
// returns the layout time and the longest task seen meanwhile.
async function layoutIn(page, size, variant) {
  return page.evaluate(async ({ size, variant }) => {
    const tasks = [];
    const observer = new PerformanceObserver((list) => { for (const e of list.getEntries()) tasks.push(e.duration); });
    observer.observe({ type: "longtask" });
    const pane = document.getElementById("pane-chat");
    const box = document.createElement("div");
    box.className = "result";
    const text = "Q".repeat(size);
    const t0 = performance.now();
    if (variant === "old") {
      box.style.cssText = "overflow-wrap: anywhere; white-space: pre-wrap";
      const reply = document.createElement("div");
      reply.style.cssText = "white-space: pre-wrap; max-height: none; overflow: visible";
      reply.textContent = text;
      box.appendChild(reply);
    } else if (variant === "break-all") {
      const reply = document.createElement("div");
      reply.className = "reply";
      reply.style.cssText = "word-break: break-all; overflow-wrap: normal";
      reply.textContent = text;
      box.appendChild(reply);
    } else {
      const reply = document.createElement("div");
      reply.className = "reply";
      window.tramet.use("dom").longText(reply, text);
      box.appendChild(reply);
    }
    pane.appendChild(box);
    const height = box.getBoundingClientRect().height; // forces the layout
    const ms = performance.now() - t0;
    // The layout's task is reported once it has ended: after the next frame at the latest.
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    for (const e of observer.takeRecords()) tasks.push(e.duration);
    observer.disconnect();
    box.remove();
    return { ms, height, longest: tasks.length ? Math.max(...tasks) : 0 };
  }, { size, variant });
}

async function main() {
  const missing = missingTools();
  if (missing.length) throw new Error(`missing: ${missing.join(", ")}`);
  const { chromium } = require("playwright-core");
  const stack = await new Stack().start();
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ["--no-sandbox", "--disable-gpu"] });
  const results = { chromium: browser.version(), viewport: "1280x800", sizes: {}, endToEnd: null };
  try {
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(`${stack.origin}/admin/`);
    await page.waitForFunction(() => window._connectionStatusState === "connected", null, { timeout: 30000 });
    await page.selectOption("#metrics-interval", "0");
    for (const size of SIZES) {
      const row = {};
      for (const variant of ["now", "break-all", "old"]) {
        if (variant === "old" && size > OLD_MAX) continue;
        const runs = [];
        for (let i = 0; i < RUNS; i += 1) runs.push(await layoutIn(page, size, variant));
        row[variant] = { layoutMedian: median(runs.map((r) => r.ms)), longestTaskMedian: median(runs.map((r) => r.longest)),
                         height: runs[0].height };
      }
      if (row.old) row.ratio = row.old.layoutMedian / row.now.layoutMedian;
      results.sizes[size] = row;
      // Work run by the automation protocol is not reported as a long task, so these side-by-side
      // figures are layout times; the long tasks are the end-to-end runs' below.
      const fmt = (v) => `layout ${v.layoutMedian.toFixed(0)} ms, box ${v.height.toFixed(0)} px`;
      console.log(`${size} characters: now ${fmt(row.now)}; break-all ${fmt(row["break-all"])}` + (row.old ? `; old ${fmt(row.old)}; old/now ${row.ratio.toFixed(1)}x` : ""));
    }
    // End to end: a 1 MB reply through the chat form, every long task from Send to the reply.
    // The message box's own layout of the 1 MB message is done before the clock starts.
    const settle = () => page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    await page.evaluate(() => { document.getElementById("chat-user").value = "Q".repeat(1000000); });
    await settle();
    await page.evaluate(() => {
      window.benchTasks = [];
      new PerformanceObserver((list) => { for (const e of list.getEntries()) window.benchTasks.push(e.duration); }).observe({ type: "longtask" });
    });
    await page.click("#chat-send");
    await page.locator("#chat-result .long-note").waitFor({ timeout: 120000 });
    await settle();
    const tasks = await page.evaluate(() => window.benchTasks.splice(0));
    // Then the whole reply, which the operator asks for with "Show all".
    await page.locator("#chat-result .long-note button").click();
    await page.waitForFunction(() => document.getElementById("chat-reply").textContent.length > 1000000, null, { timeout: 120000 });
    await settle();
    const all = await page.evaluate(() => window.benchTasks.splice(0));
    const longest = (xs) => (xs.length ? Math.max(...xs) : 0);
    results.endToEnd = { longTasks: tasks.length, longest: longest(tasks), showAllLongTasks: all.length, showAllLongest: longest(all),
                         replyBox: await page.locator("#chat-reply").evaluate((n) => n.getBoundingClientRect().height) };
    console.log(`1 MB reply through the chat form: ${tasks.length} long tasks until it shows, longest ${longest(tasks).toFixed(0)} ms; ` +
      `"Show all": ${all.length} long tasks, longest ${longest(all).toFixed(0)} ms; reply box ${results.endToEnd.replyBox.toFixed(0)} px high`);

    // The reply alone: a short message, and the 1 MB answer handed to the page by the browser,
    // so that the message box's 1 MB does not count.
    const answer = JSON.stringify({ id: "x", object: "chat.completion", model: "tramet-small",
      choices: [{ index: 0, message: { role: "assistant", content: "Q".repeat(1000000) }, finish_reason: "stop" }],
      usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 } });
    await page.route("**/v1/chat/completions", (route) => route.fulfill({ status: 200, contentType: "application/json", body: answer }));
    await page.evaluate(() => { document.getElementById("chat-user").value = "short"; });
    await settle();
    await page.evaluate(() => { window.benchTasks.splice(0); });
    await page.click("#chat-send");
    await page.locator("#chat-result .long-note").waitFor({ timeout: 120000 });
    await settle();
    const alone = await page.evaluate(() => window.benchTasks.splice(0));
    results.replyAlone = { longTasks: alone.length, longest: longest(alone) };
    console.log(`the 1 MB reply alone: ${alone.length} long tasks until it shows, longest ${longest(alone).toFixed(0)} ms`);
  } finally {
    await browser.close();
    await stack.stop();
  }
  if (OUT) fs.writeFileSync(OUT, JSON.stringify(results, null, 2));
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
