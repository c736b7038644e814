// The page's line about a disk smaller than the storage limit, with the real application on
// a real small disk: the recordings folder is a tmpfs of 1.5 GB that this test mounts in a
// mount namespace of its own, holding real bytes. With a limit of 2 GB the line shows the
// free space; with 1 GB it is hidden. Mounting needs root; where it is not permitted the test
// fails.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";

import { Session, makeHome, serverSettings, startDisplay, waitFor } from "./harness.mjs";
import { storeServerSettings } from "./standin_support.mjs";

const insideMarker = "XELVO_E2E_IN_MOUNT_NAMESPACE";
// Room for the recordings and 1.48 GB more: between the two limits the test sets.
const diskBytes = 1_500_000_000;
const recordedBytes = 20_000_000;
// WebDriver key codes: Control, the null key that releases it, Backspace and Tab.
const keys = { control: "\uE009", release: "\uE000", backspace: "\uE003", tab: "\uE004" };

if (process.env[insideMarker] !== "1") {
  test("the disk warning, inside a mount namespace of its own", async () => {
    const env = { ...process.env, [insideMarker]: "1" };
    // The outer runner's marker would make the inner runner report in its child format.
    delete env.NODE_TEST_CONTEXT;
    const child = spawn(
      "unshare",
      ["-m", "--propagation", "private", process.execPath, "--test", "--test-reporter=tap", fileURLToPath(import.meta.url)],
      { env, stdio: ["ignore", "pipe", "inherit"] },
    );
    let output = "";
    child.stdout.on("data", (chunk) => {
      output += chunk;
      process.stderr.write(chunk);
    });
    const [code] = await once(child, "exit");
    assert.equal(code, 0, "the test inside the mount namespace failed (or unshare -m is not permitted here)");
    assert.match(output, /^# pass [1-9]/m);
    assert.match(output, /^# skipped 0/m);
  });
} else {
  describe("the disk warning on a small disk", () => {
    let display;
    let session;

    before(async () => {
      display = await startDisplay();
    });

    after(async () => {
      await session?.stop();
      await display?.stop();
    });

    function warning() {
      return session.execute(
        `const line = document.getElementById("storage-disk-warning");
         return { hidden: line.hidden, shown: getComputedStyle(line).display !== "none", text: line.textContent };`,
      );
    }

    test("shown with the free space while the limit is larger than the disk, hidden otherwise", async () => {
      const home = makeHome("storage-disk-warning");
      const settings = await serverSettings(home);
      fs.mkdirSync(settings.outputDirectory);
      const mounted = spawnSync("mount", ["-t", "tmpfs", "-o", `size=${diskBytes},mode=0700`, "xelvo-test", settings.outputDirectory]);
      assert.equal(mounted.status, 0, `mount failed: ${mounted.stderr}`);
      const folder = path.join(settings.outputDirectory, "dozuzuz");
      fs.mkdirSync(folder);
      fs.writeFileSync(path.join(folder, "recorded.ts"), Buffer.alloc(recordedBytes, 7));
      const free = fs.statfsSync(settings.outputDirectory);
      assert.ok(Math.abs(free.bavail * free.bsize - 1_480_000_000) < 10_000_000, `free: ${free.bavail * free.bsize}`);

      session = await Session.start({ display: display.display, home });
      await session.waitForPage();
      await storeServerSettings(session, settings, "2");
      const expected = "Only 1.5 GB free on the disk, less than the limit";
      const shown = await waitFor("the disk warning", async () => {
        const line = await warning();
        return line.text === expected && line;
      });
      assert.deepEqual(shown, { hidden: false, shown: true, text: expected });

      // The user lowers the limit below what the disk can hold: the same page hides the line.
      const field = await session.findCss("#retention-gigabytes");
      await session.click(field);
      for (const text of [`${keys.control}a${keys.release}`, keys.backspace, "1", keys.tab]) {
        await session.request("POST", session.route(`/element/${field}/value`), { text });
      }
      await waitFor("the meter with the new limit", async () =>
        (await session.execute(`return document.getElementById("storage-usage-label").textContent;`)) === "0.0 GB / 1 GB",
      );
      const hidden = await warning();
      assert.deepEqual([hidden.hidden, hidden.shown], [true, false]);
    });
  });
}
