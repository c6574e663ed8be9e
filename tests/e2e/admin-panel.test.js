"use strict";

// End-to-end test of the admin panel: Debian's chromium, driven by playwright-core, against real
// nginx on loopback that mounts the service under /admin/ (and, for the mount cases, under /a/b/
// and at /), with the substitute Tramet server behind it. All three programs are started,
// stopped and made to fail here: the backend stopped, hung or back, the service stopped or back.
// axe-core, injected into the page, checks it in both themes with the status popover open and
// closed, healthy and with the backend down.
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

// axe-core's violations of impact "serious" or "critical" on the page as it is now, one line each.
async function seriousViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) {
    await page.addScriptTag({ content: require("axe-core").source });
  }
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => `${n.target.join(" ")}: ${n.failureSummary}`) }));
  });
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical")
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.join(" | ")}`);
}

test("admin panel behind nginx under /admin/", { skip, timeout: 300000 }, async (t) => {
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
  let failedStatusExpected = null; // a status the test itself makes a load fail with
  // In flight per path, with the most seen at once: background work may hold one call each.
  const inFlight = {};
  const maxInFlight = {};
  const pathOf = (req) => new URL(req.url()).pathname;
  const navigatedAt = Date.now();
  // The first thing the test does by hand (a Recheck fetches /health again); start-up ends there.
  let firstActionAt = Infinity;
  page.on("request", (req) => {
    requests.push({ url: req.url(), method: req.method(), headers: req.headers(), at: Date.now() });
    const p = pathOf(req);
    inFlight[p] = (inFlight[p] || 0) + 1;
    maxInFlight[p] = Math.max(maxInFlight[p] || 0, inFlight[p]);
  });
  const settled = (req) => { inFlight[pathOf(req)] -= 1; };
  page.on("requestfinished", settled);
  page.on("requestfailed", settled);
  page.on("console", (msg) => {
    if (msg.type() !== "error") return;
    const text = msg.text();
    if (failuresExpected && /Failed to load resource/.test(text)) return;
    if (failedStatusExpected && text.includes(`status of ${failedStatusExpected} `)) return;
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
    firstActionAt = Date.now();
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
    await shot("02-status-popover");
    // Recheck keeps the popover open, so its result can be read, and keeps the focus on the button.
    for (const press of [() => page.keyboard.press("Enter"), () => page.locator(".popover button").click()]) {
      const before = requests.filter((r) => r.url === `${origin}/admin/health`).length;
      await press();
      await waitFor("the recheck's health call", () => requests.filter((r) => r.url === `${origin}/admin/health`).length > before);
      await page.waitForFunction(() => /responding/.test(document.querySelector(".popover .popover-body").textContent));
      await new Promise((resolve) => setTimeout(resolve, 300));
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
  });

  await t.test("at start-up the health document and the model list are fetched once each", () => {
    const early = requests.filter((r) => r.at - navigatedAt < 3000 && r.at < firstActionAt);
    for (const route of ["/admin/health", "/admin/v1/models"]) {
      assert.equal(early.filter((r) => r.url === `${origin}${route}`).length, 1, route);
    }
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
    // The running clock goes once the latency is shown.
    assert.equal(await page.locator("#chat-elapsed").textContent(), "");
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
    await shot("05-curl");
    // Corrected once, the path holds for every command of the tab, quoted for the shell.
    await page.fill("#socket-path-chat", '/run/drovik/drovik_tramet/ui.sock');
    assert.equal((await page.locator('details[data-curl="chat"] pre[data-variant="socket"]').textContent()).split("\n")[0],
      'SOCK="/run/drovik/drovik_tramet/ui.sock"');
    await page.locator('details[data-curl="models"] > summary').click();
    // The commands are written into the box once it has opened.
    await waitFor("the socket command", async () =>
      (await page.locator('details[data-curl="models"] pre[data-variant="socket"]').textContent()).split("\n")[0] !== "");
    assert.equal((await page.locator('details[data-curl="models"] pre[data-variant="socket"]').textContent()).split("\n")[0],
      'SOCK="/run/drovik/drovik_tramet/ui.sock"');
    assert.equal(await page.inputValue("#socket-path-models"), "/run/drovik/drovik_tramet/ui.sock");
    await page.fill("#socket-path-models", '/tmp/a "b"/ui.sock');
    assert.equal((await page.locator('details[data-curl="models"] pre[data-variant="socket"]').textContent()).split("\n")[0],
      'SOCK="/tmp/a \\"b\\"/ui.sock"');
    await page.fill("#socket-path-models", "/run/drovik/drovik_tramet/ui.sock");
    assert.equal(await page.evaluate(() => sessionStorage.getItem("tramet.socketPath")), "/run/drovik/drovik_tramet/ui.sock");
    await page.locator('details[data-curl="models"] > summary').click();
    await page.locator('details[data-curl="chat"] > summary').click();
    // The key goes out as Authorization on the page's own calls, and is kept out of storage.
    const before = requests.length;
    await page.click("#models-refresh");
    await waitFor("a call with the key", () => requests.slice(before).some((r) => r.headers.authorization === "Bearer sk-e2e-secret"));
    const stored = await page.evaluate(() => JSON.stringify([Object.assign({}, localStorage), Object.assign({}, sessionStorage)]));
    assert.doesNotMatch(stored, /sk-e2e-secret/);
    await page.fill("#api-key", "");
    await page.locator("#api-key-box > summary").click();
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
    // The raw text is written into the box once it has opened.
    await waitFor("the raw exposition", async () =>
      /# TYPE tramet_request_duration_seconds histogram/.test(await page.locator("#metrics-raw").textContent()));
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
    // The toggle keeps its name; its pressed state says whether the light theme is on.
    assert.equal(await page.getAttribute("#theme-toggle", "aria-pressed"), "false");
    await page.click("#theme-toggle");
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), "light");
    assert.equal(await page.getAttribute("#theme-toggle", "aria-pressed"), "true");
    assert.equal((await page.textContent("#theme-toggle")).trim(), "Light theme");
    const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(bg, "rgb(246, 248, 250)");
    await page.click("#tab-chat");
    await shot("11-light-wide");
    // Targets: the dot is at least 24 px; the skip link is a real box once it has the focus.
    const dotBox = await page.locator("#status-dot").boundingBox();
    assert.ok(dotBox.width >= 24 && dotBox.height >= 24, JSON.stringify(dotBox));
    await page.locator(".skip-link").focus();
    const skipBox = await page.locator(".skip-link").boundingBox();
    assert.ok(skipBox.width > 100 && skipBox.height >= 24, JSON.stringify(skipBox));
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => document.activeElement.id), "panel-playground");
    for (const width of [375, 390]) {
      await page.setViewportSize({ width, height: 900 });
      await page.evaluate(() => window.scrollTo(0, 0));
      // At phone width the header stays small, the four tabs share one row, and nothing
      // scrolls sideways: not the page, not the session log.
      const layout = await page.evaluate(() => ({
        header: document.querySelector(".topbar").getBoundingClientRect().height,
        tabRows: new Set(Array.from(document.querySelectorAll('.tabs [role="tab"]')).map((t) => t.offsetTop)).size,
        pageWide: document.documentElement.scrollWidth > document.documentElement.clientWidth,
        logWide: (() => { const w = document.querySelector("#panel-log .table-wrap"); return w.scrollWidth > w.clientWidth; })(),
      }));
      assert.ok(layout.header <= 90, `header ${layout.header} px at ${width}`);
      assert.equal(layout.tabRows, 1, `tabs at ${width}`);
      assert.equal(layout.pageWide, false, `page at ${width}`);
      assert.equal(layout.logWide, false, `session log at ${width}`);
    }
    await shot("12-light-narrow", { fullPage: true });
    await page.click("#theme-toggle");
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(13, 17, 23)");
    await shot("13-dark-narrow", { fullPage: true });
    await page.setViewportSize({ width: 1440, height: 1000 });
  });

  await t.test("chat and embeddings refuse a body over 2 MiB before sending", async () => {
    const big = "x".repeat(3 * 1024 * 1024);
    const cases = [
      { tab: "#tab-chat", field: "#chat-user", send: "#chat-send", result: "#chat-result", title: /Message too large: nothing was sent/, advice: /Shorten the message\./, route: /chat\/completions/ },
      { tab: "#tab-embeddings", field: "#embed-a", send: "#embed-send", result: "#embed-result", title: /Input too large: nothing was sent/, advice: /Shorten the inputs\./, route: /embeddings/ },
    ];
    for (const c of cases) {
      await page.click(c.tab);
      const keep = await page.inputValue(c.field);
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
      await page.fill(c.field, keep);
    }
    await shot("16-chat-too-large");
    await page.click("#tab-chat");
  });

  await t.test("an HTML error page shows as its one line of text", async () => {
    const nginx413 = "<html>\r\n<head><title>413 Request Entity Too Large</title></head>\r\n<body>\r\n<center><h1>413 Request Entity Too Large</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n";
    await page.route(`${origin}/admin/v1/chat/completions`, (route) => route.fulfill({ status: 413, contentType: "text/html", body: nginx413 }));
    failedStatusExpected = 413;
    try {
      await page.click("#chat-send");
      await page.locator("#chat-result.error").waitFor();
      const text = await page.locator("#chat-result").textContent();
      assert.match(text, /Request too large \(HTTP 413\)/);
      assert.match(text, /413 Request Entity Too Large/);
      assert.doesNotMatch(text, /<|center|client_max_body_size/);
      assert.equal(text.match(/413 Request Entity Too Large/g).length, 1);
    } finally {
      await page.unroute(`${origin}/admin/v1/chat/completions`);
      failedStatusExpected = null;
    }
  });

  await t.test("nginx compresses the page and the status script", async () => {
    for (const route of ["/admin/", "/admin/static/js/connection-status.js"]) {
      const res = await new Promise((resolve, reject) => {
        http.get(`${origin}${route}`, { headers: { "accept-encoding": "gzip" } }, (r) => { r.resume(); r.on("end", () => resolve(r)); }).on("error", reject);
      });
      assert.equal(res.statusCode, 200, route);
      assert.equal(res.headers["content-encoding"], "gzip", route);
    }
  });

  // Contrast, names, roles: axe-core in both themes, with the status popover closed and open.
  await t.test("axe-core finds no serious or critical violation", async () => {
    const found = [];
    for (const theme of ["dark", "light"]) {
      await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
      for (const open of [false, true]) {
        if (open) {
          await page.locator("#status-dot").click();
          await page.locator(".popover .popover-body").waitFor();
          await page.waitForFunction(() => /Last checked/.test(document.querySelector(".popover .popover-body").textContent));
        }
        for (const v of await seriousViolations(page)) found.push(`${theme}, popover ${open ? "open" : "closed"}: ${v}`);
        if (open) {
          await page.keyboard.press("Escape");
          await page.locator(".popover").waitFor({ state: "detached" });
        }
      }
    }
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    assert.deepEqual(found, []);
  });

  await t.test("a backend that never answers: one check at a time, its own time-out, the page stays usable", async () => {
    failuresExpected = true;
    await stack.startFake(["--mode", "delay_ms=600000"]);
    // An operator's call sent into the hang can be cancelled.
    assert.equal(await page.isEnabled("#chat-send"), true);
    await page.click("#chat-send");
    await page.waitForFunction(() => /Elapsed/.test(document.getElementById("chat-elapsed").textContent));
    await page.click("#chat-cancel");
    await page.locator('#chat-result [data-outcome="cancelled"]').waitFor();
    assert.match(await page.locator("#chat-result").textContent(), /Cancelled/);
    assert.equal(await page.locator("#chat-elapsed").textContent(), "");

    await page.evaluate(() => window._connectionStatusPollNow());
    await waitState("backend-down", 15000);
    const cause = page.locator("#status-cause");
    assert.match(await cause.textContent(), /not answering within 4 s/);
    // Polls go on (the timer's and rechecks) while one check hangs; none adds a second call.
    for (let i = 0; i < 3; i += 1) await page.evaluate(() => window._connectionStatusPollNow());
    await page.click("#metrics-now");
    await page.click("#metrics-now");
    await page.waitForTimeout(5000);
    assert.equal(await state(), "backend-down", "the hang must not look like the panel's own server failing");
    assert.ok(maxInFlight["/admin/v1/models"] <= 1, `models calls at once: ${maxInFlight["/admin/v1/models"]}`);
    assert.ok(maxInFlight["/admin/metrics"] <= 1, `metrics calls at once: ${maxInFlight["/admin/metrics"]}`);
    // The operator still has a connection: a call of the page answers at once.
    const ms = await page.evaluate(async () => {
      const t0 = performance.now();
      const r = await fetch(window.trametAdmin.base + "/health", { cache: "no-store" });
      await r.text();
      return performance.now() - t0;
    });
    assert.ok(ms < 2000, `health took ${ms} ms`);
    assert.equal(await page.isDisabled("#chat-send"), true);
    assert.match(await page.locator("#chat-held").textContent(), /Tramet server is down/);
    await page.locator("#status-dot").click();
    await page.waitForFunction(() => /backend not answering within 4 s/.test(document.querySelector(".popover .popover-body").textContent));
    await shot("17-backend-hung");
    await page.keyboard.press("Escape");
  });

  await t.test("the Tramet server stopped: backend down, with the cause, explained once", async () => {
    await stack.fake.stop();
    await page.evaluate(() => window._connectionStatusPollNow());
    await waitFor("the cause of the outage", async () => /socket is missing/.test(await page.locator("#status-cause").textContent()), 15000);
    assert.equal(await state(), "backend-down");
    assert.equal(await page.locator("#status-label").textContent(), "backend down");
    assert.equal(await page.locator("#status-dot").getAttribute("class"), "status-dot backend-down");
    // "backend down" is written inside the live region, which stays visible in every state.
    assert.equal(await page.locator("#status-words").getAttribute("aria-live"), "polite");
    assert.equal(await page.locator("#status-words #status-label").count(), 1);
    assert.equal(await page.isVisible("#status-words"), true);
    const cause = page.locator("#status-cause");
    assert.match(await cause.textContent(), /Tramet server's socket is missing/);
    assert.match(await cause.textContent(), /os error 2/);
    // The panels point at the explanation instead of repeating it, and say when data was last seen.
    await page.click("#models-refresh");
    await page.click("#metrics-now");
    await page.waitForFunction(() => document.getElementById("panel-models").dataset.state === "error" &&
      document.getElementById("panel-metrics").dataset.state === "error");
    assert.match(await page.locator("#models-body").textContent(), /see the status at the top.*List last seen: \d/);
    // The figures on screen are marked stale, with the outage; no second message beside them.
    await page.locator("#metrics-stale").waitFor();
    assert.match(await page.locator("#metrics-stale").textContent(), /Stale: .*the Tramet server is down/);
    assert.equal(await page.isVisible("#metrics-error"), false);
    const everything = await page.locator("body").innerText();
    assert.equal(everything.split("socket is missing").length - 1, 1, "the cause appears more than once");
    assert.equal(await page.isDisabled("#chat-send"), true);
    await page.locator("#status-dot").click();
    await page.locator(".popover .popover-body").waitFor();
    await page.waitForFunction(() => /❌ Backend/.test(document.querySelector(".popover .popover-body").textContent));
    await shot("14-backend-down");
    await page.keyboard.press("Escape");
    // The outage's banner, the held Send and the panels' errors read in both themes too.
    const found = [];
    for (const theme of ["dark", "light"]) {
      await page.evaluate((th) => document.documentElement.setAttribute("data-theme", th), theme);
      for (const v of await seriousViolations(page)) found.push(`${theme}, backend down: ${v}`);
    }
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    assert.deepEqual(found, []);
  });

  await t.test("the Tramet server back: everything recovers without a reload", async () => {
    await stack.startFake();
    await page.evaluate(() => window._connectionStatusPollNow());
    await waitState("connected");
    await page.waitForFunction(() => document.getElementById("panel-models").dataset.state === "data");
    assert.equal(await page.locator("#models-body tr").count(), 4);
    assert.equal(await page.isVisible("#status-cause"), false);
    await page.click("#metrics-now");
    await page.waitForFunction(() => document.getElementById("panel-metrics").dataset.state === "data");
    assert.equal(await page.isVisible("#metrics-error"), false);
    assert.equal(await page.isEnabled("#chat-send"), true);
    assert.equal(await page.locator("#chat-held").textContent(), "");
    await page.fill("#chat-user", "Back again");
    await page.click("#chat-send");
    await page.locator("#chat-reply").waitFor();
    assert.match(await page.locator("#chat-reply").textContent(), /Back again/);
  });

  await t.test("opened while the Tramet server is down, the page recovers when it starts", async () => {
    await stack.fake.stop();
    await page.reload();
    await waitState("backend-down");
    await page.waitForFunction(() => document.getElementById("panel-models").dataset.state === "error" &&
      document.getElementById("panel-metrics").dataset.state === "error");
    assert.doesNotMatch(await page.locator("#models-body").textContent(), /Loading/);
    // Without figures yet, the metrics panel shows its error alone, pointing at the status.
    assert.match(await page.locator("#metrics-error").textContent(), /see the status at the top/);
    assert.equal(await page.isVisible("#metrics-body"), false);
    // The socket path set earlier is kept for the tab.
    await page.locator('details[data-curl="models"] > summary').click();
    // The commands are written into the box once it has opened.
    await waitFor("the socket command", async () =>
      (await page.locator('details[data-curl="models"] pre[data-variant="socket"]').textContent()).split("\n")[0] !== "");
    assert.equal((await page.locator('details[data-curl="models"] pre[data-variant="socket"]').textContent()).split("\n")[0],
      'SOCK="/run/drovik/drovik_tramet/ui.sock"');
    await page.locator('details[data-curl="models"] > summary').click();
    await stack.startFake();
    await page.evaluate(() => window._connectionStatusPollNow());
    await waitState("connected");
    await page.waitForFunction(() => document.getElementById("panel-models").dataset.state === "data");
    assert.equal(await page.locator("#models-body .panel-error").count(), 0);
    assert.doesNotMatch(await page.locator("#panel-models").textContent(), /HTTP 502|not available/i);
  });

  await t.test("the service stopped: disconnected, and nginx's page for it reloads itself", async () => {
    await stack.ui.stop();
    await page.evaluate(() => window._connectionStatusPollNow());
    await waitState("disconnected");
    assert.equal(await page.locator("#status-label").textContent(), "disconnected");
    assert.equal(await page.locator("#status-dot").getAttribute("class"), "status-dot disconnected");
    assert.match(await page.locator("#status-cause").textContent(), /does not answer at \/admin\/health/);
    await shot("15-disconnected");
    assert.equal(await state(), "disconnected");

    const probe = await context.newPage();
    const response = await probe.goto(pageUrl);
    assert.equal(response.status(), 502);
    assert.equal(await probe.title(), "Tramet Admin Panel: the service is not answering");
    assert.equal(await probe.locator('meta[http-equiv="refresh"]').getAttribute("content"), "5");
    await probe.screenshot({ path: path.join(shots, "18-service-down-page.png") });
    await stack.startUi();
    await waitFor("the page to come back by itself", async () => (await probe.title()) === "Tramet Admin Panel", 15000);
    await probe.close();
    await page.evaluate(() => window._connectionStatusPollNow());
    await waitState("connected");
  });

  await t.test("the page works at every mount: /, /admin/ and /a/b/", async () => {
    for (const [pageAt, prefix] of [[`${stack.rootOrigin}/`, ""], [`${origin}/admin/`, "/admin"], [`${origin}/a/b/`, "/a/b"]]) {
      const tab = await context.newPage();
      const seen = [];
      tab.on("request", (r) => seen.push(r.url()));
      try {
        await tab.goto(pageAt);
        assert.equal(await tab.evaluate(() => window.trametAdmin.base), prefix);
        await tab.waitForFunction(() => window._connectionStatusState === "connected", null, { timeout: 20000 });
        await tab.waitForFunction(() => document.getElementById("panel-models").dataset.state === "data");
        await tab.click("#chat-send");
        await tab.locator("#chat-reply").waitFor();
        await tab.waitForFunction(() => document.getElementById("panel-metrics").dataset.state === "data");
        const under = new URL(pageAt);
        const outside = seen.filter((u) => !u.startsWith("data:") && !u.startsWith(`${under.origin}${prefix}/`));
        assert.deepEqual(outside, [], pageAt);
        assert.ok(seen.includes(`${under.origin}${prefix}/static/js/connection-status.js`), pageAt);
      } finally {
        await tab.close();
      }
    }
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
