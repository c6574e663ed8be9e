"use strict";

// What one poll shows: state, dot, label, popover rows and the texts handed
// to onStateChange, for each outcome of the health check and the backend ping.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { HEALTH_DOCUMENT, hangingFetch, jsonResponse, openPage, textResponse } = require("./harness.js");

const HEALTH_URL = "/admin/health";
const SECONDARY = "var(--text-secondary)";

function rejectWith(message) {
  return () => Promise.reject(new Error(message));
}

// Starts the poller on a fresh page, lets the first poll finish and returns
// the page with the onStateChange calls and the number of pings.
async function firstPoll(t, { fetch, pingFn, extraInfoFn, html, abortTimeout } = {}) {
  const page = openPage(t, { fetch, html, abortTimeout });
  const changes = [];
  let pings = 0;
  const options = {
    healthUrl: HEALTH_URL,
    onStateChange: (state, detail) => changes.push([state, detail]),
  };
  if (pingFn) {
    options.pingFn = (...args) => {
      pings += 1;
      return pingFn(...args);
    };
  }
  if (extraInfoFn) options.extraInfoFn = extraInfoFn;
  page.start(options);
  await page.settle();
  return { page, changes, pings: () => pings };
}

describe("the three states", () => {
  const cases = [
    {
      name: "health ok and ping ok",
      pingFn: async () => ({ ok: true }),
      state: "connected",
      detail: "",
      className: "status-dot",
      title: "Connected — click for details",
      label: "",
      heading: "Connected",
      headingColor: "#3fb950",
      rows: [["✅ UI Server", "drovik_tramet_ui v0.1.0"], ["✅ Backend", "responding"]],
      detailColors: [SECONDARY, SECONDARY],
    },
    {
      name: "ping rejects",
      pingFn: rejectWith("connect ECONNREFUSED rest.sock"),
      state: "backend-down",
      detail: "connect ECONNREFUSED rest.sock",
      className: "status-dot backend-down",
      title: "Backend unreachable — click for details",
      label: "backend down",
      heading: "Backend Down",
      headingColor: "#f0a500",
      rows: [["✅ UI Server", "drovik_tramet_ui v0.1.0"], ["❌ Backend", "connect ECONNREFUSED rest.sock"]],
      detailColors: [SECONDARY, "#f85149"],
    },
    {
      name: "ping throws before returning a promise",
      pingFn: () => {
        throw new Error("rpc client not ready");
      },
      state: "backend-down",
      detail: "rpc client not ready",
      className: "status-dot backend-down",
      title: "Backend unreachable — click for details",
      label: "backend down",
      heading: "Backend Down",
      headingColor: "#f0a500",
      rows: [["✅ UI Server", "drovik_tramet_ui v0.1.0"], ["❌ Backend", "rpc client not ready"]],
      detailColors: [SECONDARY, "#f85149"],
    },
    {
      name: "health request fails",
      fetch: () => {
        throw new TypeError("Failed to fetch");
      },
      pingFn: async () => {},
      state: "disconnected",
      detail: "Failed to fetch",
      className: "status-dot disconnected",
      title: "Disconnected — click for details",
      label: "disconnected",
      heading: "Disconnected",
      headingColor: "#f85149",
      rows: [["❌ UI Server", "Failed to fetch"]],
      detailColors: ["#f85149"],
      pings: 0,
    },
    {
      name: "health answers 503",
      fetch: () => jsonResponse({ error: "busy" }, 503),
      pingFn: async () => {},
      state: "disconnected",
      detail: "HTTP 503",
      className: "status-dot disconnected",
      title: "Disconnected — click for details",
      label: "disconnected",
      heading: "Disconnected",
      headingColor: "#f85149",
      rows: [["❌ UI Server", "HTTP 503"]],
      detailColors: ["#f85149"],
      pings: 0,
    },
  ];

  for (const c of cases) {
    test(c.name, async (t) => {
      const { page, changes, pings } = await firstPoll(t, { fetch: c.fetch, pingFn: c.pingFn });

      assert.equal(page.window._connectionStatusState, c.state);
      assert.deepEqual(changes, [[c.state, c.detail]]);
      if (c.pings !== undefined) assert.equal(pings(), c.pings);

      const dot = page.dot();
      assert.equal(dot.getAttribute("class"), c.className, "classes are replaced, not added");
      assert.equal(dot.title, c.title);
      assert.equal(page.label().textContent, c.label);

      const body = page.openPopover();
      const heading = body.firstElementChild.firstElementChild;
      assert.equal(heading.textContent, c.heading);
      assert.equal(heading.style.color, page.color(c.headingColor));
      assert.equal(heading.style.fontWeight, "600");
      assert.deepEqual(page.rows(), c.rows);
      const detailCells = [...body.querySelectorAll("tr")].map((tr) => tr.cells[1]);
      assert.deepEqual(
        detailCells.map((td) => td.style.color),
        c.detailColors.map((color) => page.color(color)),
      );
      for (const td of detailCells) assert.equal(td.style.fontSize, "0.75rem");
    });
  }
});

