// A panel left running on its own: started with the desktop session and hidden, its server
// started without a click, a media server killed from outside back by itself, and Quit in
// the page ending it all.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { spawnSync } from "node:child_process";

import {
  appPath,
  childRecord,
  isRunning,
  launchAgain,
  makeAppCopy,
  makeHome,
  serverSettings,
  testChild,
  waitFor,
  xWindow,
} from "./harness.mjs";
import {
  logLines,
  pageText,
  panelFixture,
  pressPowerButton,
  showView,
  standinChildren,
  storeServerSettings,
  waitForLogLine,
  waitForPageText,
} from "./standin_support.mjs";

describe("left running", () => {
  const fixture = panelFixture();

  test("the command line: --version and refused arguments end at once, --hidden shows nothing", async () => {
    const version = spawnSync(appPath, ["--version"], { encoding: "utf8" });
    assert.deepEqual([version.status, version.stdout, version.stderr], [0, "xelvo-media-server 0.0.1\n", ""]);
    for (const args of [["--help"], ["--hidden", "now"]]) {
      const refused = spawnSync(appPath, args, { encoding: "utf8" });
      assert.deepEqual([refused.status, refused.stdout], [2, ""], args.join(" "));
      assert.equal(refused.stderr, "Usage: xelvo-media-server [--hidden | --version]\n", args.join(" "));
    }

    const home = makeHome("hidden");
    const session = await fixture.startPanel({ home, args: ["--hidden"] });
    await session.waitForPage();
    const shown = () => xWindow(fixture.display.display, "xelvo-media-server").filter((window) => window.viewable);
    assert.deepEqual(shown(), []);
    // The session's autostart while the panel runs: nothing shows.
    assert.deepEqual(await launchAgain([appPath, "--hidden"], { display: fixture.display.display, home }), { code: 0, signal: null });
    assert.deepEqual(shown(), []);
    assert.deepEqual(await launchAgain([appPath], { display: fixture.display.display, home }), { code: 0, signal: null });
    await waitFor("the window to be shown", () => shown().length === 1);
    await fixture.stopPanel();
  });

  test("a stand-in killed from outside is restarted and the page comes back Online", async () => {
    const home = makeHome("restart");
    const session = await fixture.startPanel({ home });
    await session.waitForPage();
    await storeServerSettings(session, await serverSettings(home), "10");
    await showView(session, "logs");
    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Online");
    const [first] = await waitFor("the stand-in", () => standinChildren(session.appPid).length === 1 && standinChildren(session.appPid));
    fixture.children.add(first);

    process.kill(first, "SIGKILL");
    await waitForLogLine(session, "the restart notice", (line) =>
      line.endsWith("MediaMTX stopped unexpectedly; restarting in 1 s."),
    );
    const [second] = await waitFor("a new stand-in", () => {
      const running = standinChildren(session.appPid).filter((pid) => pid !== first);
      return running.length === 1 && running;
    });
    fixture.children.add(second);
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
    // The next launch must be a first instance, not a handover to this one.
    await fixture.stopPanel();
  });
  test("the autostart switch writes and removes the entry; started with its server on open, the panel comes up Online; Quit in the page ends both", async () => {
    const home = makeHome("autostart");
    // A folder with a space, so the entry's Exec key must quote the program's path.
    const app = makeAppCopy("auto start", testChild);
    const entry = path.join(home.env.XDG_CONFIG_HOME, "autostart", "io.xelvo.MediaServer.desktop");
    let session = await fixture.startPanel({ home, binary: app });
    const clickSwitch = async (id) => session.click(await session.findCss(`label.tray-setting:has(#${id})`));
    const switchOn = (id) => session.execute(`return document.getElementById(arguments[0]).checked;`, id);

    await session.waitForPage();
    await storeServerSettings(session, await serverSettings(home), "10");
    assert.equal(await switchOn("autostart"), false);

    await clickSwitch("autostart");
    const text = await waitFor("the autostart entry", () => fs.existsSync(entry) && fs.readFileSync(entry, "utf8"));
    assert.ok(text.split("\n").includes(`Exec="${app}" --hidden`), text);
    assert.equal(fs.statSync(entry).mode & 0o777, 0o644);
    const validated = spawnSync("desktop-file-validate", [entry], { encoding: "utf8" });
    assert.equal(validated.status, 0, validated.stdout + validated.stderr);
    // The switch is the entry: a fresh page reads it back.
    await session.execute(`location.reload();`);
    await session.waitForPage();
    await waitFor("the switch to show the entry", () => switchOn("autostart"));

    await clickSwitch("autostart");
    await waitFor("the entry to be removed", () => !fs.existsSync(entry));
    assert.deepEqual(fs.readdirSync(path.dirname(entry)), [], "no temporary file is left");

    await clickSwitch("start-server-on-open");
    await waitFor("the choice to be stored", () =>
      session.execute(`return JSON.parse(localStorage.getItem("olvane-media-server-settings")).startServerOnOpen === true;`),
    );
    // The page reloaded above, and this one was no start of the program.
    assert.equal(await pageText(session, "status-text"), "Offline");

    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Online");
    const child = childRecord(app);
    const childPid = await waitFor("the server", () => child.pid());
    const configuration = await waitFor("the configuration path", () => child.read("config"));
    const quit = await session.findCss("#quit-button");
    // The application may end before the driver has answered the click; that it ended is
    // checked below.
    await session.click(quit).catch(() => {});
    await waitFor("the application to end", () => !session.appRunning());
    await waitFor("the server to be gone", () => !isRunning(childPid));
    assert.ok(!fs.existsSync(configuration), "the configuration file is deleted");
    await session.stop();

    fs.rmSync(path.join(path.dirname(app), "child-record"), { recursive: true, force: true });
    session = await fixture.startPanel({ home, binary: app });
    await session.waitForPage();
    await waitForPageText(session, "status-text", "Online");
    const started = await waitFor("the server started without a click", () => child.pid());
    assert.ok(isRunning(started));
    await fixture.stopPanel();
    await waitFor("the server to end with the panel", () => !isRunning(started));
  });
});
