"use strict";

// When polls run: the repeating timer, page visibility, the recheck button,
// restarts, and the onStateChange callback after every poll.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { CLOCK_START, HEALTH_DOCUMENT, deferred, hangingFetch, jsonResponse, openPage } = require("./harness.js");

const HEALTH_URL = "/admin/health";

// Fetch times relative to the clock's start.
function fetchTimes(page) {
  return page.fetchCalls.map((call) => call.at - CLOCK_START);
}

describe("repeating timer", () => {
  const cases = [
    { name: "default period", intervalMs: undefined, period: 5000 },
    { name: "intervalMs of 0 means the default", intervalMs: 0, period: 5000 },
    { name: "custom period", intervalMs: 1500, period: 1500 },
  ];

  for (const c of cases) {
    test(c.name, async (t) => {
      const page = openPage(t);
      page.start({ healthUrl: HEALTH_URL, intervalMs: c.intervalMs });
      assert.deepEqual(fetchTimes(page), [0], "the first poll runs at once");
      await page.advance(3 * c.period);
      assert.deepEqual(fetchTimes(page), [0, c.period, 2 * c.period, 3 * c.period]);
      assert.deepEqual(page.clock.activeIntervals(), [c.period]);
    });
  }
});

describe("script loaded but not started", () => {
  test("does nothing on its own", async (t) => {
    const page = openPage(t);
    await page.advance(30000);
    assert.equal(page.fetchCalls.length, 0);
    assert.deepEqual(page.clock.scheduled, []);
    assert.equal(page.window._connectionStatusState, undefined);
    assert.equal(page.dot().getAttribute("class"), "status-dot placeholder");
  });

  test("a poll before any start does nothing", async (t) => {
    const page = openPage(t);
    page.window._connectionStatusPollNow();
    await page.advance(1000);
    assert.equal(page.fetchCalls.length, 0);
    assert.equal(page.window._connectionStatusState, undefined);
    assert.equal(page.dot().getAttribute("class"), "status-dot placeholder");
    assert.equal(page.label().textContent, "placeholder");
  });
});

describe("page visibility", () => {
  test("no request while hidden, a poll at once when visible again", async (t) => {
    const page = openPage(t, { hidden: true });
    const changes = [];
    page.start({ healthUrl: HEALTH_URL, onStateChange: (state) => changes.push(state) });
    await page.advance(20000);
    assert.equal(page.fetchCalls.length, 0);
    assert.deepEqual(page.clock.activeIntervals(), []);

    page.setHidden(false);
    assert.deepEqual(fetchTimes(page), [20000]);
    await page.advance(5000);
    assert.deepEqual(fetchTimes(page), [20000, 25000]);
    assert.deepEqual(changes, ["connected", "connected"]);

    page.setHidden(true);
    await page.advance(20000);
    assert.deepEqual(fetchTimes(page), [20000, 25000]);
    assert.deepEqual(page.clock.activeIntervals(), []);

    page.setHidden(false);
    assert.deepEqual(fetchTimes(page), [20000, 25000, 45000]);
    await page.advance(5000);
    assert.deepEqual(fetchTimes(page), [20000, 25000, 45000, 50000]);
  });

  test("becoming visible twice leaves one timer", async (t) => {
    const page = openPage(t);
    page.start({ healthUrl: HEALTH_URL });
    page.setHidden(false);
    page.setHidden(false);
    assert.deepEqual(page.clock.activeIntervals(), [5000]);
    await page.advance(5000);
    assert.deepEqual(fetchTimes(page), [0, 0, 0, 5000]);
  });
});

describe("recheck", () => {
  test("the button polls at once, keeps the schedule and closes the popover", async (t) => {
    const page = openPage(t);
    page.start({ healthUrl: HEALTH_URL, pingFn: async () => {} });
    await page.advance(2000);

    const body = page.openPopover();
    const button = body.querySelector("button");
    assert.equal(button.textContent, "↺ Recheck now");
    page.click(button);
    assert.deepEqual(fetchTimes(page), [0, 2000]);
    assert.equal(page.popoverBody(), null, "the click on the button closes the popover");

    await page.advance(3000);
    assert.deepEqual(fetchTimes(page), [0, 2000, 5000]);
    await page.advance(5000);
    assert.deepEqual(fetchTimes(page), [0, 2000, 5000, 10000]);
  });

  test("polls overlap and each reports its own outcome", async (t) => {
    const answers = [deferred(), deferred()];
    const page = openPage(t, { fetch: (url, init, n) => answers[n - 1].promise });
    const changes = [];
    page.start({ healthUrl: HEALTH_URL, onStateChange: (state, detail) => changes.push([state, detail]) });
    page.window._connectionStatusPollNow();
    assert.equal(page.fetchCalls.length, 2, "the second poll does not wait for the first");

    answers[1].resolve(jsonResponse(HEALTH_DOCUMENT));
    await page.settle();
    answers[0].resolve(jsonResponse({}, 503));
    await page.settle();
    assert.deepEqual(changes, [["connected", ""], ["disconnected", "HTTP 503"]]);
    assert.equal(page.window._connectionStatusState, "disconnected");
  });
});

