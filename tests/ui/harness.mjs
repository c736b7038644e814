// Serves ui/ on loopback and opens it in Debian's Chromium with a fake bridge in place of
// the desktop shell's window.xelvo. The fake records every invoke and answers, fails or
// holds each command as a test tells it; tests emit backend events through it.

import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const uiDir = path.resolve(here, "../../ui");

// The shell serves the page under a policy like this one; serving it here too makes any
// inline script, inline style attribute or outside resource fail in the tests.
const contentSecurityPolicy =
  "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; font-src 'self'; media-src 'self' blob:; object-src 'none'; base-uri 'none'";

const routes = {
  "/": ["index.html", "text/html; charset=utf-8"],
  "/index.html": ["index.html", "text/html; charset=utf-8"],
  "/assets/app.css": ["app.css", "text/css; charset=utf-8"],
  "/assets/app.js": ["app.js", "text/javascript; charset=utf-8"],
};

// The page script's modules, served beside it as the shell serves them.
function moduleRoute(pathname) {
  const name = /^\/assets\/modules\/([a-z_]+\.js)$/.exec(pathname)?.[1];
  return name && [path.join("modules", name), "text/javascript; charset=utf-8"];
}

export async function startServer() {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url, "http://127.0.0.1");
    if (url.pathname === "/blank") {
      response.writeHead(200, { "content-type": "text/html; charset=utf-8" });
      response.end("<!doctype html><title>blank</title>");
      return;
    }
    const route = routes[url.pathname] ?? moduleRoute(url.pathname);
    if (!route) {
      response.writeHead(404).end();
      return;
    }
    const body = await readFile(path.join(uiDir, route[0]));
    response.writeHead(200, {
      "content-type": route[1],
      "content-security-policy": contentSecurityPolicy,
      "cache-control": "no-store",
    });
    response.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { origin: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

// Options: locale and timezoneId of the browser (British English in the local time zone
// unless a test asks for another).
export async function launchBrowser(options = {}) {
  const userDataDir = await mkdtemp(path.join(tmpdir(), "xelvo-ui-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.XELVO_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1100, height: 900 },
    locale: options.locale ?? "en-GB",
    timezoneId: options.timezoneId,
    timeout: 120_000,
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(userDataDir, { recursive: true, force: true });
    },
  };
}

// Runs in the page before its own script. `config.answers` maps a command to
// {value} or {error}; commands without an entry answer the defaults below. Calls of the
// commands in `config.hold` wait until the test settles them.
function installFakeBridge(config) {
  const defaults = {
    storage_status: { value: { usedBytes: 0, limitBytes: 10_000_000_000, recordedSeconds: null } },
    media_status: { value: { available: true, receiving: false, liveViewerCount: 0 } },
    server_status: { value: { running: false, settings: null } },
    connection_ip: { value: "127.0.0.1" },
  };
  const fake = {
    calls: [],
    answers: { ...defaults, ...(config.answers ?? {}) },
    held: new Set(config.hold ?? []),
    pending: [],
    listeners: {},
    violations: [],
    answer(command, answer) {
      this.answers[command] = answer;
    },
    hold(command) {
      this.held.add(command);
    },
    release(command) {
      this.held.delete(command);
    },
    // Settles the oldest held call of a command with {value} or {error}.
    settle(command, answer) {
      const index = this.pending.findIndex((call) => call.command === command);
      if (index < 0) throw new Error(`no held call of ${command}`);
      const [call] = this.pending.splice(index, 1);
      if ("error" in answer) call.reject(answer.error);
      else call.resolve(answer.value ?? null);
    },
    emit(event, payload) {
      for (const handler of this.listeners[event] ?? []) handler(payload);
    },
    callsOf(command) {
      return this.calls.filter((call) => call.command === command).map((call) => call.args);
    },
  };
  window.__fake = fake;
  document.addEventListener("securitypolicyviolation", (event) => {
    fake.violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.xelvo = {
    invoke(command, args) {
      fake.calls.push({ command, args: JSON.parse(JSON.stringify(args ?? null)) });
      return new Promise((resolve, reject) => {
        if (fake.held.has(command)) {
          fake.pending.push({ command, resolve, reject });
          return;
        }
        const answer = fake.answers[command] ?? { value: null };
        // Answers arrive asynchronously, as the shell's replies do, but without a timer,
        // so that they also arrive while a test holds the page's clock still.
        queueMicrotask(() => ("error" in answer ? reject(answer.error) : resolve(answer.value ?? null)));
      });
    },
    listen(event, handler) {
      (fake.listeners[event] ??= []).push(handler);
    },
  };
}

// Opens the page in a fresh tab. `storage` seeds local storage (values are written as
// given: strings stay raw so a test can store text that is not JSON). `visibility`
// Options: answers, hold (see installFakeBridge), viewport, clock (installs a fake clock).
export async function openPage(browser, origin, options = {}) {
  const page = await browser.context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  if (options.clock) {
    // The page's timers then fire only when the test runs the clock.
    await page.clock.install({ time: new Date("2026-03-01T12:00:00Z") });
    await page.clock.pauseAt(new Date("2026-03-01T12:00:01Z"));
  }
  await page.addInitScript(installFakeBridge, { answers: options.answers ?? {}, hold: options.hold ?? [] });
  await page.addInitScript(installVisibilitySwitch);
  await page.goto(`${origin}/blank`);
  await page.evaluate((storage) => {
    localStorage.clear();
    for (const [key, value] of Object.entries(storage)) {
      localStorage.setItem(key, typeof value === "string" ? value : JSON.stringify(value));
    }
  }, options.storage ?? {});
  page.on("pageerror", (error) => {
    (page.__errors ??= []).push(String(error));
  });
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => window.__fake.calls.some((call) => call.command === "connection_ip"));
  return page;
}

// Headless Chromium keeps every tab visible; this lets a test hide and show the page the
// way the window does when it goes to the tray and comes back.
function installVisibilitySwitch() {
  let state = "visible";
  Object.defineProperty(document, "visibilityState", { get: () => state, configurable: true });
  Object.defineProperty(document, "hidden", { get: () => state !== "visible", configurable: true });
  window.__setVisibility = (next) => {
    state = next;
    document.dispatchEvent(new Event("visibilitychange"));
  };
}

// The form's server settings on a first start, before anything is stored.
export const defaultSettings = {
  webrtcPort: "8889",
  playbackPort: "9996",
  controlApiPort: "10097",
  outputDirectory: "~/Videos/olvane",
  retentionGigabytes: "10",
  recordSegmentDuration: "10m",
};

export const fake = {
  calls: (page, command) => page.evaluate((c) => window.__fake.callsOf(c), command),
  allCalls: (page) => page.evaluate(() => window.__fake.calls),
  clearCalls: (page) => page.evaluate(() => (window.__fake.calls.length = 0)),
  answer: (page, command, answer) => page.evaluate(([c, a]) => window.__fake.answer(c, a), [command, answer]),
  hold: (page, command) => page.evaluate((c) => window.__fake.hold(c), command),
  release: (page, command) => page.evaluate((c) => window.__fake.release(c), command),
  settle: (page, command, answer) =>
    page.evaluate(([c, a]) => window.__fake.settle(c, a), [command, answer]),
  emit: (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]),
  pendingCount: (page, command) =>
    page.evaluate((c) => window.__fake.pending.filter((call) => call.command === c).length, command),
  violations: (page) => page.evaluate(() => window.__fake.violations),
};

export async function storedJson(page, key) {
  const text = await page.evaluate((k) => localStorage.getItem(k), key);
  return text === null ? null : JSON.parse(text);
}

export async function text(page, selector) {
  return (await page.locator(selector).textContent()) ?? "";
}

export async function waitForCalls(page, command, count) {
  await page.waitForFunction(
    ([c, n]) => window.__fake.callsOf(c).length >= n,
    [command, count],
    { timeout: 30_000 },
  );
  return fake.calls(page, command);
}

// Shared set-up for a test file: one server and one browser, a fresh tab per test.
export function useBrowser(browserOptions = {}) {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser(browserOptions);
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  env.open = (options) => openPage(env.browser, env.server.origin, options);
  return env;
}
