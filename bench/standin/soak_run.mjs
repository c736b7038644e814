// A day of the panel's use compressed into one run (an hour by default), through the real
// application: its page driven by WebKitWebDriver under Xvfb starts the stand-in with 5-minute
// segments and a 1 GB limit over a recordings folder already filled with sparse recordings
// just under the limit; a Chromium publisher with camera and microphone leaves and comes back
// every 10 minutes; the stand-in is killed once from outside and the panel restarts it;
// two WHEP viewers join and leave at random; the window spends part of the run hidden in the
// tray. Every minute it prints the recordings' state and the memory, descriptors, threads and
// CPU of the panel, its WebKit processes and the stand-in; at the end it checks the
// recordings and answers the failures found. Times scale with the run's length. The caller
// runs it inside a loopback-only network namespace on a session bus of its own, with
// XELVO_APP and XELVO_RESOURCES set.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

import {
  Session,
  childrenOf,
  closeWindow,
  commandName,
  listenToEvents,
  makeHome,
  serverSettings,
  startDisplay,
  temporaryFolder,
  waitFor,
  xWindow,
} from "../../tests/e2e/harness.mjs";
import {
  Browser,
  PageServer,
  browserWorkdir,
  ffprobeDecode,
  ffprobeDuration,
} from "../../tests/e2e/standin_browser.mjs";
import {
  logLines,
  pressPowerButton,
  showView,
  standinChildren,
  storeServerSettings,
  storedAuthKeys,
  waitForPageText,
} from "../../tests/e2e/standin_support.mjs";
import { startTrayWatcher, trayHost } from "../../tests/e2e/tray_support.mjs";
import { cpuSeconds, descriptorsOf, memoryOf, slope, threadsOf } from "../process_figures.mjs";
import { mp4Parts, writeSparseSegment } from "../sparse_mp4.mjs";
import { collectGarbage as fullCollection, fullCollectionEnvironment } from "../shell/garbage_collection.mjs";

const limitGigabytes = "1";
const limitBytes = 1_000_000_000;
const streamPath = "dozuzuz";
const windowTitle = "xelvo-media-server";
// Recordings are looked at this often: retention runs every 10 s, so a removal of a
// non-oldest file or a total above the limit shows within one or two of its passes.
const sampleMs = 5_000;
const printMs = 60_000;
const viewerRetryMs = 3_000;
// Room left below the limit by the old recordings: the first recorded seconds fill it.
const roomBytes = 100_000;
const mediaPatience = 240_000;
const sleep = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

// Times of the one-hour day, scaled to the run's length.
function plan(minutes, random) {
  const total = minutes * 60_000;
  const scale = minutes / 60;
  const publisherCycle = 10 * 60_000 * scale;
  const events = [];
  for (let at = publisherCycle; at < total - publisherCycle / 4; at += publisherCycle) {
    events.push({ at: at - publisherCycle / 10, what: "publisher leaves" }, { at, what: "publisher returns" });
  }
  events.push({ at: 0.2 * total, what: "hide" }, { at: 0.45 * total, what: "show" }, { at: 0.6 * total, what: "kill" });
  for (const viewer of ["viewer-a", "viewer-b"]) {
    let at = total * (0.03 + 0.1 * random());
    while (at < total * 0.9) {
      events.push({ at, what: "viewer joins", viewer });
      at += total * (0.08 + 0.15 * random());
      events.push({ at: Math.min(at, total * 0.95), what: "viewer leaves", viewer });
      at += total * (0.05 + 0.15 * random());
    }
  }
  return { total, warmUp: 10 * 60_000 * scale, events: events.sort((a, b) => a.at - b.at) };
}

// A small seeded generator (mulberry32), so that a run can be repeated with its seed.
function seeded(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let value = Math.imul(state ^ (state >>> 15), 1 | state);
    value = (value + Math.imul(value ^ (value >>> 7), 61 | value)) ^ value;
    return ((value ^ (value >>> 14)) >>> 0) / 4294967296;
  };
}

