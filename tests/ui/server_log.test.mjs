import assert from "node:assert/strict";
import { test } from "node:test";
import { defaultSettings, fake, launchBrowser, openPage, storedJson, text, useBrowser, waitForCalls } from "./harness.mjs";

const env = useBrowser();

async function display(page) {
  return page.evaluate(() => {
    const power = document.getElementById("power-button");
    return {
      status: document.getElementById("status-text").textContent,
      orb: document.getElementById("status-orb").className,
      button: power.textContent,
      pressed: power.getAttribute("aria-pressed"),
      stop: power.classList.contains("is-stop"),
      footer: document.getElementById("footer-state").textContent,
    };
  });
}

const offline = { status: "Offline", orb: "status-orb is-off", button: "Start server", pressed: "false", stop: false, footer: "Ready to configure" };
const online = { status: "Online", orb: "status-orb is-on", button: "Stop server", pressed: "true", stop: true, footer: "MediaMTX session active" };
const needsRestart = { ...online, status: "Needs restart", orb: "status-orb is-restart", footer: "Changes will apply when restarted" };

async function logLines(page) {
  return page.$$eval(".log-line", (all) => all.map((line) => [line.className, line.firstChild.tagName, line.lastChild.textContent]));
}

test("starting sends the form and both keys; the state event turns the display Online", async () => {
  const page = await env.open({ hold: ["start_server"] });
  assert.deepEqual(await display(page), offline);
  await page.locator("details.advanced-settings summary").click();
  await page.fill("#control-api-port", "10200");
  await page.selectOption("#record-segment-duration", "1h");
  await page.click("#power-button");
  const [start] = await waitForCalls(page, "start_server", 1);
  const keys = await storedJson(page, "olvane-media-server-auth-keys");
  assert.deepEqual(start, {
    settings: {
      ...defaultSettings,
      controlApiPort: "10200",
      recordSegmentDuration: "1h",
      webAuth: keys.web,
      extensionAuth: keys.extension,
    },
  });
  assert.equal(await page.isDisabled("#power-button"), true);
  await page.click("#power-button", { force: true });
  assert.equal((await fake.calls(page, "start_server")).length, 1, "a second click sends nothing");

  await fake.settle(page, "start_server", { value: null });
  await page.waitForFunction(() => !document.getElementById("power-button").disabled);
  // The answer alone does not mark the server as running.
  assert.deepEqual(await display(page), offline);
  const mediaCalls = (await fake.calls(page, "media_status")).length;
  await fake.emit(page, "mediamtx-state", true);
  assert.deepEqual(await display(page), online);
  await waitForCalls(page, "media_status", mediaCalls + 1);
  assert.equal(await page.$eval("#power-button", (b) => getComputedStyle(b).backgroundColor), "rgb(226, 166, 118)");

  // The settings in force are those sent: the form's duration edit compares against them.
  await page.selectOption("#record-segment-duration", "5m");
  await page.fill("#webrtc-port", "8889");
  assert.deepEqual(await display(page), needsRestart);
  assert.equal(await page.$eval("#status-orb", (o) => getComputedStyle(o).backgroundColor), "rgb(226, 166, 118)");
  await page.close();
});

test("a state event that overtakes the start's answer shows Online at once", async () => {
  const page = await env.open({ hold: ["start_server"] });
  await page.click("#power-button");
  await waitForCalls(page, "start_server", 1);
  await fake.emit(page, "mediamtx-state", true);
  assert.deepEqual(await display(page), online);
  await fake.settle(page, "start_server", { value: null });
  await page.waitForFunction(() => !document.getElementById("power-button").disabled);
  assert.deepEqual(await display(page), online);
  await page.locator("details.advanced-settings summary").click();
  await page.fill("#playback-port", "9997");
  assert.deepEqual(await display(page), needsRestart);
  await page.close();
});

