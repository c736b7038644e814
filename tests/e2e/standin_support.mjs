// Helpers for the end-to-end tests of the stand-in media server through the real
// application: what a file's tests share and leave running, the page's own controls and texts,
// the default ports, and the stand-in child.
import assert from "node:assert/strict";
import dgram from "node:dgram";
import { once } from "node:events";
import net from "node:net";
import { after, before } from "node:test";

import { NotedProcess, Session, childrenOf, commandName, isRunning, startDisplay, waitFor } from "./harness.mjs";
import { Browser, PageServer, browserWorkdir, onlyLoopback } from "./standin_browser.mjs";

// What the page starts with when nothing is stored.
export const defaultPorts = { webrtc: 8889, playback: 9996, controlApi: 10097 };

async function tcpTaken(port, host) {
  const server = net.createServer();
  server.listen({ port, host, exclusive: true });
  try {
    await Promise.race([once(server, "listening"), once(server, "error").then(([error]) => Promise.reject(error))]);
  } catch (error) {
    return error.code === "EADDRINUSE" || error.code === "EACCES";
  }
  server.close();
  await once(server, "close");
  return false;
}

async function udpTaken(port) {
  const socket = dgram.createSocket("udp4");
  try {
    await new Promise((resolve, reject) => {
      socket.once("error", reject);
      socket.bind(port, "0.0.0.0", resolve);
    });
  } catch (error) {
    return error.code === "EADDRINUSE" || error.code === "EACCES";
  }
  socket.close();
  return false;
}

// The ports among the defaults that something else holds: the WebRTC port is TCP for WHIP
// and WHEP and UDP for ICE; the other two are TCP.
export async function takenDefaultPorts() {
  const taken = [];
  for (const port of Object.values(defaultPorts)) {
    if (await tcpTaken(port, "0.0.0.0")) taken.push(`${port}/tcp`);
  }
  if (await udpTaken(defaultPorts.webrtc)) taken.push(`${defaultPorts.webrtc}/udp`);
  return taken;
}

// Holds a TCP port on every IPv4 address until released.
export async function holdPort(port) {
  const server = net.createServer((socket) => socket.destroy());
  server.listen({ port, host: "0.0.0.0", exclusive: true });
  await once(server, "listening");
  return {
    async release() {
      server.close();
      await once(server, "close");
    },
  };
}

export function pageText(session, id) {
  return session.execute(`return document.getElementById(arguments[0]).textContent;`, id);
}

export function waitForPageText(session, id, expected, timeout) {
  return waitFor(
    `"${expected}" in #${id}`,
    async () => {
      const text = await pageText(session, id);
      return text === expected ? text : false;
    },
    timeout,
  );
}

// The log view's lines as the page shows them, each "<time> <message>".
export function logLines(session) {
  return session.execute(
    `return [...document.querySelectorAll("#log-output .log-line")].map((line) => line.textContent);`,
  );
}

export function waitForLogLine(session, what, predicate, timeout) {
  return waitFor(
    what,
    async () => {
      const lines = await logLines(session);
      return lines.some(predicate) ? lines : false;
    },
    timeout,
  );
}

export async function pressPowerButton(session) {
  await waitFor("the power button to be enabled", () =>
    session.execute(`return !document.getElementById("power-button").disabled;`),
  );
  await session.click(await session.findCss("#power-button"));
}

export async function showView(session, view) {
  await session.click(await session.findCss(`.tab-button[data-view="${view}"]`));
}

// The keys the page keeps in its local storage and hands to the server.
export async function storedAuthKeys(session) {
  const text = await session.execute(`return localStorage.getItem("olvane-media-server-auth-keys");`);
  return JSON.parse(text);
}

// The running `mediamtx` children of the application.
export function standinChildren(appPid) {
  return childrenOf(appPid).filter((pid) => commandName(pid) === "mediamtx" && isRunning(pid));
}

// The processes a test noted, ended together when it is over; one that has ended meanwhile is
// left alone, and so is whatever now has its id.
export class NotedProcesses {
  #processes = [];

  add(pid) {
    this.#processes.push(new NotedProcess(pid));
  }

  killRunning() {
    for (const noted of this.#processes) noted.kill();
  }
}

// What the tests of one describe block share, set up before them: an X display, and with
// `media` the server of the browsers' client page (media tests run only in the loopback-only
// network namespace, so there it refuses to start anywhere else). The tests start and stop the
// panel and open browsers through it and note in it the stand-in `children` they see; after
// them whatever still runs is ended, the browsers first and the display last.
export function panelFixture({ media = false } = {}) {
  const browsers = [];
  let workdir;
  const fixture = {
    display: undefined,
    pages: undefined,
    session: undefined,
    children: new NotedProcesses(),
    async startPanel(options) {
      fixture.session = await Session.start({ display: fixture.display.display, ...options });
      return fixture.session;
    },
    async stopPanel() {
      await fixture.session?.stop();
      fixture.session = undefined;
    },
    // A browser on the client page with `query` (see PageServer.pageUrl).
    openBrowser(query) {
      workdir ??= browserWorkdir();
      const browser = new Browser(fixture.pages.pageUrl(query), workdir);
      browsers.push(browser);
      return browser;
    },
  };
  before(async () => {
    if (media) assert.ok(onlyLoopback(), "refusing to run: this network namespace has more than loopback");
    fixture.display = await startDisplay();
    if (media) fixture.pages = await PageServer.start();
  });
  after(async () => {
    for (const browser of browsers) await browser.kill();
    await fixture.stopPanel();
    fixture.children.killRunning();
    await fixture.pages?.close();
    await fixture.display?.stop();
  });
  return fixture;
}

// Stores the server settings the page's form restores (the keys stay the page's own) and
// reloads the page so that they are in force, with the given storage limit.
export async function storeServerSettings(session, settings, retentionGigabytes) {
  const stored = {
    webrtcPort: settings.webrtcPort,
    playbackPort: settings.playbackPort,
    controlApiPort: settings.controlApiPort,
    outputDirectory: settings.outputDirectory,
    retentionGigabytes,
    recordSegmentDuration: settings.recordSegmentDuration,
  };
  await session.execute(`localStorage.setItem("olvane-media-server-settings", arguments[0]); location.reload();`, JSON.stringify(stored));
  await waitFor("the page with the stored settings", () =>
    session.execute(
      `return document.getElementById("retention-gigabytes")?.value === arguments[0] && typeof window.xelvo?.invoke === "function";`,
      retentionGigabytes,
    ),
  );
}
