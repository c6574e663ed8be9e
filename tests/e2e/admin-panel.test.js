"use strict";

// End-to-end test of the admin panel: Debian's chromium, driven by playwright-core, against real
// nginx on loopback that mounts the service under /admin/ (and, for the mount cases, under /a/b/
// and at /), with the substitute Tramet server behind it. The programs are started once; every
// test opens its own fresh page (its own browser context: storage, cache, connections) and
// leaves the programs running as it found them, so each test stands on its own. Waits are for
// events (a state, a request, an element), never for a span of time.
//
//   node --test tests/e2e/
//
// Environment: TRAMET_UI_BUILD_DIR (default build/) holds drovik_tramet_ui and fake_tramet;
// TRAMET_E2E_SCREENSHOTS names the screenshot directory (default: a new temp directory);
// TRAMET_E2E_KEEP=1 keeps the temporary directory with the programs' logs.

const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { Stack, missingTools, waitFor, CHROMIUM, ROOT } = require("./stack");

const missing = missingTools();
const skip = missing.length ? `skipped: ${missing.join(", ")} not installed` : false;
const TIMEOUT = 120000;

const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// A valid 16-bit mono WAV file of `samples` silent samples.
function wav(samples) {
  const data = samples * 2;
  const b = Buffer.alloc(44 + data);
  b.write("RIFF", 0);
  b.writeUInt32LE(36 + data, 4);
  b.write("WAVEfmt ", 8);
  b.writeUInt32LE(16, 16);
  b.writeUInt16LE(1, 20);
  b.writeUInt16LE(1, 22);
  b.writeUInt32LE(16000, 24);
  b.writeUInt32LE(32000, 28);
  b.writeUInt16LE(2, 32);
  b.writeUInt16LE(16, 34);
  b.write("data", 36);
  b.writeUInt32LE(data, 40);
  return b;
}

// axe-core's violations of impact "moderate", "serious" or "critical" on the page as it is now,
// one line each.
async function violations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.addScriptTag({ content: require("axe-core").source });
  }
  const found = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`) }));
  });
  return found.filter((v) => v.impact === "moderate" || v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.join(" | ")}`);
}

let stack = null;
let browser = null;
let origin = "";
let pageUrl = "";
let shots = "";

before(async () => {
  if (skip) return;
  shots = process.env.TRAMET_E2E_SCREENSHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "tramet-e2e-shots-"));
  fs.mkdirSync(shots, { recursive: true });
  process.stderr.write(`# screenshots in ${shots}\n`);
  stack = new Stack();
  try {
    await stack.start();
  } catch (err) {
    err.message += `\n${stack.logs()}`;
    throw err;
  }
  origin = stack.origin;
  pageUrl = `${origin}/admin/`;
  const { chromium } = require("playwright-core");
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  if (browser) await browser.close().catch(() => {});
  if (stack) await stack.stop();
});

// A fresh page in a context of its own. It records every request (in order, with the events
// of its end), the most calls in flight per path, and console errors; when the test ends it
// checks that every request stayed under the page's mount and that nothing logged an error
// the test did not expect, then closes the context.
async function open(t, options = {}) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1440, height: 1000 },
    colorScheme: options.colorScheme || "dark",
    reducedMotion: "reduce",
    acceptDownloads: true,
  });
  const page = await context.newPage();
  const P = {
    page, context, requests: [], events: [], consoleErrors: [], inFlight: {}, maxInFlight: {},
    failuresExpected: false, failedStatusExpected: null, mount: options.mount || `${origin}/admin/`,
  };
  const pathOf = (req) => new URL(req.url()).pathname;
  page.on("request", (req) => {
    P.requests.push({ url: req.url(), method: req.method(), headers: req.headers() });
    P.events.push({ kind: "request", path: pathOf(req) });
    const p = pathOf(req);
    P.inFlight[p] = (P.inFlight[p] || 0) + 1;
    P.maxInFlight[p] = Math.max(P.maxInFlight[p] || 0, P.inFlight[p]);
  });
  const settled = (kind) => (req) => {
    P.inFlight[pathOf(req)] -= 1;
    P.events.push({ kind, path: pathOf(req) });
  };
  page.on("requestfinished", settled("finished"));
  page.on("requestfailed", settled("failed"));
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const text = msg.text();
    if (P.failuresExpected && /Failed to load resource/.test(text)) return;
    if (P.failedStatusExpected && text.includes(`status of ${P.failedStatusExpected} `)) return;
    P.consoleErrors.push(text);
  });
  page.on("pageerror", (err) => P.consoleErrors.push(`page error: ${err.message}`));
  P.shot = (name, o = {}) => page.screenshot({ path: path.join(shots, `${name}.png`), ...o });
  // The same state at 375, 1280 and 1920 px wide, in both themes; the page is left as it was.
  P.gallery = async (name, o = {}) => {
    const size = page.viewportSize();
    const theme = await page.evaluate(() => document.documentElement.getAttribute("data-theme"));
    for (const width of [375, 1280, 1920]) {
      await page.setViewportSize({ width, height: width === 375 ? 812 : width === 1280 ? 800 : 1080 });
      for (const th of ["dark", "light"]) {
        await page.evaluate((x) => document.documentElement.setAttribute("data-theme", x), th);
        if (o.before) await o.before();
        if (o.at) await page.locator(o.at).evaluate((n) => n.scrollIntoView({ block: "start" }));
        await P.shot(`${name}-${width}-${th}`, { fullPage: !!o.fullPage });
      }
    }
    await page.setViewportSize(size);
    await page.evaluate((x) => (x ? document.documentElement.setAttribute("data-theme", x) : document.documentElement.removeAttribute("data-theme")), theme);
  };
  P.state = () => page.evaluate(() => window._connectionStatusState);
  P.waitState = (want, timeout = 30000) => page.waitForFunction((s) => window._connectionStatusState === s, want, { timeout });
  P.count = (route) => P.requests.filter((r) => r.url === `${origin}/admin${route}`).length;
  // Connected, the model list shown and the first scrape drawn.
  P.ready = async () => {
    await P.waitState("connected");
    await page.waitForFunction(() => document.getElementById("panel-models").dataset.state === "data" &&
      Number(document.getElementById("panel-metrics").getAttribute("data-scrapes")) > 0, null, { timeout: 30000 });
  };
  t.after(async () => {
    await context.close().catch(() => {});
  });
  if (options.goto !== false) {
    const response = await page.goto(options.url || pageUrl);
    P.response = response;
  }
  if (options.ready) await P.ready();
  return P;
}

// What every page must have done by its end: stay under its mount, and log no error.
function checkClean(P) {
  const outside = P.requests.filter((r) => !r.url.startsWith("data:") && !r.url.startsWith(`blob:${origin}/`) && !r.url.startsWith(P.mount));
  assert.deepEqual(outside.map((r) => r.url), [], "requests outside the mount");
  assert.deepEqual(P.consoleErrors, [], "console errors");
}

// Restores the substitute server and the service after a test that stopped or changed them.
async function healthyStack() {
  if (!stack.ui.running) await stack.startUi();
  if (!stack.fake.running || stack.fakeChanged) {
    stack.fakeChanged = false;
    await stack.startFake();
  }
}

