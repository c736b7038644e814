// Drives the real application through WebKitWebDriver under Xvfb. Each test file runs inside
// its own private session bus (dbus-run-session, see CMakeLists.txt).
//
// Environment: XELVO_APP (the built executable), XELVO_RESOURCES (its resources folder).
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import readline from "node:readline";
import { fileURLToPath } from "node:url";

export const here = path.dirname(fileURLToPath(import.meta.url));
export const appPath = process.env.XELVO_APP;
export const resourcesPath = process.env.XELVO_RESOURCES;
const webDriverProgram = process.env.XELVO_WEBDRIVER || "/usr/bin/WebKitWebDriver";

// Generous: the machine may be a loaded 2-core one.
export const patience = 120_000;

export async function waitFor(what, check, timeout = patience) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export function temporaryFolder(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `xelvo-e2e-${name}-`));
}

export async function freePort() {
  const server = net.createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}

// One Xvfb for a test file; its number comes back through -displayfd.
export async function startDisplay() {
  const server = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"], {
    stdio: ["ignore", "ignore", "inherit", "pipe"],
  });
  let text = "";
  for await (const chunk of server.stdio[3]) {
    text += chunk;
    if (text.includes("\n")) break;
  }
  const display = `:${text.trim()}`;
  return {
    display,
    async stop() {
      server.kill("SIGTERM");
      if (server.exitCode === null) await once(server, "exit");
    },
  };
}

// A home of its own for one run of the application: data (local storage), cache, runtime
// (where the MediaMTX configuration file goes) and TMPDIR.
export function makeHome(name) {
  const root = temporaryFolder(name);
  const folders = {};
  for (const [key, sub] of [
    ["XDG_DATA_HOME", "data"],
    ["XDG_CACHE_HOME", "cache"],
    ["XDG_CONFIG_HOME", "config"],
    ["XDG_RUNTIME_DIR", "runtime"],
    ["TMPDIR", "tmp"],
    ["HOME", "home"],
  ]) {
    folders[key] = path.join(root, sub);
    fs.mkdirSync(folders[key], { mode: 0o700 });
  }
  return { root, env: folders };
}

// A copy of the executable in a folder of its own, with resources/ holding the template and
// the given `mediamtx` script as the test child.
export function makeAppCopy(name, mediamtxScript) {
  const root = temporaryFolder(name);
  const app = path.join(root, "xelvo-media-server");
  fs.copyFileSync(appPath, app);
  fs.chmodSync(app, 0o755);
  fs.mkdirSync(path.join(root, "resources"));
  fs.copyFileSync(path.join(resourcesPath, "mediamtx.yml"), path.join(root, "resources", "mediamtx.yml"));
  fs.writeFileSync(path.join(root, "resources", "mediamtx"), mediamtxScript, { mode: 0o755 });
  return app;
}

class WebDriverError extends Error {}

// A W3C WebDriver session with the application as its browser.
export class Session {
  // WebKitWebDriver picks a port for its link to the application by itself; on a busy
  // machine with several suites at once that can collide, and the session never comes up.
  // One more try with a fresh driver then; the first failure is still printed.
  static async start(options) {
    try {
      return await Session.#startOnce(options);
    } catch (error) {
      if (!(error instanceof WebDriverError) || !error.abandoned) throw error;
      console.error(`# retrying the WebDriver session once: ${error.message}`);
      await error.abandoned.stop();
      return Session.#startOnce(options);
    }
  }

