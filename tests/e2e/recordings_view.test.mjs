// The recordings view through the real window with the stand-in's own recordings: the list
// against ffprobe, a two-segment session played and sought into its second segment, the
// shell's file serving (ranges, and nothing outside the recordings directory), a clip across
// the segments' join exported by the server's cut, and deleting exactly one session's files. It runs inside a loopback-only network namespace and fails
// where namespaces are not permitted.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { makeHome, patience, serverSettings, waitFor } from "./harness.mjs";
import {
  ffprobeDecode,
  ffprobeDuration,
  insideLoopbackNamespace,
  mp4Files,
  testInsideLoopbackNamespace,
} from "./standin_browser.mjs";
import {
  logLines,
  panelFixture,
  pressPowerButton,
  showView,
  standinChildren,
  storedAuthKeys,
  storeServerSettings,
  waitForLogLine,
  waitForPageText,
} from "./standin_support.mjs";

const mediaPatience = 2 * patience;
const streamPath = "dozuzuz";

// A segment name in the record path's pattern (%Y-%m-%d_%H-%M-%S-%f), local time.
function segmentName(microseconds) {
  const date = new Date(Math.floor(microseconds / 1000));
  const two = (value) => String(value).padStart(2, "0");
  const fraction = String(microseconds % 1_000_000).padStart(6, "0");
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}_` +
    `${two(date.getHours())}-${two(date.getMinutes())}-${two(date.getSeconds())}-${fraction}.mp4`
  );
}

function startOfName(name) {
  const [, y, mo, d, h, mi, s, f] = /^(\d{4})-(\d\d)-(\d\d)_(\d\d)-(\d\d)-(\d\d)-(\d{6})\.mp4$/.exec(name).map(Number);
  return new Date(y, mo - 1, d, h, mi, s).getTime() * 1000 + f;
}

// ISO 8601 local time with its offset, to the second, as data-start gives it.
function localIso(microseconds) {
  const date = new Date(Math.floor(microseconds / 1_000_000) * 1000);
  const two = (value) => String(Math.abs(value)).padStart(2, "0");
  const offset = -date.getTimezoneOffset();
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}T` +
    `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}` +
    `${offset < 0 ? "-" : "+"}${two(Math.trunc(offset / 60))}:${two(offset % 60)}`
  );
}

