import assert from "node:assert/strict";
import { test } from "node:test";
import { fake, useBrowser, waitForCalls } from "./harness.mjs";

const env = useBrowser({ locale: "en-GB", timezoneId: "Europe/Berlin" });
const GB = 1_000_000_000;

function segment(name, offset, duration, bytes, recording = false) {
  return { name, offset, duration, bytes, recording };
}

// Three sessions as the backend lists them, newest first; the newest is still recording.
const listing = {
  directory: "/home/ada/Videos/olvane/dozuzuz",
  sessions: [
    {
      start: "2024-01-15T10:00:00+01:00",
      startMs: Date.UTC(2024, 0, 15, 9, 0, 0),
      duration: 5.5,
      bytes: 2_000_000,
      recording: true,
      segments: [segment("2024-01-15_10-00-00-000000.mp4", 0, 5.5, 2_000_000, true)],
    },
    {
      start: "2024-01-15T08:00:00+01:00",
      startMs: Date.UTC(2024, 0, 15, 7, 0, 0),
      duration: 3723.25,
      bytes: 1_250_000_000,
      recording: false,
      segments: [
        segment("2024-01-15_08-00-00-000000.mp4", 0, 3600, 1_200_000_000),
        segment("2024-01-15_09-00-00-100000.mp4", 3600.1, 123.25, 50_000_000),
      ],
    },
    {
      start: "2023-12-31T23:59:58+01:00",
      startMs: Date.UTC(2023, 11, 31, 22, 59, 58),
      duration: 14,
      bytes: 49_999_999,
      recording: false,
      segments: [segment("2023-12-31_23-59-58-000000.mp4", 0, 14, 49_999_999)],
    },
  ],
};

async function openRecordings(options = {}) {
  const page = await env.open({ ...options, answers: { list_recordings: { value: listing }, ...(options.answers ?? {}) } });
  await page.click('.tab-button[data-view="recordings"]');
  await waitForCalls(page, "list_recordings", 1);
  return page;
}

function items(page) {
  return page.$$eval(".recording-item", (list) =>
    list.map((item) => ({
      start: item.dataset.start,
      duration: item.dataset.duration,
      files: item.dataset.files,
      shown: [...item.querySelector(".recording-play").children].map((part) => part.textContent),
      deletable: !item.querySelector(".recording-delete").disabled,
    })),
  );
}

test("the recordings tab lists the sessions in the backend's order with their start, length, size and totals", async () => {
  const page = await openRecordings();
  assert.deepEqual(await fake.calls(page, "list_recordings"), [
    { settings: { outputDirectory: "~/Videos/olvane", retentionGigabytes: "10" } },
  ]);
  await page.waitForSelector(".recording-item");
  assert.deepEqual(await items(page), [
    { start: "2024-01-15T10:00:00+01:00", duration: "5.500", files: "1", shown: ["15 Jan 2024, 10:00:00", "0:00:05", "0.0 GB", "Recording"], deletable: false },
    { start: "2024-01-15T08:00:00+01:00", duration: "3723.250", files: "2", shown: ["15 Jan 2024, 08:00:00", "1:02:03", "1.3 GB"], deletable: true },
    { start: "2023-12-31T23:59:58+01:00", duration: "14.000", files: "1", shown: ["31 Dec 2023, 23:59:58", "0:00:14", "0.0 GB"], deletable: true },
  ]);
  assert.equal(await page.textContent("#recordings-totals"), "3 recordings, 1:02:22, 1.3 GB");
  assert.equal(await page.isVisible("#recordings-empty"), false);
  assert.equal(await page.isVisible("#recordings-error"), false);
  // The session still being written says why it cannot be deleted.
  assert.match(await page.getAttribute(".recording-item:first-child .recording-delete", "title"), /being written/);
  assert.equal(await page.isVisible("video#recordings-player[controls]"), true);
  assert.deepEqual(await fake.violations(page), []);
  await page.close();
});

