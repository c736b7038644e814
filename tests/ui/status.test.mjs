import assert from "node:assert/strict";
import { test } from "node:test";
import { fake, text, useBrowser, waitForCalls } from "./harness.mjs";

const env = useBrowser();
const GB = 1_000_000_000;

// Answers storage_status with `status` and triggers a refresh through an edit.
async function showStorage(page, status) {
  await fake.answer(page, "storage_status", status);
  const before = (await fake.calls(page, "storage_status")).length;
  await page.locator("#playback-port").dispatchEvent("input");
  await waitForCalls(page, "storage_status", before + 1);
  await page.waitForFunction(() => new Promise((resolve) => setTimeout(() => resolve(true), 0)));
}

async function meter(page) {
  return page.evaluate(() => {
    const fill = document.getElementById("storage-meter-fill");
    return {
      usage: document.getElementById("storage-usage-label").textContent,
      percent: document.getElementById("storage-usage-percent").textContent,
      width: fill.style.width,
      warning: fill.classList.contains("is-warning"),
      recorded: document.getElementById("storage-recorded-time").textContent,
      estimate: document.getElementById("storage-time-estimate").textContent,
      error: document.getElementById("storage-error").hidden ? null : document.getElementById("storage-error").textContent,
      diskWarning: document.getElementById("storage-disk-warning").hidden
        ? null
        : document.getElementById("storage-disk-warning").textContent,
    };
  });
}

const recordedPrefix = "Total time recorded so far: ";
const estimatePrefix = "Estimated time remaining before loss of older video: ";

test("the storage meter renders each answer", async () => {
  const page = await env.open();
  const cases = [
    {
      status: { usedBytes: 3_400_000_000, limitBytes: 10 * GB, recordedSeconds: 3_400 },
      // 1,000,000 bytes a second: 6,600 s of room.
      want: { usage: "3.4 GB / 10 GB", percent: "(34%)", width: "34%", warning: false, recorded: "56m", estimate: "1h 50m" },
    },
    {
      status: { usedBytes: 8 * GB, limitBytes: 10 * GB, recordedSeconds: 80_000 },
      want: { usage: "8.0 GB / 10 GB", percent: "(80%)", width: "80%", warning: true, recorded: "22h 13m", estimate: "5h 33m" },
    },
    {
      status: { usedBytes: 12 * GB, limitBytes: 10 * GB, recordedSeconds: 100 },
      want: { usage: "12.0 GB / 10 GB", percent: "(100%)", width: "100%", warning: true, recorded: "1m", estimate: "1m" },
    },
    {
      status: { usedBytes: 5 * GB, limitBytes: 0, recordedSeconds: 500 },
      want: { usage: "5.0 GB / 0 GB", percent: "(0%)", width: "0%", warning: false, recorded: "8m", estimate: "1m" },
    },
    {
      // Exact halves round upwards: 0.25 GB shows 0.3, 12.5 % shows 13 %, 2.5 GB limit shows 3.
      status: { usedBytes: 250_000_000, limitBytes: 2_000_000_000, recordedSeconds: null },
      want: { usage: "0.3 GB / 2 GB", percent: "(13%)", width: "12.5%", warning: false, recorded: "unavailable", estimate: "unavailable until recordings are measured" },
    },
    {
      status: { usedBytes: 1_050_000_000, limitBytes: 2_500_000_000, recordedSeconds: 0 },
      want: { usage: "1.1 GB / 3 GB", percent: "(42%)", width: "42%", warning: false, recorded: "unavailable", estimate: "unavailable until recordings are measured" },
    },
    {
      status: { usedBytes: 7_999_999_999, limitBytes: 10 * GB, recordedSeconds: 10 },
      want: { usage: "8.0 GB / 10 GB", percent: "(80%)", width: "80%", warning: false, recorded: "1m", estimate: "1m" },
    },
  ];
  for (const { status, want } of cases) {
    await showStorage(page, { value: status });
    const shown = await meter(page);
    assert.deepEqual(
      shown,
      {
        usage: want.usage,
        percent: want.percent,
        width: want.width,
        warning: want.warning,
        recorded: recordedPrefix + want.recorded,
        estimate: estimatePrefix + want.estimate,
        error: null,
        diskWarning: want.diskWarning ?? null,
      },
      JSON.stringify(status),
    );
  }
  await page.close();
});