describe("health answer status", () => {
  const cases = [
    { status: 200, state: "connected", detail: "" },
    { status: 204, state: "connected", detail: "" },
    { status: 299, state: "connected", detail: "" },
    { status: 199, state: "disconnected", detail: "HTTP 199" },
    { status: 300, state: "disconnected", detail: "HTTP 300" },
    { status: 404, state: "disconnected", detail: "HTTP 404" },
    { status: 500, state: "disconnected", detail: "HTTP 500" },
    { status: 502, state: "disconnected", detail: "HTTP 502" },
  ];

  for (const c of cases) {
    test(`status ${c.status} ends ${c.state}`, async (t) => {
      const { page, changes, pings } = await firstPoll(t, {
        fetch: () => jsonResponse(HEALTH_DOCUMENT, c.status),
        pingFn: async () => {},
      });
      assert.deepEqual(changes, [[c.state, c.detail]]);
      assert.equal(pings(), c.state === "connected" ? 1 : 0, "the backend is pinged only after a good health answer");
      const expectedRows = c.state === "connected"
        ? [["✅ UI Server", "drovik_tramet_ui v0.1.0"], ["✅ Backend", "responding"]]
        : [["❌ UI Server", c.detail]];
      assert.deepEqual(page.rows(page.openPopover()), expectedRows);
    });
  }

  test("the health URL is fetched with GET", async (t) => {
    const { page } = await firstPoll(t, {});
    assert.equal(page.fetchCalls.length, 1);
    assert.equal(page.fetchCalls[0].url, HEALTH_URL);
    assert.equal(page.fetchCalls[0].init.method, "GET");
  });
});

describe("service name shown for the UI server", () => {
  const cases = [
    { name: "the health document", body: JSON.stringify(HEALTH_DOCUMENT), shown: "drovik_tramet_ui v0.1.0" },
    { name: "service without version", body: '{"service":"drovik_other"}', shown: "drovik_other" },
    { name: "version without service", body: '{"version":"2.0.1"}', shown: "drovik_pell_ui v2.0.1" },
    { name: "empty service and version", body: '{"service":"","version":""}', shown: "drovik_pell_ui" },
    { name: "a body that is not JSON", body: "<html>it works</html>", shown: "drovik_pell_ui" },
    { name: "an empty body", body: "", shown: "drovik_pell_ui" },
    { name: "JSON null", body: "null", shown: "drovik_pell_ui" },
  ];

  for (const c of cases) {
    test(c.name, async (t) => {
      const { page, changes } = await firstPoll(t, { fetch: () => textResponse(c.body) });
      assert.deepEqual(changes, [["connected", ""]]);
      assert.deepEqual(page.rows(page.openPopover())[0], ["✅ UI Server", c.shown]);
    });
  }
});

describe("failure messages", () => {
  test("an empty failure message of the health request shows as unreachable", async (t) => {
    const { page, changes } = await firstPoll(t, { fetch: () => Promise.reject(new Error("")) });
    assert.deepEqual(changes, [["disconnected", ""]]);
    assert.deepEqual(page.rows(page.openPopover()), [["❌ UI Server", "unreachable"]]);
  });

  test("an empty failure message of the ping shows as unreachable", async (t) => {
    const { page, changes } = await firstPoll(t, { pingFn: rejectWith("") });
    assert.deepEqual(changes, [["backend-down", ""]]);
    assert.deepEqual(page.rows(page.openPopover())[1], ["❌ Backend", "unreachable"]);
  });
});