test("with no recordings the view says where they will appear and how to make one", async () => {
  const page = await openRecordings({ answers: { list_recordings: { value: { directory: "/srv/rec/dozuzuz", sessions: [] } } } });
  await page.waitForSelector("#recordings-empty", { state: "visible" });
  assert.equal(
    await page.textContent("#recordings-empty"),
    "Recordings will appear in /srv/rec/dozuzuz. Start the server and send video from the Xelvo Recorder to record.",
  );
  assert.equal(await page.locator(".recording-item").count(), 0);
  assert.equal(await page.textContent("#recordings-totals"), "0 recordings, 0:00:00, 0.0 GB");
  await page.close();
});

test("a failed listing or folder opening shows the meter's error line until a listing succeeds", async () => {
  const page = await openRecordings({ clock: true, answers: { list_recordings: { error: "Could not inspect recordings: Permission denied (os error 13)" } } });
  const error = () => page.evaluate(() => {
    const line = document.getElementById("recordings-error");
    return line.hidden ? null : [line.textContent, line.className];
  });
  await page.waitForFunction(() => !document.getElementById("recordings-error").hidden);
  assert.deepEqual(await error(), ["Error: Could not inspect recordings: Permission denied (os error 13)", "storage-line storage-error"]);

  await fake.answer(page, "list_recordings", { value: listing });
  await page.clock.runFor(10_000);
  await page.waitForSelector(".recording-item");
  assert.equal(await error(), null);

  await fake.answer(page, "open_recordings_folder", { error: "Could not open /srv/rec/dozuzuz: no file manager" });
  await page.click("#recordings-open-folder");
  await page.waitForFunction(() => !document.getElementById("recordings-error").hidden);
  assert.deepEqual(await error(), ["Error: Could not open /srv/rec/dozuzuz: no file manager", "storage-line storage-error"]);
  assert.deepEqual(await fake.calls(page, "open_recordings_folder"), [
    { settings: { outputDirectory: "~/Videos/olvane", retentionGigabytes: "10" } },
  ]);
  await page.close();
});

test("the list refreshes at the storage pace only while it is shown, and an unchanged answer keeps the focus", async () => {
  const page = await openRecordings({ clock: true });
  await page.waitForSelector(".recording-item");
  await page.focus(".recording-item:nth-child(2) .recording-delete");
  await page.clock.runFor(10_000);
  await waitForCalls(page, "list_recordings", 2);
  assert.equal(await page.evaluate(() => document.activeElement.closest(".recording-item")?.dataset.start), "2024-01-15T08:00:00+01:00");

  // A changed answer redraws the list; the focus stays on the same session's button.
  await fake.answer(page, "list_recordings", { value: { ...listing, sessions: listing.sessions.slice(1) } });
  await page.clock.runFor(10_000);
  await page.waitForFunction(() => document.querySelectorAll(".recording-item").length === 2);
  assert.deepEqual(
    await page.evaluate(() => [document.activeElement.className, document.activeElement.closest(".recording-item")?.dataset.start]),
    ["recording-delete", "2024-01-15T08:00:00+01:00"],
  );

  await page.click('.tab-button[data-view="settings"]');
  const calls = (await fake.calls(page, "list_recordings")).length;
  await page.clock.runFor(30_000);
  assert.equal((await fake.calls(page, "list_recordings")).length, calls);
  await page.close();
});

