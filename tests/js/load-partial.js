"use strict";

// Loads the page's scripts from their template partials, the very text the page ships, into a
// context of the test's choosing: a bare Node context for the pure modules, or a jsdom window
// for the ones that touch the page. Every script partial is one `{% raw %}<script>…</script>
// {% endraw %}` block that defines one module through the page's module registry
// (partials/scripts/modules.html), which is loaded first, as in the page.
//
//   const { loadModules } = require("./load-partial.js");
//   const format = loadModules(["format"]).use("format");
//   const app = loadModules(["dom", "format"], dom.window).use("dom");

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const SCRIPTS = path.join(__dirname, "..", "..", "templates", "partials", "scripts");

// The script text of one partial, with the template's raw markers and the tags removed.
function scriptOf(file) {
  const source = fs.readFileSync(file, "utf8");
  const m = /^\{% raw %\}<script>\n([\s\S]*)<\/script>\{% endraw %\}\s*$/.exec(source);
  if (!m) throw new Error(`${file} is not one raw script block`);
  return m[1];
}

function partialPath(name) {
  return path.join(SCRIPTS, `${name}.html`);
}

// Runs the registry and the named modules' partials (each file once) in `win`, a jsdom
// window, or a fresh Node context when it is absent. Returns the registry: use(name) builds a
// module and the ones it needs.
function loadModules(names, win) {
  if (win) {
    const run = (file) => win.eval(`${scriptOf(file)}\n//# sourceURL=${file}`);
    run(partialPath("modules"));
    for (const name of names) run(partialPath(name));
    return win.tramet;
  }
  // Without a window the scripts run in this realm, so that what they return compares
  // structurally with the tests' own values, but each sees only `root` as its global.
  const root = {};
  const run = (file) => {
    const wrapped = `(function (window, tramet) {\n${scriptOf(file)}\n})`;
    vm.runInThisContext(wrapped, { filename: file, lineOffset: -1 })(root, root.tramet);
  };
  run(partialPath("modules"));
  for (const name of names) run(partialPath(name));
  return root.tramet;
}

module.exports = { loadModules, scriptOf, partialPath, SCRIPTS };