describe("health request time-out", () => {
  test("aborts after 3000 ms where AbortSignal.timeout exists", async (t) => {
    const { page, changes } = await firstPoll(t, { fetch: hangingFetch });
    assert.deepEqual(page.timeoutRequests, [3000]);
    assert.ok(page.fetchCalls[0].init.signal instanceof page.window.AbortSignal);

    await page.advance(2999);
    assert.equal(page.window._connectionStatusState, undefined);
    assert.deepEqual(changes, []);

    await page.advance(1);
    assert.equal(page.window._connectionStatusState, "disconnected");
    assert.deepEqual(changes, [["disconnected", "The operation timed out."]]);
    assert.equal(page.label().textContent, "disconnected");
    assert.deepEqual(page.rows(page.openPopover()), [["❌ UI Server", "The operation timed out."]]);
  });

  test("waits without limit where the browser has no AbortSignal.timeout", async (t) => {
    const { page, changes } = await firstPoll(t, { fetch: hangingFetch, abortTimeout: false });
    await page.advance(60000);
    assert.ok(page.fetchCalls.length > 1, "the timer keeps polling");
    for (const call of page.fetchCalls) assert.equal(call.init.signal, undefined);
    assert.deepEqual(changes, []);
    assert.equal(page.window._connectionStatusState, undefined);
  });
});

describe("without pingFn", () => {
  test("every poll ends connected and the backend row keeps showing Checking…", async (t) => {
    const { page, changes } = await firstPoll(t, {});
    await page.advance(10000);
    assert.deepEqual(changes, [["connected", ""], ["connected", ""], ["connected", ""]]);
    assert.equal(page.dot().getAttribute("class"), "status-dot");

    const body = page.openPopover();
    assert.deepEqual(page.rows(body), [["✅ UI Server", "drovik_tramet_ui v0.1.0"], ["Checking…"]]);
    const checking = body.querySelectorAll("tr")[1].cells[0];
    assert.equal(checking.colSpan, 2);
    assert.equal(checking.style.color, SECONDARY);
  });
});

describe("extra rows", () => {
  const cases = [
    {
      name: "one row per entry",
      info: [{ label: "Models", value: "3 loaded" }, { label: "Memory", value: "4.1 GB" }],
      extra: [["Models", "3 loaded"], ["Memory", "4.1 GB"]],
    },
    {
      name: "a missing label or value shows as empty",
      info: [{ value: 7 }, { label: "Queue" }, {}],
      extra: [["", "7"], ["Queue", ""], ["", ""]],
    },
    { name: "an empty list adds nothing", info: [], extra: [] },
    { name: "a result that is not a list adds nothing", info: { label: "Models", value: "3" }, extra: [] },
  ];

  for (const c of cases) {
    test(c.name, async (t) => {
      const { page, changes } = await firstPoll(t, { pingFn: async () => {}, extraInfoFn: async () => c.info });
      assert.deepEqual(changes, [["connected", ""]]);
      const body = page.openPopover();
      const rows = page.rows(body);
      assert.deepEqual(rows.slice(0, 2), [["✅ UI Server", "drovik_tramet_ui v0.1.0"], ["✅ Backend", "responding"]]);
      assert.deepEqual(rows.slice(2), c.extra);
      for (const tr of [...body.querySelectorAll("tr")].slice(2)) {
        assert.equal(tr.cells[0].style.color, SECONDARY);
        assert.equal(tr.cells[0].style.fontSize, "0.75rem");
        assert.equal(tr.cells[1].style.fontSize, "0.75rem");
        assert.equal(tr.cells[1].style.fontWeight, "600");
      }
    });
  }

  test("a failing extraInfoFn only removes the extra rows", async (t) => {
    let fail = false;
    const { page, changes } = await firstPoll(t, {
      pingFn: async () => {},
      extraInfoFn: async () => {
        if (fail) throw new Error("metrics unavailable");
        return [{ label: "Models", value: "2" }];
      },
    });
    assert.deepEqual(page.rows(page.openPopover()).slice(2), [["Models", "2"]]);
    page.click(page.document.getElementById("elsewhere"));

    fail = true;
    await page.advance(5000);
    assert.deepEqual(changes, [["connected", ""], ["connected", ""]]);
    assert.equal(page.dot().getAttribute("class"), "status-dot");
    assert.deepEqual(page.rows(page.openPopover()), [
      ["✅ UI Server", "drovik_tramet_ui v0.1.0"],
      ["✅ Backend", "responding"],
    ]);
  });

  test("is not asked for when the backend is down", async (t) => {
    let asked = 0;
    const { changes } = await firstPoll(t, {
      pingFn: rejectWith("down"),
      extraInfoFn: async () => {
        asked += 1;
        return [];
      },
    });
    assert.deepEqual(changes, [["backend-down", "down"]]);
    assert.equal(asked, 0);
  });
});