// Old recordings just under the limit: sparse copies of a four-second ffmpeg fragmented MP4,
// named and dated a month back, one minute apart, so that they are the oldest by far. Video
// only, whole frames of 1/25 s: hundreds of copies then add no rounding of their own to the
// recorded seconds compared at the end.
function fillRecordings(folder, fileBytes) {
  const work = temporaryFolder("soak-source");
  const source = path.join(work, "source.mp4");
  const made = spawnSync(
    "ffmpeg",
    ["-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x64:rate=25:duration=4", "-c:v", "libx264",
      "-preset", "ultrafast", "-g", "25", "-movflags", "frag_keyframe+empty_moov+default_base_moof", source],
    { encoding: "utf8" },
  );
  if (made.status !== 0) throw new Error(`ffmpeg could not make the source recording: ${made.stderr}`);
  const parts = mp4Parts(source);
  const fragmentSpan = Math.floor(fileBytes / parts.fragments.length);
  fs.mkdirSync(folder, { recursive: true });
  const names = new Set();
  const start = Date.now() - 30 * 24 * 3600_000;
  let total = 0;
  for (let index = 0; ; index++) {
    const time = new Date(start + index * 60_000);
    const name = `${time.toISOString().slice(0, 19).replace("T", "_").replaceAll(":", "-")}-000000.mp4`;
    const file = path.join(folder, name);
    if (total + fileBytes + roomBytes > limitBytes) break;
    total += writeSparseSegment(file, parts, fragmentSpan);
    fs.utimesSync(file, time, time);
    names.add(name);
  }
  return { names, total, duration: ffprobeDuration(path.join(folder, [...names][0])) };
}

function listRecordings(folder) {
  const files = new Map();
  for (const name of fs.readdirSync(folder)) {
    try {
      const stat = fs.statSync(path.join(folder, name));
      if (stat.isFile()) files.set(name, { size: stat.size, mtimeMs: stat.mtimeMs });
    } catch {}
  }
  return files;
}

function processFigures(pids) {
  const figures = { rss: 0, pss: 0, descriptors: 0, threads: 0, cpu: cpuSeconds(pids) };
  for (const pid of pids) {
    try {
      const memory = memoryOf(pid);
      figures.rss += memory.rss;
      figures.pss += memory.pss;
      figures.descriptors += descriptorsOf(pid);
      figures.threads += threadsOf(pid);
    } catch {}
  }
  return figures;
}

const figureKeys = ["rss", "pss", "descriptors", "threads"];

