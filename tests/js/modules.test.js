"use strict";

// The page's scripts as modules: one module per script partial, every one it needs defined by
// another partial, and no circle; the registry builds them in any order of inclusion.

const fs = require("node:fs");
const path = require("node:path");
const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { loadModules, scriptOf, SCRIPTS } = require("./load-partial.js");

const partials = fs.readdirSync(SCRIPTS).filter((f) => f.endsWith(".html") && f !== "modules.html");
const INDEX = fs.readFileSync(path.join(SCRIPTS, "..", "..", "index.html"), "utf8");

describe("script partials", () => {
  const defined = new Map();
  for (const file of partials) {
    const code = scriptOf(path.join(SCRIPTS, file));
    const found = [...code.matchAll(/^tramet\.define\("([^"]+)", (\[[^\]]*\])/gm)];
    test(`${file} defines one module and is included by the page`, () => {
      assert.equal(found.length, 1);
      assert.ok(INDEX.includes(`{% include "partials/scripts/${file}" %}`), `${file} is not included`);
    });
    if (found.length === 1) defined.set(found[0][1], JSON.parse(found[0][2]));
  }
  test("every module needed is defined, and none needs itself through others", () => {
    const seen = new Set();
    const visit = (name, trail) => {
      assert.ok(defined.has(name), `${name} is needed by ${trail[trail.length - 1]} but defined nowhere`);
      assert.ok(!trail.includes(name), `a circle: ${[...trail, name].join(" > ")}`);
      if (seen.has(name)) return;
      for (const need of defined.get(name)) visit(need, [...trail, name]);
      seen.add(name);
    };
    for (const name of defined.keys()) visit(name, []);
  });
});

describe("the registry", () => {
  // Modules defined in the reverse of the order they need each other.
  function registry() {
    const tramet = loadModules([]);
    const made = [];
    tramet.define("c", ["b"], (b) => { made.push("c"); return { b }; });
    tramet.define("b", ["a"], (a) => { made.push("b"); return { a }; });
    tramet.define("a", [], () => { made.push("a"); return { name: "a" }; });
    return { tramet, made };
  }
  test("builds a module after the ones it needs, whatever the order of definition", () => {
    const { tramet, made } = registry();
    assert.equal(tramet.use("c").b.a.name, "a");
    assert.deepEqual(made, ["a", "b", "c"]);
  });
  test("builds each module once", () => {
    const { tramet, made } = registry();
    tramet.start();
    tramet.use("c");
    assert.deepEqual(made, ["a", "b", "c"]);
  });
  test("names a missing module and who needs it", () => {
    const tramet = loadModules([]);
    tramet.define("x", ["nowhere"], () => ({}));
    assert.throws(() => tramet.use("x"), /module nowhere is not defined \(needed by x\)/);
  });
  test("refuses a circle", () => {
    const tramet = loadModules([]);
    tramet.define("p", ["q"], () => ({}));
    tramet.define("q", ["p"], () => ({}));
    assert.throws(() => tramet.use("p"), /circle: p > q > p/);
  });
  test("refuses a second definition of a name", () => {
    const tramet = loadModules([]);
    tramet.define("d", [], () => ({}));
    assert.throws(() => tramet.define("d", [], () => ({})), /defined twice/);
  });
});