test("the page loads under the mount prefix, with its own content security policy", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t);
  const { page } = P;
  assert.equal(P.response.status(), 200);
  assert.equal(await page.title(), "Tramet Admin Panel");
  assert.equal(await page.locator("h1").textContent(), "Tramet Admin Panel");
  assert.equal(await page.evaluate(() => window.trametAdmin.base), "/admin");
  const csp = await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content");
  assert.match(csp, /connect-src 'self'/);
  assert.match(csp, /default-src 'none'/);
  // An image from elsewhere is refused by the page itself, so injected markup cannot send data away.
  const blocked = await page.evaluate(() => new Promise((resolve) => {
    document.addEventListener("securitypolicyviolation", (e) => resolve(e.violatedDirective), { once: true });
    const img = document.createElement("img");
    img.src = "http://203.0.113.9/x.png";
    document.body.appendChild(img);
  }));
  assert.equal(blocked, "img-src");
  await waitFor("the refused load to end", () => P.events.some((e) => e.path === "/x.png" && e.kind !== "request"));
  assert.ok(P.events.some((e) => e.path === "/x.png" && e.kind === "failed"), "the image was loaded");
  P.requests = P.requests.filter((r) => !r.url.startsWith("http://203.0.113.9/"));
  P.consoleErrors = P.consoleErrors.filter((e) => !/Content Security Policy/.test(e));
  await P.ready();
  checkClean(P);
});

test("a forged prefix falls back to the root and never names another host", { skip, timeout: TIMEOUT }, async (t) => {
  const html = await new Promise((resolve, reject) => {
    const req = http.get({ socketPath: stack.uiSocket, path: "/", headers: { "x-forwarded-prefix": "//evil.example/x" } }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (c) => (body += c));
      res.on("end", () => resolve(body));
    });
    req.on("error", reject);
  });
  assert.match(html, /<meta name="base-path" content="&#x2F;&#x2F;evil.example&#x2F;x">/);
  const P = await open(t, { goto: false, mount: `${origin}/` });
  const probe = P.page;
  const seen = [];
  probe.on("request", (r) => seen.push(r.url()));
  await probe.route(`${origin}/forged/`, (route) => route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html }));
  const script = fs.readFileSync(path.join(ROOT, "assets", "js", "connection-status.js"), "utf8");
  await probe.route(`${origin}/static/js/connection-status.js`, (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: script }));
  await probe.route((url) => !url.href.startsWith(origin), (route) => route.abort());
  P.failuresExpected = true; // /health and the rest are not served at the root of this port
  await probe.goto(`${origin}/forged/`);
  await probe.waitForFunction(() => window.trametAdmin && typeof window.startConnectionStatusPoller === "function");
  assert.equal(await probe.evaluate(() => window.trametAdmin.base), "");
  assert.deepEqual(seen.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith("data:")), []);
  assert.ok(seen.includes(`${origin}/static/js/connection-status.js`), seen.join(" "));
});

test("at start-up the health document and the model list are each fetched once before their first answer", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  // In the order the browser saw them: no second call of either before the first one ended.
  for (const route of ["/admin/health", "/admin/v1/models"]) {
    const mine = P.events.filter((e) => e.path === route);
    assert.equal(mine[0].kind, "request", route);
    const end = mine.findIndex((e) => e.kind !== "request");
    assert.ok(end > 0, `${route} never answered`);
    assert.equal(mine.slice(0, end).length, 1, `${route}: ${mine.map((e) => e.kind).join(" ")}`);
  }
  checkClean(P);
});

test("the status goes connected, and the popover shows both servers", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  assert.equal((await page.locator("#status-text").textContent()).trim(), "connected");
  assert.equal(await page.locator("#status-dot").getAttribute("class"), "status-dot");
  assert.equal(await page.locator("#models-body tr").count(), 4);

  // Keyboard: Enter opens the popover, Escape closes it and leaves the focus on the dot.
  await page.locator("#status-dot").focus();
  await page.keyboard.press("Enter");
  const body = page.locator(".popover .popover-body");
  await body.waitFor({ state: "visible" });
  await page.waitForFunction(() => /responding/.test(document.querySelector(".popover .popover-body").textContent));
  const text = await body.textContent();
  assert.match(text, /UI Server/);
  assert.match(text, /drovik_tramet_ui v0\.1\.0/);
  assert.match(text, /Backend/);
  assert.match(text, /responding/);
  assert.match(text, /Models\s*4/);
  assert.equal(await page.locator("#status-dot").getAttribute("aria-expanded"), "true");
  // The dialog takes the focus: its Recheck button, the next stop after the dot.
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "↺ Recheck now");
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "status-dot");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "↺ Recheck now");
  await P.gallery("02-status-popover");
  // Recheck keeps the popover open, so its result can be read, and keeps the focus on the button.
  for (const press of [() => page.keyboard.press("Enter"), () => page.locator(".popover button").click()]) {
    const before = P.events.filter((e) => e.path === "/admin/health" && e.kind === "finished").length;
    await press();
    await waitFor("the recheck's health answer", () => P.events.filter((e) => e.path === "/admin/health" && e.kind === "finished").length > before);
    await page.waitForFunction(() => /responding/.test(document.querySelector(".popover .popover-body").textContent));
    assert.equal(await body.count(), 1, "the popover closed");
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "↺ Recheck now");
  }
  await page.keyboard.press("Escape");
  await body.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement.id), "status-dot");
  await page.keyboard.press(" ");
  await body.waitFor({ state: "visible" });
  await page.keyboard.press("Escape");
  await body.waitFor({ state: "detached" });
  // A click outside still closes it.
  await page.locator("#status-dot").click();
  await body.waitFor({ state: "visible" });
  await page.locator("h1").click();
  await body.waitFor({ state: "detached" });
  checkClean(P);
});

