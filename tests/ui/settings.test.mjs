import assert from "node:assert/strict";
import { test } from "node:test";
import { fake, storedJson, text, useBrowser, waitForCalls } from "./harness.mjs";

const env = useBrowser();
const settingsKey = "olvane-media-server-settings";

const defaults = {
  webrtcPort: "8889",
  playbackPort: "9996",
  controlApiPort: "10097",
  outputDirectory: "~/Videos/olvane",
  retentionGigabytes: "10",
  recordSegmentDuration: "10m",
};

const controls = {
  webrtcPort: "#webrtc-port",
  playbackPort: "#playback-port",
  controlApiPort: "#control-api-port",
  outputDirectory: "#output-directory",
  retentionGigabytes: "#retention-gigabytes",
  recordSegmentDuration: "#record-segment-duration",
};

async function formValues(page) {
  const values = {};
  for (const [field, selector] of Object.entries(controls)) values[field] = await page.inputValue(selector);
  return values;
}

async function openAdvanced(page) {
  await page.locator("details.advanced-settings summary").click();
}

// The running server's settings in force are the defaults unless a test says otherwise.
const running = (settings = defaults) => ({ server_status: { value: { running: true, settings } } });

test("first start shows the defaults, stores nothing and sends the switch's state", async () => {
  const page = await env.open();
  assert.deepEqual(await formValues(page), defaults);
  assert.equal(await page.isChecked("#minimize-to-tray"), false);
  assert.equal(await storedJson(page, settingsKey), null);
  assert.deepEqual(await fake.calls(page, "set_minimize_to_tray"), [{ enabled: false }]);
  assert.deepEqual(await fake.calls(page, "storage_status"), [
    { settings: { outputDirectory: "~/Videos/olvane", retentionGigabytes: "10" } },
  ]);
  await page.close();
});

test("restoring honours hlsPort only while playbackPort is absent, and the switch only for true", async () => {
  const cases = [
    {
      name: "hlsPort alone",
      stored: { hlsPort: "9000", webrtcPort: "7000" },
      form: { ...defaults, playbackPort: "9000", webrtcPort: "7000" },
      tray: false,
    },
    { name: "both names", stored: { hlsPort: "9000", playbackPort: "9100" }, form: { ...defaults, playbackPort: "9100" }, tray: false },
    { name: "switch on", stored: { minimizeToTray: true }, form: defaults, tray: true },
    { name: "switch as text", stored: { minimizeToTray: "true" }, form: defaults, tray: false },
    {
      name: "everything",
      stored: { webrtcPort: "1", playbackPort: "2", controlApiPort: "3", outputDirectory: "/srv/v", retentionGigabytes: "250", recordSegmentDuration: "1h", minimizeToTray: true },
      form: { webrtcPort: "1", playbackPort: "2", controlApiPort: "3", outputDirectory: "/srv/v", retentionGigabytes: "250", recordSegmentDuration: "1h" },
      tray: true,
    },
    // A present but empty value shows empty; reading it falls back to the default.
    { name: "empty directory", stored: { outputDirectory: "" }, form: { ...defaults, outputDirectory: "" }, tray: false },
    // A duration the list does not offer leaves it without a selection.
    { name: "unknown duration", stored: { recordSegmentDuration: "2m" }, form: { ...defaults, recordSegmentDuration: "" }, tray: false },
  ];
  for (const { name, stored, form, tray } of cases) {
    const page = await env.open({ storage: { [settingsKey]: stored } });
    assert.deepEqual(await formValues(page), form, name);
    assert.equal(await page.isChecked("#minimize-to-tray"), tray, name);
    assert.deepEqual(await fake.calls(page, "set_minimize_to_tray"), [{ enabled: tray }], name);
    await page.close();
  }
});

test("an empty stored directory and an unknown duration are read as their defaults", async () => {
  const page = await env.open({ storage: { [settingsKey]: { outputDirectory: "", recordSegmentDuration: "2m" } } });
  await page.click("#power-button");
  const [start] = await waitForCalls(page, "start_server", 1);
  assert.equal(start.settings.outputDirectory, "~/Videos/olvane");
  assert.equal(start.settings.recordSegmentDuration, "10m");
  await page.close();
});

test("a stored entry that is broken falls back to the defaults and is replaced by the next save", async () => {
  const cases = [
    ["not JSON", "{\"webrtcPort\": \"70"],
    ["an array", "[1, 2, 3]"],
    ["a number", "42"],
    ["null", "null"],
    ["fields of other types", { webrtcPort: { port: 1 }, outputDirectory: null, playbackPort: [9], minimizeToTray: 1 }],
  ];
  for (const [name, stored] of cases) {
    const page = await env.open({ storage: { [settingsKey]: stored } });
    assert.deepEqual(await formValues(page), defaults, name);
    assert.equal(await page.isChecked("#minimize-to-tray"), false, name);
    assert.deepEqual(page.__errors ?? [], [], name);
    await page.fill("#output-directory", "/data/video");
    const saved = await storedJson(page, settingsKey);
    assert.equal(saved.outputDirectory, "/data/video", name);
    assert.equal(saved.webrtcPort, "8889", name);
    await page.close();
  }
});

