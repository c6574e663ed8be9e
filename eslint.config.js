"use strict";

// Lint for the page's scripts (read out of the template partials by eslint-plugin-html), the
// embedded status script, and the tests and benchmarks that run under Node.

const js = require("@eslint/js");
const html = require("eslint-plugin-html");
const globals = require("globals");

module.exports = [
  { ignores: ["node_modules/**", "build*/**", "**/build*/**"] },
  js.configs.recommended,
  {
    files: ["templates/**/*.html"],
    plugins: { html },
    languageOptions: {
      ecmaVersion: 2020,
      sourceType: "script",
      globals: { ...globals.browser, tramet: "readonly" },
    },
    rules: {
      "no-unused-vars": ["error", { args: "none", caughtErrors: "none" }],
      "no-control-regex": "off",
      "no-misleading-character-class": "off",
    },
  },
  {
    files: ["assets/js/**/*.js"],
    languageOptions: { ecmaVersion: 2020, sourceType: "script", globals: { ...globals.browser } },
    rules: { "no-unused-vars": ["error", { args: "none", caughtErrors: "none" }] },
  },
  {
    files: ["tests/**/*.js", "bench/**/*.js", "eslint.config.js"],
    // Browser tests and benchmarks hand functions to the page, which run there.
    languageOptions: { ecmaVersion: 2024, sourceType: "commonjs", globals: { ...globals.node, ...globals.browser } },
    rules: { "no-unused-vars": ["error", { args: "none", caughtErrors: "none" }] },
  },
];