test("the health strip's figures match the scrapes of the substitute server's /metrics", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  await page.selectOption("#metrics-interval", "0");
  // The expositions exactly as the page received them.
  const texts = [];
  page.on("response", async (r) => {
    if (new URL(r.url()).pathname === "/admin/metrics") texts.push(await r.text());
  });
  const scrapes = () => page.evaluate(() => Number(document.getElementById("panel-health").getAttribute("data-scrapes") || 0));
  // A scrape is done once the page has taken it in and its text has reached the test: the two
  // arrive in either order.
  const scrape = async () => {
    const n = await scrapes();
    const seen = texts.length;
    await page.click("#metrics-now");
    await waitFor("a scrape", async () => (await scrapes()) > n && texts.length > seen, 30000);
  };
  await scrape();
  // Traffic between the two scrapes, so that every rate has something to count.
  for (let i = 0; i < 3; i += 1) {
    await page.fill("#chat-user", `health strip call ${i}`);
    await page.click("#chat-send");
    await page.waitForFunction((x) => document.getElementById("chat-result").textContent.includes(x) && !document.getElementById("chat-send").disabled, `health strip call ${i}`);
  }
  await scrape();
  assert.ok(texts.length >= 2);
  const [a, b] = texts.slice(-2);
  const sample = (text, re) => [...text.matchAll(re)].map((m) => Number(m[1]));
  const sum = (xs) => xs.reduce((x, y) => x + y, 0);
  const tile = async (id) => ({
    value: await page.getAttribute(`.tile[data-tile="${id}"]`, "data-value"),
    figure: (await page.textContent(`.tile[data-tile="${id}"] .tile-figure`)).trim(),
    sub: (await page.textContent(`.tile[data-tile="${id}"] .tile-sub`)).trim(),
  });
  // Gauges: the figure is the exposition's.
  assert.equal(Number((await tile("models")).value), sum(sample(b, /^tramet_models_loaded (\S+)$/gm)));
  assert.equal(Number((await tile("inflight")).value), sum(sample(b, /^tramet_inflight_requests (\S+)$/gm)));
  // Rates: the page divides by its own interval, which both rates share, so their ratio is
  // the ratio of the increases.
  const reqInc = sum(sample(b, /^tramet_requests_total\{[^}]*\} (\S+)$/gm)) - sum(sample(a, /^tramet_requests_total\{[^}]*\} (\S+)$/gm));
  const tokInc = sum(sample(b, /^tramet_tokens_total\{[^}]*\} (\S+)$/gm)) - sum(sample(a, /^tramet_tokens_total\{[^}]*\} (\S+)$/gm));
  assert.ok(reqInc >= 3, `requests increase ${reqInc}`);
  const rps = Number((await tile("rps")).value), tps = Number((await tile("tokens")).value);
  assert.ok(rps > 0);
  assert.ok(Math.abs(tps / rps - tokInc / reqInc) < 1e-9 * (tokInc / reqInc), `${tps}/${rps} vs ${tokInc}/${reqInc}`);
  // Latency: percentiles of the window's bucket increases, all models together, worked out
  // here independently of the page's code.
  const buckets = (text) => {
    const out = new Map();
    for (const m of text.matchAll(/^tramet_request_duration_seconds_bucket\{model="[^"]*",le="([^"]+)"\} (\S+)$/gm)) {
      const le = m[1] === "+Inf" ? Infinity : Number(m[1]);
      out.set(le, (out.get(le) || 0) + Number(m[2]));
    }
    return out;
  };
  const ba = buckets(a), bb = buckets(b);
  const les = [...bb.keys()].sort((x, y) => x - y);
  const cum = les.map((le) => ({ le, n: bb.get(le) - (ba.get(le) || 0) }));
  const total = cum[cum.length - 1].n;
  const pct = (q) => {
    const rank = q * total;
    for (let i = 0; i < cum.length; i += 1) {
      if (cum[i].n >= rank) {
        if (cum[i].le === Infinity) return cum[i - 1].le;
        const lo = i ? cum[i - 1].le : 0, below = i ? cum[i - 1].n : 0;
        return lo + (cum[i].le - lo) * ((rank - below) / (cum[i].n - below));
      }
    }
    return null;
  };
  const p95 = Number((await tile("latency")).value);
  assert.ok(Math.abs(p95 - pct(0.95)) < 1e-9, `p95 ${p95} vs ${pct(0.95)}`);
  // The exposition has no status code label: the error tile says what it needs.
  assert.equal((await tile("errors")).value, "");
  assert.match((await tile("errors")).sub, /needs a code or status label on tramet_requests_total/);
  // A tile filters the table to its series.
  await page.click('.tile[data-tile="latency"]');
  assert.equal(await page.inputValue("#metrics-filter"), "tramet_request_duration_seconds");
  await waitFor("the filtered table", async () => {
    const keys = await page.locator("#metrics-body tr[data-series]").evaluateAll((rs) => rs.map((r) => r.getAttribute("data-series")));
    return keys.length > 0 && keys.every((k) => k.startsWith("tramet_request_duration_seconds{"));
  });
  await page.evaluate(() => window.scrollTo(0, 0));
  await P.gallery("01-healthy");
  checkClean(P);
});

test("the models table lists the Tramet server's models and filters", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  const ids = await page.locator("#models-body tr td:first-child").allTextContents();
  assert.deepEqual(ids, ["tramet-small", "tramet-large", "tramet-embed", "tramet-voice"]);
  const owners = await page.locator("#models-body tr td:nth-child(2)").allTextContents();
  assert.deepEqual(owners, ["tramet", "tramet", "tramet", "drovik"]);
  assert.equal(await page.locator("#models-body tr:first-child td:nth-child(3)").textContent(), "2023-11-14");
  await page.fill("#models-filter", "drovik");
  assert.deepEqual(await page.locator("#models-body tr td:first-child").allTextContents(), ["tramet-voice"]);
  await page.fill("#models-filter", "");
  const before = P.count("/v1/models");
  await page.click("#models-refresh");
  await waitFor("the refresh request", () => P.count("/v1/models") > before);
  await page.waitForFunction(() => document.querySelectorAll("#models-body tr").length === 4);
  checkClean(P);
});

test("hostile model ids: nothing runs, bidirectional and zero-width characters show as escapes, a 100 KB id stays bounded", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { goto: false });
  const { page } = P;
  const long = "x".repeat(100000);
  const data = [
    { id: "<img src=x onerror=window.__pwned=1>", owned_by: "\"><svg onload=window.__pwned=2>", created: 1700000000 },
    { id: "evil\u202Eltr-", owned_by: "zero\u200Bwidth", created: 1700000000 },
    { id: long, owned_by: "javascript:window.__pwned=3", created: 1700000000 },
  ];
  await page.route(`${origin}/admin/v1/models`, (route) => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ object: "list", data }) }));
  const exposition = "# HELP evil_metric <img src=x onerror=window.__pwned=4>\n# TYPE evil_metric gauge\n" +
    `evil_metric{id="evil\u202Eltr-",big="${"y".repeat(100000)}"} 1\nevil_metric{id="zero\u200Bwidth",big="b"} 2\n`;
  await page.route(`${origin}/admin/metrics`, (route) => route.fulfill({ status: 200, contentType: "text/plain; version=0.0.4", body: exposition }));
  await page.goto(pageUrl);
  await page.waitForFunction(() => Number(document.getElementById("panel-metrics").getAttribute("data-scrapes")) > 0);
  const labels = await page.locator("#metrics-body tr.mrow .mlabels").allTextContents();
  assert.deepEqual(labels.map((l) => l.replace(/y{200}…/, "Y")).sort(), ['big="Y",id="evil\\u{202E}ltr-"', 'big="b",id="zero\\u{200B}width"']);
  assert.equal(await page.locator("#metrics-body img").count(), 0);
  await page.waitForFunction(() => document.querySelectorAll("#models-body tr").length === 3);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("#models-body img, #models-body svg").count(), 0);
  const cells = await page.locator("#models-body tr td:first-child").allTextContents();
  assert.equal(cells[0], "<img src=x onerror=window.__pwned=1>");
  assert.equal(cells[1], "evil\\u{202E}ltr-");
  assert.match(cells[2], /^x{160}… \(99,840 more characters\)$/);
  assert.match((await page.locator("#models-body tr:nth-child(2) td:nth-child(2)").textContent()), /zero\\u\{200B\}width/);
  const wrap = await page.locator("#panel-models .table-wrap").evaluate((w) => ({ scroll: w.scrollWidth, client: w.clientWidth }));
  assert.ok(wrap.scroll <= wrap.client + 1, `models table ${wrap.scroll} px wide in ${wrap.client}`);
  await P.gallery("20-hostile-models", { at: "#panel-models" });
  checkClean(P);
});