test("failures of start and stop are logged as errors and change nothing", async () => {
  const cases = [
    { name: "start refused", running: false, command: "start_server", error: "Recording segment duration must be 5m, 10m, 20m, 30m, or 1h", stays: offline },
    { name: "stop refused", running: true, command: "stop_server", error: "Process state is unavailable", stays: online },
  ];
  for (const { name, running, command, error, stays } of cases) {
    const page = await env.open({
      answers: { server_status: { value: { running, settings: null } }, [command]: { error } },
    });
    await page.waitForFunction((s) => document.getElementById("status-text").textContent === s, stays.status);
    await page.click("#power-button");
    await page.waitForSelector(".log-line", { state: "attached" });
    assert.deepEqual(await logLines(page), [["log-line log-error", "B", ` ${error}`]], name);
    assert.deepEqual(await display(page), stays, name);
    assert.equal(await page.isDisabled("#power-button"), false, name);
    await page.close();
  }
});

test("stopping shows Offline as soon as the stop succeeds, before any event", async () => {
  const page = await env.open({ answers: { server_status: { value: { running: true, settings: null } } } });
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online");
  await page.click("#power-button");
  await waitForCalls(page, "stop_server", 1);
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Offline");
  assert.deepEqual(await display(page), offline);
  await page.close();
});

test("server status at load: running with other settings needs a restart; a failure stays Offline", async () => {
  const inForce = { ...defaultSettings, outputDirectory: "/old/place", retentionGigabytes: "99" };
  const page = await env.open({ answers: { server_status: { value: { running: true, settings: inForce } } } });
  await page.waitForFunction(() => document.getElementById("status-text").textContent !== "Offline");
  assert.deepEqual(await display(page), needsRestart);
  // MediaMTX ends by itself: Offline, and the settings in force are gone.
  await fake.emit(page, "mediamtx-state", false);
  assert.deepEqual(await display(page), offline);
  await fake.emit(page, "mediamtx-state", true);
  assert.deepEqual(await display(page), online);
  await page.close();

  const failing = await env.open({ answers: { server_status: { error: "Process state is unavailable" } } });
  assert.deepEqual(await display(failing), offline);
  assert.equal(await text(failing, "#log-output"), "");
  await failing.close();
});

test("log lines show their time and message as text, coloured by kind", async () => {
  const page = await env.open();
  const messages = [
    ["<b>bold</b> & <img src=x onerror=alert(1)>", "notice"],
    ["ERR listener failed", "error"],
    ["plain line", "debug"],
    ["no kind at all", undefined],
    ["  indented\tand tabbed", "notice"],
  ];
  for (const [message, kind] of messages) await fake.emit(page, "mediamtx-log", { message, kind });
  const lines = await page.$$eval(".log-line", (all) =>
    all.map((line) => ({
      className: line.className,
      time: line.firstChild.textContent,
      rest: line.lastChild.textContent,
      elements: line.querySelectorAll("*").length,
      colour: getComputedStyle(line).color,
      timeColour: getComputedStyle(line.firstChild).color,
      timeWeight: getComputedStyle(line.firstChild).fontWeight,
    })),
  );
  assert.deepEqual(
    lines.map(({ className, rest, elements }) => [className, rest, elements]),
    [
      ["log-line log-notice", " <b>bold</b> & <img src=x onerror=alert(1)>", 1],
      ["log-line log-error", " ERR listener failed", 1],
      ["log-line log-debug", " plain line", 1],
      ["log-line", " no kind at all", 1],
      ["log-line log-notice", "   indented\tand tabbed", 1],
    ],
  );
  assert.deepEqual(
    lines.map((line) => line.colour),
    ["rgb(191, 229, 210)", "rgb(247, 194, 179)", "rgb(145, 162, 154)", "rgb(145, 162, 154)", "rgb(191, 229, 210)"],
  );
  for (const line of lines) {
    assert.match(line.time, /^\d{1,2}:\d{2}:\d{2}$/);
    assert.equal(line.timeColour, "rgb(97, 115, 107)");
    assert.equal(line.timeWeight, "400");
  }
  await page.close();
});

