// Hidden in the tray, the page must know it is hidden, so that its status polling slows from
// every 10 seconds to every 60. The polls are counted where they end up: requests to the
// media server's control API, here served by the test child itself. To see a 60-second
// spacing in seconds, the page's timers run twenty times faster: setInterval is wrapped so
// that it records the spacing the page asks for and schedules it at a twentieth.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import {
  Session,
  closeWindow,
  controlApiArrivals,
  controlApiChild,
  makeAppCopy,
  makeHome,
  serverSettings,
  startDisplay,
  waitFor,
  xWindow,
} from "./harness.mjs";
import { startTrayWatcher, trayHost } from "./tray_support.mjs";

const speedUp = 20;
// Enough ticks at either pace to take a median spacing from.
const hiddenWindowMs = (60_000 / speedUp) * 4;
const visibleWindowMs = (10_000 / speedUp) * 8;
// The page hears of a shown or hidden window within moments, even on a loaded machine.
const promptly = 20_000;

function medianSpacing(times) {
  const gaps = times.slice(1).map((time, index) => time - times[index]);
  gaps.sort((a, b) => a - b);
  return gaps[Math.floor(gaps.length / 2)];
}

async function pollsDuring(app, milliseconds) {
  const start = Date.now();
  await new Promise((resolve) => setTimeout(resolve, milliseconds));
  return controlApiArrivals(app).filter((time) => time >= start);
}

describe("the page's visibility and its polling", () => {
  let display;
  let watcher;
  let session;
  let item;
  let app;

  before(async () => {
    display = await startDisplay();
    watcher = startTrayWatcher();
    await watcher.ready();
    const home = makeHome("visibility");
    app = makeAppCopy("visibility", controlApiChild);
    session = await Session.start({ display: display.display, home, binary: app });
    await session.waitForPage();
    item = await watcher.item();
    const settings = await serverSettings(home);
    assert.deepEqual(await session.invoke("start_server", { settings }), { ok: true, value: null });
    assert.deepEqual(await session.invoke("set_minimize_to_tray", { enabled: true }), { ok: true, value: null });
    // With notifications off the backend's own watch asks nothing, so every request the
    // child sees is the page's.
    assert.deepEqual(await session.invoke("set_notifications", { enabled: false }), { ok: true, value: null });
    await session.execute(
      `const speedUp = arguments[0];
       const setIntervalAsBuilt = window.setInterval;
       window.__requestedSpacing = [];
       window.setInterval = (handler, milliseconds, ...rest) => {
         window.__requestedSpacing.push({ milliseconds, visibility: document.visibilityState });
         return setIntervalAsBuilt(handler, milliseconds / speedUp, ...rest);
       };`,
      speedUp,
    );
  });

  after(async () => {
    await session?.stop();
    watcher?.stop();
    await display?.stop();
  });

  const visibility = () => session.execute(`return document.visibilityState;`);
  const shownWindows = () => xWindow(display.display, "xelvo-media-server").filter((window) => window.viewable);

  test('closed to the tray the page is "hidden" and polls every 60 s; shown again, "visible" and every 10 s', async () => {
    assert.equal(await visibility(), "visible");

    closeWindow(display.display, "xelvo-media-server");
    await waitFor("the window to hide", () => shownWindows().length === 0);
    await waitFor('the page to be "hidden"', async () => (await visibility()) === "hidden", promptly);
    const hiddenPolls = await pollsDuring(app, hiddenWindowMs);

    trayHost("click", item.service, item.path, "Show Media Server");
    await waitFor("the window to come back", () => shownWindows().length === 1);
    await waitFor('the page to be "visible"', async () => (await visibility()) === "visible", promptly);
    const visiblePolls = await pollsDuring(app, visibleWindowMs);

    assert.deepEqual(await session.execute(`return window.__requestedSpacing;`), [
      { milliseconds: 60_000, visibility: "hidden" },
      { milliseconds: 10_000, visibility: "visible" },
    ]);
    // Back in the page's own seconds. A loaded machine only delays ticks, so the bounds are
    // wider above than below; each excludes the other pace.
    assert.ok(hiddenPolls.length >= 3, `${hiddenPolls.length} polls while hidden`);
    assert.ok(visiblePolls.length >= 3, `${visiblePolls.length} polls while shown`);
    const hiddenSpacing = (medianSpacing(hiddenPolls) * speedUp) / 1000;
    const visibleSpacing = (medianSpacing(visiblePolls) * speedUp) / 1000;
    assert.ok(hiddenSpacing > 50 && hiddenSpacing < 90, `hidden: a poll every ${hiddenSpacing} s`);
    assert.ok(visibleSpacing > 8 && visibleSpacing < 30, `shown: a poll every ${visibleSpacing} s`);
  });
});
