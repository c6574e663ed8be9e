"use strict";

// Test page for the connection status script: a jsdom window with a fake
// clock, a scripted fetch, a stand-in for the popover component and a
// controllable page visibility. Every test opens its own page.

const fs = require("node:fs");
const path = require("node:path");
const assert = require("node:assert/strict");
const { JSDOM, VirtualConsole } = require("jsdom");

const SCRIPT_PATH = path.join(__dirname, "..", "..", "assets", "js", "connection-status.js");
const SCRIPT_SOURCE = fs.readFileSync(SCRIPT_PATH, "utf8");

const HEALTH_DOCUMENT = Object.freeze({ service: "drovik_tramet_ui", status: "ok", version: "0.1.0" });

const DEFAULT_PAGE = `<!DOCTYPE html>
<html><head><title>status test page</title></head><body>
<header>
  <span id="status-dot" class="status-dot placeholder"></span>
  <span id="status-label">placeholder</span>
</header>
<main id="elsewhere"><p>page content</p></main>
</body></html>`;

// A fixed start time keeps "Last checked" texts reproducible.
const CLOCK_START = Date.UTC(2024, 4, 17, 9, 30, 0);

// Promise-returning waits on the real event loop: setImmediate runs only once
// every pending microtask (in the page as well as here) has run.
function settle() {
  return new Promise((resolve) => setImmediate(resolve));
}

async function flushMicrotasks() {
  for (let i = 0; i < 3; i += 1) await settle();
}

// Minimal virtual clock for the page's setTimeout/setInterval and Date.
class FakeClock {
  constructor(start) {
    this.now = start;
    this.timers = new Map();
    this.nextId = 1;
    this.seq = 0;
    this.scheduled = []; // every setTimeout/setInterval call: { kind, ms, at }
  }

  add(kind, fn, ms, args) {
    const delay = Number(ms) > 0 ? Number(ms) : 0;
    const id = this.nextId++;
    this.scheduled.push({ kind, ms: delay, at: this.now });
    this.timers.set(id, {
      id,
      fn,
      args,
      interval: kind === "interval",
      // An interval of 0 would never let time pass; browsers clamp it too.
      period: Math.max(delay, 1),
      at: this.now + delay,
      seq: this.seq++,
    });
    return id;
  }

  clear(id) {
    this.timers.delete(id);
  }

  activeIntervals() {
    return [...this.timers.values()].filter((t) => t.interval).map((t) => t.period);
  }

  nextDue(limit) {
    let next = null;
    for (const t of this.timers.values()) {
      if (t.at > limit) continue;
      if (!next || t.at < next.at || (t.at === next.at && t.seq < next.seq)) next = t;
    }
    return next;
  }

  // Moves time forward by ms, running every timer that falls due on the way
  // and letting the promises it starts settle before the next one runs.
  async advance(ms) {
    const end = this.now + ms;
    await flushMicrotasks();
    for (;;) {
      const timer = this.nextDue(end);
      if (!timer) break;
      this.now = timer.at;
      if (timer.interval) {
        timer.at += timer.period;
        timer.seq = this.seq++;
      } else {
        this.timers.delete(timer.id);
      }
      timer.fn(...timer.args);
      await flushMicrotasks();
    }
    this.now = end;
    await flushMicrotasks();
  }
}

function jsonResponse(body, status = 200) {
  return textResponse(JSON.stringify(body), status);
}