test("a disk with less free than the limit shows its own line, and shortens the estimate", async () => {
  const page = await env.open();
  const base = { usedBytes: 2 * GB, limitBytes: 10 * GB, recordedSeconds: 2_000 };
  // 1,000,000 bytes a second; the estimate runs to the limit or to the disk's last 1 GB.
  const cases = [
    { freeBytes: 20 * GB, diskWarning: null, estimate: "2h 13m" },
    { freeBytes: 8 * GB, diskWarning: null, estimate: "1h 56m" },
    { freeBytes: 7_950_000_000, diskWarning: "Only 8.0 GB free on the disk, less than the limit", estimate: "1h 55m" },
    { freeBytes: 5_040_000_000, diskWarning: "Only 5.0 GB free on the disk, less than the limit", estimate: "1h 7m" },
    { freeBytes: 500_000_000, diskWarning: "Only 0.5 GB free on the disk, less than the limit", estimate: "1m" },
  ];
  for (const { freeBytes, diskWarning, estimate } of cases) {
    await showStorage(page, { value: { ...base, freeBytes, diskBytes: 100 * GB } });
    const shown = await meter(page);
    assert.equal(shown.diskWarning, diskWarning, `${freeBytes} bytes free`);
    assert.equal(shown.estimate, estimatePrefix + estimate, `${freeBytes} bytes free`);
    assert.equal(shown.error, null);
  }
  // The warning is a line of its own, in the error colour, apart from the error line.
  const colours = await page.evaluate(() => {
    const colour = (id) => getComputedStyle(document.getElementById(id)).color;
    return [colour("storage-disk-warning"), colour("storage-error"), colour("storage-time-estimate")];
  });
  assert.equal(colours[0], colours[1]);
  assert.notEqual(colours[0], colours[2]);
  await page.close();
});

test("durations read as days and hours, hours and minutes, or at least one minute", async () => {
  const page = await env.open();
  const table = [
    [0.5, "1m"],
    [59, "1m"],
    [60, "1m"],
    [119.9, "1m"],
    [120, "2m"],
    [2_700, "45m"],
    [3_599.9, "59m"],
    [3_600, "1h 0m"],
    [3_660, "1h 1m"],
    [11_220, "3h 7m"],
    [86_399, "23h 59m"],
    [86_400, "1d"],
    [90_000, "1d 1h"],
    [2 * 86_400 + 5 * 3_600 + 59 * 60, "2d 5h"],
    [3 * 86_400 + 3_599, "3d"],
  ];
  for (const [seconds, expected] of table) {
    await showStorage(page, { value: { usedBytes: 1, limitBytes: 1, recordedSeconds: seconds } });
    assert.equal(await text(page, "#storage-recorded-time"), recordedPrefix + expected, `${seconds} s`);
  }
  await page.close();
});

test("a storage failure shows its text under the meter, keeps the figures, and clears on success", async () => {
  const page = await env.open({
    answers: { storage_status: { value: { usedBytes: 2 * GB, limitBytes: 10 * GB, recordedSeconds: 2000 } } },
  });
  await page.waitForFunction(() => document.getElementById("storage-usage-label").textContent === "2.0 GB / 10 GB");
  const cases = [
    ["Could not read recordings directory: Permission denied (os error 13)", "Error: Could not read recordings directory: Permission denied (os error 13)"],
    [{ code: 5 }, 'Error: {"code":5}'],
  ];
  for (const [failure, shown] of cases) {
    await showStorage(page, { error: failure });
    assert.deepEqual(await meter(page), {
      usage: "2.0 GB / 10 GB",
      percent: "(20%)",
      width: "20%",
      warning: false,
      recorded: recordedPrefix + "unavailable",
      estimate: estimatePrefix + "unavailable",
      error: shown,
      diskWarning: null,
    });
  }
  await showStorage(page, { value: { usedBytes: 1 * GB, limitBytes: 10 * GB, recordedSeconds: 600 } });
  assert.equal((await meter(page)).error, null);
  // Failures are shown in place only.
  assert.equal(await text(page, "#log-output"), "");
  await page.close();
});

test("the live status renders each answer and each failure", async () => {
  const page = await env.open();
  const cases = [
    [{ value: { available: false, receiving: false, liveViewerCount: 0 } }, ["recording-status-orb is-error", "Server offline", "0 live viewers", true]],
    [{ value: { available: true, receiving: true, liveViewerCount: 1 } }, ["recording-status-orb is-on", "Receiving live video", "1 live viewer", false]],
    [{ value: { available: true, receiving: false, liveViewerCount: 2 } }, ["recording-status-orb is-off", "Not receiving", "2 live viewers", false]],
    [{ error: "Could not reach the control API" }, ["recording-status-orb is-error", "Status unavailable", "Live viewers unavailable", true]],
    [{ value: { available: true, receiving: true, liveViewerCount: 0 } }, ["recording-status-orb is-on", "Receiving live video", "0 live viewers", false]],
  ];
  for (const [answer, expected] of cases) {
    await fake.answer(page, "media_status", answer);
    const before = (await fake.calls(page, "media_status")).length;
    // A state event refreshes the live status once.
    await fake.emit(page, "mediamtx-state", false);
    await waitForCalls(page, "media_status", before + 1);
    await page.waitForFunction((want) => document.getElementById("recording-status-text").textContent === want, expected[1]);
    const shown = await page.evaluate(() => [
      document.getElementById("recording-status-orb").className,
      document.getElementById("recording-status-text").textContent,
      document.getElementById("live-viewer-count").textContent,
      document.getElementById("viewer-status-icon").classList.contains("is-error"),
    ]);
    assert.deepEqual(shown, expected);
  }
  const webKey = JSON.parse(await page.evaluate(() => localStorage.getItem("olvane-media-server-auth-keys"))).web;
  for (const args of await fake.calls(page, "media_status")) assert.deepEqual(args, { authorization: webKey });
  assert.equal(await text(page, "#log-output"), "");
  await page.close();
});

