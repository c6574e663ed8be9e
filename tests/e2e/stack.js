"use strict";

// The programs behind the admin panel for the browser test: the substitute Tramet server, the
// service, and an unprivileged nginx on loopback that mounts the service three ways: under
// /admin/ with the site snippet from deploy/nginx/, under /a/b/ on the same port, and at / on a
// second port. Everything lives in one temporary directory.

const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");

const ROOT = path.resolve(__dirname, "..", "..");
const BUILD_DIR = path.resolve(ROOT, process.env.TRAMET_UI_BUILD_DIR || "build");
const NGINX = process.env.TRAMET_E2E_NGINX || "/usr/sbin/nginx";
const CHROMIUM = process.env.TRAMET_E2E_CHROMIUM || "/usr/bin/chromium";

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

async function waitFor(what, check, timeoutMs = 10000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    let ok = false;
    try {
      ok = await check();
    } catch (err) {
      ok = false;
    }
    if (ok) return;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// One child process with its output kept in a log file of the temp directory.
class Child {
  constructor(name, file, args, options) {
    this.name = name;
    this.logPath = options.logPath;
    const log = fs.openSync(this.logPath, "a");
    this.proc = spawn(file, args, { env: options.env || process.env, stdio: ["ignore", log, log] });
    fs.closeSync(log);
    this.exited = new Promise((resolve) => {
      this.proc.once("exit", (code, signal) => resolve({ code, signal }));
    });
    this.running = true;
    this.exited.then(() => {
      this.running = false;
    });
  }

  log() {
    try {
      return fs.readFileSync(this.logPath, "utf8");
    } catch (err) {
      return "";
    }
  }

  async stop(signal = "SIGTERM") {
    if (!this.running) return this.exited;
    this.proc.kill(signal);
    const timer = setTimeout(() => {
      if (this.running) this.proc.kill("SIGKILL");
    }, 5000);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

function missingTools() {
  const missing = [];
  if (!fs.existsSync(CHROMIUM)) missing.push(`chromium (${CHROMIUM}; apt-get install chromium)`);
  if (!fs.existsSync(NGINX)) missing.push(`nginx (${NGINX}; apt-get install nginx-light)`);
  return missing;
}

function nginxConfig(dir, port, rootPort, uiSocket) {
  const userLine = process.getuid && process.getuid() === 0 ? "user root;" : "";
  return `${userLine}
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log warn;
events { worker_connections 256; }
http {
    access_log ${dir}/access.log;
    client_body_temp_path ${dir}/tmp/body;
    proxy_temp_path ${dir}/tmp/proxy;
    fastcgi_temp_path ${dir}/tmp/fastcgi;
    uwsgi_temp_path ${dir}/tmp/uwsgi;
    scgi_temp_path ${dir}/tmp/scgi;
    default_type application/octet-stream;
    upstream tramet_admin_ui {
        server unix:${uiSocket};
        keepalive 8;
    }
    server {
        listen 127.0.0.1:${port};
        server_name localhost;
        location = / { return 302 /admin/; }
        include ${path.join(ROOT, "deploy", "nginx", "tramet-admin.conf")};
        location /a/b/ {
            proxy_pass http://tramet_admin_ui/;
            proxy_set_header X-Forwarded-Prefix /a/b/;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
    server {
        listen 127.0.0.1:${rootPort};
        server_name localhost;
        location / {
            proxy_pass http://tramet_admin_ui;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
        }
    }
}
`;
}

class Stack {
  // options.fakeArgs: more arguments for the substitute Tramet server, such as --mode.
  constructor(options = {}) {
    this.fakeArgs = options.fakeArgs || [];
  }

  async start() {
    for (const bin of ["drovik_tramet_ui", "fake_tramet"]) {
      const p = path.join(BUILD_DIR, bin);
      if (!fs.existsSync(p)) {
        throw new Error(`${p} is missing: build it first, or point TRAMET_UI_BUILD_DIR at a build directory`);
      }
    }
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "tramet-e2e-"));
    this.socketDir = path.join(this.dir, "sockets");
    this.restSocket = path.join(this.socketDir, "drovik_tramet", "rest.sock");
    this.uiSocket = path.join(this.socketDir, "drovik_tramet", "ui.sock");
    this.env = { ...process.env, DROVIK_SOCKET_DIR: this.socketDir, NO_COLOR: "1" };

    await this.startFake(this.fakeArgs);

    await this.startUi();

    this.port = await freePort();
    this.rootPort = await freePort();
    const ngDir = path.join(this.dir, "nginx");
    fs.mkdirSync(path.join(ngDir, "tmp"), { recursive: true });
    fs.writeFileSync(path.join(ngDir, "nginx.conf"), nginxConfig(ngDir, this.port, this.rootPort, this.uiSocket));
    this.nginx = new Child("nginx", NGINX, ["-e", path.join(ngDir, "error.log"), "-p", ngDir, "-c", path.join(ngDir, "nginx.conf"), "-g", "daemon off;"], {
      logPath: path.join(this.dir, "nginx.out"),
      env: this.env,
    });
    this.origin = `http://127.0.0.1:${this.port}`;
    this.rootOrigin = `http://127.0.0.1:${this.rootPort}`;
    await waitFor("nginx to answer", async () => {
      if (!this.nginx.running) throw new Error("nginx exited");
      const r = await fetch(`${this.origin}/admin/health`);
      return r.status === 200;
    });
    return this;
  }

  // (Re)starts the substitute Tramet server, with extra flags such as ["--mode", "delay_ms=600000"]
  // for a backend that accepts calls and never answers. Each start has a log file of its own.
  async startFake(args = []) {
    if (this.fake && this.fake.running) await this.fake.stop();
    this.fakeStarts = (this.fakeStarts || 0) + 1;
    this.fake = new Child("fake_tramet", path.join(BUILD_DIR, "fake_tramet"), ["--socket", this.restSocket, ...args], {
      logPath: path.join(this.dir, `fake_tramet-${this.fakeStarts}.log`),
      env: this.env,
    });
    await waitFor("fake_tramet to listen", () => /listening on unix:/.test(this.fake.log()));
  }

  // (Re)starts the service; each start has a log file of its own.
  async startUi() {
    if (this.ui && this.ui.running) await this.ui.stop();
    this.uiStarts = (this.uiStarts || 0) + 1;
    this.ui = new Child("drovik_tramet_ui", path.join(BUILD_DIR, "drovik_tramet_ui"), [], {
      logPath: path.join(this.dir, `drovik_tramet_ui-${this.uiStarts}.log`),
      env: this.env,
    });
    await waitFor("the service's socket", () => fs.existsSync(this.uiSocket) && /Tramet UI: unix:/.test(this.ui.log()));
  }

  logs() {
    const out = [];
    for (const c of [this.fake, this.ui, this.nginx]) if (c) out.push(`--- ${c.name}\n${c.log()}`);
    try {
      out.push(`--- nginx error.log\n${fs.readFileSync(path.join(this.dir, "nginx", "error.log"), "utf8")}`);
    } catch (err) {
      /* no log yet */
    }
    return out.join("\n");
  }

  async stop() {
    for (const c of [this.nginx, this.ui, this.fake]) if (c) await c.stop();
    if (this.dir && !process.env.TRAMET_E2E_KEEP) fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { Stack, missingTools, waitFor, sleep, ROOT, BUILD_DIR, CHROMIUM };