test("chat round trip without stream; the focus lands on the answer, and Ctrl+Enter sends", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  await page.fill("#chat-user", "Ping from the browser test");
  assert.equal(await page.isChecked("#chat-stream"), false);
  await page.click("#chat-send");
  const reply = page.locator("#chat-reply");
  await reply.waitFor();
  assert.match(await reply.textContent(), /You said: "Ping from the browser test"/);
  const stat = (name) => page.locator(`#chat-result [data-stat="${name}"] b`).textContent();
  assert.match(await stat("tokens"), /^\d+ in \/ \d+ out$/);
  assert.match(await stat("speed"), /^[\d.,]+ tokens\/s$/);
  assert.match(await page.locator('#chat-result [data-stat="speed"]').textContent(), /^speed over the whole call /);
  assert.match(await stat("latency"), /^[\d.,]+ ms$/);
  assert.equal(await stat("finish"), "stop");
  assert.equal(await page.locator("#chat-stream-note").count(), 0);
  assert.equal(await page.locator("#chat-result").getAttribute("aria-live"), "polite");
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "chat-result");
  assert.equal(await page.isDisabled("#chat-cancel"), true);
  // The running clock goes once the latency is shown.
  assert.equal(await page.locator("#chat-elapsed").textContent(), "");
  await P.gallery("03-chat", { at: "#panel-playground" });
  // From the keyboard: Ctrl+Enter in the message sends it.
  await page.fill("#chat-user", "Sent with the keyboard");
  await page.locator("#chat-user").press("Control+Enter");
  await page.waitForFunction(() => /Sent with the keyboard/.test(document.getElementById("chat-result").textContent));
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "chat-result");
  checkClean(P);
});

test("chat round trip with stream", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  await page.check("#chat-stream");
  await page.fill("#chat-user", "Streamed hello");
  await page.click("#chat-send");
  await page.locator("#chat-stream-note").waitFor();
  assert.match(await page.locator("#chat-reply").textContent(), /Streamed hello/);
  assert.match(await page.locator("#chat-stream-note").textContent(), /ending in \[DONE\]/);
  checkClean(P);
});

test("a 1 MB unbroken reply stays in a bounded box", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  const token = "Q".repeat(1000000);
  await page.evaluate((x) => { document.getElementById("chat-user").value = x; }, token);
  await page.click("#chat-send");
  // Only the start is laid out until the operator asks for the whole reply.
  await page.locator("#chat-result .long-note").waitFor({ timeout: 60000 });
  assert.match(await page.locator("#chat-result .long-note").textContent(), /^Showing the first 20,000 of 1,000,0\d\d characters\. Show all/);
  assert.equal((await page.locator("#chat-reply").textContent()).length, 20000);
  await page.locator("#chat-result .long-note button").click();
  await page.waitForFunction(() => document.getElementById("chat-reply").textContent.length > 1000000, null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => document.activeElement.id), "chat-reply");
  const box = await page.locator("#chat-reply").evaluate((n) => ({ height: n.getBoundingClientRect().height, width: n.getBoundingClientRect().width, scroll: n.scrollHeight }));
  const pane = await page.locator("#pane-chat").evaluate((n) => n.getBoundingClientRect().width);
  assert.ok(box.height <= 400, `reply box ${box.height} px high`);
  assert.ok(box.width <= pane, `reply box ${box.width} px wide in ${pane}`);
  assert.ok(box.scroll > box.height, "the reply scrolls inside its box");
  assert.equal(await page.evaluate(() => document.documentElement.scrollWidth > document.documentElement.clientWidth), false);
  await P.gallery("04-chat-1mb-reply", { at: "#panel-playground" });
  checkClean(P);
});

test("copy as curl offers both the page URL and the Unix socket, the key as $KEY", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page, requests } = P;
  assert.equal(await page.isVisible("#api-key"), false, "the API key field is folded away");
  await page.locator("#api-key-box > summary").click();
  await page.fill("#api-key", "sk-e2e-secret");
  assert.equal(await page.locator("#api-key-state").textContent(), "set");
  await page.locator('details[data-curl="chat"] > summary').click();
  const viaUrl = await page.locator('details[data-curl="chat"] pre[data-variant="url"]').textContent();
  const viaSocket = await page.locator('details[data-curl="chat"] pre[data-variant="socket"]').textContent();
  assert.match(viaUrl, new RegExp(`'${origin}/admin/v1/chat/completions'`));
  // The socket path is the first line, on its own, so the command runs in any shell.
  assert.equal(viaSocket.split("\n")[0], 'SOCK="${DROVIK_SOCKET_DIR:-$HOME/drovik/var/sockets}/drovik_tramet/ui.sock"');
  assert.match(viaSocket, /--unix-socket "\$SOCK"/);
  assert.match(viaSocket, /'http:\/\/localhost\/v1\/chat\/completions'/);
  for (const cmd of [viaUrl, viaSocket]) {
    assert.match(cmd, /-H "Authorization: Bearer \$KEY"/);
    assert.doesNotMatch(cmd, /sk-e2e-secret/);
    assert.match(cmd, /--data-binary '\{"model":"tramet-small"/);
  }
  await P.gallery("05-curl", { at: "#panel-playground" });
  // Corrected once, the path holds for every command of the tab, quoted for the shell.
  await page.fill("#socket-path-chat", "/run/drovik/drovik_tramet/ui.sock");
  assert.equal((await page.locator('details[data-curl="chat"] pre[data-variant="socket"]').textContent()).split("\n")[0],
    'SOCK="/run/drovik/drovik_tramet/ui.sock"');
  await page.locator('details[data-curl="models"] > summary').click();
  const modelsSock = page.locator('details[data-curl="models"] pre[data-variant="socket"]');
  await waitFor("the socket command", async () => (await modelsSock.textContent()).split("\n")[0] !== "");
  assert.equal((await modelsSock.textContent()).split("\n")[0], 'SOCK="/run/drovik/drovik_tramet/ui.sock"');
  assert.equal(await page.inputValue("#socket-path-models"), "/run/drovik/drovik_tramet/ui.sock");
  await page.fill("#socket-path-models", '/tmp/a "b"/ui.sock');
  assert.equal((await modelsSock.textContent()).split("\n")[0], 'SOCK="/tmp/a \\"b\\"/ui.sock"');
  await page.fill("#socket-path-models", "/run/drovik/drovik_tramet/ui.sock");
  assert.equal(await page.evaluate(() => sessionStorage.getItem("tramet.socketPath")), "/run/drovik/drovik_tramet/ui.sock");
  // The path is kept for the tab: a reload shows it again.
  await page.reload();
  await page.locator('details[data-curl="models"] > summary').click();
  await waitFor("the socket command after a reload", async () => (await modelsSock.textContent()).split("\n")[0] !== "");
  assert.equal((await modelsSock.textContent()).split("\n")[0], 'SOCK="/run/drovik/drovik_tramet/ui.sock"');
  // The key goes out as Authorization on the page's own calls, and is kept out of storage.
  await page.locator("#api-key-box > summary").click();
  await page.fill("#api-key", "sk-e2e-secret");
  const before = requests.length;
  await page.click("#models-refresh");
  await waitFor("a call with the key", () => requests.slice(before).some((r) => r.headers.authorization === "Bearer sk-e2e-secret"));
  const stored = await page.evaluate(() => JSON.stringify([Object.assign({}, localStorage), Object.assign({}, sessionStorage)]));
  assert.doesNotMatch(stored, /sk-e2e-secret/);
  checkClean(P);
});