test("the logs tab opens at the last line; appending equals a full render; clearing starts afresh", async () => {
  const page = await env.open();
  for (let i = 1; i <= 300; i++) await fake.emit(page, "mediamtx-log", { message: `line ${i}`, kind: i % 7 ? "notice" : "error" });

  await page.click('.tab-button[data-view="logs"]');
  const tabs = () => page.$$eval(".tab-button", (all) => all.map((t) => [t.dataset.view, t.classList.contains("is-active"), t.getAttribute("aria-selected")]));
  assert.deepEqual(await tabs(), [["settings", false, "false"], ["logs", true, "true"], ["recordings", false, "false"]]);
  assert.equal(await page.isVisible("#settings-view"), false);
  assert.equal(await page.isVisible("#logs-view"), true);

  const atEnd = () => page.$eval("#log-output", (o) => o.scrollHeight - o.scrollTop - o.clientHeight < 2 && o.scrollHeight > o.clientHeight);
  assert.equal(await atEnd(), true);
  const lastVisible = await page.$eval("#log-output", (o) => {
    const last = [...o.querySelectorAll(".log-line")].at(-1).getBoundingClientRect();
    const box = o.getBoundingClientRect();
    return last.bottom <= box.bottom + 1 && last.top >= box.top;
  });
  assert.equal(lastVisible, true);

  // Lines appended while the view is open keep it at the end, even after the user
  // scrolled up, and match what a full render produces.
  await page.$eval("#log-output", (o) => (o.scrollTop = 0));
  for (let i = 301; i <= 320; i++) await fake.emit(page, "mediamtx-log", { message: `line ${i}`, kind: "notice" });
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  assert.equal(await atEnd(), true);
  const appended = await page.$eval("#log-output", (o) => o.innerHTML);
  await page.click('.tab-button[data-view="logs"]');
  assert.equal(await page.$eval("#log-output", (o) => o.innerHTML), appended);
  assert.equal(await page.$$eval(".log-line", (all) => all.length), 320);
  assert.deepEqual(
    await page.$$eval(".log-line", (all) => all.map((l) => l.lastChild.textContent)),
    Array.from({ length: 320 }, (_, i) => ` line ${i + 1}`),
  );

  await page.click("#clear-logs");
  assert.equal(await page.$$eval(".log-line", (all) => all.length), 0);
  await fake.emit(page, "mediamtx-log", { message: "fresh", kind: "notice" });
  assert.deepEqual((await logLines(page)).map((l) => l[2]), [" fresh"]);

  await page.click('.tab-button[data-view="settings"]');
  assert.deepEqual(await tabs(), [["settings", true, "true"], ["logs", false, "false"], ["recordings", false, "false"]]);
  assert.equal(await page.isVisible("#logs-view"), false);
  assert.equal(await page.isVisible("#settings-view"), true);
  await page.close();
});

// Log lines "line <from>" to "line <to>", each its own event.
function emitNumberedLines(page, from, to) {
  return page.evaluate(([first, last]) => {
    for (let i = first; i <= last; i++) window.__fake.emit("mediamtx-log", { message: `line ${i}`, kind: "notice" });
  }, [from, to]);
}