  static async #startOnce({ display, home, binary = appPath, program = binary, extraEnv = {}, args = [] }) {
    const port = await freePort();
    const env = {
      ...process.env,
      ...home.env,
      DISPLAY: display,
      XELVO_AUTOMATION: "1",
      NO_AT_BRIDGE: "1",
      ...extraEnv,
    };
    const driver = spawn(webDriverProgram, [`--port=${port}`], {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    let driverLog = "";
    driver.stdout.on("data", (chunk) => (driverLog += chunk));
    driver.stderr.on("data", (chunk) => (driverLog += chunk));
    const base = `http://127.0.0.1:${port}`;
    await waitFor("WebKitWebDriver", async () => (await fetch(`${base}/status`)).ok);
    const session = new Session(base, driver, () => driverLog);
    let created;
    try {
      created = await session.request("POST", "/session", {
        capabilities: {
          alwaysMatch: { "webkitgtk:browserOptions": { binary, args } },
        },
      });
    } catch (error) {
      try {
        session.appPid = session.#findAppPid(program);
      } catch {}
      error.abandoned = session;
      throw error;
    }
    session.id = created.sessionId;
    session.appPid = session.#findAppPid(program);
    return session;
  }

  #app;

  constructor(base, driver, log) {
    this.base = base;
    this.driver = driver;
    this.log = log;
  }

  get appPid() {
    return this.#app?.pid;
  }

  set appPid(pid) {
    this.#app = pid === undefined ? undefined : new NotedProcess(pid);
  }

  async request(method, route, body) {
    let response;
    try {
      response = await fetch(`${this.base}${route}`, {
        method,
        headers: { "Content-Type": "application/json" },
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: AbortSignal.timeout(patience),
      });
    } catch (error) {
      throw new WebDriverError(`${method} ${route}: ${error.message}\n--- driver and application output:\n${this.log()}`);
    }
    const answer = await response.json();
    if (!response.ok) {
      throw new WebDriverError(`${method} ${route}: ${JSON.stringify(answer.value)}\n${this.log()}`);
    }
    return answer.value;
  }

  // The application runs under the driver, or under a wrapper the driver runs.
  #findAppPid(program) {
    const real = fs.realpathSync(program);
    const below = childrenOf(this.driver.pid);
    for (const child of [...below, ...below.flatMap(childrenOf)]) {
      try {
        if (fs.readlinkSync(`/proc/${child}/exe`) === real) return child;
      } catch {}
    }
    throw new Error("the application's process was not found under WebKitWebDriver");
  }

  route(suffix) {
    return `/session/${this.id}${suffix}`;
  }

  // Runs `body` (a function body) in the page with `args`; async bodies are awaited.
  execute(body, ...args) {
    return this.request("POST", this.route("/execute/sync"), {
      script: `return (async () => { ${body} })(...arguments);`,
      args,
    });
  }

  // The page's bridge: resolves with {ok, value} or {ok: false, error}.
  invoke(command, args) {
    return this.execute(
      `try { return { ok: true, value: await window.xelvo.invoke(arguments[0], arguments[1]) }; }
       catch (error) { return { ok: false, error }; }`,
      command,
      args,
    );
  }

  async waitForPage() {
    return waitFor("the page with its bridge", () =>
      this.execute(`return document.readyState === "complete" && typeof window.xelvo?.invoke === "function";`),
    );
  }

  url() {
    return this.request("GET", this.route("/url"));
  }

  title() {
    return this.request("GET", this.route("/title"));
  }

  async findCss(selector) {
    const found = await this.request("POST", this.route("/element"), { using: "css selector", value: selector });
    return Object.values(found)[0];
  }

  click(element) {
    return this.request("POST", this.route(`/element/${element}/click`), {});
  }

  appRunning() {
    return this.#app?.running() ?? false;
  }

  // Ends the session (the driver ends the application if it still runs) and the driver.
  async stop() {
    if (this.id) {
      await this.request("DELETE", this.route("")).catch(() => {});
      this.id = undefined;
    }
    // A driver ended by a signal keeps a null exit code: its exit has already been seen.
    if (this.driver.exitCode === null && this.driver.signalCode === null) {
      this.driver.kill("SIGTERM");
      await once(this.driver, "exit");
    }
    this.#app?.kill();
  }
}

// A later launch of the application on the same display and home, awaited: answers how it
// ended. One that has not ended within the time is killed, and shows as SIGKILL.
export async function launchAgain(command, { display, home }, timeout = 60_000) {
  const [program, ...args] = command;
  const launch = spawn(program, args, {
    env: { ...process.env, ...home.env, DISPLAY: display, NO_AT_BRIDGE: "1" },
    stdio: ["ignore", "inherit", "inherit"],
  });
  const timer = setTimeout(() => launch.kill("SIGKILL"), timeout);
  const [code, signal] = await once(launch, "exit");
  clearTimeout(timer);
  return { code, signal };
}

// Every running process of that program, wherever it was started from.
// With a display, only those on it: suites running at once share the built program.
export function processesOf(binary, display) {
  const real = fs.realpathSync(binary);
  return fs.readdirSync("/proc").filter((entry) => {
    if (!/^\d+$/.test(entry) || !isRunning(Number(entry))) return false;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== real) return false;
      return display === undefined || environmentOf(entry).get("DISPLAY") === display;
    } catch {
      return false;
    }
  });
}

// A process noted by its id and when it started: once it has ended, its id soon names another
// process (ids wrap at 32768 on our machines, and a test run starts thousands), which a kill
// by id alone would end instead.
export class NotedProcess {
  constructor(pid) {
    this.pid = pid;
    this.started = startTime(pid);
  }