test("the API key panel closes on Escape, giving the focus back, and on a click outside", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true, viewport: { width: 375, height: 812 } });
  const { page } = P;
  const isOpen = () => page.evaluate(() => document.getElementById("api-key-box").open);
  await page.locator("#api-key-box > summary").click();
  await page.locator("#api-key").focus();
  assert.equal(await isOpen(), true);
  await P.gallery("19-key-panel-open");
  await page.keyboard.press("Escape");
  assert.equal(await isOpen(), false);
  assert.equal(await page.evaluate(() => document.activeElement.parentElement.id), "api-key-box");
  await page.locator("#api-key-box > summary").click();
  assert.equal(await isOpen(), true);
  // A tap on the playground's tabs reaches the tab, and closes the panel.
  await page.locator("#tab-speech").click();
  assert.equal(await isOpen(), false);
  assert.equal(await page.getAttribute("#tab-speech", "aria-selected"), "true");
  checkClean(P);
});

test("embeddings: dimensions, norm and cosine similarity", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  await page.click("#tab-embeddings");
  await page.fill("#embed-dimensions", "16");
  await page.click("#embed-send");
  const summary = page.locator("#embed-summary");
  await summary.waitFor();
  assert.match(await summary.textContent(), /16 dimensions/);
  assert.equal(await page.locator('#embed-result [data-stat="dimensions"] b').textContent(), "16");
  const norm = Number(await page.locator('#embed-result [data-stat="norm"] b').textContent());
  assert.ok(Math.abs(norm - 1) < 1e-3, `norm ${norm}`);
  const cosine = Number((await page.locator("#embed-cosine b").textContent()).replace(/,/g, ""));
  assert.ok(cosine >= -1 && cosine <= 1 && cosine !== 0, `cosine ${cosine}`);
  await P.gallery("06-embeddings", { at: "#panel-playground" });
  checkClean(P);
});

test("speech gives playable audio", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  await page.click("#tab-speech");
  await page.click("#speech-send");
  await page.locator("#speech-summary").waitFor();
  assert.match(await page.locator("#speech-summary").textContent(), /audio\/wav/);
  await page.waitForFunction(() => {
    const a = document.getElementById("speech-audio");
    return a.readyState >= 1 && a.duration > 0.4 && a.duration < 0.6;
  });
  assert.match(await page.locator("#speech-download").getAttribute("href"), /^blob:/);
  assert.equal(await page.locator("#speech-audio").evaluate((a) => a.error), null);
  await P.gallery("07-speech", { at: "#panel-playground" });
  checkClean(P);
});

test("transcription uploads a file as multipart, and refuses one over 2 MiB before sending", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page, requests } = P;
  await page.click("#tab-transcription");
  const file = wav(8000);
  await page.setInputFiles("#stt-file", { name: "hello.wav", mimeType: "audio/wav", buffer: file });
  await page.click("#stt-send");
  const text = page.locator("#stt-text");
  await text.waitFor();
  assert.match(await text.textContent(), new RegExp(`Transcription of hello\\.wav \\(${file.length} bytes\\)`));
  const upload = requests.find((r) => r.url === `${origin}/admin/v1/audio/transcriptions`);
  assert.ok(upload, "no upload request");
  assert.match(upload.headers["content-type"], /^multipart\/form-data; boundary=/);
  await P.gallery("08-transcription", { at: "#panel-playground" });

  const sent = requests.length;
  await page.setInputFiles("#stt-file", { name: "long.wav", mimeType: "audio/wav", buffer: wav(1600000) });
  await page.click("#stt-send");
  await page.locator("#stt-result.error").waitFor();
  assert.match(await page.locator("#stt-result").textContent(), /File too large: nothing was sent/);
  assert.match(await page.locator("#stt-result").textContent(), /at most 2 MiB \(2,097,152 bytes\)/);
  assert.equal(requests.slice(sent).filter((r) => /transcriptions/.test(r.url)).length, 0);
  await P.gallery("09-transcription-too-large", { at: "#panel-playground" });
  checkClean(P);
});

// The service answers 413 once it has read 2 MiB and then reads on and drops the rest before
// closing, so nginx, still writing the body, gets the 413 and not a broken pipe.
test("nginx lets the service answer an oversized body with its own 413", { skip, timeout: TIMEOUT }, async () => {
  const r = await fetch(`${origin}/admin/v1/audio/transcriptions`, {
    method: "POST",
    headers: { "content-type": "application/octet-stream" },
    body: Buffer.alloc(2097152 + 1000),
  });
  assert.equal(r.status, 413);
  assert.equal(await r.text(), "Failed to buffer the request body: length limit exceeded");
});

test("the metrics panel shows values that change between scrapes", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  await page.selectOption("#metrics-interval", "0");
  const scrapes = () => page.evaluate(() => Number(document.getElementById("panel-metrics").getAttribute("data-scrapes") || 0));
  // The scrape counter's total goes up by one with every scrape.
  const uptime = () => page.locator(`#metrics-body tr[data-series='tramet_scrapes_total{}'] .mvalue .msub`).textContent();
  const start = await scrapes();
  await page.click("#metrics-now");
  await waitFor("a scrape", async () => (await scrapes()) > start);
  const first = await uptime();
  const rate = await page.locator(`#metrics-body tr[data-series='tramet_requests_total{model="tramet-small"}'] .mval`).textContent();
  assert.match(rate, /^[\d.,]+\/s$/);
  // Every scrape adds one observation to one model's histogram: that one has percentiles,
  // the others had none in the window and say so.
  const hists = await page.locator(`#metrics-body tr[data-series^='tramet_request_duration_seconds{'] .mval`).allTextContents();
  assert.equal(hists.length, 4);
  for (const h of hists) assert.match(h, /^(p50 [\d.,]+ m?s · p95 [\d.,]+ m?s · p99 [\d.,]+ m?s|no observations)$/);
  assert.ok(hists.some((h) => h.startsWith("p50 ")), hists.join(" | "));
  const now = await scrapes();
  await page.click("#metrics-now");
  await waitFor("another scrape", async () => (await scrapes()) > now);
  assert.notEqual(await uptime(), first);
  assert.ok((await page.locator("#metrics-body svg.spark polyline").count()) > 0, "no sparkline drawn");
  await page.click("#metrics-raw-box summary");
  await waitFor("the raw exposition", async () =>
    /# TYPE tramet_request_duration_seconds histogram/.test(await page.locator("#metrics-raw").textContent()));
  await page.click("#metrics-raw-box summary");
  await page.fill("#metrics-filter", "uptime");
  await waitFor("the filter", async () => (await page.locator("#metrics-body tr[data-series]").count()) === 1);
  await page.fill("#metrics-filter", "");
  await waitFor("the filter cleared", async () => (await page.locator("#metrics-body tr[data-series]").count()) > 1);
  await page.locator("#panel-metrics").scrollIntoViewIfNeeded();
  await P.gallery("10-metrics", { at: "#panel-metrics" });
  checkClean(P);
});