test("the log keeps the most recent 10,000 entries under one note of the lines left out", async () => {
  const page = await env.open();
  const emitLines = (from, to) => emitNumberedLines(page, from, to);
  const shown = () =>
    page.$eval("#log-output", (output) => ({
      note: output.querySelector(".log-omitted")?.textContent ?? null,
      noteFirst: output.firstElementChild?.className === "log-omitted",
      lines: output.querySelectorAll(".log-line").length,
      first: output.querySelector(".log-line")?.lastChild.textContent,
      last: [...output.querySelectorAll(".log-line")].at(-1)?.lastChild.textContent,
    }));

  await emitLines(1, 10_000);
  assert.deepEqual(await shown(), { note: null, noteFirst: false, lines: 10_000, first: " line 1", last: " line 10000" });
  await emitLines(10_001, 10_001);
  assert.deepEqual(await shown(), { note: "1 earlier line not shown", noteFirst: true, lines: 10_000, first: " line 2", last: " line 10001" });
  await emitLines(10_002, 10_300);
  assert.deepEqual(await shown(), { note: "300 earlier lines not shown", noteFirst: true, lines: 10_000, first: " line 301", last: " line 10300" });

  // What appending left on screen is what the Logs tab's full render builds, and the
  // view opens with its newest line at the bottom, long lines that wrap and all.
  await page.evaluate(() => {
    for (let i = 0; i < 40; i++) window.__fake.emit("mediamtx-log", { message: `long ${i} ${"x".repeat(600)}`, kind: "error" });
  });
  await emitLines(10_341, 10_380);
  const appended = await page.$eval("#log-output", (o) => o.innerHTML);
  await page.click('.tab-button[data-view="logs"]');
  assert.equal(await page.$eval("#log-output", (o) => o.innerHTML), appended);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  const newestAtBottom = await page.$eval("#log-output", (o) => {
    const last = [...o.querySelectorAll(".log-line")].at(-1).getBoundingClientRect();
    const box = o.getBoundingClientRect();
    return last.bottom <= box.bottom + 1 && last.bottom > box.bottom - 40;
  });
  assert.equal(newestAtBottom, true);

  await page.click("#clear-logs");
  assert.deepEqual(await shown(), { note: null, noteFirst: false, lines: 0, first: undefined, last: undefined });
  await emitLines(1, 10_002);
  assert.deepEqual(await shown(), { note: "2 earlier lines not shown", noteFirst: true, lines: 10_000, first: " line 3", last: " line 10002" });
  await page.close();
});

test("a log three times the view's size holds only the view's newest lines, in blocks a full render builds", async () => {
  const page = await env.open();
  const held = () =>
    page.$eval("#log-output", (output) => ({
      note: output.querySelector(".log-omitted")?.textContent ?? null,
      lines: output.querySelectorAll(".log-line").length,
      blocks: output.querySelectorAll(".log-chunk").length,
      first: output.querySelector(".log-line")?.lastChild.textContent,
      last: [...output.querySelectorAll(".log-line")].at(-1)?.lastChild.textContent,
      elements: document.getElementsByTagName("*").length,
    }));
  // Blocks hold the lines numbered n * 256 to n * 256 + 255, counted from 0 since the last clearing.
  const blocksFor = (first, last) => Math.floor((last - 1) / 256) - Math.floor((first - 1) / 256) + 1;

  await emitNumberedLines(page, 1, 10_000);
  const full = await held();
  assert.deepEqual({ ...full, elements: undefined }, { note: null, lines: 10_000, blocks: blocksFor(1, 10_000), first: " line 1", last: " line 10000", elements: undefined });
  // Batches of uneven sizes, as the shell hands them over, up to three times the view.
  let next = 10_001;
  for (const size of [1, 255, 256, 257, 4_999, 10_000, 4_232]) {
    await emitNumberedLines(page, next, next + size - 1);
    next += size;
  }
  assert.equal(next - 1, 30_000);
  const after = await held();
  assert.deepEqual(after, {
    note: "20000 earlier lines not shown",
    lines: 10_000,
    blocks: blocksFor(20_001, 30_000),
    first: " line 20001",
    last: " line 30000",
    // The note and one more partly filled block at most.
    elements: full.elements + 1 + (blocksFor(20_001, 30_000) - full.blocks),
  });
  // The Logs tab rebuilds the view from the entries the page holds, here onto an emptied
  // panel: the same lines.
  const appended = await page.$eval("#log-output", (o) => o.innerHTML);
  await page.$eval("#log-output", (o) => o.replaceChildren());
  await page.click('.tab-button[data-view="logs"]');
  assert.equal(await page.$eval("#log-output", (o) => o.innerHTML), appended);
  await page.close();
});

