"use strict";

// The details popover on the status dot: how it is created, waited for,
// closed, refreshed, and what its content looks like.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { CLOCK_START, HEALTH_DOCUMENT, deferred, jsonResponse, openPage } = require("./harness.js");

const HEALTH_URL = "/admin/health";

function retryTimeouts(page) {
  return page.clock.scheduled.filter((s) => s.kind === "timeout" && s.ms === 250).length;
}

describe("creating the popover", () => {
  test("uses the component with click trigger, bottom placement and the script's content", async (t) => {
    const page = openPage(t);
    page.start({ healthUrl: HEALTH_URL, pingFn: async () => {} });
    await page.settle();

    assert.equal(page.popovers.length, 1);
    const [popover] = page.popovers;
    assert.equal(popover.element, page.dot());
    const { content, ...rest } = popover.settings;
    assert.deepEqual(rest, {
      trigger: "click",
      placement: "bottom",
      html: true,
      title: "Connection Status",
      sanitize: false,
    });
    assert.equal(typeof content, "function");
    assert.equal(page.dot().style.cursor, "pointer");

    const body = page.openPopover();
    const rendered = page.document.createElement("div");
    rendered.innerHTML = content();
    assert.equal(body.innerHTML, rendered.innerHTML, "the content is built when the popover opens");
    assert.deepEqual(page.rows(body), [["✅ UI Server", "drovik_tramet_ui v0.1.0"], ["✅ Backend", "responding"]]);
  });

  // The component may arrive after the script: one attempt at the start,
  // then up to 20 more, 250 ms apart.
  const cases = [
    { appearsAt: 250, created: true },
    { appearsAt: 2500, created: true },
    { appearsAt: 5000, created: true },
    { appearsAt: 5250, created: false },
    { appearsAt: 8000, created: false },
  ];

  for (const c of cases) {
    test(`component loaded at ${c.appearsAt} ms is ${c.created ? "used" : "never used"}`, async (t) => {
      const page = openPage(t, { bootstrap: false, hidden: true });
      page.start({ healthUrl: HEALTH_URL });
      await page.advance(c.appearsAt - 1);
      assert.equal(page.dot().style.cursor, "");
      page.installBootstrap();
      await page.advance(10000);

      assert.equal(page.popovers.length, c.created ? 1 : 0);
      assert.equal(page.dot().style.cursor, c.created ? "pointer" : "");
      assert.equal(retryTimeouts(page), c.created ? c.appearsAt / 250 : 20);
    });
  }

  test("a component present from the start needs no retry", async (t) => {
    const page = openPage(t, { hidden: true });
    page.start({ healthUrl: HEALTH_URL });
    assert.equal(page.popovers.length, 1);
    await page.advance(10000);
    assert.equal(retryTimeouts(page), 0);
  });

  test("without the component, dot and label still follow every state", async (t) => {
    const answers = [
      () => jsonResponse(HEALTH_DOCUMENT),
      () => jsonResponse({}, 503),
      () => jsonResponse(HEALTH_DOCUMENT),
    ];
    const page = openPage(t, { bootstrap: false, fetch: (url, init, n) => (answers[n - 1] || answers[0])() });
    let backendUp = true;
    page.start({
      healthUrl: HEALTH_URL,
      pingFn: async () => {
        if (!backendUp) throw new Error("down");
      },
    });
    const seen = [];
    const record = () => seen.push([page.dot().getAttribute("class"), page.dot().title, page.label().textContent]);
    await page.settle();
    record();
    await page.advance(5000);
    record();
    backendUp = false;
    await page.advance(5000);
    record();
    await page.advance(20000);

    assert.deepEqual(seen, [
      ["status-dot", "Connected — click for details", ""],
      ["status-dot disconnected", "Disconnected — click for details", "disconnected"],
      ["status-dot backend-down", "Backend unreachable — click for details", "backend down"],
    ]);
    assert.equal(retryTimeouts(page), 20);
    page.click(page.dot());
    assert.equal(page.popoverBody(), null);
  });

  test("a restart on the same dot keeps a single popover", async (t) => {
    const page = openPage(t);
    page.start({ healthUrl: HEALTH_URL });
    page.start({ healthUrl: HEALTH_URL });
    await page.settle();
    assert.equal(page.popovers.length, 1);
    page.openPopover();
    page.click(page.document.getElementById("elsewhere"));
    assert.equal(page.popoverBody(), null);
  });

  test("restarts while the component is awaited create one popover", async (t) => {
    const page = openPage(t, { bootstrap: false, hidden: true });
    page.start({ healthUrl: HEALTH_URL });
    await page.advance(1000);
    page.start({ healthUrl: HEALTH_URL });
    await page.advance(1000);
    page.installBootstrap();
    await page.advance(10000);
    assert.equal(page.popovers.length, 1);
  });
});