test("the session log after ten calls: model, sizes, and a row that opens on the request and the answer", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  for (let i = 0; i < 8; i += 1) {
    await page.fill("#chat-user", `log call ${i}`);
    await page.click("#chat-send");
    await page.waitForFunction((x) => document.getElementById("chat-result").textContent.includes(x) && !document.getElementById("chat-send").disabled, `log call ${i}`);
  }
  await page.click("#tab-embeddings");
  await page.click("#embed-send");
  await page.locator("#embed-summary").waitFor();
  await page.click("#models-refresh");
  await waitFor("ten calls of the operator", async () => (await page.locator("#log-body tr.log-row").count()) >= 10);
  const first = page.locator("#log-body tr.log-row").first();
  assert.equal(await first.locator("td.log-route").textContent(), "/v1/models");
  const chatRow = page.locator("#log-body tr.log-row", { hasText: "/v1/chat/completions" }).first();
  assert.equal(await chatRow.locator("td.log-model").textContent(), "tramet-small");
  assert.match(await chatRow.locator('td[data-label="size"]').textContent(), /^\d+ B$|KiB$/);
  await chatRow.locator("button.log-toggle").click();
  const details = page.locator("#log-body tr.log-open");
  await details.waitFor();
  const text = await details.textContent();
  assert.match(text, /Request POST \/v1\/chat\/completions/);
  assert.match(text, /Content-Type: application\/json/);
  assert.match(text, /"content":"log call 7"/);
  assert.match(text, /Answer HTTP 200/);
  assert.match(text, /You said: \\?"log call 7/);
  assert.equal(await chatRow.locator("button.log-toggle").getAttribute("aria-expanded"), "true");
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#log-export")]);
  const doc = JSON.parse(fs.readFileSync(await download.path(), "utf8"));
  const chat = doc.calls.filter((c) => c.route === "/v1/chat/completions");
  assert.equal(chat.length, 8);
  assert.ok(chat.every((c) => c.status === 200 && c.tokens > 0 && c.bytes > 0 && c.ms >= 0 && c.model === "tramet-small"));
  await page.locator("#panel-log").scrollIntoViewIfNeeded();
  await P.gallery("11-session-log", { at: "#panel-log" });
  // At phone width a route never breaks inside a word.
  await page.setViewportSize({ width: 375, height: 812 });
  const routeLines = await chatRow.locator("td.log-route").evaluate((td) => {
    const range = document.createRange();
    range.selectNodeContents(td);
    return new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size;
  });
  assert.equal(routeLines, 1);
  checkClean(P);
});

test("the theme button names the theme it switches to; narrow windows keep one header and no sideways scroll", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  assert.equal((await page.textContent("#theme-toggle")).trim(), "Light theme");
  await page.click("#theme-toggle");
  assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "light");
  assert.equal((await page.textContent("#theme-toggle")).trim(), "Dark theme");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(246, 248, 250)");
  // The choice is kept: a reload paints the light theme.
  await page.reload();
  assert.equal((await page.textContent("#theme-toggle")).trim(), "Dark theme");
  // Targets: the dot is at least 24 px; the skip link is a real box once it has the focus.
  const dotBox = await page.locator("#status-dot").boundingBox();
  assert.ok(dotBox.width >= 24 && dotBox.height >= 24, JSON.stringify(dotBox));
  await page.locator(".skip-link").focus();
  const skipBox = await page.locator(".skip-link").boundingBox();
  assert.ok(skipBox.width > 100 && skipBox.height >= 24, JSON.stringify(skipBox));
  for (const width of [375, 390]) {
    await page.setViewportSize({ width, height: 900 });
    await page.evaluate(() => window.scrollTo(0, 0));
    const layout = await page.evaluate(() => ({
      header: document.querySelector(".topbar").getBoundingClientRect().height,
      tabRows: new Set(Array.from(document.querySelectorAll('.tabs [role="tab"]')).map((t) => t.offsetTop)).size,
      pageWide: document.documentElement.scrollWidth > document.documentElement.clientWidth,
      logWide: (() => { const w = document.querySelector("#panel-log .table-wrap"); return w.scrollWidth > w.clientWidth; })(),
      stripTop: document.getElementById("panel-health").getBoundingClientRect().top,
    }));
    assert.ok(layout.header <= 120, `header ${layout.header} px at ${width}`);
    assert.equal(layout.tabRows, 1, `tabs at ${width}`);
    assert.equal(layout.pageWide, false, `page at ${width}`);
    assert.equal(layout.logWide, false, `session log at ${width}`);
    assert.ok(layout.stripTop < 200, `the health strip starts at ${layout.stripTop} px`);
  }
  await page.click("#theme-toggle");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(13, 17, 23)");
  checkClean(P);
});

test("chat and embeddings refuse a body over 2 MiB before sending", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page, requests } = P;
  const big = "x".repeat(3 * 1024 * 1024);
  const cases = [
    { tab: "#tab-chat", field: "#chat-user", send: "#chat-send", result: "#chat-result", title: /Message too large: nothing was sent/, advice: /Shorten the message\./, route: /chat\/completions/ },
    { tab: "#tab-embeddings", field: "#embed-a", send: "#embed-send", result: "#embed-result", title: /Input too large: nothing was sent/, advice: /Shorten the inputs\./, route: /embeddings/ },
  ];
  for (const c of cases) {
    await page.click(c.tab);
    await page.fill(c.field, big);
    const sent = requests.length;
    await page.click(c.send);
    await page.locator(`${c.result}.error`).waitFor();
    const text = await page.locator(c.result).textContent();
    assert.match(text, c.title);
    assert.match(text, c.advice);
    assert.match(text, /at most 2 MiB \(2,097,152 bytes\)/);
    assert.doesNotMatch(text, /smaller file/);
    assert.equal(requests.slice(sent).filter((r) => c.route.test(r.url)).length, 0);
  }
  await page.click("#tab-chat");
  await P.gallery("16-chat-too-large", { at: "#panel-playground" });
  checkClean(P);
});

test("an HTML error page shows as its one line of text", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  const nginx413 = "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n<center><h1>413 Request Entity Too Large</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
  await page.route(`${origin}/admin/v1/chat/completions`, (route) => route.fulfill({ status: 413, contentType: "text/html", body: nginx413 }));
  P.failedStatusExpected = 413;
  await page.click("#chat-send");
  await page.locator("#chat-result.error").waitFor();
  const text = await page.locator("#chat-result").textContent();
  assert.match(text, /Request too large \(HTTP 413\)/);
  assert.match(text, /413 Request Entity Too Large/);
  assert.doesNotMatch(text, /<|center|client_max_body_size/);
  assert.equal(text.match(/413 Request Entity Too Large/g).length, 1);
  await P.gallery("21-chat-error", { at: "#panel-playground" });
  checkClean(P);
});

test("nginx compresses the page and the status script", { skip, timeout: TIMEOUT }, async () => {
  for (const route of ["/admin/", "/admin/static/js/connection-status.js"]) {
    const res = await new Promise((resolve, reject) => {
      http.get(`${origin}${route}`, { headers: { "accept-encoding": "gzip" } }, (r) => { r.resume(); r.on("end", () => resolve(r)); }).on("error", reject);
    });
    assert.equal(res.statusCode, 200, route);
    assert.equal(res.headers["content-encoding"], "gzip", route);
  }
});