test("the note of lines not shown follows a batch that drops lines, clears and drops again", async () => {
  const page = await env.open();
  const shown = () =>
    page.$eval("#log-output", (output) => ({
      notes: [...output.querySelectorAll(".log-omitted")].map((note) => note.textContent),
      noteFirst: output.firstElementChild?.className === "log-omitted",
      lines: output.querySelectorAll(".log-line").length,
      first: output.querySelector(".log-line")?.lastChild.textContent,
    }));
  const batch = (steps) =>
    page.evaluate((steps) => {
      for (const [what, from, to] of steps) {
        if (what === "clear") document.getElementById("clear-logs").click();
        else if (what === "dropped") window.__fake.emit("mediamtx-log-dropped", from);
        else for (let i = from; i <= to; i++) window.__fake.emit("mediamtx-log", { message: `line ${i}`, kind: "notice" });
      }
    }, steps);

  // Lines dropped and then cleared within one batch leave no note behind.
  await batch([["lines", 1, 10_005], ["clear"]]);
  assert.deepEqual(await shown(), { notes: [], noteFirst: false, lines: 0, first: undefined });
  // Cleared, then filled past the view again, within one batch.
  await batch([["lines", 1, 10_004], ["clear"], ["lines", 1, 10_003]]);
  assert.deepEqual(await shown(), { notes: ["3 earlier lines not shown"], noteFirst: true, lines: 10_000, first: " line 4" });
  // The shell's dropped lines and the view's own drops add up in one note.
  await batch([["dropped", 7], ["lines", 10_011, 20_012]]);
  assert.deepEqual(await shown(), { notes: ["10012 earlier lines not shown"], noteFirst: true, lines: 10_000, first: " line 10013" });
  await page.close();
});

test("log lines the shell dropped count among the lines not shown, before the lines that follow", async () => {
  const page = await env.open();
  const emitLines = (from, to) => emitNumberedLines(page, from, to);
  const shown = () =>
    page.$eval("#log-output", (output) => ({
      note: output.querySelector(".log-omitted")?.textContent ?? null,
      noteFirst: output.firstElementChild?.className === "log-omitted",
      lines: [...output.querySelectorAll(".log-line")].map((line) => line.lastChild.textContent),
    }));

  await emitLines(1, 3);
  for (const ignored of [0, -2, "x", null]) await fake.emit(page, "mediamtx-log-dropped", ignored);
  assert.deepEqual(await shown(), { note: null, noteFirst: false, lines: [" line 1", " line 2", " line 3"] });
  // Lines 4 to 9 never reached the page; everything on screen is older than they are.
  await fake.emit(page, "mediamtx-log-dropped", 6);
  await emitLines(10, 11);
  assert.deepEqual(await shown(), { note: "9 earlier lines not shown", noteFirst: true, lines: [" line 10", " line 11"] });
  await fake.emit(page, "mediamtx-log-dropped", 1);
  await emitLines(13, 13);
  assert.deepEqual(await shown(), { note: "12 earlier lines not shown", noteFirst: true, lines: [" line 13"] });

  // Appending after the drop built what the Logs tab's full render builds.
  await emitLines(14, 600);
  const appended = await page.$eval("#log-output", (o) => o.innerHTML);
  await page.click('.tab-button[data-view="logs"]');
  assert.equal(await page.$eval("#log-output", (o) => o.innerHTML), appended);

  await page.click("#clear-logs");
  await emitLines(1, 1);
  assert.deepEqual(await shown(), { note: null, noteFirst: false, lines: [" line 1"] });
  await page.close();
});

test("the log's time of day reads on a 24-hour clock under en-US too", async () => {
  const browser = await launchBrowser({ locale: "en-US", timezoneId: "UTC" });
  try {
    const page = await openPage(browser, env.server.origin, { clock: true });
    const times = [
      ["2026-03-01T00:05:07Z", "00:05:07"],
      ["2026-03-01T12:30:00Z", "12:30:00"],
      ["2026-03-01T15:04:05Z", "15:04:05"],
      ["2026-03-01T23:59:59Z", "23:59:59"],
    ];
    for (const [now, shown] of times) {
      await page.clock.setSystemTime(new Date(now));
      await fake.emit(page, "mediamtx-log", { message: now, kind: "notice" });
      assert.equal(await page.$eval("#log-output", (o) => [...o.querySelectorAll(".log-line b")].at(-1).textContent), shown, now);
    }
    await page.close();
  } finally {
    await browser.close();
  }
});