test("deleting asks first, then logs what went and refreshes the list and the meter", async () => {
  const page = await openRecordings();
  await page.waitForSelector(".recording-item");
  const deleteButton = '.recording-item[data-start="2024-01-15T08:00:00+01:00"] .recording-delete';

  await page.click(deleteButton);
  assert.equal(await page.isVisible("#recording-delete-dialog"), true);
  assert.equal(await page.textContent("#recording-delete-title"), "Delete this recording? This cannot be undone.");
  assert.equal(await page.textContent("#recording-delete-detail"), "15 Jan 2024, 08:00:00, 1:02:03, 1.3 GB");
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#recording-delete-dialog"), false);
  await page.click(deleteButton);
  await page.click("#recording-delete-cancel");
  assert.deepEqual(await fake.calls(page, "delete_recording"), []);

  await fake.answer(page, "delete_recording", { value: { start: "2024-01-15T08:00:00+01:00", files: 2, bytes: 1250000000 } });
  const listings = (await fake.calls(page, "list_recordings")).length;
  const meters = (await fake.calls(page, "storage_status")).length;
  await page.click(deleteButton);
  await page.click("#recording-delete-accept");
  assert.deepEqual(await waitForCalls(page, "delete_recording", 1), [
    { settings: { outputDirectory: "~/Videos/olvane", retentionGigabytes: "10" }, name: "2024-01-15_08-00-00-000000.mp4" },
  ]);
  await waitForCalls(page, "list_recordings", listings + 1);
  await waitForCalls(page, "storage_status", meters + 1);
  await page.waitForSelector(".log-line.log-notice", { state: "attached" });
  assert.equal(
    await page.$eval(".log-line.log-notice", (line) => line.lastChild.textContent),
    " Deleted recording 2024-01-15T08:00:00+01:00 (2 file(s), 1250000000 bytes).",
  );

  await fake.answer(page, "delete_recording", { error: "This recording is still being written; it can be deleted once it has ended." });
  await page.click(deleteButton);
  await page.click("#recording-delete-accept");
  await page.waitForSelector(".log-line.log-error", { state: "attached" });
  assert.equal(
    await page.$eval(".log-line.log-error", (line) => line.lastChild.textContent),
    " Could not delete recording 2024-01-15T08:00:00+01:00: This recording is still being written; it can be deleted once it has ended.",
  );
  await page.close();
});

test("Up, Down, Home and End move between the sessions in the same column", async () => {
  const page = await openRecordings();
  await page.waitForSelector(".recording-item");
  const focused = () =>
    page.evaluate(() => [document.activeElement.className, document.activeElement.closest(".recording-item")?.dataset.start]);
  await page.focus(".recording-item:first-child .recording-play");
  const steps = [
    ["ArrowDown", ["recording-play", "2024-01-15T08:00:00+01:00"]],
    ["End", ["recording-play", "2023-12-31T23:59:58+01:00"]],
    ["ArrowDown", ["recording-play", "2023-12-31T23:59:58+01:00"]],
    ["Home", ["recording-play", "2024-01-15T10:00:00+01:00"]],
    ["ArrowUp", ["recording-play", "2024-01-15T10:00:00+01:00"]],
  ];
  for (const [key, expected] of steps) {
    await page.keyboard.press(key);
    assert.deepEqual(await focused(), expected, key);
  }
  // From a delete button the column is kept; a disabled one leaves the focus on its play button.
  await page.focus(".recording-item:nth-child(2) .recording-delete");
  await page.keyboard.press("ArrowDown");
  assert.deepEqual(await focused(), ["recording-delete", "2023-12-31T23:59:58+01:00"]);
  await page.keyboard.press("Home");
  assert.deepEqual(await focused(), ["recording-play", "2024-01-15T10:00:00+01:00"]);
  await page.close();
});

test("selecting a session marks it, keeps it marked across refreshes and reads its first segment by name", async () => {
  const page = await openRecordings({ clock: true });
  await page.waitForSelector(".recording-item");
  const asked = [];
  page.on("request", (request) => {
    if (new URL(request.url()).pathname.startsWith("/recordings/")) asked.push([new URL(request.url()).pathname, request.headers().range]);
  });
  await page.click('.recording-item[data-start="2024-01-15T08:00:00+01:00"] .recording-play');
  const selected = () =>
    page.$$eval(".recording-item", (list) =>
      list.filter((item) => item.classList.contains("is-selected")).map((item) => [item.dataset.start, item.querySelector(".recording-play").getAttribute("aria-current")]),
    );
  assert.deepEqual(await selected(), [["2024-01-15T08:00:00+01:00", "true"]]);
  // The page server has no recordings: the player says so in its line.
  await page.waitForFunction(() => /^Could not play the recording: 404/.test(document.getElementById("recordings-now-playing").textContent));
  assert.equal(await page.getAttribute("#recordings-now-playing", "class"), "storage-line storage-error");
  assert.deepEqual(asked, [["/recordings/2024-01-15_08-00-00-000000.mp4", "bytes=0-4194303"]]);

  await fake.answer(page, "list_recordings", { value: { ...listing, sessions: listing.sessions.slice(1) } });
  await page.clock.runFor(10_000);
  await page.waitForFunction(() => document.querySelectorAll(".recording-item").length === 2);
  assert.deepEqual(await selected(), [["2024-01-15T08:00:00+01:00", "true"]]);
  await page.close();
});