// Contrast, names, roles, landmarks and heading order: axe-core in both themes, with every
// popover and folding panel open and closed.
test("axe-core finds nothing moderate, serious or critical, with every panel open and closed", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  await page.click("#chat-send");
  await page.locator("#chat-reply").waitFor();
  await page.locator("#log-body button.log-toggle").first().click();
  const found = [];
  const openAll = async () => {
    await page.locator("#status-dot").click();
    await page.locator(".popover .popover-body").waitFor();
    await page.waitForFunction(() => /Last checked/.test(document.querySelector(".popover .popover-body").textContent));
    await page.evaluate(() => document.querySelectorAll("details").forEach((d) => { d.open = true; }));
  };
  const closeAll = async () => {
    await page.keyboard.press("Escape");
    await page.locator(".popover").waitFor({ state: "detached" });
    await page.evaluate(() => { document.querySelectorAll("details").forEach((d) => { d.open = false; }); });
  };
  for (const theme of ["dark", "light"]) {
    await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
    for (const v of await violations(page)) found.push(`${theme}, closed: ${v}`);
    await openAll();
    for (const v of await violations(page)) found.push(`${theme}, everything open: ${v}`);
    await closeAll();
  }
  assert.deepEqual(found, []);
  checkClean(P);
});

// The outage views, checked the same way in each: the one explanation, every panel's last
// data marked stale with its age, the popover agreeing with them, and axe in both themes.
async function outageViews(P, name) {
  const { page } = P;
  await page.waitForFunction(() => document.getElementById("panel-health").dataset.state === "stale" &&
    document.getElementById("panel-models").dataset.state === "stale" && document.getElementById("metrics-stale") && !document.getElementById("metrics-stale").hidden);
  assert.match(await page.locator("#models-stale").textContent(), /^Stale: listed at .*ago \(see the outage above\)\.$/);
  assert.equal(await page.locator("#models-body tr").count(), 4, "the last model list stays");
  assert.match(await page.locator("#metrics-stale").textContent(), /^Stale: these figures are from the scrape /);
  assert.match(await page.locator("#health-meta").textContent(), /^Stale: figures from /);
  await page.locator("#status-dot").click();
  await page.locator(".popover .popover-body").waitFor();
  await page.waitForFunction(() => /Last checked/.test(document.querySelector(".popover .popover-body").textContent));
  assert.match(await page.locator(".popover .popover-body").textContent(), /Models\s*4, stale: listed at/);
  const found = [];
  for (const theme of ["dark", "light"]) {
    await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
    for (const v of await violations(page)) found.push(`${theme}, ${name}, popover open: ${v}`);
  }
  await page.keyboard.press("Escape");
  await page.locator(".popover").waitFor({ state: "detached" });
  for (const theme of ["dark", "light"]) {
    await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
    for (const v of await violations(page)) found.push(`${theme}, ${name}: ${v}`);
  }
  assert.deepEqual(found, []);
  await page.evaluate(() => window.scrollTo(0, 0));
  await P.gallery(name);
}

test("a backend that never answers: checks back off with Recheck now, one call at a time, the page stays usable", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  t.after(healthyStack);
  P.failuresExpected = true;
  stack.fakeChanged = true;
  await stack.startFake(["--mode", "delay_ms=600000"]);
  // An operator's call sent into the hang can be cancelled; while it hangs the panel's own
  // server still answers at once.
  await page.click("#chat-send");
  await page.waitForFunction(() => /Elapsed/.test(document.getElementById("chat-elapsed").textContent));
  const health = await page.evaluate(async () => (await fetch(window.trametAdmin.base + "/health", { cache: "no-store" })).status);
  assert.equal(health, 200);
  assert.equal(await page.isEnabled("#chat-cancel"), true, "the chat call is still waiting");
  await page.click("#chat-cancel");
  await page.locator('#chat-result [data-outcome="cancelled"]').waitFor();
  assert.match(await page.locator("#chat-result").textContent(), /Cancelled/);

  await page.evaluate(() => window._connectionStatusPollNow());
  await P.waitState("backend-down");
  await page.waitForFunction(() => /Next check in/.test(document.getElementById("status-cause").textContent));
  const cause = await page.locator("#status-cause").textContent();
  assert.match(cause, /^Backend not answering:/);
  assert.match(cause, /not answering within 4 s/);
  assert.equal(await page.locator('.tile[data-tile="state"]').getAttribute("data-state"), "backend-hung");
  // The timer's polls go on, but between the backed-off checks they make no call of the model
  // list: over three polls, at most two checks. Never two calls of one kind at once.
  const polls = () => page.evaluate(() => Number(document.getElementById("status-dot").dataset.polls || 0));
  const [pollsAt, modelsAt] = [await polls(), P.count("/v1/models")];
  await page.click("#metrics-now");
  await page.click("#metrics-now");
  await waitFor("three more polls", async () => (await polls()) >= pollsAt + 3, 60000);
  assert.ok(P.count("/v1/models") - modelsAt < 3, `${P.count("/v1/models") - modelsAt} model list calls in three polls`);
  assert.equal(await P.state(), "backend-down", "the hang must not look like the panel's own server failing");
  assert.ok(P.maxInFlight["/admin/v1/models"] <= 1, `models calls at once: ${P.maxInFlight["/admin/v1/models"]}`);
  assert.ok(P.maxInFlight["/admin/metrics"] <= 1, `metrics calls at once: ${P.maxInFlight["/admin/metrics"]}`);
  // Sending is held, with the reason, and "Send anyway" is offered.
  assert.equal(await page.isDisabled("#chat-send"), true);
  assert.match(await page.locator("#chat-held").textContent(), /does not answer its model list within 4 s/);
  assert.equal(await page.isVisible("#chat-anyway"), true);
  await outageViews(P, "17-backend-hung");
  // The popover says how the checks go: under way (its heading then the state last seen), or
  // when the next backed-off one comes.
  await page.locator("#status-dot").click();
  await page.waitForFunction(() => /Last checked/.test((document.querySelector(".popover .popover-body") || { textContent: "" }).textContent));
  assert.match(await page.locator(".popover .popover-body").textContent(), /Backend check\s*(under way; the heading is the state last seen|next at .* \(backing off while it hangs\))/);
  await page.keyboard.press("Escape");
  await page.locator(".popover").waitFor({ state: "detached" });
  // "Recheck now" in the banner checks at once, between the backed-off checks.
  const before = P.count("/v1/models");
  await page.click("#status-recheck");
  await waitFor("the recheck's model list call", () => P.count("/v1/models") > before);
});

