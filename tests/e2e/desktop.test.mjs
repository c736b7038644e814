// What a desktop user expects beyond the window itself: one panel per session, a window the
// desktop can group with its launcher, and a window that stays within reach where the desktop
// has no tray to bring it back from.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  Session,
  appPath,
  childRecord,
  closeWindow,
  isRunning,
  launchAgain,
  makeAppCopy,
  makeHome,
  processesOf,
  serverSettings,
  startDisplay,
  testChild,
  waitFor,
  watchIconify,
  wmClass,
  xWindow,
} from "./harness.mjs";
import { startTrayWatcher, trayHost } from "./tray_support.mjs";

const title = "xelvo-media-server";
const noHostLine = "no status-notifier host on the session bus";
const hostAppearedLine = "a status-notifier host appeared on the session bus";
const hostLeftLine = "the status-notifier host left the session bus";

function occurrences(text, line) {
  return text.split("\n").filter((entry) => entry.includes(line)).length;
}

describe("on the desktop", () => {
  let display;
  let watcher;
  let session;

  before(async () => {
    display = await startDisplay();
  });

  after(async () => {
    await session?.stop();
    await watcher?.stop();
    await display?.stop();
  });

  const shown = () => xWindow(display.display, title).filter((window) => window.viewable);

  test("a second launch presents the running panel's window and ends with status 0", async () => {
    watcher = startTrayWatcher();
    await watcher.ready();
    const home = makeHome("single");
    session = await Session.start({ display: display.display, home });
    await session.waitForPage();
    const item = await watcher.item();

    // The desktop file's name: what the window manager groups the window under.
    const [window] = await waitFor("the shown window", () => shown().length === 1 && shown());
    assert.deepEqual(wmClass(display.display, window.id), ["io.xelvo.MediaServer", "io.xelvo.MediaServer"]);

    assert.deepEqual(await session.invoke("set_minimize_to_tray", { enabled: true }), { ok: true, value: null });
    closeWindow(display.display, title);
    await waitFor("the window to hide in the tray", () => shown().length === 0);

    assert.deepEqual(await launchAgain([appPath], { display: display.display, home }), { code: 0, signal: null });
    await waitFor("the first window to be shown again", () => shown().length === 1);
    assert.deepEqual(processesOf(appPath, display.display), [String(session.appPid)]);

    trayHost("click", item.service, item.path, "Quit");
    await waitFor("the panel to end", () => !session.appRunning());
    await session.stop();
    session = undefined;
    await watcher.stop();
    watcher = undefined;
  });

  test("without a status-notifier host, a close with minimize to tray on minimizes the window and says why once; a host coming and going is followed", async () => {
    // Whatever the test before left running.
    await session?.stop();
    await watcher?.stop();
    watcher = undefined;
    const home = makeHome("no-host");
    const app = makeAppCopy("no-host", testChild);
    session = await Session.start({ display: display.display, home, binary: app });
    await session.waitForPage();
    await waitFor("the missing host to be reported", () => session.log().includes(noHostLine));
    assert.deepEqual(await session.invoke("set_minimize_to_tray", { enabled: true }), { ok: true, value: null });
    assert.deepEqual(await session.invoke("start_server", { settings: await serverSettings(home) }), {
      ok: true,
      value: null,
    });
    const childPid = await waitFor("the child", () => childRecord(app).pid());

    const closeAndExpectMinimized = async () => {
      const [window] = shown();
      const iconify = await watchIconify(display.display, window.id);
      try {
        closeWindow(display.display, title);
        await iconify.iconified();
      } finally {
        iconify.stop();
      }
      assert.equal(shown().length, 1, "the window is not hidden");
      assert.ok(session.appRunning());
      assert.ok(isRunning(childPid), "the server keeps running");
    };

    await closeAndExpectMinimized();
    await closeAndExpectMinimized();

    watcher = startTrayWatcher();
    await watcher.ready();
    await waitFor("the new host to be noticed", () => session.log().includes(hostAppearedLine));
    const item = await watcher.item();
    closeWindow(display.display, title);
    await waitFor("the window to hide in the tray", () => shown().length === 0);
    trayHost("click", item.service, item.path, "Show Media Server");
    await waitFor("the window back from the tray", () => shown().length === 1);

    await watcher.stop();
    watcher = undefined;
    await waitFor("the host's leaving to be noticed", () => session.log().includes(hostLeftLine));
    await closeAndExpectMinimized();

    assert.equal(occurrences(session.log(), noHostLine), 1, session.log());
    assert.equal(occurrences(session.log(), hostAppearedLine), 1, session.log());
    assert.equal(occurrences(session.log(), hostLeftLine), 1, session.log());
  });
});