const exportButton = '.recording-item[data-start="2024-01-15T08:00:00+01:00"] .recording-export';
const runningServer = { server_status: { value: { running: true, settings: null } } };

test("exporting a clip needs the running server, and otherwise says so without asking anything", async () => {
  const page = await openRecordings();
  await page.waitForSelector(".recording-item");
  assert.deepEqual(
    await page.$$eval(".recording-export", (buttons) => buttons.map((button) => [button.textContent, button.disabled])),
    [["Export clip", false], ["Export clip", false], ["Export clip", false]],
  );
  await page.click(exportButton);
  assert.equal(await page.textContent("#recordings-export-status"), "Start the server to export a clip.");
  assert.equal(await page.isVisible("#recording-export-dialog"), false);
  assert.deepEqual(await fake.calls(page, "export_clip"), []);
  await page.close();
});

test("the clip dialog offers the whole session, refuses times outside it, and asks the backend for the chosen span", async () => {
  const page = await openRecordings({ answers: runningServer });
  await page.waitForSelector(".recording-item");
  await page.click(exportButton);
  assert.equal(await page.isVisible("#recording-export-dialog"), true);
  assert.equal(await page.textContent("#recording-export-detail"), "15 Jan 2024, 08:00:00, 1:02:03.250 long.");
  assert.equal(await page.inputValue("#recording-export-from"), "0:00:00");
  assert.equal(await page.inputValue("#recording-export-to"), "1:02:03.250");
  // Escape and Cancel both close it without a call.
  await page.keyboard.press("Escape");
  assert.equal(await page.isVisible("#recording-export-dialog"), false);
  await page.click(exportButton);
  await page.click("#recording-export-cancel-dialog");
  assert.equal(await page.isVisible("#recording-export-dialog"), false);

  await page.click(exportButton);
  const refusals = [
    ["1:00", "ninety", "Enter times as h:mm:ss, for example 0:01:30."],
    ["0:00:00", "1:02:03.251", "The recording ends at 1:02:03.250."],
    ["0:10:00", "0:09:59.999", "The end must come after the start."],
    ["0:61:00", "1:00:00", "Enter times as h:mm:ss, for example 0:01:30."],
  ];
  for (const [from, to, error] of refusals) {
    await page.fill("#recording-export-from", from);
    await page.fill("#recording-export-to", to);
    await page.click("#recording-export-accept");
    assert.equal(await page.textContent("#recording-export-error"), error, `${from} to ${to}`);
    assert.equal(await page.isVisible("#recording-export-dialog"), true);
  }
  assert.deepEqual(await fake.calls(page, "export_clip"), []);

  await fake.answer(page, "export_clip", { value: { cancelled: true } });
  await page.fill("#recording-export-from", "1:30.5");
  await page.fill("#recording-export-to", "1:02:03.25");
  await page.press("#recording-export-to", "Enter");
  const [call] = await waitForCalls(page, "export_clip", 1);
  assert.match(call.authorization, /^Basic .+/);
  assert.deepEqual(
    { ...call, authorization: undefined },
    {
      authorization: undefined,
      name: "2024-01-15_08-00-00-000000.mp4",
      from: 90.5,
      to: 3723.25,
      fileName: "Recording 2024-01-15 08-00-00.mp4",
    },
  );
  assert.equal(await page.isVisible("#recording-export-dialog"), false);
  // A cancelled save dialog leaves the view as it was.
  assert.equal(await page.isVisible("#recordings-export-status"), false);
  await page.close();
});