test("the Tramet server stopped: backend down, the cause explained once, every panel stale", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  t.after(healthyStack);
  P.failuresExpected = true;
  await stack.fake.stop();
  await page.evaluate(() => window._connectionStatusPollNow());
  await waitFor("the cause of the outage", async () => /socket is missing/.test(await page.locator("#status-cause").textContent()), 30000);
  assert.equal(await P.state(), "backend-down");
  assert.equal(await page.locator("#status-label").textContent(), "backend down");
  assert.equal(await page.locator("#status-dot").getAttribute("class"), "status-dot backend-down");
  assert.equal(await page.locator("#status-words").getAttribute("aria-live"), "polite");
  const cause = page.locator("#status-cause");
  assert.match(await cause.textContent(), /^Backend down:/);
  assert.match(await cause.textContent(), /os error 2/);
  await page.click("#metrics-now");
  await outageViews(P, "14-backend-down");
  assert.equal(await page.isVisible("#metrics-error"), false);
  const everything = await page.locator("body").innerText();
  assert.equal(everything.split("socket is missing").length - 1, 1, "the cause appears more than once");
  // The Tramet server back: everything recovers without a reload.
  await stack.startFake();
  await page.evaluate(() => window._connectionStatusPollNow());
  await P.waitState("connected");
  await page.waitForFunction(() => document.getElementById("panel-models").dataset.state === "data");
  assert.equal(await page.isVisible("#models-stale"), false);
  assert.equal(await page.isVisible("#status-cause"), false);
  await page.click("#metrics-now");
  await page.waitForFunction(() => document.getElementById("panel-metrics").dataset.state === "data" &&
    document.getElementById("panel-health").dataset.state === "data");
  assert.equal(await page.isEnabled("#chat-send"), true);
  assert.equal(await page.locator("#chat-held").textContent(), "");
  await page.fill("#chat-user", "Back again");
  await page.click("#chat-send");
  await page.locator("#chat-reply").waitFor();
  assert.match(await page.locator("#chat-reply").textContent(), /Back again/);
});

test("Send anyway: a failing model list holds Send with its reason, and the call goes all the same", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { goto: false });
  const { page } = P;
  await page.route(`${origin}/admin/v1/models`, (route) => route.fulfill({ status: 503, contentType: "application/json",
    body: JSON.stringify({ error: { message: "model list unavailable", type: "server_error" } }) }));
  P.failedStatusExpected = 503;
  await page.goto(pageUrl);
  await P.waitState("backend-down");
  await page.waitForFunction(() => document.getElementById("chat-send").disabled);
  assert.match(await page.locator("#chat-held").textContent(), /^Held: /);
  const anyway = page.locator("#chat-anyway");
  assert.equal(await anyway.isVisible(), true);
  await P.gallery("22-send-held");
  await page.fill("#chat-user", "Sent anyway");
  await anyway.click();
  await page.waitForFunction(() => /Sent anyway/.test(document.getElementById("chat-result").textContent));
  assert.match(await page.locator("#chat-reply").textContent(), /You said: "Sent anyway"/);
  assert.equal(P.count("/v1/chat/completions"), 1);
  // Held again after the call, the reason still shown.
  assert.equal(await page.isDisabled("#chat-send"), true);
  assert.match(await page.locator("#chat-held").textContent(), /^Held: /);
  checkClean(P);
});

test("opened while the Tramet server is down, the page recovers when it starts", { skip, timeout: TIMEOUT }, async (t) => {
  t.after(healthyStack);
  await stack.fake.stop();
  const P = await open(t);
  const { page } = P;
  P.failuresExpected = true;
  await P.waitState("backend-down");
  await page.waitForFunction(() => document.getElementById("panel-models").dataset.state === "error" &&
    document.getElementById("panel-metrics").dataset.state === "error");
  assert.doesNotMatch(await page.locator("#models-body").textContent(), /Loading/);
  // Without figures yet, the metrics panel shows its error alone, pointing at the status.
  assert.match(await page.locator("#metrics-error").textContent(), /see the status at the top/);
  assert.equal(await page.isVisible("#metrics-body"), false);
  await P.gallery("23-opened-backend-down");
  await stack.startFake();
  await page.evaluate(() => window._connectionStatusPollNow());
  await P.waitState("connected");
  await page.waitForFunction(() => document.getElementById("panel-models").dataset.state === "data");
  assert.equal(await page.locator("#models-body .panel-error").count(), 0);
  assert.doesNotMatch(await page.locator("#panel-models").textContent(), /HTTP 502|not available/i);
});

test("the service stopped: disconnected, panels stale, and nginx's page for it reloads itself", { skip, timeout: TIMEOUT }, async (t) => {
  const P = await open(t, { ready: true });
  const { page } = P;
  t.after(healthyStack);
  P.failuresExpected = true;
  await stack.ui.stop();
  await page.evaluate(() => window._connectionStatusPollNow());
  await P.waitState("disconnected");
  assert.equal(await page.locator("#status-label").textContent(), "disconnected");
  assert.equal(await page.locator("#status-dot").getAttribute("class"), "status-dot disconnected");
  assert.match(await page.locator("#status-cause").textContent(), /does not answer at \/admin\/health/);
  await page.waitForFunction(() => document.getElementById("panel-health").dataset.state === "stale" &&
    document.getElementById("panel-models").dataset.state === "stale");
  await page.evaluate(() => window.scrollTo(0, 0));
  await P.gallery("15-disconnected");

  const probe = await P.context.newPage();
  const response = await probe.goto(pageUrl);
  assert.equal(response.status(), 502);
  assert.equal(await probe.title(), "Tramet Admin Panel: the service is not answering");
  assert.equal(await probe.locator('meta[http-equiv="refresh"]').getAttribute("content"), "5");
  await probe.screenshot({ path: path.join(shots, "18-service-down-page.png") });
  await stack.startUi();
  await waitFor("the page to come back by itself", async () => (await probe.title()) === "Tramet Admin Panel", 30000);
  await page.evaluate(() => window._connectionStatusPollNow());
  await P.waitState("connected");
});

test("the page works at every mount: /, /admin/ and /a/b/", { skip, timeout: TIMEOUT }, async (t) => {
  for (const [pageAt, prefix] of [[`${stack.rootOrigin}/`, ""], [`${origin}/admin/`, "/admin"], [`${origin}/a/b/`, "/a/b"]]) {
    const under = new URL(pageAt);
    const P = await open(t, { url: pageAt, mount: `${under.origin}${prefix}/` });
    const tab = P.page;
    assert.equal(await tab.evaluate(() => window.trametAdmin.base), prefix);
    await P.ready();
    await tab.click("#chat-send");
    await tab.locator("#chat-reply").waitFor();
    assert.ok(P.requests.some((r) => r.url === `${under.origin}${prefix}/static/js/connection-status.js`), pageAt);
    checkClean(P);
  }
});

test("the metrics viewer with the showcase and 5,000 series", { skip, timeout: TIMEOUT }, async (t) => {
  t.after(healthyStack);
  stack.fakeChanged = true;
  await stack.startFake(["--mode", "metrics=showcase&metrics_series=5000"]);
  const P = await open(t, { ready: true });
  const { page } = P;
  await page.selectOption("#metrics-interval", "0");
  const scrapes = () => page.evaluate(() => Number(document.getElementById("panel-metrics").getAttribute("data-scrapes") || 0));
  const n = await scrapes();
  await page.click("#metrics-now");
  await waitFor("a second scrape", async () => (await scrapes()) > n, 30000);
  // The card stays within the window's height; its rows scroll under the table's head.
  const card = await page.locator("#panel-metrics").boundingBox();
  assert.ok(card.height < 1000 * 1.2, `metrics card ${card.height} px tall`);
  // Shared labels are said once per family; the rows keep the label that tells them apart.
  const head = page.locator('#metrics-body td[data-family-head="tramet_tokens_total"]');
  if (await head.count()) assert.doesNotMatch(await head.textContent(), /kind=/);
  await P.gallery("12-metrics-5000", { at: "#panel-metrics" });
  const found = [];
  for (const theme of ["dark", "light"]) {
    await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
    for (const v of await violations(page)) found.push(`${theme}: ${v}`);
  }
  assert.deepEqual(found, []);
  checkClean(P);
});