describe("outside texts are shown as text", () => {
  const markup = '<img src="x" onerror="window.injected = 1"><b>bold</b> & "quoted" \'single\'';
  const cases = [
    {
      name: "service name and version from the health answer",
      fetch: () => jsonResponse({ service: markup, version: "<i>1</i>" }),
      row: 0,
      cells: ["✅ UI Server", `${markup} v<i>1</i>`],
    },
    {
      name: "failure message of the health request",
      fetch: () => Promise.reject(new Error(markup)),
      row: 0,
      cells: ["❌ UI Server", markup],
    },
    {
      name: "failure message of the ping",
      pingFn: rejectWith(markup),
      row: 1,
      cells: ["❌ Backend", markup],
    },
    {
      name: "label and value of an extra row",
      pingFn: async () => {},
      extraInfoFn: async () => [{ label: "<em>Models</em>", value: markup }],
      row: 2,
      cells: ["<em>Models</em>", markup],
    },
  ];

  for (const c of cases) {
    test(c.name, async (t) => {
      const { page } = await firstPoll(t, c);
      const body = page.openPopover();
      assert.deepEqual(page.rows(body)[c.row], c.cells);
      assert.equal(body.querySelector("img, b, i, em"), null, "no element was made from outside text");
      await page.settle();
      assert.equal(page.window.injected, undefined);
    });
  }
});

describe("page elements", () => {
  test("custom dotId and labelId are used and the default ids left alone", async (t) => {
    const html = `<!DOCTYPE html><body>
      <span id="status-dot" class="untouched"></span><span id="status-label">untouched</span>
      <span id="ui-dot"></span><span id="ui-label"></span></body>`;
    const page = openPage(t, { html });
    page.start({ healthUrl: HEALTH_URL, dotId: "ui-dot", labelId: "ui-label", pingFn: rejectWith("x") });
    await page.settle();
    assert.equal(page.dot("ui-dot").getAttribute("class"), "status-dot backend-down");
    assert.equal(page.dot("ui-dot").title, "Backend unreachable — click for details");
    assert.equal(page.label("ui-label").textContent, "backend down");
    assert.equal(page.dot().getAttribute("class"), "untouched");
    assert.equal(page.label().textContent, "untouched");
    assert.equal(page.popovers.length, 1);
    assert.equal(page.popovers[0].element, page.dot("ui-dot"));
  });

  test("a page without a label still gets its dot updated", async (t) => {
    const page = openPage(t, { html: '<!DOCTYPE html><body><span id="status-dot"></span></body>' });
    page.start({ healthUrl: HEALTH_URL });
    await page.settle();
    assert.equal(page.window._connectionStatusState, "connected");
    assert.equal(page.dot().getAttribute("class"), "status-dot");
  });

  test("a page without a dot still gets its label updated and no popover", async (t) => {
    const page = openPage(t, {
      html: '<!DOCTYPE html><body><span id="status-label"></span></body>',
      fetch: () => jsonResponse({}, 500),
    });
    page.start({ healthUrl: HEALTH_URL });
    await page.advance(6000);
    assert.equal(page.label().textContent, "disconnected");
    assert.equal(page.popovers.length, 0);
  });
});
