// The retention worker and the segment the stand-in is writing: headless Chromium publishes
// over WHIP into the stand-in that the page started with a 1 GB limit, the live segment is
// made larger than the limit (a sparse extension of the open file), and pass after pass the
// older recordings go while the live one stays, with one notice for it. Once the publisher
// has left and the segment is closed, the next pass deletes it like any other recording.
// Runs in a loopback-only network namespace; where namespaces are not permitted it fails.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { makeHome, patience, serverSettings, waitFor } from "./harness.mjs";
import { insideLoopbackNamespace, testInsideLoopbackNamespace } from "./standin_browser.mjs";
import {
  logLines,
  panelFixture,
  pressPowerButton,
  showView,
  standinChildren,
  storeServerSettings,
  storedAuthKeys,
  waitForPageText,
} from "./standin_support.mjs";

const mediaPatience = 2 * patience;
const gigabyte = 1_000_000_000;
const keptNotice = "Storage limit reached while recording; the current recording is kept until it ends.";

if (!insideLoopbackNamespace()) {
  // Within CTest's 400 s for the file.
  testInsideLoopbackNamespace("the live segment outlives retention passes, inside a loopback-only network namespace", import.meta.url, 330_000);
} else {
  describe("retention while the stand-in records", () => {
    const fixture = panelFixture({ media: true });
    let session;

    // A finished recording of real bytes, minutes older than anything being recorded.
    function oldRecording(folder, name, minutesAgo) {
      const file = path.join(folder, name);
      fs.writeFileSync(file, Buffer.alloc(4096, 7));
      const time = Date.now() / 1000 - minutesAgo * 60;
      fs.utimesSync(file, time, time);
      return file;
    }

    function logged(lines, text) {
      return lines.filter((line) => line.includes(text)).length;
    }

    function waitForLogCount(what, text, count) {
      return waitFor(what, async () => logged(await logLines(session), text) >= count, mediaPatience);
    }

    test("older recordings go, the segment being written stays until it ends", async () => {
      try {
        await keepTheLiveSegment();
      } catch (error) {
        const lines = await logLines(session).catch(() => []);
        process.stderr.write(`--- the log view ---\n${lines.join("\n")}\n`);
        throw error;
      }
    });

    async function keepTheLiveSegment() {
      const home = makeHome("retention-live-segment");
      const settings = await serverSettings(home);
      const folder = path.join(settings.outputDirectory, "dozuzuz");
      fs.mkdirSync(folder, { recursive: true });
      const older = [oldRecording(folder, "older-1.mp4", 30), oldRecording(folder, "older-2.mp4", 20)];

      session = await fixture.startPanel({ home });
      await session.waitForPage();
      await storeServerSettings(session, settings, "1");
      await showView(session, "logs");
      await pressPowerButton(session);
      await waitForPageText(session, "status-text", "Online");
      for (const pid of standinChildren(session.appPid)) fixture.children.add(pid);
      const keys = await storedAuthKeys(session);

      const url = `http://127.0.0.1:${settings.webrtcPort}/dozuzuz/whip`;
      fixture.openBrowser({ id: "publisher", role: "publish", key: keys.extension, url });
      await fixture.pages.waitForReport("publisher", "answered", () => true, mediaPatience);
      const segment = await waitFor(
        "the live segment on disk",
        () => fs.readdirSync(folder).map((name) => path.join(folder, name)).find((file) => !older.includes(file)),
        mediaPatience,
      );
      // Larger than the whole limit: the older recordings alone can never bring the total down.
      fs.truncateSync(segment, 2 * gigabyte);

      // The pass logs its removal and then the notice; a pass that deleted the live segment
      // logs no notice, so a missing segment ends the wait too.
      const firstPassLines = async () =>
        (await logLines(session)).filter((line) => line.includes("Removed ") || line.includes(keptNotice));
      await waitFor("the first pass over the limit", async () => (await firstPassLines()).length >= 2 || !fs.existsSync(segment), mediaPatience);
      const firstPass = await firstPassLines();
      assert.equal(firstPass.length, 2, firstPass.join("\n"));
      assert.ok(firstPass[0].endsWith("Removed 2 old recording chunk(s) (8192 bytes) to stay within the storage limit."), firstPass[0]);
      assert.ok(firstPass[1].endsWith(keptNotice), firstPass[1]);
      assert.ok(fs.existsSync(segment), "the segment being written was deleted");
      assert.deepEqual(older.filter((file) => fs.existsSync(file)), []);

      // Two more passes, each with an older recording to remove: the live segment stays, and
      // the notice is not repeated for it.
      for (const minutesAgo of [15, 10]) {
        const removals = logged(await logLines(session), "Removed 1 old recording chunk(s) (4096 bytes)");
        const another = oldRecording(folder, `older-${minutesAgo}m.mp4`, minutesAgo);
        await waitForLogCount("one more older recording removed", "Removed 1 old recording chunk(s) (4096 bytes)", removals + 1);
        assert.ok(!fs.existsSync(another));
        assert.ok(fs.existsSync(segment), "the segment being written was deleted");
      }
      assert.equal(logged(await logLines(session), keptNotice), 1, "the notice comes once per segment");

      fixture.pages.leave("publisher");
      await fixture.pages.waitForReport("publisher", "left", () => true, mediaPatience);
      await waitForLogCount("the segment closed", "segment closed", 1);
      await waitFor("the closed segment removed", () => !fs.existsSync(segment), mediaPatience);
      const lines = await logLines(session);
      assert.ok(
        lines.some((line) => /Removed 1 old recording chunk\(s\) \((\d+) bytes\)/.exec(line)?.[1] >= 2 * gigabyte),
        "the closed segment's removal is logged with its size",
      );

      await pressPowerButton(session);
      await waitForPageText(session, "status-text", "Offline");
    }
  });
}
