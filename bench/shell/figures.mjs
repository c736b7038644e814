// Figures of the desktop shell, next to a bare WebKitGTK window showing a blank page:
//   - time from process start to the page's first paint (and to its load event),
//   - resident memory (RSS and PSS) of the application and of WebKit's processes once the
//     page is idle,
//   - CPU time used over a minute with the window hidden.
// Run from the repository after a build, on a machine with the end-to-end test packages:
//   dbus-run-session -- node bench/shell/figures.mjs build/app/shell/xelvo-media-server
// Figures, not a test: nothing here passes or fails.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import {
  Session,
  childrenOf,
  closeWindow,
  commandName,
  makeHome,
  startDisplay,
  waitFor,
} from "../../tests/e2e/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const application = path.resolve(process.argv[2] || "build/app/shell/xelvo-media-server");
const idleSeconds = Number(process.env.XELVO_BENCH_IDLE_SECONDS || 10);
const hiddenSeconds = Number(process.env.XELVO_BENCH_HIDDEN_SECONDS || 60);

const ticksPerSecond = Number(spawnSync("getconf", ["CLK_TCK"], { encoding: "utf8" }).stdout) || 100;
const bootTime = Number(/btime (\d+)/.exec(fs.readFileSync("/proc/stat", "utf8"))[1]);
const pageSize = 4096;

function buildBareWebView() {
  const output = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "xelvo-bench-")), "bare-webview");
  const flags = spawnSync("pkg-config", ["--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"], { encoding: "utf8" });
  const build = spawnSync("cc", ["-O2", "-o", output, path.join(here, "bare_webview.c"), ...flags.stdout.trim().split(/\s+/)], {
    encoding: "utf8",
  });
  if (build.status !== 0) throw new Error(`could not build the bare web view: ${build.stderr}`);
  return output;
}

function stat(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = text.slice(text.lastIndexOf(")") + 2).split(" ");
  // Fields after the command name, counted from 3 ("state") in proc(5).
  return { utime: Number(fields[11]), stime: Number(fields[12]), starttime: Number(fields[19]) };
}

function processStartEpochMs(pid) {
  return (bootTime + stat(pid).starttime / ticksPerSecond) * 1000;
}

function memoryOf(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(rollup)?.[1] || 0) / 1024;
  return { rss: field("Rss"), pss: field("Pss") };
}

function processTree(pid) {
  const all = [pid];
  for (let index = 0; index < all.length; index++) all.push(...childrenOf(all[index]));
  return all.filter((each) => fs.existsSync(`/proc/${each}`));
}

function cpuSeconds(pids) {
  let ticks = 0;
  for (const pid of pids) {
    try {
      const { utime, stime } = stat(pid);
      ticks += utime + stime;
    } catch {}
  }
  return ticks / ticksPerSecond;
}

async function measure(label, binary, display, { hide, quick = false }) {
  const home = makeHome(`bench-${label}`);
  const session = await Session.start({ display, home, binary });
  try {
    await waitFor("the page to load", () => session.execute(`return document.readyState === "complete";`));
    if (quick) return null;
    const timing = await session.execute(
      `const paint = performance.getEntriesByType("paint").find((entry) => entry.name === "first-contentful-paint")
                   || performance.getEntriesByType("paint")[0];
       const navigation = performance.getEntriesByType("navigation")[0];
       return { origin: performance.timeOrigin, paint: paint ? paint.startTime : null,
                load: navigation ? navigation.loadEventEnd : null };`,
    );
    const started = processStartEpochMs(session.appPid);
    const navigationMs = timing.origin - started;
    const firstPaintMs = timing.paint === null ? null : navigationMs + timing.paint;
    const loadMs = timing.load === null ? null : navigationMs + timing.load;

    await new Promise((resolve) => setTimeout(resolve, idleSeconds * 1000));
    const tree = processTree(session.appPid);
    const memory = tree.map((pid) => ({ name: pid === session.appPid ? label : commandName(pid), ...memoryOf(pid) }));

    await hide(session);
    const pids = processTree(session.appPid);
    const before = cpuSeconds(pids);
    await new Promise((resolve) => setTimeout(resolve, hiddenSeconds * 1000));
    const cpu = cpuSeconds(pids) - before;
    return { label, navigationMs, firstPaintMs, loadMs, memory, cpu };
  } finally {
    await session.stop();
  }
}

function report({ label, navigationMs, firstPaintMs, loadMs, memory, cpu }) {
  const fixed = (value, digits = 0) => (value === null ? "n/a" : value.toFixed(digits));
  console.log(`\n${label}`);
  console.log(
    `  process start -> navigation start: ${fixed(navigationMs)} ms; -> first paint: ${fixed(firstPaintMs)} ms; ` +
      `-> load event: ${fixed(loadMs)} ms`,
  );
  let rss = 0;
  let pss = 0;
  for (const entry of memory) {
    console.log(`  ${entry.name.padEnd(18)} RSS ${fixed(entry.rss, 1).padStart(7)} MB   PSS ${fixed(entry.pss, 1).padStart(7)} MB`);
    rss += entry.rss;
    pss += entry.pss;
  }
  console.log(`  ${"total".padEnd(18)} RSS ${fixed(rss, 1).padStart(7)} MB   PSS ${fixed(pss, 1).padStart(7)} MB`);
  console.log(`  CPU over ${hiddenSeconds} s hidden: ${fixed(cpu, 2)} s (${fixed((cpu / hiddenSeconds) * 100, 2)} % of one core)`);
}

const display = await startDisplay();
try {
  const bare = buildBareWebView();
  // A discarded first launch, so that neither program pays alone for cold file caches and
  // for starting the session bus's accessibility services.
  await measure("warm-up", bare, display.display, { hide: async () => {}, quick: true });
  const ours = await measure("xelvo-media-server", application, display.display, {
    hide: async (session) => {
      await session.invoke("set_minimize_to_tray", { enabled: true });
      closeWindow(display.display, "xelvo-media-server");
    },
  });
  const yardstick = await measure("bare-webview", bare, display.display, {
    hide: async (session) => process.kill(session.appPid, "SIGUSR1"),
  });
  console.log(
    `Figures on ${os.cpus().length} cores (load average ${os.loadavg().map((v) => v.toFixed(1)).join(" ")}), ` +
      `Xvfb, WebKitGTK driven by WebKitWebDriver; idle wait ${idleSeconds} s.`,
  );
  report(ours);
  report(yardstick);
} finally {
  await display.stop();
}