describe("closing the popover", () => {
  test("a click anywhere outside the dot closes it", async (t) => {
    const page = openPage(t);
    page.start({ healthUrl: HEALTH_URL });
    await page.settle();
    const outside = [
      () => page.document.getElementById("elsewhere"),
      () => page.label(),
      () => page.document.body,
      () => page.popoverBody().querySelector("table"),
    ];
    for (const target of outside) {
      page.openPopover();
      page.click(target());
      assert.equal(page.popoverBody(), null);
    }
    assert.equal(page.popovers[0].hideCalls, outside.length);
  });

  test("a click inside the dot does not count as outside", async (t) => {
    const html = `<!DOCTYPE html><body>
      <span id="status-dot"><i id="dot-inner">●</i></span><span id="status-label"></span></body>`;
    const page = openPage(t, { html });
    page.start({ healthUrl: HEALTH_URL });
    await page.settle();
    page.click(page.document.getElementById("dot-inner"));
    assert.ok(page.popoverBody(), "the popover opened and stayed open");
    assert.equal(page.popovers[0].hideCalls, 0);
  });
});

describe("refreshing the popover", () => {
  test("an open popover is rebuilt in place when a poll ends", async (t) => {
    const second = deferred();
    const page = openPage(t, { fetch: (url, init, n) => (n === 1 ? jsonResponse(HEALTH_DOCUMENT) : second.promise) });
    page.start({ healthUrl: HEALTH_URL, pingFn: async () => {} });
    await page.advance(5000);

    const body = page.openPopover();
    assert.equal(body.firstElementChild.firstElementChild.textContent, "Connected");
    assert.deepEqual(page.rows(body), [["Checking…"], ["Checking…"]]);
    assert.equal(page.lastCheckedText(body), `Last checked: ${new Date(CLOCK_START + 5000).toLocaleTimeString()}`);

    second.resolve(jsonResponse({}, 503));
    await page.settle();
    assert.equal(page.popoverBody(), body, "the same open popover");
    const heading = body.firstElementChild.firstElementChild;
    assert.equal(heading.textContent, "Disconnected");
    assert.equal(heading.style.color, page.color("#f85149"));
    assert.deepEqual(page.rows(body), [["❌ UI Server", "HTTP 503"]]);
  });

  test("a closed popover shows the latest check when it opens", async (t) => {
    let status = 200;
    const page = openPage(t, { fetch: () => jsonResponse(HEALTH_DOCUMENT, status) });
    page.start({ healthUrl: HEALTH_URL });
    await page.settle();
    assert.equal(page.lastCheckedText(page.openPopover()), `Last checked: ${new Date(CLOCK_START).toLocaleTimeString()}`);
    page.click(page.document.body);

    status = 502;
    await page.advance(5000);
    const body = page.openPopover();
    assert.deepEqual(page.rows(body), [["❌ UI Server", "HTTP 502"]]);
    assert.equal(page.lastCheckedText(body), `Last checked: ${new Date(CLOCK_START + 5000).toLocaleTimeString()}`);
  });

  test("before the first poll it reads Disconnected, Checking… and —", async (t) => {
    const page = openPage(t, { hidden: true });
    page.start({ healthUrl: HEALTH_URL });
    const body = page.openPopover();
    const heading = body.firstElementChild.firstElementChild;
    assert.equal(heading.textContent, "Disconnected");
    assert.equal(heading.style.color, page.color("#f85149"));
    assert.deepEqual(page.rows(body), [["Checking…"], ["Checking…"]]);
    assert.equal(page.lastCheckedText(body), "Last checked: —");
  });
});

describe("look of the popover content", () => {
  test("each element carries its style", async (t) => {
    const page = openPage(t);
    page.start({ healthUrl: HEALTH_URL });
    await page.settle();
    const body = page.openPopover();

    const outer = body.firstElementChild;
    assert.equal(body.children.length, 1);
    assert.equal(outer.style.minWidth, "220px");

    const [heading, table, lastChecked, buttonBox] = outer.children;
    assert.equal(outer.children.length, 4);
    assert.equal(heading.style.fontWeight, "600");
    assert.equal(heading.style.marginBottom, "8px");

    assert.equal(table.tagName, "TABLE");
    assert.equal(table.style.width, "100%");
    assert.equal(table.style.borderCollapse, "collapse");
    assert.equal(table.style.fontSize, "0.82rem");

    assert.equal(lastChecked.textContent, `Last checked: ${new Date(CLOCK_START).toLocaleTimeString()}`);
    assert.equal(lastChecked.style.marginTop, "8px");
    assert.equal(lastChecked.style.fontSize, "0.7rem");
    assert.equal(lastChecked.style.color, "var(--text-secondary)");

    assert.equal(buttonBox.style.marginTop, "6px");
    const button = buttonBox.querySelector("button");
    assert.equal(button.textContent, "↺ Recheck now");
    assert.equal(button.style.fontSize, "0.72rem");
    assert.equal(button.style.padding, "2px 8px");
    assert.equal(button.style.backgroundColor, "transparent");
    assert.equal(button.style.border, "1px solid var(--border-color, #444)");
    assert.equal(button.style.borderRadius, "4px");
    assert.equal(button.style.color, "inherit");
    assert.equal(button.style.cursor, "pointer");
  });

  test("the button calls the published poll function", async (t) => {
    const page = openPage(t, { hidden: true });
    page.start({ healthUrl: HEALTH_URL });
    let calls = 0;
    page.window._connectionStatusPollNow = () => {
      calls += 1;
    };
    page.click(page.openPopover().querySelector("button"));
    assert.equal(calls, 1);
  });
});
