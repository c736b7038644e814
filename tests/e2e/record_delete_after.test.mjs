// The media server's own age-based deletion against the panel's configuration: the panel's
// retention is the only deletion the user chose, so recordings of the stream path outlive a
// default-path deletion age however short it is.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, test } from "node:test";

import { appPath, makeHome, resourcesPath, serverSettings, temporaryFolder } from "./harness.mjs";
import { logLines, panelFixture, pressPowerButton, standinChildren, storeServerSettings, waitForPageText } from "./standin_support.mjs";

// The template's default-path age, short enough that a deletion pass runs several times
// while the test waits.
const shortAge = "2s";
const pastSeveralPasses = 8_000;
// Segment names in the record path's pattern (%Y-%m-%d_%H-%M-%S-%f), years older than any age.
const segmentNames = ["2020-01-01_10-00-00-000000.mp4", "2020-01-01_10-10-00-000000.mp4"];

// The application with the real stand-in as its media server and a copy of our template
// whose default-path deletion age is `shortAge`.
function appWithShortDefaultAge() {
  const root = temporaryFolder("record-delete-after-app");
  const app = path.join(root, "xelvo-media-server");
  fs.copyFileSync(appPath, app);
  fs.chmodSync(app, 0o755);
  const resources = path.join(root, "resources");
  fs.mkdirSync(resources);
  fs.copyFileSync(path.join(resourcesPath, "mediamtx"), path.join(resources, "mediamtx"));
  fs.chmodSync(path.join(resources, "mediamtx"), 0o755);
  const template = fs.readFileSync(path.join(resourcesPath, "mediamtx.yml"), "utf8");
  const shortened = template.replace(/^(\s+recordDeleteAfter:) 1d$/m, `$1 ${shortAge}`);
  assert.notEqual(shortened, template, "the template shows the default-path recordDeleteAfter");
  fs.writeFileSync(path.join(resources, "mediamtx.yml"), shortened);
  return app;
}

function configurationOf(pid) {
  const argv = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0").filter(Boolean);
  return fs.readFileSync(argv.at(-1), "utf8");
}

describe("the media server's own deletion age", () => {
  const fixture = panelFixture();

  test("recordings of the stream path survive a default-path age of a few seconds", async () => {
    const home = makeHome("record-delete-after");
    const settings = await serverSettings(home);
    const recordings = path.join(settings.outputDirectory, "dozuzuz");
    fs.mkdirSync(recordings, { recursive: true });
    for (const name of segmentNames) fs.writeFileSync(path.join(recordings, name), "segment");

    const binary = appWithShortDefaultAge();
    const session = await fixture.startPanel({ home, binary });
    await session.waitForPage();
    await storeServerSettings(session, settings, "500");

    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Online");
    const [server] = standinChildren(session.appPid);
    assert.ok(server, "the stand-in runs as the application's child");
    fixture.children.add(server);
    const configuration = configurationOf(server);
    assert.match(configuration, new RegExp(`^\\s+recordDeleteAfter: ${shortAge}$`, "m"), "the short age is in force");

    await new Promise((resolve) => setTimeout(resolve, pastSeveralPasses));
    const remaining = segmentNames.filter((name) => fs.existsSync(path.join(recordings, name)));
    const lines = await logLines(session);
    assert.deepEqual(remaining, segmentNames, `recordings were deleted; log:\n${lines.join("\n")}`);
    assert.ok(!lines.some((line) => line.includes("deleted segment")), lines.join("\n"));

    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Offline");
  });
});
