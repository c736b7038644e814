// Desktop notifications from a panel whose window is hidden: a real publisher starts and stops
// sending to the stand-in, a notification service of the test's own on the test's session bus
// receives both notifications with their texts, and a click on one presents the window. It
// runs inside a loopback-only network namespace (on a session bus of its own there) and fails
// where namespaces are not permitted.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import readline from "node:readline";
import { after, before, describe, test } from "node:test";

import { here, makeHome, patience, waitFor, xWindow } from "./harness.mjs";
import { insideLoopbackNamespace, testInsideLoopbackNamespace } from "./standin_browser.mjs";
import {
  defaultPorts,
  logLines,
  panelFixture,
  standinChildren,
  storedAuthKeys,
  waitForLogLine,
} from "./standin_support.mjs";

// Media on a loaded 2-core machine: a browser, the server and the application.
const mediaPatience = 2 * patience;

// The test's notification service: every notification it received, and clicks on them.
function startNotificationService() {
  const service = spawn("/usr/bin/python3", [path.join(here, "notification_service.py")], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = [];
  readline.createInterface({ input: service.stdout }).on("line", (line) => lines.push(line));
  const received = () => lines.filter((line) => line.startsWith("{")).map((line) => JSON.parse(line));
  return {
    ready: () => waitFor("the notification service", () => lines.includes("ready")),
    received,
    notification: (summary) =>
      waitFor(`the notification "${summary}"`, () => received().find((entry) => entry.summary === summary), mediaPatience),
    click: (id) => service.stdin.write(`click ${id}\n`),
    stop: () => service.kill("SIGTERM"),
  };
}

if (!insideLoopbackNamespace()) {
  // Within CTest's 400 s for the file.
  testInsideLoopbackNamespace("notifications of live video, inside a loopback-only network namespace", import.meta.url, 330_000);
} else {
  describe("desktop notifications with the window hidden", () => {
    const fixture = panelFixture({ media: true });
    let service;

    before(async () => {
      service = startNotificationService();
      await service.ready();
    });

    after(() => service?.stop());

    test("a publisher's start and stop are notified, and a click presents the window", async () => {
      const home = makeHome("notifications");
      const session = await fixture.startPanel({ home, args: ["--hidden"] });
      await session.waitForPage();
      const shown = () => xWindow(fixture.display.display, "xelvo-media-server").filter((window) => window.viewable);
      assert.deepEqual(shown(), []);
      assert.equal(await session.execute(`return document.getElementById("notifications").checked;`), true);

      // The power button, pressed by the page's own script: the window is not on screen.
      await waitFor("the power button to be enabled", () =>
        session.execute(`return !document.getElementById("power-button").disabled;`),
      );
      await session.execute(`document.getElementById("power-button").click();`);
      await waitForLogLine(session, "the WebRTC listener", (line) => line.includes("[WebRTC] listener opened"), mediaPatience);
      for (const pid of standinChildren(session.appPid)) fixture.children.add(pid);
      const keys = await storedAuthKeys(session);

      const url = `http://127.0.0.1:${defaultPorts.webrtc}/dozuzuz/whip`;
      fixture.openBrowser({ id: "publisher", role: "publish", key: keys.extension, url });
      await fixture.pages.waitForReport("publisher", "answered", () => true, mediaPatience);
      const started = await service.notification("Live video started");
      assert.deepEqual(
        {
          app_name: started.app_name,
          // GLib sends the themed icon's name as the image hint.
          image_path: started.image_path,
          desktop_entry: started.desktop_entry,
          body: started.body,
          default_action: started.actions.includes("default"),
        },
        {
          app_name: "xelvo-media-server",
          image_path: "io.xelvo.MediaServer",
          desktop_entry: "io.xelvo.MediaServer",
          body: "The media server is receiving live video.",
          default_action: true,
        },
      );

      fixture.pages.leave("publisher");
      await fixture.pages.waitForReport("publisher", "left", () => true, mediaPatience);
      const stopped = await service.notification("Live video stopped");
      assert.equal(stopped.body, "The media server no longer receives live video.");
      // Both arrived with the window hidden, each once.
      assert.deepEqual(shown(), []);
      assert.deepEqual(
        service.received().map((entry) => entry.summary),
        ["Live video started", "Live video stopped"],
        (await logLines(session)).join("\n"),
      );

      service.click(stopped.id);
      await waitFor("the window to be shown by the click", () => shown().length === 1);
    });
  });
}