if (!insideLoopbackNamespace()) {
  // Within CTest's 450 s for the file.
  testInsideLoopbackNamespace("the recordings view, inside a loopback-only network namespace", import.meta.url, 370_000);
} else {
  describe("the recordings view", () => {
    const fixture = panelFixture({ media: true });
    let session;

    test("lists, plays across segments, serves only recordings, exports a clip, and deletes one session", async () => {
      try {
        await exercise();
      } catch (error) {
        const lines = await logLines(session).catch(() => []);
        process.stderr.write(`--- the log view ---\n${lines.join("\n")}\n`);
        throw error;
      }
    });

    // One short publishing session recorded by the stand-in; answers the segment's path.
    async function recordOneSegment(settings) {
      await pressPowerButton(session);
      await waitForPageText(session, "status-text", "Online");
      await waitForLogLine(session, "the WebRTC listener", (line) => line.includes("[WebRTC] listener opened"), mediaPatience);
      for (const pid of standinChildren(session.appPid)) fixture.children.add(pid);
      const keys = await storedAuthKeys(session);
      const url = `http://127.0.0.1:${settings.webrtcPort}/${streamPath}/whip`;
      fixture.openBrowser({ id: "publisher", role: "publish", key: keys.extension, url });
      await fixture.pages.waitForReport("publisher", "answered", () => true, mediaPatience);
      await waitForPageText(session, "recording-status-text", "Receiving live video", mediaPatience);
      await new Promise((resolve) => setTimeout(resolve, 6_000));
      fixture.pages.leave("publisher");
      await fixture.pages.waitForReport("publisher", "left", () => true, mediaPatience);
      await waitFor(
        "the closed segment",
        async () => (await logLines(session)).some((line) => line.includes("segment closed")),
        mediaPatience,
      );
      const folder = path.join(settings.outputDirectory, streamPath);
      const files = mp4Files(folder);
      assert.equal(files.length, 1, files.join("\n"));
      return files[0];
    }

    async function exercise() {
      const home = makeHome("recordings-view");
      const settings = await serverSettings(home);
      // WebDriver cannot reach the desktop's save dialog; the clip's file is preset instead.
      const exports = path.join(home.root, "exports");
      fs.mkdirSync(exports);
      const clipFile = path.join(exports, "clip.mp4");
      session = await fixture.startPanel({ home, extraEnv: { XELVO_AUTOMATION_CLIP_FILE: clipFile } });
      await session.waitForPage();
      await storeServerSettings(session, settings, "10");
      await showView(session, "logs");
      const recorded = await recordOneSegment(settings);
      const folder = path.dirname(recorded);
      const seconds = ffprobeDuration(recorded);
      assert.ok(seconds > 2, `a recording of ${seconds} s`);

      // The recorded segment, a copy that follows it at once (one session of two segments),
      // and a copy an hour earlier (a session of its own).
      const first = path.basename(recorded);
      const start = startOfName(first);
      const second = segmentName(start + Math.round(seconds * 1e6));
      const earlier = segmentName(start - 3_600_000_000);
      fs.copyFileSync(recorded, path.join(folder, second));
      fs.copyFileSync(recorded, path.join(folder, earlier));
      // A link named like a segment, to a file outside the directory.
      const outside = path.join(home.root, "outside.mp4");
      fs.copyFileSync(recorded, outside);
      const linked = segmentName(start - 7_200_000_000);
      fs.symlinkSync(outside, path.join(folder, linked));

      await showView(session, "recordings");
      const items = await waitFor("two sessions in the list", async () => {
        const found = await session.execute(
          `return [...document.querySelectorAll("#recordings-list .recording-item")].map((item) =>
             ({ start: item.dataset.start, duration: Number(item.dataset.duration), files: Number(item.dataset.files) }));`,
        );
        return found.length === 2 ? found : false;
      });
      assert.deepEqual(
        items.map((item) => [item.start, item.files]),
        [
          [localIso(start), 2],
          [localIso(start - 3_600_000_000), 1],
        ],
      );
      assert.ok(Math.abs(items[0].duration - 2 * seconds) <= 0.1, `listed ${items[0].duration} s, ffprobe 2 x ${seconds} s`);
      assert.ok(Math.abs(items[1].duration - seconds) <= 0.1, `listed ${items[1].duration} s, ffprobe ${seconds} s`);

      // Playing runs, and a seek into the second segment plays on from there.
      await session.click(await session.findCss("#recordings-list .recording-item:first-child .recording-play"));
      const played = (minimum) =>
        waitFor(
          `the player past ${minimum} s`,
          async () => {
            const state = await session.execute(
              `const video = document.getElementById("recordings-player");
               const ranges = [];
               for (let i = 0; i < video.buffered.length; i++) ranges.push([video.buffered.start(i), video.buffered.end(i)]);
               return { time: video.currentTime, error: video.error?.message ?? null, paused: video.paused,
                        ready: video.readyState, buffered: ranges,
                        line: document.getElementById("recordings-now-playing").textContent };`,
            );
            if (state.error || /Could not/.test(state.line)) throw new Error(JSON.stringify(state));
            lastPlayerState = state;
            return state.time > minimum ? state : false;
          },
          mediaPatience,
        );
      let lastPlayerState = null;
      await played(1).catch((error) => {
        throw new Error(`${error.message}; the player: ${JSON.stringify(lastPlayerState)}`);
      });
      const into = seconds + 0.5;
      await session.execute(`document.getElementById("recordings-player").currentTime = arguments[0];`, into);
      await played(into + 1).catch((error) => {
        throw new Error(`${error.message}; the player: ${JSON.stringify(lastPlayerState)}`);
      });

      // The file serving: ranges of a listed name, and nothing by a path or through a link.
      const served = await session.execute(
        `const ask = async (name, range) => {
           try {
             const response = await fetch("/recordings/" + name, range ? { headers: { Range: range } } : {});
             const bytes = new Uint8Array(await response.arrayBuffer());
             return { status: response.status, range: response.headers.get("content-range"), length: bytes.length,
                      head: Array.from(bytes.slice(0, 8)) };
           } catch (error) { return { refused: String(error) }; }
         };
         return {
           range: await ask(encodeURIComponent(arguments[0]), "bytes=4-11"),
           whole: await ask(encodeURIComponent(arguments[0])),
           escaped: await ask(encodeURIComponent("../" + arguments[1] + "/" + arguments[0])),
           absolute: await ask(encodeURIComponent(arguments[2])),
           link: await ask(encodeURIComponent(arguments[3])),
         };`,
        first,
        streamPath,
        outside,
        linked,
      );
      const size = fs.statSync(recorded).size;
      const head = Array.from(fs.readFileSync(recorded).subarray(4, 12));
      assert.deepEqual(served.range, { status: 206, range: `bytes 4-11/${size}`, length: 8, head });
      assert.equal(served.whole.status, 200);
      assert.equal(served.whole.length, size);
      for (const kind of ["escaped", "absolute", "link"]) assert.ok(served[kind].refused, `${kind}: ${JSON.stringify(served[kind])}`);

      // A clip from the session's start across the segments' join, cut by the server: saved
      // whole under the chosen name, nothing else beside it, as long as asked, with both media.
      const asked = seconds + 1;
      await session.click(await session.findCss("#recordings-list .recording-item:first-child .recording-export"));
      await session.execute(
        `document.getElementById("recording-export-to").value = arguments[0];
         document.getElementById("recording-export-accept").click();`,
        `0:00:${asked.toFixed(3).padStart(6, "0")}`,
      );
      await waitFor(
        "the exported clip",
        async () => {
          const line = await session.execute(`return document.getElementById("recordings-export-status").textContent;`);
          if (/Could not/.test(line)) throw new Error(line);
          return line === `Exported the clip to ${clipFile}.`;
        },
        mediaPatience,
      );
      assert.deepEqual(fs.readdirSync(exports), ["clip.mp4"]);
      const clip = ffprobeDecode(clipFile);
      assert.ok(Math.abs(clip.duration - asked) <= 0.1, `the clip lasts ${clip.duration} s, asked ${asked} s`);
      assert.deepEqual(clip.streams.map((stream) => stream.type).sort(), ["audio", "video"]);
      for (const stream of clip.streams) assert.ok(stream.frames > 0, JSON.stringify(clip));

      // Deleting the two-segment session removes exactly its two files.
      await session.click(await session.findCss("#recordings-list .recording-item:first-child .recording-delete"));
      await session.click(await session.findCss("#recording-delete-accept"));
      const notice = `Deleted recording ${localIso(start)} (2 file(s), ${2 * size} bytes).`;
      await waitForLogLine(session, "the deletion notice", (line) => line.endsWith(notice));
      assert.deepEqual(fs.readdirSync(folder).sort(), [earlier, linked].sort());
      assert.ok(fs.existsSync(outside));
    }
  });
}
