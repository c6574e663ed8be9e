"use strict";

// What a failed call says to the operator.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { JSDOM } = require("jsdom");
const { loadModules } = require("./load-partial.js");

const win = new JSDOM("<!DOCTYPE html><body></body>", { runScripts: "outside-only" }).window;
const F = loadModules(["failures"], win).use("failures");

function answer(status, ctype, body) {
  return { status, ctype, text: () => body };
}

describe("answers", () => {
  const cases = [
    ["the service could not reach a missing socket", answer(502, "text/plain; charset=utf-8", "Upstream error: connect (os error 2)"),
      /could not be reached \(HTTP 502\)/, /socket is missing/],
    ["nobody listens", answer(502, "text/plain", "Upstream error: connect (os error 111)"), /HTTP 502/, /Nobody listens/],
    ["the service's own 413", answer(413, "text/plain", "Failed to buffer the request body: length limit exceeded"), /Request too large \(HTTP 413\)/, /refused this one before contacting/],
    ["an OpenAI-style error", answer(400, "application/json", '{"error":{"message":"bad model","code":"model_not_found"}}'), /refused the call \(HTTP 400\) \[model_not_found\]/, /^bad model$/],
    ["the proxy's HTML page", answer(504, "text/html", "<html><head><title>504 Gateway Time-out</title></head><body><h1>x</h1></body></html>"), /reverse proxy gave up \(HTTP 504\)/, /read timeout/],
    ["anything else", answer(418, "text/plain", "teapot"), /^HTTP 418$/, /^$/],
  ];
  for (const [name, r, title, cause] of cases) {
    test(name, () => {
      const d = F.describeFailure(r);
      assert.match(d.title, title);
      assert.match(d.cause, cause);
    });
  }
  test("an HTML page is cut to its one line, and never parsed into the page", () => {
    const d = F.describeFailure(answer(413, "text/html", "<html><head><title>413 Too Large</title></head><body><img src=x onerror=alert(1)></body></html>"));
    assert.equal(d.raw, "413 Too Large");
    assert.equal(win.document.querySelectorAll("img").length, 0);
  });
  test("the log keeps the first line of what the answer said", () => {
    assert.equal(F.shortFailure(answer(500, "text/plain", "first line\nsecond")), "first line");
  });
});

describe("no answer", () => {
  const cases = [
    ["AbortError", "Cancelled", true],
    ["TimeoutError", "No answer", false],
    ["TypeError", "The panel's server did not answer", false],
  ];
  for (const [name, title, quiet] of cases) {
    test(name, () => {
      const err = new Error("not answering within 4 s");
      err.name = name;
      const d = F.networkFailure(err, "https://ops.example/admin/");
      assert.equal(d.title, title);
      assert.equal(!!d.quiet, quiet);
      if (name === "TypeError") assert.match(d.cause, /could not reach https:\/\/ops\.example\/admin\//);
    });
  }
});
