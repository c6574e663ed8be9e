"use strict";

// End-to-end test of the admin panel: Debian's chromium, driven by playwright-core, against real
// nginx on loopback that mounts the service under /admin/, with the substitute Tramet server
// behind it. All three programs are started and stopped here.
//
//   node --test tests/e2e/
//
// Environment: TRAMET_UI_BUILD_DIR (default build/) holds drovik_tramet_ui and fake_tramet;
// TRAMET_E2E_SCREENSHOTS names the screenshot directory (default: a new temp directory);
// TRAMET_E2E_KEEP=1 keeps the temporary directory with the programs' logs.

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const os = require("node:os");
const path = require("node:path");
const { Stack, missingTools, waitFor, CHROMIUM, ROOT } = require("./stack");

const missing = missingTools();
const skip = missing.length ? `skipped: ${missing.join(", ")} not installed` : false;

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

test("admin panel behind nginx under /admin/", { skip, timeout: 120000 }, async (t) => {
  const { chromium } = require("playwright-core");
  const shots = process.env.TRAMET_E2E_SCREENSHOTS || fs.mkdtempSync(path.join(os.tmpdir(), "tramet-e2e-shots-"));
  fs.mkdirSync(shots, { recursive: true });
  t.diagnostic(`screenshots in ${shots}`);

  const stack = new Stack();
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "tramet-e2e-profile-"));
  let context = null;
  t.after(async () => {
    if (context) await context.close().catch(() => {});
    await stack.stop();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  });
  try {
    await stack.start();
  } catch (err) {
    err.message += `\n${stack.logs()}`;
    throw err;
  }
  const origin = stack.origin;
  const pageUrl = `${origin}/admin/`;

  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1440, height: 1000 },
    colorScheme: "dark",
    reducedMotion: "reduce",
  });
  const page = context.pages()[0] || (await context.newPage());

  // Every request the page makes, and every console error it logs. Failed loads are expected
  // only once the test has stopped one of the programs.
  const requests = [];
  const consoleErrors = [];
  let failuresExpected = false;
  page.on("request", (req) => requests.push({ url: req.url(), method: req.method(), headers: req.headers() }));
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const text = msg.text();
    if (failuresExpected && /Failed to load resource/.test(text)) return;
    consoleErrors.push(text);
  });
  page.on("pageerror", (err) => consoleErrors.push(`page error: ${err.message}`));
  const shot = async (name, options = {}) => page.screenshot({ path: path.join(shots, `${name}.png`), ...options });
  const state = () => page.evaluate(() => window._connectionStatusState);
  async function waitState(want, timeout = 20000) {
    await page.waitForFunction((s) => window._connectionStatusState === s, want, { timeout });
  }

  await t.test("the page loads under the mount prefix", async () => {
    const response = await page.goto(pageUrl);
    assert.equal(response.status(), 200);
    assert.equal(await page.title(), "Tramet Admin Panel");
    assert.equal(await page.locator("h1").textContent(), "Tramet Admin Panel");
    assert.equal(await page.evaluate(() => window.trametAdmin.base), "/admin");
  });

  await t.test("a forged prefix falls back to the root and never names another host", async () => {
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
    const probe = await context.newPage();
    const seen = [];
    probe.on("request", (r) => seen.push(r.url()));
    await probe.route(`${origin}/forged/`, (route) => route.fulfill({ status: 200, contentType: "text/html; charset=utf-8", body: html }));
    const script = fs.readFileSync(path.join(ROOT, "assets", "js", "connection-status.js"), "utf8");
    await probe.route(`${origin}/static/js/connection-status.js`, (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: script }));
    await probe.route((url) => !url.href.startsWith(origin), (route) => route.abort());
    await probe.goto(`${origin}/forged/`);
    await probe.waitForFunction(() => window.trametAdmin && typeof window.startConnectionStatusPoller === "function");
    assert.equal(await probe.evaluate(() => window.trametAdmin.base), "");
    assert.deepEqual(seen.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith("data:")), []);
    assert.ok(seen.includes(`${origin}/static/js/connection-status.js`), seen.join(" "));
    await probe.close();
  });

  await t.test("the status goes connected, and the popover shows both servers", async () => {
    await waitState("connected");
    assert.equal((await page.locator("#status-text").textContent()).trim(), "connected");
    assert.equal(await page.locator("#status-dot").getAttribute("class"), "status-dot");
    await page.waitForFunction(() => document.querySelectorAll("#models-body tr").length === 4);
    await shot("01-connected");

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
    assert.match(text, /Version\s*drovik_tramet_ui 0\.1\.0/);
    assert.equal(await page.locator("#status-dot").getAttribute("aria-expanded"), "true");
    await shot("02-status-popover");
    await page.keyboard.press("Escape");
    await body.waitFor({ state: "detached" });
    assert.equal(await page.evaluate(() => document.activeElement.id), "status-dot");
    await page.keyboard.press(" ");
    await body.waitFor({ state: "visible" });
    await page.keyboard.press("Escape");
    await body.waitFor({ state: "detached" });
  });

  await t.test("the models table lists the Tramet server's models and filters", async () => {
    const ids = await page.locator("#models-body tr td:first-child").allTextContents();
    assert.deepEqual(ids, ["tramet-small", "tramet-large", "tramet-embed", "tramet-voice"]);
    const owners = await page.locator("#models-body tr td:nth-child(2)").allTextContents();
    assert.deepEqual(owners, ["tramet", "tramet", "tramet", "drovik"]);
    assert.equal(await page.locator("#models-body tr:first-child td:nth-child(3)").textContent(), "2023-11-14");
    await page.fill("#models-filter", "drovik");
    assert.deepEqual(await page.locator("#models-body tr td:first-child").allTextContents(), ["tramet-voice"]);
    await page.fill("#models-filter", "");
    const before = requests.filter((r) => r.url === `${origin}/admin/v1/models`).length;
    await page.click("#models-refresh");
    await waitFor("the refresh request", () => requests.filter((r) => r.url === `${origin}/admin/v1/models`).length > before);
    await page.waitForFunction(() => document.querySelectorAll("#models-body tr").length === 4);
  });

  await t.test("chat round trip without stream", async () => {
    await page.fill("#chat-user", "Ping from the browser test");
    await page.fill("#chat-max-tokens", "");
    assert.equal(await page.isChecked("#chat-stream"), false);
    await page.click("#chat-send");
    const reply = page.locator("#chat-reply");
    await reply.waitFor();
    assert.match(await reply.textContent(), /You said: "Ping from the browser test"/);
    const stat = (name) => page.locator(`#chat-result [data-stat="${name}"] b`).textContent();
    assert.match(await stat("tokens"), /^\d+ in \/ \d+ out$/);
    assert.match(await stat("speed"), /^[\d.,]+ tokens\/s$/);
    assert.match(await stat("latency"), /^[\d.,]+ ms$/);
    assert.equal(await stat("finish"), "stop");
    assert.equal(await page.locator("#chat-stream-note").count(), 0);
    assert.equal(await page.locator("#chat-result").getAttribute("aria-live"), "polite");
    assert.equal(await page.isDisabled("#chat-cancel"), true);
    await shot("03-chat");
  });

  await t.test("chat round trip with stream", async () => {
    await page.check("#chat-stream");
    await page.fill("#chat-user", "Streamed hello");
    await page.click("#chat-send");
    const note = page.locator("#chat-stream-note");
    await note.waitFor();
    assert.match(await note.textContent(), /ending in \[DONE\]/);
    assert.match(await note.textContent(), /cannot appear here one by one/);
    assert.equal(
      await page.locator("#chat-reply").textContent(),
      'You said: "Streamed hello". This is a reply from the substitute Tramet server.',
    );
    assert.match(await page.locator('#chat-result [data-stat="tokens"] b').textContent(), /^\d+ in \/ 13 out$/);
    await shot("04-chat-stream");
    await page.uncheck("#chat-stream");
  });

  await t.test("copy as curl offers both the page URL and the Unix socket, the key as $KEY", async () => {
    await page.fill("#api-key", "sk-e2e-secret");
    await page.locator('details[data-curl="chat"] > summary').click();
    const viaUrl = await page.locator('details[data-curl="chat"] pre[data-variant="url"]').textContent();
    const viaSocket = await page.locator('details[data-curl="chat"] pre[data-variant="socket"]').textContent();
    assert.match(viaUrl, new RegExp(`'${origin}/admin/v1/chat/completions'`));
    assert.match(viaSocket, /--unix-socket "\$\{DROVIK_SOCKET_DIR:-\$HOME\/drovik\/var\/sockets\}\/drovik_tramet\/ui\.sock"/);
    assert.match(viaSocket, /'http:\/\/localhost\/v1\/chat\/completions'/);
    for (const cmd of [viaUrl, viaSocket]) {
      assert.match(cmd, /-H "Authorization: Bearer \$KEY"/);
      assert.doesNotMatch(cmd, /sk-e2e-secret/);
      assert.match(cmd, /--data-binary '\{"model":"tramet-small"/);
    }
    await shot("05-curl");
    await page.locator('details[data-curl="chat"] > summary').click();
    // The key goes out as Authorization on the page's own calls, and is kept out of storage.
    const before = requests.length;
    await page.click("#models-refresh");
    await waitFor("a call with the key", () => requests.slice(before).some((r) => r.headers.authorization === "Bearer sk-e2e-secret"));
    const stored = await page.evaluate(() => JSON.stringify([Object.assign({}, localStorage), Object.assign({}, sessionStorage)]));
    assert.doesNotMatch(stored, /sk-e2e-secret/);
    await page.fill("#api-key", "");
  });

  await t.test("embeddings: dimensions, norm and cosine similarity", async () => {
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
    await shot("06-embeddings");
  });

  await t.test("speech gives playable audio", async () => {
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
    await shot("07-speech");
  });

  await t.test("transcription uploads a file as multipart, and refuses one over 2 MiB before sending", async () => {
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
    await shot("08-transcription");

    const sent = requests.length;
    await page.setInputFiles("#stt-file", { name: "long.wav", mimeType: "audio/wav", buffer: wav(1600000) });
    await page.click("#stt-send");
    await page.locator("#stt-result.error").waitFor();
    assert.match(await page.locator("#stt-result").textContent(), /File too large: nothing was sent/);
    assert.match(await page.locator("#stt-result").textContent(), /at most 2 MiB \(2,097,152 bytes\)/);
    assert.equal(requests.slice(sent).filter((r) => /transcriptions/.test(r.url)).length, 0);
    await shot("09-transcription-too-large");
  });

  // The service answers 413 once it has read 2 MiB and then reads on and drops the rest before
  // closing, so nginx, still writing the body, gets the 413 and not a broken pipe.
  await t.test("nginx lets the service answer an oversized body with its own 413", async () => {
    const r = await fetch(`${origin}/admin/v1/audio/transcriptions`, {
      method: "POST",
      headers: { "content-type": "application/octet-stream" },
      body: Buffer.alloc(2097152 + 1000),
    });
    assert.equal(r.status, 413);
    assert.equal(await r.text(), "Failed to buffer the request body: length limit exceeded");
  });

  await t.test("the metrics panel shows values that change between scrapes", async () => {
    const scrapes = () => page.evaluate(() => Number(document.getElementById("panel-metrics").getAttribute("data-scrapes") || 0));
    const uptime = () => page.locator(`#metrics-body tr[data-series='tramet_uptime_seconds{}'] .mval`).textContent();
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
    assert.match(await page.locator("#metrics-raw").textContent(), /# TYPE tramet_request_duration_seconds histogram/);
    await page.click("#metrics-raw-box summary");
    await page.fill("#metrics-filter", "uptime");
    await waitFor("the filter", async () => (await page.locator("#metrics-body tr[data-series]").count()) === 1);
    await page.fill("#metrics-filter", "");
    await waitFor("the filter cleared", async () => (await page.locator("#metrics-body tr[data-series]").count()) > 1);
    await page.locator("#panel-metrics").scrollIntoViewIfNeeded();
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot("10-metrics", { fullPage: true });
  });

  await t.test("the session log lists the page's calls and exports them", async () => {
    const routes = await page.locator("#log-body tr td:nth-child(3)").allTextContents();
    for (const r of ["/v1/chat/completions", "/v1/embeddings", "/v1/audio/speech", "/v1/audio/transcriptions", "/v1/models"]) {
      assert.ok(routes.includes(r), `${r} missing from the log`);
    }
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#log-export")]);
    const doc = JSON.parse(fs.readFileSync(await download.path(), "utf8"));
    const chat = doc.calls.filter((c) => c.route === "/v1/chat/completions");
    assert.equal(chat.length, 2);
    assert.ok(chat.every((c) => c.status === 200 && c.tokens > 0 && c.bytes > 0 && c.ms >= 0));
  });

  await t.test("light theme, and narrow windows", async () => {
    await page.click("#theme-toggle");
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "light");
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(246, 248, 250)");
    await page.click("#tab-chat");
    await shot("11-light-wide");
    await page.setViewportSize({ width: 390, height: 900 });
    await page.evaluate(() => window.scrollTo(0, 0));
    await shot("12-light-narrow", { fullPage: true });
    await page.click("#theme-toggle");
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(13, 17, 23)");
    await shot("13-dark-narrow", { fullPage: true });
    await page.setViewportSize({ width: 1440, height: 1000 });
  });

  await t.test("the Tramet server stopped: backend down, with the cause", async () => {
    failuresExpected = true;
    await stack.fake.stop();
    await page.evaluate(() => window._connectionStatusPollNow());
    await waitState("backend-down");
    assert.equal(await page.locator("#status-label").textContent(), "backend down");
    assert.equal(await page.locator("#status-dot").getAttribute("class"), "status-dot backend-down");
    const cause = page.locator("#status-cause");
    await cause.waitFor({ state: "visible" });
    assert.match(await cause.textContent(), /Tramet server's socket is missing/);
    assert.match(await cause.textContent(), /os error 2/);
    // A playground call now explains the failure where it happens.
    await page.click("#chat-send");
    await page.locator("#chat-result.error").waitFor();
    assert.match(await page.locator("#chat-result").textContent(), /The Tramet server could not be reached \(HTTP 502\)/);
    assert.match(await page.locator("#chat-result").textContent(), /Upstream error: .*\(os error 2\)/);
    await page.locator("#status-dot").click();
    await page.locator(".popover .popover-body").waitFor();
    await page.waitForFunction(() => /❌ Backend/.test(document.querySelector(".popover .popover-body").textContent));
    await shot("14-backend-down");
    await page.keyboard.press("Escape");
  });

  await t.test("the service stopped: disconnected", async () => {
    await stack.ui.stop();
    await page.evaluate(() => window._connectionStatusPollNow());
    await waitState("disconnected");
    assert.equal(await page.locator("#status-label").textContent(), "disconnected");
    assert.equal(await page.locator("#status-dot").getAttribute("class"), "status-dot disconnected");
    assert.match(await page.locator("#status-cause").textContent(), /does not answer at \/admin\/health/);
    await shot("15-disconnected");
    assert.equal(await state(), "disconnected");
  });

  await t.test("every request stayed under /admin/ on the page's origin", () => {
    assert.ok(requests.length > 10, `only ${requests.length} requests seen`);
    const outside = requests.filter((r) => {
      if (r.url.startsWith("data:")) return false;
      if (r.url.startsWith(`blob:${origin}/`)) return false;
      return !r.url.startsWith(`${origin}/admin/`);
    });
    assert.deepEqual(outside.map((r) => r.url), []);
    assert.ok(requests.some((r) => r.url === `${origin}/admin/static/js/connection-status.js`));
    assert.ok(requests.some((r) => r.url === `${origin}/admin/health`));
    assert.ok(requests.some((r) => r.url === `${origin}/admin/metrics`));
  });

  await t.test("the page logged no console error", () => {
    assert.deepEqual(consoleErrors, []);
  });
});
