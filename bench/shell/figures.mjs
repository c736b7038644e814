// Figures of the desktop shell at rest, next to a bare WebKitGTK window showing a blank page:
//   - time from process start to the page's first paint (and to its load event),
//   - memory of each process once idle, visible and hidden in the tray: PSS (what the user
//     pays: a shared page counts once, split among its users) with RSS beside it,
//   - CPU seconds per hour, visible and hidden, measured over shorter windows and scaled.
// The application runs its media server (the build's own resources) and polls a recordings
// folder of 1,000 segments, as a user's panel in the tray does all day. Each program runs
// alone, several times in turn; medians are reported, with the application-to-bare ratios.
// Run from the repository after a build, on a machine with the end-to-end test packages:
//   dbus-run-session -- node bench/shell/figures.mjs build/app/shell/xelvo-media-server
// Settings in the environment: XELVO_BENCH_RUNS (3), XELVO_BENCH_IDLE_SECONDS (60),
// XELVO_BENCH_LONG_IDLE_MINUTES (0; 30 adds the application's half-hour figure), XELVO_BENCH_VISIBLE_CPU_SECONDS
// (60), XELVO_BENCH_HIDDEN_CPU_SECONDS (180), XELVO_BENCH_BARE (1; 0 measures the application
// alone, to weigh one of its settings against another), XELVO_BENCH_SEGMENTS_DIR.
// Figures, not a test: nothing here passes or fails.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  Session,
  closeWindow,
  commandName,
  makeHome,
  startDisplay,
  waitFor,
} from "../../tests/e2e/harness.mjs";
import { startTrayWatcher } from "../../tests/e2e/tray_support.mjs";
import { cpuSeconds, memoryOf, processTree, stat, ticksPerSecond } from "../process_figures.mjs";
import { mp4Parts, writeSparseSegment } from "../sparse_mp4.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const application = path.resolve(process.argv[2] || "build/app/shell/xelvo-media-server");
const buildFolder = path.resolve(path.dirname(application), "../..");
const setting = (name, fallback) => Number(process.env[`XELVO_BENCH_${name}`] || fallback);
const runs = setting("RUNS", 3);
const idleSeconds = setting("IDLE_SECONDS", 60);
// 0 skips it; 30 gives the figure after half an hour of polling.
const longIdleMinutes = setting("LONG_IDLE_MINUTES", 0);
const visibleCpuSeconds = setting("VISIBLE_CPU_SECONDS", 60);
const hiddenCpuSeconds = setting("HIDDEN_CPU_SECONDS", 180);
// After the close: the web process lowers its memory and the page restarts its timer.
const hiddenSettleSeconds = setting("HIDDEN_SETTLE_SECONDS", 10);
const segmentCount = setting("SEGMENTS", 1000);
const segmentsFolder = process.env.XELVO_BENCH_SEGMENTS_DIR || path.join(os.tmpdir(), "xelvo-shell-bench-segments");
// 0 measures the application alone: enough to weigh one of its settings against another.
const withBareWindow = setting("BARE", 1) !== 0;

const bootTime = Number(/btime (\d+)/.exec(fs.readFileSync("/proc/stat", "utf8"))[1]);
// Progress on standard error, so that a long run can be followed (and other work on the
// machine kept clear of its readings).
const note = (text) => console.error(`# ${new Date().toISOString().slice(11, 19)} ${text}`);
const sleep = (seconds) => new Promise((resolve) => setTimeout(resolve, seconds * 1000));

function buildBareWebView() {
  const output = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "xelvo-bench-")), "bare-webview");
  const flags = spawnSync("pkg-config", ["--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"], { encoding: "utf8" });
  const build = spawnSync("cc", ["-O2", "-o", output, path.join(here, "bare_webview.c"), ...flags.stdout.trim().split(/\s+/)], {
    encoding: "utf8",
  });
  if (build.status !== 0) throw new Error(`could not build the bare web view: ${build.stderr}`);
  return output;
}

// Sparse copies of a real ffmpeg fragmented MP4 of ten minutes (the storage benchmark's
// source, made once by it): the header boxes and every movie fragment, each fragment's media
// data left as a 256 KiB hole. Kept between runs.
const fragmentSpan = 256 * 1024;

