// The storage limit field of the real page against the real retention worker: a cleared
// field left by the user must not hand the default limit to a running server, which would
// delete every recording above it.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { makeHome, serverSettings, waitFor } from "./harness.mjs";
import { logLines, panelFixture, pressPowerButton, standinChildren, storeServerSettings, waitForPageText } from "./standin_support.mjs";

const gigabyte = 1_000_000_000;
// Three recordings of 4 GB: 12 GB, above the page's default limit of 10 GB.
const recordingBytes = 4 * gigabyte;
const recordingNames = ["oldest.bin", "middle.bin", "newest.bin"];
// One pass of the retention worker runs every 10 seconds; this waits past one.
const pastOneRetentionPass = 13_000;

// WebDriver key codes: Control, the null key that releases it, Backspace and Tab.
const keys = { control: "\uE009", release: "\uE000", backspace: "\uE003", tab: "\uE004" };

// Sparse files take no disk space but count with their full size, as the worker sees them.
// Their times are minutes old, in the order of their names.
function makeRecordings(folder) {
  fs.mkdirSync(folder, { recursive: true });
  const now = Date.now() / 1000;
  recordingNames.forEach((name, index) => {
    const file = path.join(folder, name);
    fs.closeSync(fs.openSync(file, "w"));
    fs.truncateSync(file, recordingBytes);
    const time = now - 180 + index * 60;
    fs.utimesSync(file, time, time);
  });
}

function remainingRecordings(folder) {
  return recordingNames.filter((name) => fs.existsSync(path.join(folder, name)));
}

describe("the storage limit field with the server running", () => {
  const fixture = panelFixture();

  // Replaces the field's text the way a user does and leaves the field with Tab.
  async function typeAndLeave(session, selector, typed) {
    const field = await session.findCss(selector);
    await session.click(field);
    for (const text of [`${keys.control}a${keys.release}`, keys.backspace, typed, keys.tab]) {
      if (text !== "") await session.request("POST", session.route(`/element/${field}/value`), { text });
    }
  }

  test("a cleared limit left by the user deletes nothing; a committed one is enforced", async () => {
    const home = makeHome("storage-limit-field");
    const settings = await serverSettings(home);
    const recordings = path.join(settings.outputDirectory, "dozuzuz");
    makeRecordings(recordings);

    const session = await fixture.startPanel({ home });
    await session.waitForPage();
    await storeServerSettings(session, settings, "500");

    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Online");
    for (const pid of standinChildren(session.appPid)) fixture.children.add(pid);
    assert.deepEqual(remainingRecordings(recordings), recordingNames, "the stored 500 GB keep everything");

    await typeAndLeave(session, "#retention-gigabytes", "");
    assert.equal(await session.execute(`return document.getElementById("retention-gigabytes").getAttribute("aria-invalid");`), "true");
    await new Promise((resolve) => setTimeout(resolve, pastOneRetentionPass));
    assert.deepEqual(remainingRecordings(recordings), recordingNames, "nothing is deleted");
    for (const name of recordingNames) assert.equal(fs.statSync(path.join(recordings, name)).size, recordingBytes);
    assert.equal(await session.execute(`return document.getElementById("status-text").textContent;`), "Online");

    // The same worker does delete once a limit is committed: 12 GB above 11 GB costs the oldest.
    await typeAndLeave(session, "#retention-gigabytes", "11");
    await waitFor("the oldest recording to be deleted", () => remainingRecordings(recordings).length < recordingNames.length, 30_000).catch(async (error) => {
      const field = await session.execute(`const f = document.getElementById("retention-gigabytes"); return [f.value, f.getAttribute("aria-invalid"), document.activeElement.id];`);
      throw new Error(`${error.message}; field ${JSON.stringify(field)}; log:\n${(await logLines(session)).join("\n")}`);
    });
    assert.deepEqual(remainingRecordings(recordings), ["middle.bin", "newest.bin"]);
    const lines = await waitFor("the worker's log line", async () => {
      const shown = await logLines(session);
      return shown.some((line) => line.includes("Removed 1 old recording chunk(s) (4000000000 bytes)")) && shown;
    });
    assert.ok(lines.length > 0);

    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Offline");
  });
});
