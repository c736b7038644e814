// The tray icon on a private session bus: a small StatusNotifierWatcher lets the indicator
// register, and its menu is read and clicked over com.canonical.dbusmenu.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";

import {
  Session,
  checkCommandExists,
  childRecord,
  closeWindow,
  collectedEvents,
  here,
  isRunning,
  listenToEvents,
  makeAppCopy,
  makeHome,
  serverSettings,
  startDisplay,
  testChild,
  waitFor,
  xWindow,
} from "./harness.mjs";

const trayHost = path.join(here, "tray_host.py");

function startWatcher() {
  const watcher = spawn("/usr/bin/python3", [trayHost, "watch"], { stdio: ["ignore", "pipe", "inherit"] });
  const lines = [];
  readline.createInterface({ input: watcher.stdout }).on("line", (line) => lines.push(line));
  return {
    ready: () => waitFor("the StatusNotifierWatcher", () => lines.includes("ready")),
    item: () =>
      waitFor("the tray icon to register", () => {
        const line = lines.find((entry) => entry.startsWith("{"));
        return line && JSON.parse(line);
      }),
    stop: () => watcher.kill("SIGTERM"),
  };
}

function tray(...args) {
  const result = spawnSync("/usr/bin/python3", [trayHost, ...args], { encoding: "utf8" });
  if (result.status !== 0) throw new Error(`tray_host.py ${args.join(" ")}: ${result.stderr}`);
  return result.stdout.trim() ? JSON.parse(result.stdout) : null;
}

describe("the tray icon", () => {
  let display;
  let watcher;
  let session;
  let item;
  let home;
  let app;

  before(async () => {
    display = await startDisplay();
    watcher = startWatcher();
    await watcher.ready();
    home = makeHome("tray");
    app = makeAppCopy("tray", testChild);
    session = await Session.start({ display: display.display, home, binary: app });
    await session.waitForPage();
    item = await watcher.item();
  });

  after(async () => {
    await session?.stop();
    watcher?.stop();
    await display?.stop();
  });

  const shownWindows = () => xWindow(display.display, "xelvo-media-server").filter((window) => window.viewable);

  test("has its identity and a menu of five entries with the storage line greyed out", () => {
    const { properties, entries } = tray("menu", item.service, item.path);
    assert.equal(properties.Id, "main-tray");
    assert.equal(properties.Title, "Olvane Media Server");
    assert.equal(properties.Status, "Active");
    assert.deepEqual(
      entries.map(({ type, label, enabled }) => (type === "separator" ? "separator" : { label, enabled })),
      [
        { label: entries[0].label, enabled: false },
        "separator",
        { label: "Show Media Server", enabled: true },
        "separator",
        { label: "Quit", enabled: true },
      ],
    );
    // The storage line starts as "Storage: calculating..." until the page's first
    // storage_status replaces it with a measurement.
    assert.match(entries[0].label, /^Storage: (calculating\.\.\.|[0-9.]+\/[0-9.]+ GB \(\d+%\))$/);
  });

  test("the storage line follows storage_status, which runs off the GUI thread", async () => {
    const settings = { outputDirectory: path.join(home.root, "measured"), retentionGigabytes: "20" };
    fs.mkdirSync(path.join(settings.outputDirectory, "dozuzuz"), { recursive: true });
    const answer = await session.invoke("storage_status", { settings });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    await waitFor("the new storage line", () => {
      const label = tray("menu", item.service, item.path).entries[0].label;
      if (label !== "Storage: 0.0/20.0 GB (0%)") throw new Error(`the line reads "${label}"`);
      return true;
    });
    assert.equal(tray("menu", item.service, item.path).entries[0].enabled, false);
  });

  test('with minimize to tray on, the close button only hides the window; events still reach the page; "Show Media Server" brings it back', async (t) => {
    assert.deepEqual(await session.invoke("set_minimize_to_tray", { enabled: true }), { ok: true, value: null });
    await listenToEvents(session);
    await waitFor("the window to be shown", () => shownWindows().length === 1);

    closeWindow(display.display, "xelvo-media-server");
    await waitFor("the window to hide", () => shownWindows().length === 0);
    assert.ok(session.appRunning());

    // The page keeps running hidden: a child started now still delivers its lines to it.
    const started = await session.invoke("start_server", { settings: await serverSettings(home) });
    if (checkCommandExists(started, "start_server")) {
      assert.deepEqual(started, { ok: true, value: null });
      await waitFor("the child's line while hidden", async () =>
        (await collectedEvents(session)).some((event) => event.payload?.message === "test child says hello"),
      );
    } else {
      t.diagnostic("start_server is not registered yet: events while hidden not checked");
    }

    tray("click", item.service, item.path, "Show Media Server");
    await waitFor("the window to come back", () => shownWindows().length === 1);
    if (checkCommandExists(started, "start_server")) {
      // The page's log view kept what arrived while hidden.
      assert.ok(await session.execute(`return document.body.textContent.includes("test child says hello");`));
    }
  });

  test('"Quit" ends the application and a running child, and keeps the configuration file', async (t) => {
    const child = childRecord(app);
    if (child.pid() === undefined) {
      t.skip("no child runs (start_server is not registered yet)");
      tray("click", item.service, item.path, "Quit");
      await waitFor("the application to end", () => !session.appRunning());
      return;
    }
    const childPid = child.pid();
    const configuration = child.read("config");
    assert.ok(isRunning(childPid));

    tray("click", item.service, item.path, "Quit");
    await waitFor("the application to end", () => !session.appRunning());
    await waitFor("the child to be gone", () => !isRunning(childPid));
    assert.equal(child.read("signals"), undefined);
    assert.ok(fs.existsSync(configuration));
  });
});