test("a running export shows its progress, can be cancelled, and logs how it ended", async () => {
  const page = await openRecordings({ answers: { ...runningServer, export_clip: { value: { id: 7, file: "/home/ada/Videos/clip.mp4" } } } });
  await page.waitForSelector(".recording-item");
  const exportWhole = async () => {
    await page.click(exportButton);
    await page.click("#recording-export-accept");
    await page.waitForSelector("#recordings-export-status:not([hidden])");
  };
  await exportWhole();
  assert.equal(await page.textContent("#recordings-export-status"), "Exporting the clip to /home/ada/Videos/clip.mp4…");
  // Events of another export are not this one's.
  await fake.emit(page, "clip-export", { id: 6, state: "failed", error: "not ours" });
  await fake.emit(page, "clip-export", { id: 7, state: "running", bytes: 5_000_000, total: 10_000_000 });
  assert.equal(await page.textContent("#recordings-export-status"), "Exporting the clip to /home/ada/Videos/clip.mp4: 5.0 MB (50%)");
  await fake.emit(page, "clip-export", { id: 7, state: "running", bytes: 12_345_678, total: null });
  assert.equal(await page.textContent("#recordings-export-status"), "Exporting the clip to /home/ada/Videos/clip.mp4: 12.3 MB");
  assert.deepEqual(await page.$$eval(".recording-export", (buttons) => buttons.map((button) => button.disabled)), [true, true, true]);

  await page.click("#recordings-export-cancel");
  assert.deepEqual(await waitForCalls(page, "cancel_clip_export", 1), [{ id: 7 }]);
  await fake.emit(page, "clip-export", { id: 7, state: "cancelled" });
  assert.equal(await page.textContent("#recordings-export-status"), "The export was cancelled.");
  assert.equal(await page.isVisible("#recordings-export-cancel"), false);
  assert.deepEqual(await page.$$eval(".recording-export", (buttons) => buttons.map((button) => button.disabled)), [false, false, false]);

  await exportWhole();
  await fake.emit(page, "clip-export", { id: 7, state: "done", bytes: 20_000_000, file: "/home/ada/Videos/clip.mp4" });
  assert.equal(await page.textContent("#recordings-export-status"), "Exported the clip to /home/ada/Videos/clip.mp4.");
  assert.equal(
    await page.$eval(".log-line.log-notice", (line) => line.lastChild.textContent),
    " Exported a clip of recording 2024-01-15T08:00:00+01:00 to /home/ada/Videos/clip.mp4 (20000000 bytes).",
  );

  await exportWhole();
  await fake.emit(page, "clip-export", { id: 7, state: "failed", error: "The playback server refused the web key." });
  assert.equal(await page.textContent("#recordings-export-status"), "Could not export the clip: The playback server refused the web key.");
  assert.equal(await page.$eval("#recordings-export-status", (line) => line.classList.contains("storage-error")), true);
  assert.equal(
    await page.$eval(".log-line.log-error", (line) => line.lastChild.textContent),
    " Could not export a clip of recording 2024-01-15T08:00:00+01:00: The playback server refused the web key.",
  );

  await fake.answer(page, "export_clip", { error: "Start the server to export a clip." });
  await exportWhole();
  assert.equal(await page.textContent("#recordings-export-status"), "Could not export the clip: Start the server to export a clip.");
  await page.close();
});

test("a session still being recorded says the player shows it as recorded up to when it was opened", async () => {
  const page = await openRecordings();
  await page.waitForSelector(".recording-item");
  // The segments' bytes never arrive, so the line stays as the selection set it.
  await page.route("**/recordings/**", () => {});
  await page.click('.recording-item[data-start="2024-01-15T10:00:00+01:00"] .recording-play');
  assert.match(
    await page.textContent("#recordings-now-playing"),
    /^Playing the recording of 15 Jan 2024, 10:00:00 as recorded up to \d\d:\d\d:\d\d; it is still being recorded, select it again to see more\.$/,
  );
  await page.click('.recording-item[data-start="2024-01-15T08:00:00+01:00"] .recording-play');
  assert.equal(await page.textContent("#recordings-now-playing"), "Playing the recording of 15 Jan 2024, 08:00:00.");
  await page.close();
});