function prepareSegments() {
  const folder = path.join(segmentsFolder, "recordings", "dozuzuz");
  const present = fs.existsSync(folder) ? fs.readdirSync(folder).filter((name) => name.endsWith(".mp4")).length : 0;
  if (present === segmentCount) return path.dirname(folder);
  const source = path.join(segmentsFolder, "ten-minutes.mp4");
  if (!fs.existsSync(source)) {
    const bench = path.join(buildFolder, "bench", "storage_measure_bench");
    const made = spawnSync(bench, [segmentsFolder, "1"], { stdio: ["ignore", "ignore", "inherit"] });
    if (made.status !== 0) throw new Error(`${bench} could not make ${source}`);
  }
  fs.rmSync(folder, { recursive: true, force: true });
  fs.mkdirSync(folder, { recursive: true });
  const parts = mp4Parts(source);
  for (let index = 0; index < segmentCount; index++) {
    writeSparseSegment(path.join(folder, `segment-${String(index).padStart(4, "0")}.mp4`), parts, fragmentSpan);
  }
  return path.dirname(folder);
}

async function freePort() {
  const server = net.createServer().listen(0, "127.0.0.1");
  await new Promise((resolve) => server.once("listening", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

function processStartEpochMs(pid) {
  return (bootTime + stat(pid).starttime / ticksPerSecond) * 1000;
}

// The media server is the application's child but not the panel's own cost (the bare
// window has none); it is reported apart.
const isMediaServer = (pid) => commandName(pid) === "mediamtx";

// WebKit processes of other programs share library pages with ours and so lower our PSS:
// counted at each reading as the noise they are.
function foreignWebProcesses(ours) {
  return fs
    .readdirSync("/proc")
    .filter((entry) => /^\d+$/.test(entry) && !ours.includes(Number(entry)))
    .filter((pid) => commandName(pid).startsWith("WebKitWebProces")).length;
}

function memoryReading(rootPid, label) {
  const tree = processTree(rootPid);
  const processes = tree.map((pid) => ({
    name: pid === rootPid ? label : commandName(pid),
    apart: isMediaServer(pid),
    ...memoryOf(pid),
  }));
  const panel = processes.filter((each) => !each.apart);
  return {
    processes,
    pss: panel.reduce((sum, each) => sum + each.pss, 0),
    rss: panel.reduce((sum, each) => sum + each.rss, 0),
    foreign: foreignWebProcesses(tree),
    load: os.loadavg()[0],
  };
}

// A reading in one line, noted as soon as it is taken: a later failure of the run cannot lose it.
const summary = ({ processes, pss, rss, foreign, load }) =>
  `${processes.map((each) => `${each.name} PSS ${each.pss.toFixed(1)} RSS ${each.rss.toFixed(1)}`).join(", ")}; ` +
  `total PSS ${pss.toFixed(1)} RSS ${rss.toFixed(1)} MB; other WebKit pages ${foreign}; load ${load.toFixed(1)}`;

// CPU seconds per hour of the panel's processes (and of the media server apart) over a window.
async function cpuPerHour(rootPid, seconds) {
  const tree = processTree(rootPid);
  const panel = tree.filter((pid) => !isMediaServer(pid));
  const server = tree.filter(isMediaServer);
  const before = [cpuSeconds(panel), cpuSeconds(server)];
  await sleep(seconds);
  const scale = 3600 / seconds;
  return { panel: (cpuSeconds(panel) - before[0]) * scale, server: (cpuSeconds(server) - before[1]) * scale };
}

async function startUpTiming(session) {
  const timing = await session.execute(
    `const paint = performance.getEntriesByType("paint").find((entry) => entry.name === "first-contentful-paint")
                 || performance.getEntriesByType("paint")[0];
     const navigation = performance.getEntriesByType("navigation")[0];
     return { origin: performance.timeOrigin, paint: paint ? paint.startTime : null,
              load: navigation ? navigation.loadEventEnd : null };`,
  );
  const navigationMs = timing.origin - processStartEpochMs(session.appPid);
  return {
    navigationMs,
    firstPaintMs: timing.paint === null ? null : navigationMs + timing.paint,
    loadMs: timing.load === null ? null : navigationMs + timing.load,
  };
}

// As a user would: the form points at the segments and at free ports, minimize to tray is
// switched on, and "Start server" starts the media server.
async function startServerFromThePage(session, recordings) {
  const fields = {
    "output-directory": recordings,
    "retention-gigabytes": "100000",
    "webrtc-port": String(await freePort()),
    "playback-port": String(await freePort()),
    "control-api-port": String(await freePort()),
  };
  await session.execute(
    `for (const [id, value] of Object.entries(arguments[0])) {
       const field = document.getElementById(id);
       field.value = value;
       field.dispatchEvent(new Event("input", { bubbles: true }));
       field.dispatchEvent(new Event("change", { bubbles: true }));
     }
     const tray = document.getElementById("minimize-to-tray");
     tray.checked = true;
     tray.dispatchEvent(new Event("change", { bubbles: true }));
     document.getElementById("power-button").click();`,
    fields,
  );
  await waitFor("the media server to run", () =>
    session.execute(`return document.getElementById("power-button").getAttribute("aria-pressed") === "true";`),
  );
  await waitFor("the first measurement of the segments", () =>
    session.execute(`return !document.getElementById("storage-recorded-time").textContent.includes("calculating");`),
  );
}

// The window goes a moment after the close is asked for, and the page learns of it after
// that: read at once, it still says "visible". A page that never hears of it is reported as
// such, after this long.
const hidingPatienceMs = 20_000;

async function visibilityOnceHidden(session) {
  const read = () => session.execute(`return document.visibilityState;`);
  try {
    return await waitFor('the page to be "hidden"', async () => ((await read()) === "hidden" ? "hidden" : null), hidingPatienceMs);
  } catch {
    return read();
  }
}

async function measure(label, binary, display, { prepare, hide, quick = false, long = false }) {
  const home = makeHome(`bench-${label}`);
  const session = await Session.start({ display, home, binary });
  try {
    await waitFor("the page to load", () => session.execute(`return document.readyState === "complete";`));
    if (quick) return null;
    const timing = await startUpTiming(session);
    await prepare(session);
    await sleep(idleSeconds);
    const idle = memoryReading(session.appPid, label);
    note(`${label}: idle reading ${summary(idle)}`);
    let longIdle = null;
    if (long && longIdleMinutes > 0) {
      await sleep(longIdleMinutes * 60 - idleSeconds);
      longIdle = memoryReading(session.appPid, label);
      note(`${label}: ${longIdleMinutes}-minute reading ${summary(longIdle)}`);
    }
    const visibleCpu = await cpuPerHour(session.appPid, visibleCpuSeconds);
    note(`${label}: visible CPU ${visibleCpu.panel.toFixed(2)} s per hour, media server ${visibleCpu.server.toFixed(2)}`);
    await hide(session);
    const visibility = await visibilityOnceHidden(session);
    await sleep(hiddenSettleSeconds);
    const hiddenCpu = await cpuPerHour(session.appPid, hiddenCpuSeconds);
    note(`${label}: hidden CPU ${hiddenCpu.panel.toFixed(2)} s per hour, media server ${hiddenCpu.server.toFixed(2)}`);
    const hidden = memoryReading(session.appPid, label);
    note(`${label}: hidden reading ${summary(hidden)}`);
    return { label, ...timing, idle, longIdle, hidden, visibility, visibleCpu, hiddenCpu };
  } finally {
    await session.stop();
  }
}

const median = (values) => {
  const sorted = values.filter((value) => value !== null && value !== undefined).sort((a, b) => a - b);
  if (sorted.length === 0) return null;
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};
const fixed = (value, digits = 0) => (value === null || value === undefined ? "n/a" : value.toFixed(digits));
const spread = (values) => `${fixed(Math.min(...values), 1)}..${fixed(Math.max(...values), 1)}`;

function reportMemory(title, readings) {
  console.log(`  ${title} (median of ${readings.length}; other WebKit pages on the machine: ${readings.map((r) => r.foreign).join(", ")}; load ${readings.map((r) => fixed(r.load, 1)).join(", ")})`);
  const names = [...new Set(readings.flatMap((reading) => reading.processes.map((each) => each.name)))];
  for (const name of names) {
    const entries = readings.map((reading) => reading.processes.filter((each) => each.name === name));
    const sum = (key) => entries.map((list) => list.reduce((total, each) => total + each[key], 0));
    const apart = entries.flat().some((each) => each.apart) ? "  (apart)" : "";
    console.log(`    ${name.padEnd(18)} PSS ${fixed(median(sum("pss")), 1).padStart(7)} MB   RSS ${fixed(median(sum("rss")), 1).padStart(7)} MB${apart}`);
  }
  const pss = readings.map((reading) => reading.pss);
  console.log(
    `    ${"total".padEnd(18)} PSS ${fixed(median(pss), 1).padStart(7)} MB   RSS ${fixed(median(readings.map((r) => r.rss)), 1).padStart(7)} MB` +
      `   (PSS runs ${spread(pss)} MB)`,
  );
}

function report(results) {
  const { label } = results[0];
  console.log(`\n${label}`);
  console.log(
    `  process start -> navigation start: ${fixed(median(results.map((r) => r.navigationMs)))} ms; ` +
      `-> first paint: ${fixed(median(results.map((r) => r.firstPaintMs)))} ms; ` +
      `-> load event: ${fixed(median(results.map((r) => r.loadMs)))} ms`,
  );
  reportMemory(`idle ${idleSeconds} s, visible`, results.map((r) => r.idle));
  if (results[0].longIdle) reportMemory(`idle ${longIdleMinutes} min, visible`, results.map((r) => r.longIdle));
  reportMemory(`hidden in the tray (page visibility "${results.map((r) => r.visibility).join('", "')}")`, results.map((r) => r.hidden));
  for (const [title, key, seconds] of [
    ["visible", "visibleCpu", visibleCpuSeconds],
    ["hidden", "hiddenCpu", hiddenCpuSeconds],
  ]) {
    const panel = results.map((r) => r[key].panel);
    const server = results.map((r) => r[key].server);
    console.log(
      `  CPU ${title}: ${fixed(median(panel), 2)} s per hour (runs ${panel.map((v) => fixed(v, 2)).join(", ")}; ` +
        `over ${seconds} s, scaled); media server apart: ${fixed(median(server), 2)} s per hour`,
    );
  }
}

function reportRatios(ours, bare) {
  console.log("\napplication / bare window, total PSS");
  // The bare window polls nothing, so its one-minute reading stands for it after half an hour.
  for (const [key, bareKey] of [
    ["idle", "idle"],
    ["longIdle", "idle"],
    ["hidden", "hidden"],
  ]) {
    if (ours[0][key] === null) continue;
    const paired = ours.map((run, index) => run[key].pss / bare[Math.min(index, bare.length - 1)][bareKey].pss);
    const ofMedians = median(ours.map((r) => r[key].pss)) / median(bare.map((r) => r[bareKey].pss));
    const against = key === bareKey ? "" : ` (against the bare window's ${bareKey} reading)`;
    console.log(
      `  ${key.padEnd(8)} ${fixed(ofMedians, 3)} (ratio of medians)${against}; runs in pairs: ${paired.map((v) => fixed(v, 3)).join(", ")}`,
    );
  }
}

const display = await startDisplay();
// Without a status-notifier host on the bus the application has no tray icon, and a close
// only minimizes its window: the page would stay "visible" and poll at its visible pace.
const tray = startTrayWatcher();
try {
  await tray.ready();
  const bare = buildBareWebView();
  const recordings = prepareSegments();
  // A discarded first launch, so that neither program pays alone for cold file caches and
  // for starting the session bus's accessibility services.
  await measure("warm-up", bare, display.display, { quick: true });
  const ours = [];
  const yardstick = [];
  // In turn, so that a busy spell of the machine falls on both.
  for (let run = 0; run < runs; run++) {
    ours.push(
      await measure("xelvo-media-server", application, display.display, {
        prepare: (session) => startServerFromThePage(session, recordings),
        hide: async () => closeWindow(display.display, "xelvo-media-server"),
        long: true,
      }),
    );
    if (!withBareWindow) continue;
    yardstick.push(
      await measure("bare-webview", bare, display.display, {
        prepare: async () => {},
        hide: async (session) => process.kill(session.appPid, "SIGUSR1"),
      }),
    );
  }
  console.log(
    `Figures on ${os.cpus().length} cores, Xvfb, WebKitGTK ${spawnSync("pkg-config", ["--modversion", "webkit2gtk-4.1"], { encoding: "utf8" }).stdout.trim()} ` +
      `driven by WebKitWebDriver; ${segmentCount} segments; ${runs} runs of each program, alone, in turn.`,
  );
  report(ours);
  if (withBareWindow) {
    report(yardstick);
    reportRatios(ours, yardstick);
  }
} finally {
  tray.stop();
  await display.stop();
}
