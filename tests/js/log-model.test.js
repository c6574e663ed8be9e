"use strict";

// The session log's records.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { loadModules } = require("./load-partial.js");

const L = loadModules(["format", "log-model"]).use("log-model");
const T0 = new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678));

function headers(map) {
  return { get: (k) => (k in map ? map[k] : null) };
}

describe("an entry", () => {
  const e = L.startEntry(T0, "POST", "/v1/chat/completions", {
    headers: { "Content-Type": "application/json", Authorization: "Bearer sk-secret" },
    body: '{"model":"m"}', model: "m\u202E", bytes: 13,
  });
  L.finishEntry(e, 200, headers({ "content-type": "application/json", "content-length": "2048", server: "x" }), "application/json",
    new TextEncoder().encode('{"ok":true}').buffer, (b) => new TextDecoder().decode(b));
  test("keeps the request's headers without the key", () => {
    assert.deepEqual(e.request.headers, [["Content-Type", "application/json"], ["Authorization", "Bearer (hidden)"]]);
    assert.doesNotMatch(JSON.stringify(e), /sk-secret/);
  });
  test("keeps both bodies and the answer's telling headers", () => {
    assert.equal(e.request.body, '{"model":"m"}');
    assert.equal(e.response.body, '{"ok":true}');
    assert.deepEqual(e.response.headers, [["content-type", "application/json"], ["content-length", "2048"]]);
  });
  test("reads as one row: time, model escaped, size in units", () => {
    const r = L.rowText(e);
    assert.equal(r.time, "03:04:05.678");
    assert.equal(r.model, "m\\u{202E}");
    assert.equal(r.status, "200");
    assert.equal(r.ok, true);
    assert.equal(r.size, "11 B");
    assert.equal(r.sent, "13 B");
  });
});

describe("bodies", () => {
  const cases = [
    ["short text", "abc", "abc"],
    ["nothing", "", ""],
    ["a blob", { size: 3 * 1048576 }, "(3 MiB of audio/wav)"],
  ];
  for (const [name, body, want] of cases) test(name, () => assert.equal(L.bodyText(body, "audio/wav"), want));
  test("long text is cut at a readable length and says how much is left", () => {
    const text = L.bodyText("y".repeat(L.BODY_CHARS + 500));
    assert.equal(text, "y".repeat(L.BODY_CHARS) + "\n… (500 more characters)");
  });
  test("a binary answer is named by its size and type, not decoded", () => {
    const e = L.startEntry(T0, "POST", "/v1/audio/speech", {});
    L.finishEntry(e, 200, headers({}), "audio/wav", new ArrayBuffer(2048), () => { throw new Error("decoded"); });
    assert.equal(e.response.body, "(2 KiB of audio/wav)");
  });
});

describe("the log", () => {
  const log = L.createLog(3);
  for (let i = 0; i < 5; i += 1) log.add({ route: `/r${i}`, background: i % 2 === 1 });
  test("keeps the newest entries up to its size", () => assert.deepEqual(log.all().map((e) => e.route), ["/r2", "/r3", "/r4"]));
  test("shows the operator's calls newest first, background polls on request", () => {
    assert.deepEqual(log.shown(false).map((e) => e.route), ["/r4", "/r2"]);
    assert.deepEqual(log.shown(true, 2).map((e) => e.route), ["/r4", "/r3"]);
    assert.equal(log.count(false), 2);
    assert.equal(log.count(true), 3);
  });
  test("numbers entries for good, so an open row stays open", () => {
    assert.deepEqual(log.all().map((e) => e.seq), [3, 4, 5]);
    log.clear();
    assert.equal(log.add({ route: "/x" }).seq, 6);
  });
});
