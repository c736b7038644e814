// A panel left running on its own: started hidden, and a media server killed from outside
// comes back by itself.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";

import { spawnSync } from "node:child_process";

import { Session, appPath, launchAgain, makeHome, serverSettings, startDisplay, waitFor, xWindow } from "./harness.mjs";
import {
  killIfRunning,
  logLines,
  pressPowerButton,
  showView,
  standinChildren,
  storeServerSettings,
  waitForLogLine,
  waitForPageText,
} from "./standin_support.mjs";

describe("left running", () => {
  let display;
  let session;
  const children = new Set();

  before(async () => {
    display = await startDisplay();
  });

  after(async () => {
    await session?.stop();
    killIfRunning(children);
    await display?.stop();
  });

  test("the command line: --version and refused arguments end at once, --hidden shows nothing", async () => {
    const version = spawnSync(appPath, ["--version"], { encoding: "utf8" });
    assert.deepEqual([version.status, version.stdout, version.stderr], [0, "xelvo-media-server 0.0.1\n", ""]);
    for (const args of [["--help"], ["--hidden", "now"]]) {
      const refused = spawnSync(appPath, args, { encoding: "utf8" });
      assert.deepEqual([refused.status, refused.stdout], [2, ""], args.join(" "));
      assert.equal(refused.stderr, "Usage: xelvo-media-server [--hidden | --version]\n", args.join(" "));
    }

    const home = makeHome("hidden");
    session = await Session.start({ display: display.display, home, args: ["--hidden"] });
    await session.waitForPage();
    const shown = () => xWindow(display.display, "xelvo-media-server").filter((window) => window.viewable);
    assert.deepEqual(shown(), []);
    // The session's autostart while the panel runs: nothing shows.
    assert.deepEqual(await launchAgain([appPath, "--hidden"], { display: display.display, home }), { code: 0, signal: null });
    assert.deepEqual(shown(), []);
    assert.deepEqual(await launchAgain([appPath], { display: display.display, home }), { code: 0, signal: null });
    await waitFor("the window to be shown", () => shown().length === 1);
    await session.stop();
    session = undefined;
  });

  test("a stand-in killed from outside is restarted and the page comes back Online", async () => {
    const home = makeHome("restart");
    session = await Session.start({ display: display.display, home });
    await session.waitForPage();
    await storeServerSettings(session, await serverSettings(home), "10");
    await showView(session, "logs");
    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Online");
    const [first] = await waitFor("the stand-in", () => standinChildren(session.appPid).length === 1 && standinChildren(session.appPid));
    children.add(first);

    process.kill(first, "SIGKILL");
    await waitForLogLine(session, "the restart notice", (line) =>
      line.endsWith("MediaMTX stopped unexpectedly; restarting in 1 s."),
    );
    const [second] = await waitFor("a new stand-in", () => {
      const running = standinChildren(session.appPid).filter((pid) => pid !== first);
      return running.length === 1 && running;
    });
    children.add(second);
    await waitForPageText(session, "status-text", "Online");
    const lines = await logLines(session);
    const exited = lines.findIndex((line) => line.endsWith("MediaMTX exited with status signal: 9 (SIGKILL)."));
    assert.ok(exited >= 0, lines.join("\n"));
    assert.ok(lines.slice(exited).some((line) => line.endsWith("MediaMTX process started.")), lines.join("\n"));

    // The power button stops the restarted server for good.
    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Offline").catch(async (error) => {
      throw new Error(`${error.message}\n${(await logLines(session)).join("\n")}`);
    });
    await waitFor("the stand-in to end", () => standinChildren(session.appPid).length === 0);
  });
});
