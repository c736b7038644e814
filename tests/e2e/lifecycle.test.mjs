// Start and end of the application: local storage across a restart, the environment it
// hands to WebKit and to MediaMTX, events from a running child, the close button, and the
// signals that end it in order.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import {
  Session,
  appPath,
  childRecord,
  childrenOf,
  closeWindow,
  collectedEvents,
  commandName,
  environmentOf,
  isRunning,
  listenToEvents,
  makeAppCopy,
  makeHome,
  serverSettings,
  startDisplay,
  testChild,
  waitFor,
  withExitStatus,
} from "./harness.mjs";

describe("the application's life", () => {
  let display;
  const sessions = [];

  before(async () => {
    display = await startDisplay();
  });

  after(async () => {
    for (const session of sessions) await session.stop();
    await display?.stop();
  });

  async function launch(options) {
    const session = await Session.start({ display: display.display, ...options });
    sessions.push(session);
    await session.waitForPage();
    return session;
  }

  test("local storage survives a restart", async () => {
    const home = makeHome("storage");
    const run = withExitStatus(appPath);
    const first = await launch({ home, ...run });
    const value = `kept ${Date.now()}`;
    await first.execute(`localStorage.setItem("xelvo-e2e-entry", arguments[0]);`, value);
    closeWindow(display.display, "xelvo-media-server");
    await waitFor("the first run to end", () => !first.appRunning());
    assert.equal(await waitFor("the exit status", () => run.exitStatus()), "0");

    const second = await launch({ home });
    assert.equal(await second.execute(`return localStorage.getItem("xelvo-e2e-entry");`), value);
    assert.ok(fs.readdirSync(path.join(home.env.XDG_DATA_HOME, "io.xelvo.MediaServer")).length > 0);
    closeWindow(display.display, "xelvo-media-server");
    await waitFor("the second run to end", () => !second.appRunning());
  });

  test("a running child: its events reach the page, its environment, and the close button ends it", async () => {
    const home = makeHome("child");
    const app = makeAppCopy("child", testChild);
    const child = childRecord(app);
    const run = withExitStatus(app);
    const session = await launch({ home, ...run, extraEnv: { WEBKIT_DISABLE_DMABUF_RENDERER: "0" } });

    // The user's "0" is replaced by "1" inside the process: its web engine processes, which
    // inherit the environment it has after start-up, show it.
    const engine = await waitFor("WebKit's web process", () =>
      childrenOf(session.appPid).find((pid) => commandName(pid).startsWith("WebKitWebProces")),
    );
    assert.equal(environmentOf(engine).get("WEBKIT_DISABLE_DMABUF_RENDERER"), "1");

    await listenToEvents(session);
    const started = await session.invoke("start_server", { settings: await serverSettings(home) });
    assert.deepEqual(started, { ok: true, value: null });

    const events = await waitFor("the child's events", async () => {
      const seen = await collectedEvents(session);
      const logs = seen.filter((event) => event.name === "mediamtx-log").map((event) => event.payload);
      const hello = logs.some((log) => log.message === "test child says hello" && log.kind === "notice");
      const complaint = logs.some((log) => log.message === "test child complains" && log.kind === "error");
      return hello && complaint && seen;
    });
    assert.deepEqual(
      events.filter((event) => event.name === "mediamtx-state").map((event) => event.payload),
      [true],
    );
    for (const event of events.filter((event) => event.name === "mediamtx-log")) {
      assert.deepEqual(event.keys, ["message", "kind"]);
    }

    const childPid = await waitFor("the child's record", () => child.pid());
    assert.equal(child.read("dmabuf"), "1");
    const configuration = child.read("config");
    assert.equal(path.dirname(configuration), home.env.TMPDIR);
    assert.ok(fs.existsSync(configuration));

    // Minimize to tray is off: the close button ends the application, and SIGKILL ends the
    // child before it (a SIGTERM would have been recorded); its credentials file goes too.
    closeWindow(display.display, "xelvo-media-server");
    await waitFor("the application to end", () => !session.appRunning());
    await waitFor("the child to be gone", () => !isRunning(childPid));
    assert.equal(child.read("signals"), undefined);
    assert.ok(!fs.existsSync(configuration), "the configuration file is deleted");
    assert.equal(await waitFor("the exit status", () => run.exitStatus()), "0");
  });

  for (const signal of ["SIGTERM", "SIGINT", "SIGHUP"]) {
    test(`${signal} ends the application as "Quit" does`, async () => {
      const home = makeHome(signal);
      const app = makeAppCopy(signal, testChild);
      const child = childRecord(app);
      const run = withExitStatus(app);
      const session = await launch({ home, ...run });
      assert.deepEqual(await session.invoke("start_server", { settings: await serverSettings(home) }), {
        ok: true,
        value: null,
      });
      const childPid = await waitFor("the child's record", () => child.pid());
      const configuration = await waitFor("the configuration path", () => child.read("config"));
      assert.ok(fs.existsSync(configuration));

      process.kill(session.appPid, signal);
      await waitFor("the application to end", () => !session.appRunning());
      assert.equal(await waitFor("the exit status", () => run.exitStatus()), "0");
      await waitFor("the child to be gone", () => !isRunning(childPid));
      // Killed by the exit handling, not left to the parent-death signal.
      assert.equal(child.read("signals"), undefined);
      assert.ok(!fs.existsSync(configuration), "the configuration file is deleted");
      assert.deepEqual(
        fs.readdirSync(home.env.TMPDIR).filter((name) => name.startsWith("olvane-mediamtx-")),
        [],
      );
    });
  }
});
