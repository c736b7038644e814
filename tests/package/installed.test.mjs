// The Debian package on the machine: installed the way a user installs a downloaded package,
// the installed program driven through WebKitWebDriver starting and stopping its stand-in
// from the page, started again from its menu entry the way a desktop starts it, and removed,
// leaving nothing behind but the user's own data.
//
// Environment: XELVO_DEB (the package). Installing needs root: as root, or sudo without a
// password.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { once } from "node:events";
import { after, before, describe, test } from "node:test";

import {
  Session,
  closeWindow,
  freePort,
  isRunning,
  launchAgain,
  makeHome,
  processesOf,
  startDisplay,
  waitFor,
  wmClass,
  xWindow,
} from "../e2e/harness.mjs";
import { pressPowerButton, standinChildren, waitForPageText } from "../e2e/standin_support.mjs";

const deb = process.env.XELVO_DEB;
const packageName = "xelvo-media-server";
const installedProgram = "/usr/bin/xelvo-media-server";
const privateDir = "/usr/lib/xelvo-media-server";
const desktopFile = "/usr/share/applications/io.xelvo.MediaServer.desktop";
const title = "xelvo-media-server";

function asRoot(...command) {
  const [program, args] = process.getuid() === 0 ? [command[0], command.slice(1)] : ["sudo", ["-n", ...command]];
  const result = spawnSync(program, args, { encoding: "utf8", env: { ...process.env, DEBIAN_FRONTEND: "noninteractive" } });
  if (result.status !== 0) throw new Error(`${command.join(" ")}: ${result.stdout}${result.stderr}`);
  return result.stdout;
}

function installed() {
  const result = spawnSync("dpkg-query", ["-W", "-f=${Status}", packageName], { encoding: "utf8" });
  return result.status === 0 && result.stdout === "install ok installed";
}

// Other runs of the package installer on this machine wait for each other rather than fail.
const aptLock = ["-o", "DPkg::Lock::Timeout=120"];

// What the package put on the machine: its files and links (directories may be shared).
function packagePaths() {
  const listing = spawnSync("dpkg-deb", ["--contents", deb], { encoding: "utf8" }).stdout;
  return listing
    .split("\n")
    .filter((line) => /^[-l]/.test(line))
    .map((line) => line.replace(/^.*? \.\//, "/").replace(/ -> .*$/, ""));
}

// Processes of the installed program, wherever they were started from.
const panels = () => processesOf(installedProgram);

// A desktop starting the menu entry: GLib's launcher reads the file and runs its Exec line.
function launchMenuEntry(home, display) {
  const launcher = spawn("gio", ["launch", desktopFile], {
    env: { ...process.env, ...home.env, DISPLAY: display, NO_AT_BRIDGE: "1" },
    stdio: ["ignore", "inherit", "inherit"],
  });
  return once(launcher, "exit");
}

function execLine() {
  const line = fs.readFileSync(desktopFile, "utf8").split("\n").find((entry) => entry.startsWith("Exec="));
  return line.slice("Exec=".length);
}

describe("the installed package", () => {
  let display;
  let session;
  const homes = [];

  before(async () => {
    assert.ok(deb && fs.existsSync(deb), `no package at ${deb}`);
    assert.ok(!fs.existsSync(installedProgram), `${installedProgram} exists before the package is installed`);
    asRoot("apt-get", "install", "-y", "-qq", ...aptLock, "--no-install-recommends", path.resolve(deb));
    display = await startDisplay();
  });

  after(async () => {
    await session?.stop();
    await display?.stop();
    if (installed()) asRoot("apt-get", "purge", "-y", "-qq", ...aptLock, packageName);
  });

  test("runs from /usr/bin under WebKitWebDriver and starts and stops its stand-in from the page", async () => {
    const home = makeHome("installed");
    homes.push(home);
    session = await Session.start({ display: display.display, home, binary: installedProgram });
    await session.waitForPage();

    // Free ports rather than the defaults, which another program on the machine may hold.
    await session.execute(
      `for (const [id, value] of Object.entries(arguments[0])) {
         const input = document.getElementById(id);
         input.value = value;
         input.dispatchEvent(new Event("input", { bubbles: true }));
         input.dispatchEvent(new Event("change", { bubbles: true }));
       }`,
      {
        "webrtc-port": String(await freePort()),
        "playback-port": String(await freePort()),
        "control-api-port": String(await freePort()),
        "output-directory": path.join(home.root, "recordings"),
      },
    );
    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Online");
    const [child] = await waitFor("the stand-in", () => {
      const children = standinChildren(session.appPid);
      return children.length > 0 && children;
    });
    assert.equal(fs.readlinkSync(`/proc/${child}/exe`), `${privateDir}/resources/mediamtx`);

    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Offline");
    await waitFor("the stand-in to end", () => !isRunning(child));
    await session.stop();
    session = undefined;
  });

  test("its menu entry starts the panel, whose window carries the entry's class; a second start only presents it", async () => {
    const home = makeHome("menu-entry");
    homes.push(home);
    const [first] = await launchMenuEntry(home, display.display);
    assert.equal(first, 0);
    const [window] = await waitFor("the panel's window", () => {
      const shown = xWindow(display.display, title).filter((entry) => entry.viewable);
      return shown.length === 1 && shown;
    });
    assert.deepEqual(wmClass(display.display, window.id), ["io.xelvo.MediaServer", "io.xelvo.MediaServer"]);
    const [panel] = panels();

    // The entry's command once more, waited for this time: it hands over to the running panel.
    assert.deepEqual(await launchAgain(execLine().split(" "), { display: display.display, home }), {
      code: 0,
      signal: null,
    });
    assert.deepEqual(panels(), [panel]);
    assert.equal(xWindow(display.display, title).filter((entry) => entry.viewable).length, 1);

    closeWindow(display.display, title);
    await waitFor("the panel to end", () => panels().length === 0);
  });

  test("removing it leaves nothing of it behind, and the user's data where it was", () => {
    const paths = packagePaths();
    assert.ok(paths.includes(installedProgram) && paths.includes(desktopFile), paths.join("\n"));
    asRoot("apt-get", "purge", "-y", "-qq", ...aptLock, packageName);
    assert.ok(!installed());
    assert.deepEqual(paths.filter((entry) => fs.existsSync(entry) || isLink(entry)), []);
    assert.ok(!fs.existsSync(privateDir), `${privateDir} is left`);
    assert.ok(!fs.existsSync("/usr/share/doc/xelvo-media-server"));
    for (const home of homes) {
      assert.ok(fs.readdirSync(path.join(home.env.XDG_DATA_HOME, "io.xelvo.MediaServer")).length > 0);
    }
  });
});

function isLink(entry) {
  try {
    return fs.lstatSync(entry).isSymbolicLink();
  } catch {
    return false;
  }
}
