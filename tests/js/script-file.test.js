"use strict";

// The script file itself: its encoding, its opening usage comment and what it
// publishes on window when a page loads it.

const fs = require("node:fs");
const { test } = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM, VirtualConsole } = require("jsdom");
const { SCRIPT_PATH, SCRIPT_SOURCE } = require("./harness.js");

test("the file is UTF-8 text without a byte order mark", () => {
  const bytes = fs.readFileSync(SCRIPT_PATH);
  const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  assert.notEqual(text.charCodeAt(0), 0xfeff);
  for (const ch of ["\u2014", "\u2026", "\u21BA", "\u2705", "\u274C"]) {
    assert.ok(text.includes(ch), `contains U+${ch.codePointAt(0).toString(16).toUpperCase()}`);
  }
});

test("the opening comment shows how to start the poller", () => {
  const match = /^\/\*[\s\S]*?\*\//.exec(SCRIPT_SOURCE);
  assert.ok(match, "the file opens with a block comment");
  const comment = match[0];
  const expected = [
    "connection-status.js",
    "Reusable connection status poller for Drovik dashboards",
    "startConnectionStatusPoller({",
    'healthUrl: basePath + "/health"',
    '"system.ping", {}',
    'dotId: "status-dot"',
    'labelId: "status-label"',
    "intervalMs: 5000",
    "onStateChange:",
    "extraInfoFn:",
    '"Models"',
    '"Memory"',
    "popover with detailed status",
  ];
  for (const text of expected) assert.ok(comment.includes(text), `the comment mentions ${text}`);
});

test("loading the script publishes exactly three globals and starts nothing", () => {
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on("jsdomError", (err) => errors.push(err));
  const { window } = new JSDOM("<!DOCTYPE html><body></body>", { runScripts: "dangerously", virtualConsole });
  let timers = 0;
  window.setTimeout = () => ++timers;
  window.setInterval = () => ++timers;
  window.fetch = () => {
    throw new Error("no request expected");
  };
  const before = new Set(Object.getOwnPropertyNames(window));

  const script = window.document.createElement("script");
  script.textContent = SCRIPT_SOURCE;
  window.document.head.append(script);

  const added = Object.getOwnPropertyNames(window).filter((name) => !before.has(name)).sort();
  assert.deepEqual(added, ["_connectionStatusPollNow", "_connectionStatusState", "startConnectionStatusPoller"]);
  assert.equal(typeof window.startConnectionStatusPoller, "function");
  assert.equal(typeof window._connectionStatusPollNow, "function");
  assert.equal(window._connectionStatusState, undefined);
  assert.equal(timers, 0);
  assert.deepEqual(errors, []);
  window.close();
});
