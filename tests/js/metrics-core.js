"use strict";

// The metrics viewer's arithmetic, loaded from its template partial as the page does, but in
// a bare Node context: no browser, no DOM.

const { loadModules, partialPath } = require("./load-partial.js");

const PARTIAL = partialPath("metrics-core");

function loadMetricsCore() {
  return loadModules(["metrics-core"]).use("metrics-core");
}

module.exports = { loadMetricsCore, PARTIAL };
