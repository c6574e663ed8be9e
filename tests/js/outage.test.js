"use strict";

// The outage state machine: kinds of outage, their start, and the backed-off checks of a hung
// backend.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { loadModules } = require("./load-partial.js");

const O = loadModules(["outage"]).use("outage");

// Feeds polls [state, check, at-seconds] and records kind, since and next check after each.
function run(polls) {
  const o = O.createOutage();
  return polls.map(([state, check, at]) => {
    const changed = o.observe(state, check, at * 1000);
    const next = o.nextCheckAt();
    return { kind: o.kind(), since: o.since() == null ? null : o.since() / 1000, next: next == null ? null : next / 1000, changed };
  });
}

describe("kinds of outage", () => {
  const cases = [
    ["connected", "answered", "ok"],
    ["backend-down", "answered", "backend-down"],
    ["backend-down", "timeout", "backend-hung"],
    ["disconnected", "answered", "disconnected"],
  ];
  for (const [state, check, kind] of cases) {
    test(`${state} after a check that ${check} is ${kind}`, () => assert.equal(run([[state, check, 0]])[0].kind, kind));
  }
});

test("a hung backend is checked after 5, 10, 20, 40 and then every 60 s", () => {
  const polls = [["backend-down", "timeout", 0]];
  let at = 0;
  for (const wait of [5, 10, 20, 40, 60, 60]) {
    at += wait;
    polls.push(["backend-down", "timeout", at]);
  }
  const seen = run(polls);
  assert.deepEqual(seen.map((s) => s.next), [5, 15, 35, 75, 135, 195, 255]);
  assert.ok(seen.every((s) => s.kind === "backend-hung" && s.since === 0));
});

test("polls between the checks keep the schedule and the kind", () => {
  const o = O.createOutage();
  o.observe("backend-down", "timeout", 0);
  o.observe("backend-down", "timeout", 5000);
  assert.equal(o.checkDue(7000), false);
  assert.equal(o.observe("backend-down", "skipped", 7000), false);
  assert.equal(o.kind(), "backend-hung");
  assert.equal(o.nextCheckAt(), 15000);
  assert.equal(o.checkDue(15000), true);
});

test("Recheck now makes the next poll check at once", () => {
  const o = O.createOutage();
  o.observe("backend-down", "timeout", 0);
  assert.equal(o.checkDue(1000), false);
  o.recheckNow();
  assert.equal(o.checkDue(1000), true);
});

test("a backend that answers again ends the back-off, and the next hang starts at 5 s", () => {
  const seen = run([
    ["backend-down", "timeout", 0], ["backend-down", "timeout", 5], ["connected", "answered", 15], ["backend-down", "timeout", 100],
  ]);
  assert.deepEqual(seen.map((s) => [s.kind, s.since, s.next]), [
    ["backend-hung", 0, 5], ["backend-hung", 0, 15], ["ok", null, null], ["backend-hung", 100, 105],
  ]);
});

test("down and hung are one outage: its start is kept", () => {
  const seen = run([["backend-down", "answered", 3], ["backend-down", "timeout", 8], ["backend-down", "answered", 20]]);
  assert.deepEqual(seen.map((s) => [s.kind, s.since, s.changed]), [
    ["backend-down", 3, true], ["backend-hung", 3, true], ["backend-down", 3, true],
  ]);
});

test("a fast failure checks at every poll", () => {
  const seen = run([["backend-down", "answered", 0], ["backend-down", "answered", 5]]);
  assert.ok(seen.every((s) => s.next === null));
});

describe("what a panel shows", () => {
  const cases = [
    ["ok", true, true, "data"], ["ok", false, false, "loading"], ["ok", false, true, "error"],
    ["backend-down", true, true, "stale"], ["backend-hung", true, true, "stale"], ["disconnected", true, true, "stale"],
    ["backend-down", false, true, "error"], ["unknown", false, false, "loading"],
  ];
  for (const [kind, hasData, tried, want] of cases) {
    test(`${kind}, ${hasData ? "with" : "without"} data: ${want}`, () => assert.equal(O.panelState(kind, hasData, tried), want));
  }
});
