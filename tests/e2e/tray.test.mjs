// The tray icon on a private session bus: a small StatusNotifierWatcher lets the indicator
// register, and its menu is read and clicked over com.canonical.dbusmenu. The application
// runs under a comma-decimal number locale, as on a German desktop.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  Session,
  childRecord,
  closeWindow,
  collectedEvents,
  commaDecimalLocale,
  isRunning,
  listenToEvents,
  makeAppCopy,
  makeHome,
  serverSettings,
  startDisplay,
  testChild,
  waitFor,
  withExitStatus,
  xWindow,
} from "./harness.mjs";
import { startTrayWatcher, trayHost } from "./tray_support.mjs";

describe("the tray icon", () => {
  let display;
  let watcher;
  let session;
  let item;
  let home;
  let app;
  let run;
  let locale;
  const sessions = [];

  before(async () => {
    display = await startDisplay();
    watcher = startTrayWatcher();
    await watcher.ready();
    locale = commaDecimalLocale();
    home = makeHome("tray");
    // The page measures its default recordings directory ~/Videos/olvane at load; a file in
    // place of its dozuzuz folder makes that fail, so the tray keeps its first text.
    fs.mkdirSync(path.join(home.env.HOME, "Videos", "olvane"), { recursive: true });
    fs.writeFileSync(path.join(home.env.HOME, "Videos", "olvane", "dozuzuz"), "");
    app = makeAppCopy("tray", testChild);
    run = withExitStatus(app);
    session = await Session.start({ display: display.display, home, ...run, extraEnv: locale });
    sessions.push(session);
    await session.waitForPage();
    item = await watcher.item();
  });

  after(async () => {
    for (const each of sessions) await each.stop();
    watcher?.stop();
    await display?.stop();
  });

  const shownWindows = () => xWindow(display.display, "xelvo-media-server").filter((window) => window.viewable);

  test("has its identity and a menu of five entries with the storage line greyed out", async () => {
    // The page's first storage_status has answered (and failed) before the menu is read.
    await waitFor("the page's storage error", () =>
      session.execute(`return document.getElementById("storage-error").textContent.startsWith("Error: ");`),
    );
    const { properties, entries } = trayHost("menu", item.service, item.path);
    assert.equal(properties.Id, "main-tray");
    assert.equal(properties.Title, "Olvane Media Server");
    assert.equal(properties.Status, "Active");
    assert.deepEqual(
      entries.map(({ type, label, enabled }) => (type === "separator" ? "separator" : { label, enabled })),
      [
        { label: "Storage: calculating...", enabled: false },
        "separator",
        { label: "Show Media Server", enabled: true },
        "separator",
        { label: "Quit", enabled: true },
      ],
    );
  });

  test("the storage line follows storage_status, which runs off the GUI thread, with a decimal point whatever the locale", async () => {
    const settings = { outputDirectory: path.join(home.root, "measured"), retentionGigabytes: "20" };
    fs.mkdirSync(path.join(settings.outputDirectory, "dozuzuz"), { recursive: true });
    const answer = await session.invoke("storage_status", { settings });
    assert.equal(answer.ok, true, JSON.stringify(answer));
    await waitFor("the new storage line", () => {
      const label = trayHost("menu", item.service, item.path).entries[0].label;
      if (label !== "Storage: 0.0/20.0 GB (0%)") throw new Error(`the line reads "${label}"`);
      return true;
    });
    assert.equal(trayHost("menu", item.service, item.path).entries[0].enabled, false);
  });

  test('with minimize to tray on, the close button only hides the window; events still reach the page; "Show Media Server" brings it back', async () => {
    assert.deepEqual(await session.invoke("set_minimize_to_tray", { enabled: true }), { ok: true, value: null });
    await listenToEvents(session);
    await waitFor("the window to be shown", () => shownWindows().length === 1);

    closeWindow(display.display, "xelvo-media-server");
    await waitFor("the window to hide", () => shownWindows().length === 0);
    assert.ok(session.appRunning());

    // The page keeps running hidden: a child started now still delivers its lines to it.
    const started = await session.invoke("start_server", { settings: await serverSettings(home) });
    assert.deepEqual(started, { ok: true, value: null });
    await waitFor("the child's line while hidden", async () =>
      (await collectedEvents(session)).some((event) => event.payload?.message === "test child says hello"),
    );

    trayHost("click", item.service, item.path, "Show Media Server");
    await waitFor("the window to come back", () => shownWindows().length === 1);
    // The page's log view kept what arrived while hidden.
    assert.ok(await session.execute(`return document.body.textContent.includes("test child says hello");`));
  });

  test('"Quit" ends the application with status 0 and a child it started itself, deletes the configuration file and keeps local storage', async () => {
    // A child of this test's own, whatever the tests before it left running.
    assert.deepEqual(await session.invoke("stop_server", {}), { ok: true, value: null });
    const child = childRecord(app);
    fs.rmSync(path.join(path.dirname(app), "child-record"), { recursive: true, force: true });
    assert.deepEqual(await session.invoke("start_server", { settings: await serverSettings(home) }), {
      ok: true,
      value: null,
    });
    const childPid = await waitFor("the child's record", () => child.pid());
    const configuration = await waitFor("the configuration path", () => child.read("config"));
    assert.ok(isRunning(childPid));
    assert.ok(fs.existsSync(configuration));
    const kept = `kept through Quit ${Date.now()}`;
    await session.execute(`localStorage.setItem("xelvo-e2e-quit", arguments[0]);`, kept);

    trayHost("click", item.service, item.path, "Quit");
    await waitFor("the application to end", () => !session.appRunning());
    assert.equal(await waitFor("the exit status", () => run.exitStatus()), "0");
    await waitFor("the child to be gone", () => !isRunning(childPid));
    assert.equal(child.read("signals"), undefined);
    assert.ok(!fs.existsSync(configuration), "the configuration file is deleted");

    const again = await Session.start({ display: display.display, home, binary: app });
    sessions.push(again);
    await again.waitForPage();
    assert.equal(await again.execute(`return localStorage.getItem("xelvo-e2e-quit");`), kept);
  });
});
