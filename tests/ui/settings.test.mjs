import assert from "node:assert/strict";
import { test } from "node:test";
import { defaultSettings as defaults, fake, storedJson, text, useBrowser, waitForCalls } from "./harness.mjs";

const env = useBrowser();
const settingsKey = "olvane-media-server-settings";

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
  // The control API port saves once its value is committed, the duration when chosen.
  await page.fill("#control-api-port", "11000");
  assert.deepEqual(await storedJson(page, settingsKey), { hlsPort: "9000", theme: { x: 1 } });
  await page.focus("#record-segment-duration");
  assert.equal((await storedJson(page, settingsKey)).controlApiPort, "11000");
  await page.selectOption("#record-segment-duration", "30m");
  assert.equal((await storedJson(page, settingsKey)).recordSegmentDuration, "30m");

  const storageCalls = (await fake.calls(page, "storage_status")).length;
  await page.fill("#playback-port", "9500");
  assert.deepEqual(await storedJson(page, settingsKey), {
    hlsPort: "9000",
    theme: { x: 1 },
    ...defaults,
    playbackPort: "9500",
    controlApiPort: "11000",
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
  // Control API port and duration are compared once their value is committed.
  await page.fill("#control-api-port", "10098");
  assert.deepEqual(await state(), online);
  await page.focus("#playback-port");
  assert.deepEqual(await state(), restart);
  await page.fill("#control-api-port", "10097");
  await page.focus("#playback-port");
  assert.deepEqual(await state(), online);
  await page.selectOption("#record-segment-duration", "1h");
  assert.deepEqual(await state(), restart);
  await page.close();
});

// A running server whose storage manager enforces the stored limit of 500 GB.
const stored500 = { ...defaults, retentionGigabytes: "500" };

async function openWith500(options = {}) {
  const page = await env.open({ answers: running(stored500), storage: { [settingsKey]: stored500 }, clock: true, ...options });
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online");
  return page;
}

// Replaces a field's text the way a user does: select everything, then type over it.
async function typeOver(page, selector, typed) {
  await page.click(selector, { clickCount: 3 });
  if (typed === "") await page.keyboard.press("Backspace");
  else await page.keyboard.type(typed);
}

// Leaves the focused field the way a user does, which commits its value.
async function leaveField(page) {
  await page.keyboard.press("Tab");
}

async function fieldLook(page, selector) {
  return page.$eval(selector, (input) => [input.getAttribute("aria-invalid"), getComputedStyle(input).borderTopColor]);
}

const inputBorder = "rgb(69, 96, 86)";
const errorBorder = "rgb(247, 194, 179)";

test("a storage field that is empty, half-typed or refused never reaches the storage manager", async () => {
  // The last column is the field's value as the browser reads it: a number field reads
  // text that is not a number as empty.
  const cases = [
    ["cleared limit", "#retention-gigabytes", "", ""],
    ["limit 1e", "#retention-gigabytes", "1e", ""],
    ["limit 0", "#retention-gigabytes", "0", "0"],
    ["limit 1.5", "#retention-gigabytes", "1.5", "1.5"],
    ["limit 1e3", "#retention-gigabytes", "1e3", "1e3"],
    ["limit too large", "#retention-gigabytes", "18446744074", "18446744074"],
    ["cleared directory", "#output-directory", "", ""],
    ["directory with %", "#output-directory", "~/Videos/50%Sale", "~/Videos/50%Sale"],
  ];
  for (const [name, selector, typed, value] of cases) {
    const page = await openWith500();
    await typeOver(page, selector, typed);
    // A pause while the field holds it, then the field is left.
    await page.clock.runFor(5_000);
    assert.deepEqual(await fieldLook(page, selector), ["true", errorBorder], name);
    await leaveField(page);
    await page.clock.runFor(15_000);
    assert.deepEqual(await fake.calls(page, "update_storage_manager"), [], name);
    assert.deepEqual(await fieldLook(page, selector), ["true", errorBorder], name);
    // The field is not altered, and nothing else of the page says anything.
    assert.equal(await page.inputValue(selector), value, name);
    assert.equal(await text(page, "#log-output"), "", name);
    await page.close();
  }
});

test("a directory holding a control character is refused like the backend does", async () => {
  const page = await openWith500();
  await page.fill("#output-directory", "/media/rec\u0001x");
  await leaveField(page);
  await page.clock.runFor(15_000);
  assert.deepEqual(await fake.calls(page, "update_storage_manager"), []);
  assert.equal(await page.getAttribute("#output-directory", "aria-invalid"), "true");
  await page.close();
});

test("a committed valid storage setting reaches the running storage manager at once", async () => {
  const page = await openWith500();
  const updates = () => fake.calls(page, "update_storage_manager");
  const update = (outputDirectory, retentionGigabytes) => ({ settings: { outputDirectory, retentionGigabytes } });
  assert.deepEqual(await fieldLook(page, "#retention-gigabytes"), [null, inputBorder]);

  // A pause while typing 100 hands over nothing: the field still holds 1.
  await typeOver(page, "#retention-gigabytes", "1");
  await page.clock.runFor(5_000);
  await page.keyboard.type("00");
  assert.deepEqual(await updates(), []);
  // Leaving the field commits it.
  await leaveField(page);
  assert.deepEqual(await updates(), [update("~/Videos/olvane", "100")]);

  // Enter and a spin step commit too.
  await typeOver(page, "#retention-gigabytes", "250");
  await page.keyboard.press("Enter");
  assert.deepEqual((await updates()).at(-1), update("~/Videos/olvane", "250"));
  await page.keyboard.press("ArrowUp");
  assert.deepEqual((await updates()).at(-1), update("~/Videos/olvane", "251"));

  // While the limit field is cleared, a committed directory goes with the last committed
  // limit, never the default; the marks follow the fields.
  await typeOver(page, "#retention-gigabytes", "");
  await page.focus("#output-directory");
  await typeOver(page, "#output-directory", "/media/rec");
  await leaveField(page);
  assert.deepEqual(await updates(), [
    update("~/Videos/olvane", "100"),
    update("~/Videos/olvane", "250"),
    update("~/Videos/olvane", "251"),
    update("/media/rec", "251"),
  ]);
  assert.equal(await page.getAttribute("#retention-gigabytes", "aria-invalid"), "true");
  assert.equal(await page.getAttribute("#output-directory", "aria-invalid"), null);
  await typeOver(page, "#retention-gigabytes", "018446744073");
  await leaveField(page);
  assert.deepEqual((await updates()).at(-1), update("/media/rec", "018446744073"));
  assert.deepEqual(await fieldLook(page, "#retention-gigabytes"), [null, inputBorder]);
  await page.clock.runFor(15_000);
  assert.equal((await updates()).length, 5, "nothing is sent twice");
  await page.close();
});

test("a stored storage setting that the backend would refuse is marked at load and never sent", async () => {
  const stored = { ...defaults, retentionGigabytes: "abc" };
  const page = await env.open({ answers: running(stored), storage: { [settingsKey]: stored } });
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online");
  assert.equal(await page.getAttribute("#retention-gigabytes", "aria-invalid"), "true");
  assert.equal(await page.getAttribute("#output-directory", "aria-invalid"), null);
  // The directory alone cannot go: there is no good limit to send with it.
  await page.fill("#output-directory", "/media/rec");
  await leaveField(page);
  await page.fill("#retention-gigabytes", "20");
  await leaveField(page);
  assert.deepEqual(await waitForCalls(page, "update_storage_manager", 1), [
    { settings: { outputDirectory: "/media/rec", retentionGigabytes: "20" } },
  ]);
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
