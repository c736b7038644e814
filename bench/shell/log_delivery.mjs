// Figures of MediaMTX's log reaching the page through the real window:
//   - time until 20,000 lines, written one at a time by the child (so they arrive one per
//     read and one per task), have all reached the page's listeners, and in how many
//     script calls they came;
//   - memory of WebKit's web process (resident, proportional and its anonymous part) and of
//     the shell before and after 10,000, 100,000, 500,000, 1,000,000 and 2,000,000 lines (the
//     page and the shell keep the most recent 10,000, so it should stay flat after the first
//     figure), and how fast each stage reached the page once the view was full.
// Run from the repository after a build, on a machine with the end-to-end test packages:
//   dbus-run-session -- node bench/shell/log_delivery.mjs build/app/shell/xelvo-media-server [lines] [many]
// Figures, not a test: nothing here passes or fails.
import fs from "node:fs";
import path from "node:path";

process.env.XELVO_APP ??= path.resolve(process.argv[2] || "build/app/shell/xelvo-media-server");
process.env.XELVO_RESOURCES ??= path.join(path.dirname(process.env.XELVO_APP), "resources");
// The harness reads the two variables above when it loads.
const { collectGarbage, fullCollectionEnvironment } = await import("./garbage_collection.mjs");
const { Session, childrenOf, commandName, makeAppCopy, makeHome, serverSettings, startDisplay, waitFor } =
  await import("../../tests/e2e/harness.mjs");
const lines = Number(process.argv[3] || 20_000);
const many = Number(process.argv[4] || 1_000_000);

// One echo per line: the shell writes each line with its own write(2).
const oneByOne = (count) => `#!/bin/sh\ni=1\nwhile [ $i -le ${count} ]; do echo "line $i"; i=$((i+1)); done\nwhile :; do sleep 1; done\n`;
// As fast as seq writes, in stages up to each checkpoint; the next stage waits for the file
// "go.<checkpoint>" beside the application, so that the memory is read at rest.
const staged = (checkpoints) =>
  `#!/bin/sh\ngo="$(dirname "$0")/../go"\nfrom=1\nfor n in ${checkpoints.join(" ")}; do\n` +
  `  seq -f 'line %.0f' $from $n\n  while [ ! -e "$go.$n" ]; do sleep 0.1; done\n  from=$((n+1))\ndone\n` +
  `while :; do sleep 1; done\n`;
const checkpoints = [10_000, 100_000, 500_000, 1_000_000, 2_000_000].filter((n) => n < many).concat(many);

function kilobytesField(file, name) {
  const field = new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(fs.readFileSync(file, "utf8"));
  return Number(field[1]) / 1024;
}

// Resident memory counts every shared library page the process has touched in full; the
// proportional figure shares them out, and its anonymous part is the process's own heap
// (script heap, DOM, allocator), which is what a leak would grow.
function memoryOf(pid) {
  return {
    rss: kilobytesField(`/proc/${pid}/status`, "VmRSS"),
    pss: kilobytesField(`/proc/${pid}/smaps_rollup`, "Pss"),
    anon: kilobytesField(`/proc/${pid}/smaps_rollup`, "Pss_Anon"),
  };
}

const megabytes = (value) => `${value.toFixed(0)} MB`;
const memoryText = ({ web, shell }) =>
  `web process RSS ${megabytes(web.rss)} (PSS ${megabytes(web.pss)}, anonymous ${megabytes(web.anon)}), shell RSS ${megabytes(shell.rss)}`;

// Counts the lines and the script calls they came in (lines of one call are handed over
// before any microtask runs), and the lines the shell dropped for a page that lagged.
const countDeliveries = `
  window.__bench = { lines: 0, calls: 0, last: "", open: false, dropped: 0 };
  window.xelvo.listen("mediamtx-log-dropped", (count) => (window.__bench.dropped += count));
  window.xelvo.listen("mediamtx-log", (log) => {
    const bench = window.__bench;
    if (!bench.open) {
      bench.open = true;
      bench.calls += 1;
      queueMicrotask(() => (bench.open = false));
    }
    bench.lines += 1;
    bench.last = log.message;
  });`;

// Runs the child until each checkpoint's line has reached the page, reading the web
// process's memory 3 s after each.
async function run(display, name, script, checkpoints) {
  const home = makeHome(name);
  const app = makeAppCopy(name, script);
  // The figures are read after a full collection of the page, which tells garbage not yet
  // collected from memory still held.
  const extraEnv = fullCollectionEnvironment();
  const session = await Session.start({ display: display.display, home, binary: app, extraEnv });
  try {
    await session.waitForPage();
    const webProcess = await waitFor("WebKit's web process", () =>
      childrenOf(session.appPid).find((pid) => commandName(pid).startsWith("WebKitWebProces")),
    );
    await session.execute(countDeliveries);
    const readMemory = async () => {
      if (!(await session.execute(collectGarbage))) throw new Error("the page offers no $vm.gc() for a full collection");
      return { web: memoryOf(webProcess), shell: memoryOf(session.appPid) };
    };
    const memory = [[0, await readMemory()]];
    const started = Date.now();
    const answer = await session.invoke("start_server", { settings: await serverSettings(home) });
    if (!answer.ok) throw new Error(`start_server: ${answer.error}`);
    let seconds = 0;
    let seen;
    let stageStarted = started;
    const stages = [];
    for (const count of checkpoints) {
      seen = await waitFor(
        `line ${count}`,
        async () => {
          const bench = await session.execute(`return window.__bench;`);
          return bench.last === `line ${count}` && bench;
        },
        3_600_000,
      );
      seconds = (Date.now() - started) / 1000;
      stages.push({ count, seconds: (Date.now() - stageStarted) / 1000, lines: seen.lines, dropped: seen.dropped });
      await new Promise((resolve) => setTimeout(resolve, 3000));
      memory.push([count, await readMemory()]);
      fs.writeFileSync(path.join(path.dirname(app), `go.${count}`), "");
      stageStarted = Date.now();
    }
    return { seconds, seen, memory, stages };
  } finally {
    await session.stop();
  }
}

const display = await startDisplay();
try {
  const paced = await run(display, "paced", oneByOne(lines), [lines]);
  console.log(
    `${lines} lines written one at a time: all in the page after ${paced.seconds.toFixed(1)} s, ` +
      `in ${paced.seen.calls} script calls (${paced.seen.lines} lines counted)`,
  );
  const flood = await run(display, "flood", staged(checkpoints), checkpoints);
  console.log(
    `${many} lines in stages: ${flood.seen.lines} handed to the page in ${flood.seen.calls} script calls, ` +
      `${flood.seen.dropped} dropped by the shell; ` +
      "memory after a full garbage collection:",
  );
  for (const [count, memory] of flood.memory) console.log(`  after ${String(count).padStart(7)} lines: ${memoryText(memory)}`);
  // Past the first stage the view is full: every line the page takes also drops its oldest.
  let before = { count: 0, lines: 0, dropped: 0 };
  for (const stage of flood.stages) {
    const handed = stage.lines - before.lines;
    console.log(
      `  lines ${before.count + 1} to ${stage.count}: ${stage.seconds.toFixed(1)} s, ${handed} handed to the page ` +
        `(${(handed / stage.seconds).toFixed(0)} a second), ${stage.dropped - before.dropped} dropped by the shell`,
    );
    before = stage;
  }
} finally {
  await display.stop();
}
