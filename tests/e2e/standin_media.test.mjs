// Publishing, watching and recording through the stand-in started from the page: headless
// Chromium with a fake camera publishes over WHIP with the extension key and reads over WHEP
// with the web key, the page follows, and the recordings are measured against ffprobe.
// Everything runs in a network namespace that has nothing but loopback, so that no ICE check
// or other packet can leave it; where namespaces are not permitted the test fails.
import assert from "node:assert/strict";
import path from "node:path";
import { describe, test } from "node:test";

import { makeHome, patience, waitFor } from "./harness.mjs";
import { ffprobeDuration, insideLoopbackNamespace, mp4Files, testInsideLoopbackNamespace } from "./standin_browser.mjs";
import {
  defaultPorts,
  logLines,
  panelFixture,
  pressPowerButton,
  showView,
  standinChildren,
  storedAuthKeys,
  waitForLogLine,
  waitForPageText,
} from "./standin_support.mjs";

// Media on a loaded 2-core machine: two browsers, the server and the application.
const mediaPatience = 2 * patience;
const streamPath = "dozuzuz";

if (!insideLoopbackNamespace()) {
  // Within CTest's 400 s for the file.
  testInsideLoopbackNamespace("publishing, watching and recording, inside a loopback-only network namespace", import.meta.url, 330_000);
} else {
  describe("the stand-in's media through the application", () => {
    const fixture = panelFixture({ media: true });
    let session;

    function openPage(id, role, key) {
      const kind = role === "publish" ? "whip" : "whep";
      const url = `http://127.0.0.1:${defaultPorts.webrtc}/${streamPath}/${kind}`;
      return fixture.openBrowser({ id, role, key, url });
    }

    function pageReport(id, what, condition) {
      return fixture.pages.waitForReport(id, what, condition, mediaPatience);
    }

    function recordingStatus() {
      return waitForPageText(session, "recording-status-text", "Receiving live video", mediaPatience);
    }

    // The stand-in says so when a publisher's leaving has closed its segment.
    function closedSegments(count) {
      return waitFor(
        `${count} closed segment(s) in the log view`,
        async () => (await logLines(session)).filter((line) => line.includes("segment closed")).length >= count,
        mediaPatience,
      );
    }

    test("two publishing sessions, a live viewer, and the recordings measured", async (t) => {
      try {
        await publishWatchAndRecord(t);
      } catch (error) {
        // What the stand-in said, for the failure output.
        const lines = await logLines(session).catch(() => []);
        process.stderr.write(`--- the log view ---\n${lines.join("\n")}\n--- the pages' reports ---\n`);
        process.stderr.write(`${fixture.pages.reports.map((report) => JSON.stringify(report)).join("\n")}\n`);
        throw error;
      }
    });

    async function publishWatchAndRecord(t) {
      const home = makeHome("standin-media");
      session = await fixture.startPanel({ home });
      await session.waitForPage();
      await showView(session, "logs");
      await pressPowerButton(session);
      await waitForPageText(session, "status-text", "Online");
      await waitForLogLine(session, "the WebRTC listener", (line) => line.includes("[WebRTC] listener opened"));
      for (const pid of standinChildren(session.appPid)) fixture.children.add(pid);
      const keys = await storedAuthKeys(session);

      // First session: published, watched by one reader, then ended by the publisher.
      openPage("publisher-1", "publish", keys.extension);
      await pageReport("publisher-1", "answered");
      await recordingStatus();
      openPage("reader", "read", keys.web);
      await pageReport("reader", "answered");
      await pageReport("reader", "frames", (report) => report.frames >= 30);
      await waitForPageText(session, "live-viewer-count", "1 live viewer", mediaPatience);
      fixture.pages.leave("reader");
      await pageReport("reader", "left");
      fixture.pages.leave("publisher-1");
      assert.equal((await pageReport("publisher-1", "left")).status, 200);
      await closedSegments(1);
      await waitForPageText(session, "recording-status-text", "Not receiving", mediaPatience);

      // Second session: a new segment of its own.
      openPage("publisher-2", "publish", keys.extension);
      await pageReport("publisher-2", "answered");
      await recordingStatus();
      fixture.pages.leave("publisher-2");
      assert.equal((await pageReport("publisher-2", "left")).status, 200);
      await closedSegments(2);

      const folder = path.join(home.env.HOME, "Videos", "olvane");
      const files = mp4Files(folder);
      assert.equal(files.length, 2, files.join("\n"));
      const durations = files.map(ffprobeDuration);
      for (const duration of durations) assert.ok(duration > 0.5, `a recording of ${duration} s`);
      const total = durations.reduce((sum, value) => sum + value, 0);

      const storage = await session.invoke("storage_status", {
        settings: { outputDirectory: "~/Videos/olvane", retentionGigabytes: "10" },
      });
      assert.equal(storage.ok, true, JSON.stringify(storage));
      assert.ok(
        Math.abs(storage.value.recordedSeconds - total) <= 0.1,
        `storage_status says ${storage.value.recordedSeconds} s, ffprobe ${durations.join(" + ")} s`,
      );

      const listed = await fetch(`http://127.0.0.1:${defaultPorts.playback}/list?path=${streamPath}`, {
        headers: { Authorization: keys.web },
      });
      assert.equal(listed.status, 200);
      const spans = await listed.json();
      assert.equal(spans.length, 2, JSON.stringify(spans));
      spans.sort((a, b) => Date.parse(a.start) - Date.parse(b.start));
      spans.forEach((span, index) => {
        assert.ok(
          Math.abs(span.duration - durations[index]) <= 0.1,
          `the playback server lists ${span.duration} s for ${files[index]}, ffprobe ${durations[index]} s`,
        );
      });

      t.diagnostic(
        `recorded: ffprobe ${durations.join(" s + ")} s, storage_status ${storage.value.recordedSeconds} s, ` +
          `playback list ${spans.map((span) => span.duration).join(" s + ")} s`,
      );

      await pressPowerButton(session);
      await waitForPageText(session, "status-text", "Offline");
    }
  });
}
