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
  controlApiArrivals,
  controlApiChild,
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

  // One panel runs per session bus: a panel an earlier test left running would take the new
  // launch over, so each launch ends the earlier ones first.
  async function launch(options) {
    for (const earlier of sessions) await earlier.stop();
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
    // The script engine runs without its JIT there, which keeps the idle page smaller.
    assert.equal(environmentOf(engine).get("JSC_useJIT"), "false");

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
    const privateFolder = path.join(home.env.XDG_RUNTIME_DIR, "io.xelvo.MediaServer");
    assert.equal(path.dirname(configuration), privateFolder);
    assert.equal(fs.statSync(privateFolder).mode & 0o777, 0o700);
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
        fs
          .readdirSync(path.join(home.env.XDG_RUNTIME_DIR, "io.xelvo.MediaServer"))
          .filter((name) => name.startsWith("olvane-mediamtx-")),
        [],
      );
    });
  }

  test("a burst of output reaches the page in order, in far fewer script calls than lines", async () => {
    const count = 3000;
    const home = makeHome("burst");
    const app = makeAppCopy("burst", `#!/bin/sh\nseq -f 'burst %.0f' 1 ${count}\nwhile :; do sleep 1; done\n`);
    const session = await launch({ home, binary: app });
    // Lines of one script call reach the listener before any microtask runs.
    await session.execute(
      `window.__burst = { messages: [], calls: 0, open: false };
       window.xelvo.listen("mediamtx-log", (log) => {
         const burst = window.__burst;
         if (!burst.open) {
           burst.open = true;
           burst.calls += 1;
           queueMicrotask(() => (burst.open = false));
         }
         if (log.message.startsWith("burst ")) burst.messages.push(log.message);
       });`,
    );
    assert.deepEqual(await session.invoke("start_server", { settings: await serverSettings(home) }), {
      ok: true,
      value: null,
    });
    const burst = await waitFor("the whole burst", async () => {
      const seen = await session.execute(`return window.__burst;`);
      return seen.messages.length >= count && seen;
    });
    assert.deepEqual(
      burst.messages,
      Array.from({ length: count }, (_, index) => `burst ${index + 1}`),
    );
    assert.ok(burst.calls <= count / 10, `${burst.calls} script calls for ${count} lines`);
  });

  test("the child inherits only standard input, output and error", async () => {
    // The child becomes a program that opens nothing, so its descriptors are exactly what it
    // inherited (the shell's own copy of its script is closed on exec).
    const app = makeAppCopy(
      "descriptors",
      `#!/bin/sh\nprintf '%s' "$$" > "$(dirname "$0")/../child-pid"\nexec sleep 100000\n`,
    );
    const home = makeHome("descriptors");
    const session = await launch({ home, binary: app });
    assert.deepEqual(await session.invoke("start_server", { settings: await serverSettings(home) }), {
      ok: true,
      value: null,
    });
    const pidFile = path.join(path.dirname(app), "child-pid");
    const childPid = await waitFor("the child", () => fs.existsSync(pidFile) && Number(fs.readFileSync(pidFile, "utf8")));
    // The name changes at exec, while the loader may still hold a library open; asleep, the
    // program has started and the loader is done.
    const state = () => fs.readFileSync(`/proc/${childPid}/stat`, "utf8").split(") ")[1][0];
    await waitFor("the child to sleep in sleep", () => commandName(childPid) === "sleep" && state() === "S");
    const descriptors = fs.readdirSync(`/proc/${childPid}/fd`).map((fd) => {
      let target = "";
      try {
        target = fs.readlinkSync(`/proc/${childPid}/fd/${fd}`);
      } catch {}
      return `${fd} ${target}`;
    });
    assert.deepEqual(
      descriptors.map((entry) => entry.split(" ")[0]).sort(),
      ["0", "1", "2"],
      descriptors.join(", "),
    );
  });

  test("lines arriving while the page is stalled queue no more than the page shows", async () => {
    const count = 12_000;
    const home = makeHome("stall");
    // The burst comes once the page is stalled, all of it while it is: the child waits for the
    // test to say so (a fixed wait lost the race on a loaded machine, the burst arriving first).
    const go = path.join(home.root, "stalled");
    const app = makeAppCopy(
      "stall",
      `#!/bin/sh\nwhile [ ! -e '${go}' ]; do sleep 0.05; done\nseq -f 'stall %.0f' 1 ${count}\nwhile :; do sleep 1; done\n`,
    );
    const session = await launch({ home, binary: app });
    await session.execute(
      `window.__stall = { all: 0, received: 0, last: "", dropped: 0 };
       window.xelvo.listen("mediamtx-log", (log) => {
         window.__stall.all += 1;
         if (!log.message.startsWith("stall ")) return;
         window.__stall.received += 1;
         window.__stall.last = log.message;
       });
       window.xelvo.listen("mediamtx-log-dropped", (count) => (window.__stall.dropped += count));`,
    );
    assert.deepEqual(await session.invoke("start_server", { settings: await serverSettings(home) }), {
      ok: true,
      value: null,
    });
    await session.execute(
      `setTimeout(() => {
         const end = Date.now() + 8000;
         while (Date.now() < end) {}
       }, 0);`,
    );
    fs.writeFileSync(go, "");
    const stall = await waitFor("the burst after the stall", async () => {
      const seen = await session.execute(`return window.__stall;`);
      return seen.last === `stall ${count}` && seen;
    });
    // Every line is either handed over or counted, and the queue held no more than the view.
    assert.ok(stall.dropped > 0, `${stall.received} lines handed over, none dropped`);
    assert.equal(stall.received + stall.dropped, count);
    const view = await session.execute(
      `const output = document.getElementById("log-output");
       return {
         note: output.querySelector(".log-omitted")?.textContent ?? null,
         lines: output.querySelectorAll(".log-line").length,
         last: [...output.querySelectorAll(".log-line")].at(-1).lastChild.textContent,
       };`,
    );
    assert.equal(view.lines, 10_000);
    assert.equal(view.last, ` stall ${count}`);
    assert.equal(view.note, `${stall.all + stall.dropped - 10_000} earlier lines not shown`);
  });

  test("the page comes back when its web process dies and talks to the running server again", async () => {
    const home = makeHome("crash");
    const app = makeAppCopy("crash", controlApiChild);
    const session = await launch({ home, binary: app });
    const settings = await serverSettings(home);
    // The page's media_status asks the running server's control API, which the test child
    // serves. WebDriver loses the page with its process, so the child's notes are the witness.
    const asks = () => controlApiArrivals(app).length;
    assert.deepEqual(await session.invoke("start_server", { settings }), { ok: true, value: null });
    const findWebProcess = () =>
      childrenOf(session.appPid).find((pid) => commandName(pid).startsWith("WebKitWebProces") && isRunning(pid));
    const first = await waitFor("WebKit's web process", findWebProcess);

    process.kill(first, "SIGKILL");
    await waitFor("a new web process", () => {
      const found = findWebProcess();
      return found !== undefined && found !== first;
    });
    const before = asks();
    await waitFor("the reloaded page to ask the running server", () => asks() > before);
    assert.match(session.log(), /the page's web process ended \(it crashed\); reloading/);
    assert.ok(session.appRunning());
  });
});