export async function runSoak({
  minutes = 60,
  requireAudio = false,
  seed = Date.now() % 100_000,
  print = console.log,
  collectGarbage = false,
} = {}) {
  const random = seeded(seed);
  const { total, warmUp, events } = plan(minutes, random);
  const failures = [];
  const fail = (text) => {
    failures.push(text);
    print(`FAILED: ${text}`);
  };
  const display = await startDisplay();
  const tray = startTrayWatcher();
  const pages = await PageServer.start();
  const workdir = browserWorkdir();
  const home = makeHome("soak");
  const browsers = new Map();
  let session;
  try {
    await tray.ready();
    const settings = { ...(await serverSettings(home)), recordSegmentDuration: "5m" };
    const folder = path.join(settings.outputDirectory, streamPath);
    // The publisher records about 30 kB a second: retention then removes one of these every
    // few minutes of an hour's run.
    const fixtureBytes = (minutes / 6) * 1_000_000;
    const fixtures = fillRecordings(folder, fixtureBytes);
    print(
      `soak: ${minutes} min, seed ${seed}; ${fixtures.names.size} old recordings of ` +
        `${(fixtureBytes / 1e6).toFixed(1)} MB (${fixtures.duration} s each), ` +
        `${(fixtures.total / 1e6).toFixed(1)} MB of the ${limitGigabytes} GB limit`,
    );

    // A full collection of the page runs before each reading, so that the figures show memory
    // still held, not garbage not yet collected.
    const extraEnv = collectGarbage ? fullCollectionEnvironment() : {};
    session = await Session.start({ display: display.display, home, extraEnv });
    await session.waitForPage();
    const trayItem = await tray.item();
    await storeServerSettings(session, settings, limitGigabytes);
    await listenToEvents(session);
    const minimized = await session.invoke("set_minimize_to_tray", { enabled: true });
    if (!minimized.ok) throw new Error(`set_minimize_to_tray: ${JSON.stringify(minimized)}`);
    await showView(session, "logs");
    const keys = await storedAuthKeys(session);
    const endpoint = (kind) => `http://127.0.0.1:${settings.webrtcPort}/${streamPath}/${kind}`;

    const standins = [];
    // A new stand-in, started from the page or restarted by the panel, is up and listening.
    async function serverUp() {
      await waitForPageText(session, "status-text", "Online", mediaPatience);
      const listening = (line) => line.includes("[WebRTC] listener opened");
      const listeners = async () => (await logLines(session)).filter(listening).length;
      await waitFor("the WebRTC listener", async () => (await listeners()) > standins.length, mediaPatience);
      const known = (pid) => standins.some((standin) => standin.pid === pid);
      const pid = await waitFor("the stand-in", () => standinChildren(session.appPid).find((pid) => !known(pid)));
      standins.push({ pid, cpuAtEnd: 0 });
    }
    async function startServer() {
      await pressPowerButton(session);
      await serverUp();
    }
    await startServer();

    let publisherCount = 0;
    let publisher;
    // One browser per part (the publisher, each viewer), each session a fresh one.
    async function open(part, id, role, key, url) {
      await browsers.get(part)?.kill();
      browsers.set(part, new Browser(pages.pageUrl({ id, role, key, url }), workdir));
    }
    async function publisherReturns() {
      publisher = `publisher-${++publisherCount}`;
      await open("publisher", publisher, "publish", keys.extension, endpoint("whip"));
    }
    const viewerSessions = new Map();
    const viewerId = (viewer) => `${viewer}-${viewerSessions.get(viewer) ?? 0}`;
    const watching = new Set();
    async function join(viewer) {
      viewerSessions.set(viewer, (viewerSessions.get(viewer) ?? 0) + 1);
      await open(viewer, viewerId(viewer), "read", keys.web, endpoint("whep"));
    }
    // A viewer refused while nobody publishes comes back a little later, as a user would.
    async function retryRefusedViewers() {
      for (const viewer of watching) {
        const refused = pages.latest(viewerId(viewer), ["refused", "error"]);
        if (refused && Date.now() - refused.at >= viewerRetryMs) await join(viewer);
      }
    }
    await publisherReturns();

    // --- the recordings, watched ---
    let previous = listRecordings(folder);
    let removedCount = 0;
    let removedByRetention = 0;
    let largestExcess = -Infinity;
    let largestSegment = 0;
    let storageCalls = 0;
    let lastStorage;
    const storageFailures = [];
    // A recording the retention worker deleted between the scan's listing and its opening of
    // the file fails that one scan with not-found: the storage status is documented to do so
    // when the two overlap. Such failures are counted apart; every other one is a failure.
    const racedWithRetention = [];
    const lostToRetention = (message) => {
      const vanished = /^Could not open recording (.+): .* \(os error 2\)$/.exec(message);
      return vanished !== null && path.dirname(vanished[1]) === folder && !fs.existsSync(vanished[1]);
    };
    const probed = new Map();
    let eventsSeen = 0;
    const unchangedSince = new Map();

    async function newLogMessages() {
      const fresh = await session.execute(`return window.__e2eEvents.slice(arguments[0]);`, eventsSeen);
      eventsSeen += fresh.length;
      return fresh.filter((event) => event.name === "mediamtx-log").map((event) => event.payload.message);
    }

    function probe(name) {
      const result = ffprobeDecode(path.join(folder, name));
      const video = result.streams.find((stream) => stream.type === "video");
      const audio = result.streams.find((stream) => stream.type === "audio");
      const problems = [];
      if (result.complaints) problems.push(result.complaints);
      if (!Number.isFinite(result.duration)) problems.push("no duration");
      if (!video || video.frames === 0) problems.push("no video frames");
      if (requireAudio && (!audio || audio.frames === 0)) problems.push("no audio frames");
      probed.set(name, { ...result, audio: audio?.frames ?? 0, problems });
      if (problems.length > 0) fail(`the segment ${name} does not play to its end: ${problems.join("; ")}`);
    }

    // A stand-in segment is finished once a newer one exists or the stand-in that wrote it
    // is gone, and it has not changed for a whole sample.
    function probeFinished(files, { all = false } = {}) {
      const ours = [...files.keys()].filter((name) => !fixtures.names.has(name)).sort();
      const liveWriters = standinChildren(session.appPid).length;
      ours.forEach((name, index) => {
        const file = files.get(name);
        largestSegment = Math.max(largestSegment, file.size);
        const seen = unchangedSince.get(name);
        const steady = seen && seen.size === file.size && seen.mtimeMs === file.mtimeMs;
        if (!steady) unchangedSince.set(name, file);
        const finished = all || index < ours.length - 1 || liveWriters === 0;
        if (finished && steady && !probed.has(name)) probe(name);
      });
    }

    // The log first: a removal it names has happened before the folder is listed.
    async function sample() {
      for (const message of await newLogMessages()) {
        const removed = /^Removed (\d+) old recording chunk\(s\)/.exec(message);
        if (removed) removedByRetention += Number(removed[1]);
      }
      const files = listRecordings(folder);
      const survivors = [...files.keys()].filter((name) => previous.has(name));
      const oldestSurvivor = Math.min(...survivors.map((name) => files.get(name).mtimeMs));
      for (const [name, file] of previous) {
        if (files.has(name)) continue;
        removedCount += 1;
        if (file.mtimeMs > oldestSurvivor) fail(`${name} was removed while older recordings remained`);
      }
      previous = files;
      const used = [...files.values()].reduce((sum, file) => sum + file.size, 0);
      largestExcess = Math.max(largestExcess, used - limitBytes);
      probeFinished(files);
      storageCalls += 1;
      const storage = await session.invoke("storage_status", {
        settings: { outputDirectory: settings.outputDirectory, retentionGigabytes: limitGigabytes },
      });
      if (storage.ok) lastStorage = storage.value;
      else if (lostToRetention(storage.error)) racedWithRetention.push(storage.error);
      else storageFailures.push(storage.error);
      return { files, used };
    }

    // --- the figures, printed every minute ---
    const rows = [];
    function standinFigures() {
      const current = standins.at(-1);
      const alive = standinChildren(session.appPid).includes(current.pid);
      const figures = alive ? processFigures([current.pid]) : { rss: 0, pss: 0, descriptors: 0, threads: 0, cpu: 0 };
      if (alive) current.cpuAtEnd = figures.cpu;
      figures.cpu = standins.reduce((sum, each) => sum + each.cpuAtEnd, 0);
      return { ...figures, pid: current.pid, alive };
    }
    async function row(elapsed, recordings) {
      if (collectGarbage && !(await session.execute(fullCollection))) {
        fail("the page's script engine offers no $vm.gc() although JSC_useDollarVM=1 is set");
      }
      const webkit = childrenOf(session.appPid).filter((pid) => commandName(pid).startsWith("WebKit"));
      const logView = await session.execute(
        `return { entries: document.querySelectorAll("#log-output .log-line").length,
                  note: document.querySelector("#log-output .log-omitted")?.textContent ?? "" };`,
      );
      const entry = {
        minute: elapsed / 60_000,
        files: recordings.files.size,
        usedMb: recordings.used / 1e6,
        removed: removedCount,
        recordedSeconds: lastStorage?.recordedSeconds,
        storageFailures: storageFailures.length,
        panel: processFigures([session.appPid]),
        webkit: processFigures(webkit),
        standin: standinFigures(),
        logView,
        visibility: await session.execute(`return document.visibilityState;`),
      };
      rows.push(entry);
      print(formatRow(entry));
    }

    const windowShown = () => xWindow(display.display, windowTitle).some((window) => window.viewable);
    async function perform(event) {
      print(`  ${(event.at / 60_000).toFixed(2)} min: ${event.what}${event.viewer ? ` (${event.viewer})` : ""}`);
      if (event.what === "publisher leaves") pages.leave(publisher);
      if (event.what === "publisher returns") await publisherReturns();
      if (event.what === "viewer joins") {
        watching.add(event.viewer);
        await join(event.viewer);
      }
      if (event.what === "viewer leaves") {
        watching.delete(event.viewer);
        pages.leave(viewerId(event.viewer));
      }
      if (event.what === "hide") {
        closeWindow(display.display, windowTitle);
        await waitFor("the window to hide", () => !windowShown());
      }
      if (event.what === "show") {
        trayHost("click", trayItem.service, trayItem.path, "Show Media Server");
        await waitFor("the window to come back", windowShown);
      }
      if (event.what === "kill") {
        for (const pid of standinChildren(session.appPid)) process.kill(pid, "SIGKILL");
        // The panel restarts a server that died on its own.
        await serverUp();
        await publisherReturns();
      }
    }

    const columns = "RSS/PSS MB fds thr cpu s";
    print(
      `  minute | files  used MB removed recorded s st.fail | panel ${columns} | webkit ${columns} | ` +
        `stand-in ${columns} | log entries, note | page`,
    );
    const started = Date.now();
    let nextSample = 0;
    let nextPrint = printMs;
    let recordings = await sample();
    await row(0, recordings);
    while (Date.now() - started < total) {
      const elapsed = Date.now() - started;
      while (events.length > 0 && events[0].at <= elapsed) await perform(events.shift());
      await retryRefusedViewers();
      if (elapsed >= nextSample) {
        recordings = await sample();
        nextSample = elapsed + sampleMs;
      }
      if (elapsed >= nextPrint) {
        await row(elapsed, recordings);
        nextPrint += printMs;
      }
      await sleep(250);
    }

    // --- the end: everyone leaves, the last segment closes, the checks ---
    pages.leave(publisher);
    for (const viewer of viewerSessions.keys()) pages.leave(viewerId(viewer));
    await waitFor(
      "the recordings to settle",
      async () => {
        const before = listRecordings(folder);
        await sleep(3_000);
        const after = listRecordings(folder);
        return [...after].every(([name, file]) => before.get(name)?.size === file.size);
      },
      mediaPatience,
    );
    await row(Date.now() - started, await sample());
    // Stopped, the server's retention worker removes nothing more: the removals seen and those
    // it logged are then complete.
    await pressPowerButton(session);
    await waitForPageText(session, "status-text", "Offline", mediaPatience);
    recordings = await sample();
    probeFinished(recordings.files, { all: true });
    // Any unsteady ones left: the folder has settled, so they are final now.
    for (const name of recordings.files.keys()) if (!fixtures.names.has(name) && !probed.has(name)) probe(name);

    if (removedCount === 0) fail("retention never removed a recording");
    if (removedCount !== removedByRetention) {
      fail(`${removedCount} recordings disappeared, the panel's retention logged ${removedByRetention} removals`);
    }
    if (largestExcess > largestSegment) {
      fail(`the recordings were ${largestExcess} bytes above the limit, more than a segment (${largestSegment})`);
    }
    if (storageFailures.length > 0) {
      fail(`storage_status failed ${storageFailures.length} of ${storageCalls} times: ${storageFailures[0]}`);
    }
    if (probed.size === 0) fail("no segment was recorded");

    const fixturesLeft = [...recordings.files.keys()].filter((name) => fixtures.names.has(name)).length;
    const ffprobeSeconds =
      fixturesLeft * fixtures.duration +
      [...probed].filter(([name]) => recordings.files.has(name)).reduce((sum, [, result]) => sum + result.duration, 0);
    const final = await session.invoke("storage_status", {
      settings: { outputDirectory: settings.outputDirectory, retentionGigabytes: limitGigabytes },
    });
    if (!final.ok) fail(`storage_status failed at the end: ${final.error}`);
    else if (!(Math.abs(final.value.recordedSeconds - ffprobeSeconds) <= 0.1)) {
      fail(`storage_status says ${final.value.recordedSeconds} s recorded, ffprobe ${ffprobeSeconds.toFixed(3)} s`);
    }

    const withAudio = [...probed.values()].filter((result) => result.audio > 0).length;
    print(`segments recorded: ${probed.size}, ${withAudio} with an audio track; played to their end: ` +
      `${[...probed.values()].filter((result) => result.problems.length === 0).length}`);
    for (const [name, result] of probed) {
      const streams = result.streams.map((stream) => `${stream.type} ${stream.codec} ${stream.frames}`).join(", ");
      const problems = result.problems.length > 0 ? `: ${result.problems.join("; ")}` : "";
      print(`  ${name}: ${result.duration} s, ${streams}${problems}`);
    }
    print(`removed: ${removedCount} (retention logged ${removedByRetention}); most above the limit: ` +
      `${(largestExcess / 1e6).toFixed(2)} MB, largest segment ${(largestSegment / 1e6).toFixed(2)} MB; ` +
      `storage_status: ${storageCalls} calls, ${storageFailures.length} failed, ${racedWithRetention.length} ` +
      `missed a file retention deleted meanwhile; recorded seconds: storage_status ` +
      `${final.ok ? final.value.recordedSeconds : "-"} s, ffprobe ${ffprobeSeconds.toFixed(3)} s`);
    const viewerIds = [...viewerSessions].flatMap(([viewer, count]) =>
      Array.from({ length: count }, (_, index) => `${viewer}-${index + 1}`),
    );
    const refused = viewerIds.filter((id) => pages.latest(id, ["refused"])).length;
    const watched = viewerIds
      .map((id) => [id, pages.find(id, "stats").at(-1)?.framesDecoded ?? 0])
      .filter(([, frames]) => frames > 0);
    print(
      `publisher sessions: ${publisherCount}; stand-in runs: ${standins.length}; viewer sessions: ` +
        `${viewerIds.length}, ${refused} refused while nobody published; frames decoded by the others: ` +
        `${watched.map(([id, frames]) => `${id} ${frames}`).join(", ")}`,
    );
    printSlopes(rows, warmUp, print);
    printEveryTenMinutes(rows, minutes, print);
    return { failures, rows };
  } catch (error) {
    fail(`the run broke off: ${error.stack}`);
    return { failures };
  } finally {
    for (const browser of browsers.values()) await browser.kill();
    await session?.stop();
    tray.stop();
    await pages.close();
    await display.stop();
  }
}