describe("onStateChange", () => {
  test("is told the outcome of every poll, also when the state stays", async (t) => {
    const answers = [
      () => jsonResponse(HEALTH_DOCUMENT),
      () => jsonResponse(HEALTH_DOCUMENT),
      () => jsonResponse({}, 503),
      () => {
        throw new TypeError("NetworkError when attempting to fetch resource.");
      },
      () => jsonResponse(HEALTH_DOCUMENT),
      () => jsonResponse(HEALTH_DOCUMENT),
    ];
    let backendUp = true;
    const page = openPage(t, { fetch: (url, init, n) => answers[n - 1]() });
    const changes = [];
    page.start({
      healthUrl: HEALTH_URL,
      pingFn: async () => {
        if (!backendUp) throw new Error("backend gone");
      },
      onStateChange: (state, detail) => changes.push([state, detail]),
    });
    await page.advance(20000);
    backendUp = false;
    await page.advance(5000);
    assert.deepEqual(changes, [
      ["connected", ""],
      ["connected", ""],
      ["disconnected", "HTTP 503"],
      ["disconnected", "NetworkError when attempting to fetch resource."],
      ["connected", ""],
      ["backend-down", "backend gone"],
    ]);
  });

  test("exceptions it throws are ignored", async (t) => {
    let status = 200;
    const page = openPage(t, { fetch: () => jsonResponse(HEALTH_DOCUMENT, status) });
    let calls = 0;
    page.start({
      healthUrl: HEALTH_URL,
      onStateChange: () => {
        calls += 1;
        throw new Error("page callback broke");
      },
    });
    await page.settle();
    assert.equal(page.window._connectionStatusState, "connected");

    status = 500;
    await page.advance(5000);
    assert.equal(calls, 2);
    assert.equal(page.window._connectionStatusState, "disconnected");
    assert.equal(page.dot().getAttribute("class"), "status-dot disconnected");
    assert.equal(page.label().textContent, "disconnected");
    assert.deepEqual(page.clock.activeIntervals(), [5000], "the timer keeps running");
  });
});

describe("start", () => {
  test("the state is undefined from a start until its first poll ends", async (t) => {
    const answer = deferred();
    const page = openPage(t, { fetch: (url, init, n) => (n === 1 ? jsonResponse(HEALTH_DOCUMENT) : answer.promise) });
    page.start({ healthUrl: HEALTH_URL });
    await page.settle();
    assert.equal(page.window._connectionStatusState, "connected");

    page.start({ healthUrl: HEALTH_URL });
    assert.equal(page.window._connectionStatusState, undefined);
    await page.settle();
    assert.equal(page.window._connectionStatusState, undefined);
    answer.resolve(jsonResponse({}, 503));
    await page.settle();
    assert.equal(page.window._connectionStatusState, "disconnected");
  });

  test("a second start replaces the options and the timer", async (t) => {
    const page = openPage(t);
    const first = [];
    const second = [];
    page.start({ healthUrl: "/one/health", intervalMs: 1000, onStateChange: (s) => first.push(s) });
    await page.advance(1000);
    page.start({ healthUrl: "/two/health", intervalMs: 3000, onStateChange: (s) => second.push(s) });
    assert.deepEqual(page.clock.activeIntervals(), [3000]);
    await page.advance(6000);

    assert.deepEqual(page.fetchCalls.map((c) => [c.url, c.at - CLOCK_START]), [
      ["/one/health", 0],
      ["/one/health", 1000],
      ["/two/health", 1000],
      ["/two/health", 4000],
      ["/two/health", 7000],
    ]);
    assert.deepEqual(first, ["connected", "connected"]);
    assert.deepEqual(second, ["connected", "connected", "connected"]);
  });

  test("a second start leaves one visibility handler", async (t) => {
    const page = openPage(t);
    page.start({ healthUrl: HEALTH_URL });
    page.start({ healthUrl: HEALTH_URL });
    await page.settle();
    page.setHidden(true);
    page.setHidden(false);
    assert.deepEqual(fetchTimes(page), [0, 0, 0]);
    assert.deepEqual(page.clock.activeIntervals(), [5000]);
  });

  test("an absent options object counts as an empty one", async (t) => {
    const page = openPage(t, { fetch: hangingFetch });
    page.start();
    await page.advance(3000);
    assert.equal(page.fetchCalls.length, 1);
    assert.equal(page.fetchCalls[0].url, undefined);
    assert.equal(page.window._connectionStatusState, "disconnected");
  });
});