async function logsBadge(page) {
  return page.$eval('.tab-button[data-view="logs"] .tab-badge', (badge) => ({
    hidden: badge.hidden,
    shown: badge.textContent,
    label: badge.getAttribute("aria-label"),
  }));
}

test("the Logs tab counts error lines not yet seen until the logs view opens", async () => {
  const page = await env.open({ answers: { start_server: { error: "WHIP/WebRTC port conflicts with another MediaMTX listener" } } });
  assert.equal((await logsBadge(page)).hidden, true);
  assert.equal(await page.$eval('.tab-button[data-view="logs"]', (tab) => tab.textContent), "Logs");

  // A refused start shows on the tab; notices do not count.
  await page.click("#power-button");
  await page.waitForSelector(".log-line", { state: "attached" });
  await fake.emit(page, "mediamtx-log", { message: "INF listener opened", kind: "notice" });
  assert.deepEqual(await logsBadge(page), { hidden: false, shown: "1", label: "1 unseen error line" });
  await fake.emit(page, "mediamtx-log", { message: "ERR one", kind: "error" });
  assert.deepEqual(await logsBadge(page), { hidden: false, shown: "2", label: "2 unseen error lines" });
  // The tab's name for assistive technology carries the count.
  assert.equal(await page.getByRole("tab", { name: "Logs 2 unseen error lines" }).count(), 1);

  await page.click('.tab-button[data-view="logs"]');
  assert.equal((await logsBadge(page)).hidden, true);
  // Errors that arrive while the log is in view are seen.
  await fake.emit(page, "mediamtx-log", { message: "ERR seen", kind: "error" });
  assert.equal((await logsBadge(page)).hidden, true);

  await page.click('.tab-button[data-view="settings"]');
  await page.evaluate(() => {
    for (let i = 0; i < 100; i++) window.__fake.emit("mediamtx-log", { message: `ERR ${i}`, kind: "error" });
  });
  assert.deepEqual(await logsBadge(page), { hidden: false, shown: "99+", label: "100 unseen error lines" });
  const badgeColour = await page.$eval(".tab-badge", (b) => getComputedStyle(b).backgroundColor);
  assert.equal(badgeColour, "rgb(247, 194, 179)");
  await page.close();
});

test("the tabs follow the tabs pattern inside the navigation landmark", async () => {
  const page = await env.open();
  const views = ["settings", "logs", "recordings"];
  const nav = page.getByRole("navigation", { name: "Media server views" });
  assert.equal(await nav.getByRole("tablist").getByRole("tab").count(), views.length);
  const state = () =>
    page.evaluate(() => ({
      focused: document.activeElement.dataset?.view ?? document.activeElement.id,
      tabs: [...document.querySelectorAll(".tab-button")].map((t) => [t.dataset.view, t.getAttribute("aria-selected"), t.tabIndex]),
      shown: [...document.querySelectorAll('[role="tabpanel"]')].filter((p) => !p.hidden).map((p) => p.id),
    }));
  const on = (view) => ({
    focused: view,
    tabs: views.map((v) => [v, String(v === view), v === view ? 0 : -1]),
    shown: [`${view}-view`],
  });
  assert.deepEqual(await state(), { ...on("settings"), focused: "" });

  await page.focus('.tab-button[data-view="settings"]');
  for (const [key, view] of [
    ["ArrowRight", "logs"],
    ["ArrowRight", "recordings"],
    ["ArrowRight", "settings"],
    ["ArrowLeft", "recordings"],
    ["Home", "settings"],
    ["End", "recordings"],
    ["ArrowLeft", "logs"],
  ]) {
    await page.keyboard.press(key);
    assert.deepEqual(await state(), on(view), key);
  }
  // Only the active tab is in the tab order: Tab leaves the tab list.
  await page.keyboard.press("End");
  await page.keyboard.press("Shift+Tab");
  assert.notEqual(await page.evaluate(() => document.activeElement.dataset?.view), "logs");
  await page.close();
});