  running() {
    return this.started !== undefined && startTime(this.pid) === this.started;
  }

  kill(signal = "SIGKILL") {
    if (!this.running()) return;
    try {
      process.kill(this.pid, signal);
    } catch {}
  }
}

// When a running process started, in clock ticks since boot; undefined once it has ended.
export function startTime(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    // The fields after the command name, which may itself hold spaces and parentheses: the
    // state first, the start time 20th.
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    return /^[ZX]$/.test(fields[0]) ? undefined : fields[19];
  } catch {
    return undefined;
  }
}

export function isRunning(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/^\d+ \(.*\) [ZX]/.test(stat);
  } catch {
    return false;
  }
}

// The environment a process started with, as a map.
export function environmentOf(pid) {
  const entries = fs.readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").filter(Boolean);
  return new Map(entries.map((entry) => [entry.slice(0, entry.indexOf("=")), entry.slice(entry.indexOf("=") + 1)]));
}

export function childrenOf(pid) {
  const result = [];
  let tasks = [];
  try {
    tasks = fs.readdirSync(`/proc/${pid}/task`);
  } catch {}
  for (const task of tasks) {
    try {
      result.push(
        ...fs.readFileSync(`/proc/${pid}/task/${task}/children`, "utf8").trim().split(/\s+/).filter(Boolean).map(Number),
      );
    } catch {}
  }
  return result;
}

export function commandName(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, "utf8").trim();
  } catch {
    return "";
  }
}

