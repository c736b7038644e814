// The stand-in media server started from the page the way a user starts it: the default
// settings, the power button, the log view, the control API through media_status, and a
// WebRTC port that something else already holds.
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import { makeHome, waitFor } from "./harness.mjs";
import {
  defaultPorts,
  holdPort,
  logLines,
  panelFixture,
  pressPowerButton,
  showView,
  standinChildren,
  storedAuthKeys,
  takenDefaultPorts,
  waitForLogLine,
  waitForPageText,
} from "./standin_support.mjs";

const basicKey = (user, password) => `Basic ${Buffer.from(`${user}:${password}`).toString("base64")}`;

describe("the stand-in started from the page", () => {
  const fixture = panelFixture();
  // The panel both tests use; the second starts it only when the first did not.
  let session;

  async function launch() {
    // A temporary HOME: "~/Videos/olvane" and the page's local storage land in it.
    session = await fixture.startPanel({ home: makeHome("standin-control") });
    await session.waitForPage();
    await showView(session, "logs");
  }

  function noteChildren() {
    for (const pid of standinChildren(session.appPid)) fixture.children.add(pid);
  }

  test("default settings: Online, its log in the log view, and the control API behind the web key", async () => {
    assert.deepEqual(await takenDefaultPorts(), [], "the default ports must be free for this test");
    await launch();
    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Online");
    const lines = await waitForLogLine(session, "the stand-in's listeners in the log view", (line) =>
      line.includes("[WebRTC] listener opened"),
    );
    noteChildren();
    assert.ok(
      lines.some((line) => line.includes("xelvo stand-in media server") && line.includes("(in place of MediaMTX)")),
      lines.join("\n"),
    );
    assert.ok(
      lines.some((line) => / INF configuration loaded from \/.*\/olvane-mediamtx-\d+\.yml$/.test(line)),
      lines.join("\n"),
    );
    for (const listener of ["API", "playback"]) {
      assert.ok(lines.some((line) => line.includes(`[${listener}] listener opened`)), lines.join("\n"));
    }
    assert.ok(!lines.some((line) => line.includes("MediaMTX exited")), lines.join("\n"));

    const keys = await storedAuthKeys(session);
    const answered = await waitFor("media_status with the web key", async () => {
      const result = await session.invoke("media_status", { authorization: keys.web });
      // The API listener may open a moment after the process starts.
      return result.ok || !/Could not connect/.test(result.error) ? result : false;
    });
    assert.deepEqual(answered, { ok: true, value: { available: true, receiving: false, liveViewerCount: 0 } });

    const [webUser] = Buffer.from(keys.web.slice("Basic ".length), "base64").toString().split(":");
    const refused = [
      ["the web user with a wrong password", basicKey(webUser, "not-the-password")],
      ["a user that does not exist", basicKey("nobody", "nothing")],
      ["the extension key, which may publish but not use the API", keys.extension],
    ];
    for (const [what, authorization] of refused) {
      const result = await session.invoke("media_status", { authorization });
      assert.equal(result.ok, false, what);
      assert.match(result.error, /^MediaMTX API returned HTTP\/1\.1 401( .*)?$/, what);
    }

    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Offline");
    await waitFor("the stand-in to end", () => standinChildren(session.appPid).length === 0);
    const afterStop = await logLines(session);
    assert.ok(!afterStop.some((line) => line.includes("MediaMTX exited with status")), afterStop.join("\n"));
  });

  test("a WebRTC port held by another program ends the stand-in with status 1", async () => {
    assert.deepEqual(await takenDefaultPorts(), [], "the default ports must be free for this test");
    if (!session) await launch();
    const held = await holdPort(defaultPorts.webrtc);
    try {
      await pressPowerButton(session);
      const lines = await waitForLogLine(session, "the exit line in the log view", (line) =>
        line.endsWith(" MediaMTX exited with status exit status: 1."),
      );
      noteChildren();
      assert.ok(
        lines.some((line) => line.includes(String(defaultPorts.webrtc)) && /listen/.test(line)),
        `no line names the port that could not be bound:\n${lines.join("\n")}`,
      );
      await waitForPageText(session, "status-text", "Offline");
    } finally {
      await held.release();
    }
  });
});