function formatRow(entry) {
  const figures = (f) =>
    `${f.rss.toFixed(1)}/${f.pss.toFixed(1)} ${f.descriptors} ${f.threads} ${f.cpu.toFixed(1)}`;
  return (
    `  ${entry.minute.toFixed(1).padStart(6)} | ${String(entry.files).padStart(5)} ` +
    `${entry.usedMb.toFixed(1).padStart(8)} ` +
    `${String(entry.removed).padStart(7)} ${String(entry.recordedSeconds?.toFixed(1) ?? "-").padStart(10)} ` +
    `${String(entry.storageFailures).padStart(7)} | ${figures(entry.panel)} | ${figures(entry.webkit)} | ` +
    `${entry.standin.alive ? figures(entry.standin) : "(not running)"} | ${entry.logView.entries}, ` +
    `"${entry.logView.note}" | ${entry.visibility}`
  );
}

// Slope per hour of each figure after the warm-up; the stand-in's only within one run of it.
function printSlopes(rows, warmUp, print) {
  const settled = rows.filter((entry) => entry.minute * 60_000 >= warmUp);
  const perHour = (list, pick) => slope(list.map((entry) => entry.minute / 60), list.map(pick));
  print(`slopes per hour after the first ${(warmUp / 60_000).toFixed(1)} min (${settled.length} readings):`);
  for (const part of ["panel", "webkit"]) {
    const slopes = figureKeys.map((key) => `${key} ${perHour(settled, (entry) => entry[part][key]).toFixed(2)}`);
    print(`  ${part}: ${slopes.join(", ")}, cpu s per hour ${perHour(settled, (entry) => entry[part].cpu).toFixed(1)}`);
  }
  const lastRun = settled.filter((entry) => entry.standin.alive && entry.standin.pid === settled.at(-1)?.standin.pid);
  print(`  stand-in (its last run, ${lastRun.length} readings): ` +
    `${figureKeys.map((key) => `${key} ${perHour(lastRun, (entry) => entry.standin[key]).toFixed(2)}`).join(", ")}`);
}

function printEveryTenMinutes(rows, minutes, print) {
  const step = 10 * (minutes / 60);
  print(`every ${step.toFixed(1)} min:`);
  let next = 0;
  for (const entry of rows) {
    if (entry.minute + 1e-9 < next) continue;
    print(formatRow(entry));
    next += step;
  }
}
