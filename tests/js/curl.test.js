"use strict";

// The "Copy as curl" commands, run through a real shell where quoting matters.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const { loadModules } = require("./load-partial.js");

const curl = loadModules(["curl"]).use("curl");
const PAGE = "https://ops.example/admin";
const SOCK = "${DROVIK_SOCKET_DIR:-$HOME/drovik/var/sockets}/drovik_tramet/ui.sock";

// The words a POSIX shell makes of a command, with curl replaced by printf.
function words(command, env = {}) {
  const out = execFileSync("sh", ["-c", `curl() { printf '%s\\n' "$@"; }\n${command}`], { env: { PATH: process.env.PATH, HOME: "/home/op", ...env }, encoding: "utf8" });
  return out.split("\n").slice(0, -1);
}

describe("commands", () => {
  const cases = [
    { name: "GET through the page", spec: { method: "GET", route: "/v1/models" }, where: { page: PAGE },
      want: ["-sS", `${PAGE}/v1/models`] },
    { name: "POST with a body, the key as $KEY", spec: { method: "POST", route: "/v1/chat/completions", headers: ["Content-Type: application/json"], body: '{"a":"it\'s"}' },
      where: { page: PAGE, withKey: true }, env: { KEY: "sk-1" },
      want: ["-sS", `${PAGE}/v1/chat/completions`, "-H", "Content-Type: application/json", "-H", "Authorization: Bearer sk-1", "--data-binary", '{"a":"it\'s"}'] },
    { name: "a form upload with an output file", spec: { method: "POST", route: "/v1/audio/transcriptions", form: [{ name: "file", file: "a b.wav" }, { name: "model", value: "m" }], output: "out.json" },
      where: { page: PAGE }, want: ["-sS", `${PAGE}/v1/audio/transcriptions`, "-F", "file=@a b.wav", "-F", "model=m", "-o", "out.json"] },
    { name: "DELETE says its method", spec: { method: "DELETE", route: "/x" }, where: { page: PAGE }, want: ["-sS", "-X", "DELETE", `${PAGE}/x`] },
  ];
  for (const c of cases) {
    test(c.name, () => assert.deepEqual(words(curl.command(c.spec, c.where), c.env), c.want));
  }
  test("the key itself is never written", () => {
    const text = curl.command({ method: "GET", route: "/v1/models" }, { page: PAGE, withKey: true });
    assert.match(text, /\$KEY/);
    assert.doesNotMatch(text, /sk-/);
  });
});

describe("straight on the socket", () => {
  test("the socket path comes first, on its own line, and its variables expand", () => {
    const text = curl.command({ method: "GET", route: "/v1/models" }, { viaSocket: true, socketPath: SOCK, page: PAGE });
    assert.equal(text.split("\n")[0], `SOCK="${SOCK}"`);
    assert.deepEqual(words(text, { DROVIK_SOCKET_DIR: "/run/d" }), ["-sS", "--unix-socket", "/run/d/drovik_tramet/ui.sock", "http://localhost/v1/models"]);
  });
  const hostile = ['/tmp/a "b"/ui.sock', "/tmp/`touch x`/s", "/tmp/back\\slash", "/tmp/$(id)/s"];
  for (const path of hostile) {
    test(`a path like ${path} stays one word`, () => {
      const text = curl.command({ method: "GET", route: "/" }, { viaSocket: true, socketPath: path, page: PAGE });
      const got = words(text)[2];
      // Inside the double quotes, $(…) expands as the operator's variables do; backquotes and quotes do not.
      if (path.includes("$(")) assert.equal(got, path.replace("$(id)", execFileSync("id", { encoding: "utf8" }).trim()));
      else assert.equal(got, path);
    });
  }
});