function textResponse(text, status = 200) {
  return {
    status,
    ok: status >= 200 && status < 300,
    json: async () => JSON.parse(text),
    text: async () => text,
  };
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// Stand-in for bootstrap.Popover: records its settings, toggles on clicks of
// its element when the trigger is "click", and renders the usual
// .popover > .popover-body markup into the document while shown.
function makePopoverComponent(instances) {
  return class Popover {
    constructor(element, settings) {
      this.element = element;
      this.settings = settings;
      this.tip = null;
      this.hideCalls = 0;
      instances.push(this);
      if (settings && settings.trigger === "click") {
        element.addEventListener("click", () => (this.tip ? this.hide() : this.show()));
      }
    }

    show() {
      const doc = this.element.ownerDocument;
      const tip = doc.createElement("div");
      tip.className = "popover";
      const header = doc.createElement("h3");
      header.className = "popover-header";
      header.textContent = this.settings.title;
      const body = doc.createElement("div");
      body.className = "popover-body";
      const content = this.settings.content;
      body.innerHTML = typeof content === "function" ? content.call(this.element) : String(content);
      tip.append(header, body);
      doc.body.append(tip);
      this.tip = tip;
    }

    hide() {
      this.hideCalls += 1;
      if (this.tip) {
        this.tip.remove();
        this.tip = null;
      }
    }
  };
}

let currentErrors = null;
process.on("unhandledRejection", (reason) => {
  if (currentErrors) currentErrors.push(reason);
  else throw reason;
});

// Opens a page with the script loaded. Options:
//   html          page markup (default: dot, label and some other content)
//   bootstrap     install the popover component before the script (default true)
//   hidden        the page starts hidden (default false)
//   abortTimeout  the window offers AbortSignal.timeout (default true)
//   fetch         (url, init, callNumber) => response, promise or throw
function openPage(t, settings = {}) {
  const {
    html = DEFAULT_PAGE,
    bootstrap = true,
    hidden = false,
    abortTimeout = true,
    fetch = () => jsonResponse(HEALTH_DOCUMENT),
  } = settings;

  const errors = [];
  currentErrors = errors;
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (err) => errors.push(err));
  virtualConsole.on("error", (...args) => errors.push(new Error(`console.error: ${args.join(" ")}`)));

  const dom = new JSDOM(html, { runScripts: "dangerously", url: "http://localhost/admin/", virtualConsole });
  const { window } = dom;
  const { document } = window;

  const clock = new FakeClock(CLOCK_START);
  window.setTimeout = (fn, ms, ...args) => clock.add("timeout", fn, ms, args);
  window.setInterval = (fn, ms, ...args) => clock.add("interval", fn, ms, args);
  window.clearTimeout = (id) => clock.clear(id);
  window.clearInterval = (id) => clock.clear(id);

  const RealDate = window.Date;
  class FakeDate extends RealDate {
    constructor(...args) {
      if (args.length === 0) super(clock.now);
      else super(...args);
    }

    static now() {
      return clock.now;
    }
  }
  window.Date = FakeDate;

  let isHidden = hidden;
  Object.defineProperty(document, "hidden", { configurable: true, get: () => isHidden });
  Object.defineProperty(document, "visibilityState", {
    configurable: true,
    get: () => (isHidden ? "hidden" : "visible"),
  });

  const timeoutRequests = [];
  if (abortTimeout) {
    window.AbortSignal.timeout = (ms) => {
      timeoutRequests.push(ms);
      const controller = new window.AbortController();
      clock.add("timeout", () => {
        controller.abort(new window.DOMException("The operation timed out.", "TimeoutError"));
      }, ms, []);
      return controller.signal;
    };
  } else {
    delete window.AbortSignal.timeout;
    assert.equal(typeof window.AbortSignal.timeout, "undefined");
  }

  const page = {
    window,
    document,
    clock,
    errors,
    timeoutRequests,
    fetchCalls: [],
    fetchHandler: fetch,
    popovers: [],

    load() {
      const script = document.createElement("script");
      script.textContent = SCRIPT_SOURCE;
      document.head.append(script);
    },
    installBootstrap() {
      window.bootstrap = { Popover: makePopoverComponent(page.popovers) };
    },
    start(options) {
      window.startConnectionStatusPoller(options);
    },
    advance(ms) {
      return clock.advance(ms);
    },
    settle() {
      return clock.advance(0);
    },
    setHidden(flag) {
      isHidden = flag;
      document.dispatchEvent(new window.Event("visibilitychange"));
    },
    click(element) {
      element.dispatchEvent(new window.MouseEvent("click", { bubbles: true, cancelable: true }));
    },
    dot(id = "status-dot") {
      return document.getElementById(id);
    },
    label(id = "status-label") {
      return document.getElementById(id);
    },
    popoverBody() {
      return document.querySelector(".popover .popover-body");
    },
    // Clicks the dot and returns the opened popover's body.
    openPopover(id = "status-dot") {
      page.click(page.dot(id));
      const body = page.popoverBody();
      assert.ok(body, "the popover should be open after a click on the dot");
      return body;
    },
    // The popover table as a list of rows, each a list of cell texts.
    rows(body = page.popoverBody()) {
      return [...body.querySelectorAll("tr")].map((tr) => [...tr.cells].map((td) => td.textContent));
    },
    lastCheckedText(body = page.popoverBody()) {
      const line = [...body.querySelectorAll("div")].find((d) => d.textContent.startsWith("Last checked: "));
      return line ? line.textContent : null;
    },
    // Normalises a CSS colour the way this window's style objects report it.
    color(value) {
      const probe = document.createElement("i");
      probe.style.color = value;
      return probe.style.color;
    },
  };

  window.fetch = (url, init) => {
    page.fetchCalls.push({ url, init, at: clock.now });
    const number = page.fetchCalls.length;
    return Promise.resolve().then(() => page.fetchHandler(url, init, number));
  };

  if (bootstrap) page.installBootstrap();
  page.load();

  t.after(async () => {
    // Let the polls a test left running finish while the page still exists.
    await flushMicrotasks();
    clock.timers.clear();
    currentErrors = null;
    window.close();
    assert.deepEqual(errors.map((e) => (e && e.stack) || String(e)), [], "the page raised errors");
  });

  return page;
}

// A fetch that never answers unless its request is aborted.
function hangingFetch(url, init) {
  return new Promise((resolve, reject) => {
    if (init && init.signal) {
      init.signal.addEventListener("abort", () => reject(init.signal.reason));
    }
  });
}

module.exports = {
  CLOCK_START,
  DEFAULT_PAGE,
  HEALTH_DOCUMENT,
  SCRIPT_PATH,
  SCRIPT_SOURCE,
  deferred,
  hangingFetch,
  jsonResponse,
  openPage,
  textResponse,
};