test("edits of the four saving fields store the whole form and keep unknown keys", async () => {
  const page = await env.open({ storage: { [settingsKey]: { hlsPort: "9000", theme: { x: 1 } } } });
  await openAdvanced(page);
  await page.fill("#control-api-port", "11000");
  await page.selectOption("#record-segment-duration", "30m");
  // These two edits alone save nothing.
  assert.deepEqual(await storedJson(page, settingsKey), { hlsPort: "9000", theme: { x: 1 } });

  const storageCalls = (await fake.calls(page, "storage_status")).length;
  await page.fill("#playback-port", "9500");
  assert.deepEqual(await storedJson(page, settingsKey), {
    hlsPort: "9000",
    theme: { x: 1 },
    webrtcPort: "8889",
    playbackPort: "9500",
    controlApiPort: "11000",
    outputDirectory: "~/Videos/olvane",
    retentionGigabytes: "10",
    recordSegmentDuration: "30m",
    minimizeToTray: false,
  });
  assert.equal(await text(page, "#recorded-address"), "http://127.0.0.1:9500/dozuzuz");
  await waitForCalls(page, "storage_status", storageCalls + 1);
  // The server is stopped: nothing goes to a storage manager.
  assert.deepEqual(await fake.calls(page, "update_storage_manager"), []);

  // From now on playbackPort wins over hlsPort.
  await page.reload();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === "connection_ip"));
  assert.equal(await page.inputValue("#playback-port"), "9500");
  await page.close();
});

test("clearing the WebRTC port stores its default and the addresses use it at once", async () => {
  const page = await env.open({ storage: { [settingsKey]: { webrtcPort: "7000" } } });
  assert.equal(await text(page, "#live-address"), "http://127.0.0.1:7000/dozuzuz");
  await openAdvanced(page);
  await page.fill("#webrtc-port", "");
  assert.equal((await storedJson(page, settingsKey)).webrtcPort, "8889");
  assert.equal(await text(page, "#live-address"), "http://127.0.0.1:8889/dozuzuz");
  assert.equal(await text(page, "#site-live-address"), "http://127.0.0.1:8889/dozuzuz");
  await page.close();
});

test("the switch stores only its own state, tells the backend, and comes back on reload", async () => {
  const page = await env.open({ answers: { set_minimize_to_tray: { error: "Process state is unavailable" } } });
  await page.click(".tray-setting");
  assert.deepEqual(await storedJson(page, settingsKey), { minimizeToTray: true });
  assert.deepEqual(await waitForCalls(page, "set_minimize_to_tray", 2), [{ enabled: false }, { enabled: true }]);
  // A refusal of the backend is not reported.
  assert.equal(await text(page, "#log-output"), "");

  await page.reload();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === "connection_ip"));
  assert.deepEqual(await formValues(page), defaults);
  assert.equal(await page.isChecked("#minimize-to-tray"), true);
  assert.deepEqual(await fake.calls(page, "set_minimize_to_tray"), [{ enabled: true }]);
  await page.close();
});

test("the restart rule compares the five fields and leaves out the storage limit", async () => {
  const page = await env.open({ answers: running() });
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online");
  await openAdvanced(page);
  const state = async () => [await text(page, "#status-text"), await page.getAttribute("#status-orb", "class"), await text(page, "#footer-state")];
  const online = ["Online", "status-orb is-on", "MediaMTX session active"];
  const restart = ["Needs restart", "status-orb is-restart", "Changes will apply when restarted"];

  await page.fill("#webrtc-port", "8890");
  assert.deepEqual(await state(), restart);
  await page.fill("#webrtc-port", "8889");
  assert.deepEqual(await state(), online);
  await page.fill("#retention-gigabytes", "55");
  assert.deepEqual(await state(), online);
  await page.fill("#output-directory", "/elsewhere");
  assert.deepEqual(await state(), restart);
  await page.fill("#output-directory", "~/Videos/olvane");
  assert.deepEqual(await state(), online);
  // Control API port and duration are compared, but only a save re-renders the state.
  await page.fill("#control-api-port", "10098");
  assert.deepEqual(await state(), online);
  await page.fill("#playback-port", "9996");
  assert.deepEqual(await state(), restart);
  await page.close();
});

test("a running server's storage manager gets the limit once typing pauses or the field is left", async () => {
  const page = await env.open({ answers: running(), clock: true });
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online");
  const updates = () => fake.calls(page, "update_storage_manager");

  await page.click("#retention-gigabytes", { clickCount: 3 });
  for (const key of ["1", "0", "0"]) {
    await page.keyboard.type(key);
    await page.clock.runFor(400);
  }
  // Every keystroke was stored, but the half-typed 1 and 10 reached no storage manager.
  assert.equal((await storedJson(page, settingsKey)).retentionGigabytes, "100");
  assert.deepEqual(await updates(), []);
  await page.clock.runFor(1000);
  assert.deepEqual(await updates(), [{ settings: { outputDirectory: "~/Videos/olvane", retentionGigabytes: "100" } }]);

  // Leaving the field hands over its value at once.
  await page.fill("#output-directory", "/media/rec");
  await page.focus("#retention-gigabytes");
  assert.deepEqual((await updates()).at(-1), { settings: { outputDirectory: "/media/rec", retentionGigabytes: "100" } });
  const count = (await updates()).length;
  await page.clock.runFor(5000);
  assert.equal((await updates()).length, count, "nothing is sent twice");
  await page.close();
});

test("a storage manager update that fails is logged as an error", async () => {
  const page = await env.open({
    answers: { ...running(), update_storage_manager: { error: "Storage limit must be a whole number of gigabytes" } },
  });
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online");
  await page.fill("#retention-gigabytes", "12");
  await page.locator("#retention-gigabytes").blur();
  await page.waitForSelector(".log-line", { state: "attached" });
  assert.deepEqual(
    await page.$$eval(".log-line", (all) => all.map((l) => [l.className, l.lastChild.textContent])),
    [["log-line log-error", " Could not update storage manager: Storage limit must be a whole number of gigabytes"]],
  );
  await page.close();
});