// The top-level X window with the given title: its size and whether it is shown.
export function xWindow(display, title) {
  const result = spawnSync("xwininfo", ["-root", "-tree"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  const windows = [];
  for (const line of result.stdout.split("\n")) {
    const match = /^\s+(0x[0-9a-f]+) "(.*)": \(.*\)\s+(\d+)x(\d+)\+/.exec(line);
    if (match && match[2] === title) windows.push({ id: match[1], width: Number(match[3]), height: Number(match[4]) });
  }
  for (const window of windows) {
    const info = spawnSync("xwininfo", ["-id", window.id], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
    window.viewable = /Map State: IsViewable/.test(info.stdout);
  }
  return windows;
}

// What the close button does: a WM_DELETE_WINDOW request to the shown window of that title.
export function closeWindow(display, title) {
  const shown = xWindow(display, title).filter((window) => window.viewable);
  if (shown.length !== 1) throw new Error(`expected one shown window "${title}", found ${shown.length}`);
  const result = spawnSync("/usr/bin/python3", [path.join(here, "x11_window.py"), "close", shown[0].id], {
    env: { ...process.env, DISPLAY: display },
    encoding: "utf8",
  });
  if (result.status !== 0) throw new Error(`could not close the window: ${result.stderr}`);
}

// A shell script that runs `app` (passing on what the driver gives it) and then records its
// exit status, which WebKitWebDriver does not tell. Start the session with the script as
// `binary` and `app` as `program`; exitStatus() is undefined until the application ended.
export function withExitStatus(app) {
  const folder = temporaryFolder("exit-status");
  const script = path.join(folder, "run-and-record");
  const status = path.join(folder, "status");
  fs.writeFileSync(script, `#!/bin/sh\n'${app}' "$@"\necho $? > '${status}'\n`, { mode: 0o755 });
  return {
    binary: script,
    program: app,
    exitStatus() {
      try {
        return fs.readFileSync(status, "utf8").trim();
      } catch {
        return undefined;
      }
    },
  };
}

// The window's WM_CLASS: its instance and class names.
export function wmClass(display, id) {
  const result = spawnSync("xprop", ["-id", id, "WM_CLASS"], { env: { ...process.env, DISPLAY: display }, encoding: "utf8" });
  const match = /WM_CLASS\(STRING\) = "(.*)", "(.*)"/.exec(result.stdout);
  if (!match) throw new Error(`no WM_CLASS on ${id}: ${result.stdout}${result.stderr}`);
  return [match[1], match[2]];
}

// Watches for the window asking the (absent) window manager to minimize it; start it before
// the action, and await `iconified()` after.
export async function watchIconify(display, id) {
  const watcher = spawn("/usr/bin/python3", [path.join(here, "x11_window.py"), "watch-iconify", id], {
    env: { ...process.env, DISPLAY: display },
    stdio: ["ignore", "pipe", "inherit"],
  });
  const lines = [];
  readline.createInterface({ input: watcher.stdout }).on("line", (line) => lines.push(line));
  await waitFor("the iconify watcher", () => lines.includes("ready"));
  return {
    iconified: (timeout) => waitFor(`window ${id} to ask to be minimized`, () => lines.includes("iconify"), timeout),
    stop: () => watcher.kill("SIGTERM"),
  };
}

export function checkCommandExists(invokeResult, command) {
  return !(invokeResult.ok === false && invokeResult.error === `Command ${command} not found`);
}

// The test child that stands in for MediaMTX: it records what it inherited into
// <its folder>/../child-record, says one line on each output, and runs until killed.
export const testChild = `#!/bin/sh
record="$(dirname "$0")/../child-record"
mkdir -p "$record"
printf '%s' "$WEBKIT_DISABLE_DMABUF_RENDERER" > "$record/dmabuf"
printf '%s' "$1" > "$record/config"
trap 'echo TERM >> "$record/signals"; exit 0' TERM
printf '%s' "$$" > "$record/pid"
echo "test child says hello"
echo "test child complains" >&2
while :; do sleep 1; done
`;

// A test child that serves the control API itself, as MediaMTX does: the backend sends its
// key only to a port that its own child holds. It listens on the generated configuration's
// apiAddress, answers every request 404 (running, nothing published), and appends each
// request's arrival time in milliseconds, one per line, to <its folder>/../api-arrivals.
export const controlApiChild = `#!${process.execPath}
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const arrivals = path.join(path.dirname(process.argv[1]), "..", "api-arrivals");
const port = Number(/^apiAddress: 127\\.0\\.0\\.1:(\\d+)$/m.exec(fs.readFileSync(process.argv[2], "utf8"))[1]);
http
  .createServer((request, response) => {
    if (request.url === "/v3/paths/get/dozuzuz") fs.appendFileSync(arrivals, Date.now() + "\\n");
    response.writeHead(404, { "Content-Type": "application/json" });
    response.end(JSON.stringify({ error: "path not found" }));
  })
  .listen(port, "127.0.0.1", () => console.log("control API listening"));
`;

// The arrival times that controlApiChild noted for the application copy `app`.
export function controlApiArrivals(app) {
  try {
    const text = fs.readFileSync(path.join(path.dirname(app), "api-arrivals"), "utf8");
    return text.split("\n").filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

export function childRecord(app) {
  const folder = path.join(path.dirname(app), "child-record");
  const read = (name) => {
    try {
      return fs.readFileSync(path.join(folder, name), "utf8");
    } catch {
      return undefined;
    }
  };
  return { pid: () => Number(read("pid")) || undefined, read };
}

export async function serverSettings(home) {
  const base64 = (text) => Buffer.from(text).toString("base64");
  return {
    webrtcPort: String(await freePort()),
    playbackPort: String(await freePort()),
    controlApiPort: String(await freePort()),
    outputDirectory: path.join(home.root, "recordings"),
    retentionGigabytes: "10",
    recordSegmentDuration: "10m",
    webAuth: `Basic ${base64("viewer:e2e-web-secret")}`,
    extensionAuth: `Basic ${base64("recorder:e2e-extension-secret")}`,
  };
}

// Subscribes to both backend events; they collect in window.__e2eEvents, each with the key
// order its payload had in the page (WebDriver's own serialisation does not keep it).
export function listenToEvents(session) {
  return session.execute(
    `window.__e2eEvents = [];
     for (const name of ["mediamtx-log", "mediamtx-state"]) {
       window.xelvo.listen(name, (payload) =>
         window.__e2eEvents.push({ name, payload, keys: typeof payload === "object" ? Object.keys(payload) : null }));
     }`,
  );
}

export function collectedEvents(session) {
  return session.execute(`return window.__e2eEvents;`);
}

// A German desktop's number locale ("1,5"), made with localedef in a folder of its own:
// Debian ships the locale's source but generates only the locales the admin chose. Answers
// the environment that puts it in force for numbers.
export function commaDecimalLocale() {
  const folder = temporaryFolder("locale");
  spawnSync("localedef", ["-i", "de_DE", "-f", "ISO-8859-1", path.join(folder, "xelvo_comma")], { encoding: "utf8" });
  const env = { LOCPATH: folder, LC_NUMERIC: "xelvo_comma" };
  const sample = spawnSync("/usr/bin/printf", ["%.1f", "1.5"], { env: { ...process.env, ...env }, encoding: "utf8" });
  if (sample.stdout !== "1,5") throw new Error(`the comma-decimal locale could not be made: ${sample.stderr}`);
  return env;
}
