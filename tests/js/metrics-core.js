"use strict";

// Loads the metrics viewer's arithmetic from its template partial, as the page does, but in a
// bare Node context: no browser, no DOM. The partial is a <script> block inside a raw section.

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");

const PARTIAL = path.join(__dirname, "..", "..", "templates", "partials", "metrics-core.html");

function loadMetricsCore() {
  const source = fs.readFileSync(PARTIAL, "utf8");
  const m = /<script>\s*\{% raw %\}([\s\S]*)\{% endraw %\}\s*<\/script>/.exec(source);
  if (!m) throw new Error(`${PARTIAL} holds no raw script block`);
  const context = {};
  context.globalThis = context;
  vm.runInNewContext(m[1], context, { filename: PARTIAL });
  return context.TrametMetrics;
}

module.exports = { loadMetricsCore, PARTIAL };