test("polling asks every 10 seconds while visible and every 60 seconds while hidden", async () => {
  const page = await env.open({ clock: true });
  const counts = async () => [(await fake.calls(page, "storage_status")).length, (await fake.calls(page, "media_status")).length];
  assert.deepEqual(await counts(), [1, 1]);

  await page.clock.runFor(9_999);
  assert.deepEqual(await counts(), [1, 1]);
  await page.clock.runFor(1);
  assert.deepEqual(await counts(), [2, 2]);
  await page.clock.runFor(10_000);
  assert.deepEqual(await counts(), [3, 3]);

  // Hidden in the tray: no refresh at the change, then one a minute.
  await page.clock.runFor(4_000);
  await page.evaluate(() => window.__setVisibility("hidden"));
  assert.deepEqual(await counts(), [3, 3]);
  await page.clock.runFor(59_999);
  assert.deepEqual(await counts(), [3, 3]);
  await page.clock.runFor(1);
  assert.deepEqual(await counts(), [4, 4]);
  await page.clock.runFor(60_000);
  assert.deepEqual(await counts(), [5, 5]);

  // Shown again: the first tick comes a full 10 seconds after the change.
  await page.clock.runFor(30_000);
  await page.evaluate(() => window.__setVisibility("visible"));
  await page.clock.runFor(9_999);
  assert.deepEqual(await counts(), [5, 5]);
  await page.clock.runFor(1);
  assert.deepEqual(await counts(), [6, 6]);
  await page.clock.runFor(10_000);
  assert.deepEqual(await counts(), [7, 7]);
  await page.close();
});

test("the addresses use the computer's address and the form's ports", async () => {
  const page = await env.open({ answers: { connection_ip: { value: "192.168.1.20" } } });
  await page.waitForFunction(() => document.getElementById("live-address").textContent.includes("192.168.1.20"));
  const addresses = () => page.evaluate(() => ["live-address", "site-live-address", "recorded-address"].map((id) => document.getElementById(id).textContent));
  assert.deepEqual(await addresses(), [
    "http://192.168.1.20:8889/dozuzuz",
    "http://192.168.1.20:8889/dozuzuz",
    "http://192.168.1.20:9996/dozuzuz",
  ]);
  await page.locator("details.advanced-settings summary").click();
  await page.fill("#webrtc-port", "8443");
  await page.fill("#playback-port", "");
  assert.deepEqual(await addresses(), [
    "http://192.168.1.20:8443/dozuzuz",
    "http://192.168.1.20:8443/dozuzuz",
    "http://192.168.1.20:9996/dozuzuz",
  ]);
  await page.close();

  const failing = await env.open({ answers: { connection_ip: { error: "no route" } } });
  assert.equal(await text(failing, "#live-address"), "http://127.0.0.1:8889/dozuzuz");
  assert.equal(await text(failing, "#recorded-address"), "http://127.0.0.1:9996/dozuzuz");
  assert.equal(await text(failing, "#log-output"), "");
  await failing.close();
});

test("a tick skips a status call while the same call of an earlier tick is unanswered", async () => {
  const page = await env.open({ clock: true, hold: ["storage_status", "media_status"] });
  const counts = async () => [(await fake.calls(page, "storage_status")).length, (await fake.calls(page, "media_status")).length];
  // The calls made at start-up hold no tick back.
  assert.deepEqual(await counts(), [1, 1]);
  await page.clock.runFor(10_000);
  assert.deepEqual(await counts(), [2, 2]);
  await page.clock.runFor(30_000);
  assert.deepEqual(await counts(), [2, 2]);

  // A save still asks at once.
  await page.locator("#output-directory").dispatchEvent("input");
  assert.deepEqual(await counts(), [3, 2]);

  // The tick's storage call is answered (after the start-up one): the next tick asks
  // again for storage, but not for the live status, whose call is still unanswered.
  await fake.settle(page, "storage_status", { value: { usedBytes: 0, limitBytes: 1, recordedSeconds: 0 } });
  await fake.settle(page, "storage_status", { error: "Could not inspect recordings: Input/output error (os error 5)" });
  await page.clock.runFor(10_000);
  assert.deepEqual(await counts(), [4, 2]);
  // A failed answer frees the tick too.
  await fake.settle(page, "media_status", { value: { available: true, receiving: false, liveViewerCount: 0 } });
  await fake.settle(page, "media_status", { error: "Could not reach the control API" });
  await page.clock.runFor(10_000);
  assert.deepEqual(await counts(), [4, 3]);
  await page.close();
});
