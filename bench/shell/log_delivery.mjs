// Figures of MediaMTX's log reaching the page through the real window:
//   - time until 20,000 lines, written one at a time by the child (so they arrive one per
//     read and one per task), have all reached the page's listeners, and in how many
//     script calls they came;
//   - resident memory of WebKit's web process before and after 10,000, 100,000, 500,000 and
//     1,000,000 lines (the page and the shell keep the most recent 10,000, so it should stay
//     flat after the first figure).
// Run from the repository after a build, on a machine with the end-to-end test packages:
//   dbus-run-session -- node bench/shell/log_delivery.mjs build/app/shell/xelvo-media-server [lines] [many]
// Figures, not a test: nothing here passes or fails.
import fs from "node:fs";
import path from "node:path";

process.env.XELVO_APP ??= path.resolve(process.argv[2] || "build/app/shell/xelvo-media-server");
process.env.XELVO_RESOURCES ??= path.join(path.dirname(process.env.XELVO_APP), "resources");
// The harness reads the two variables above when it loads.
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
const checkpoints = [10_000, 100_000, 500_000, 1_000_000].filter((n) => n < many).concat(many);

function residentMegabytes(pid) {
  const rss = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(rss[1]) / 1024;
}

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
  const session = await Session.start({ display: display.display, home, binary: app });
  try {
    await session.waitForPage();
    const webProcess = await waitFor("WebKit's web process", () =>
      childrenOf(session.appPid).find((pid) => commandName(pid).startsWith("WebKitWebProces")),
    );
    await session.execute(countDeliveries);
    const memory = [[0, residentMegabytes(webProcess)]];
    const started = Date.now();
    const answer = await session.invoke("start_server", { settings: await serverSettings(home) });
    if (!answer.ok) throw new Error(`start_server: ${answer.error}`);
    let seconds = 0;
    let seen;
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
      await new Promise((resolve) => setTimeout(resolve, 3000));
      memory.push([count, residentMegabytes(webProcess)]);
      fs.writeFileSync(path.join(path.dirname(app), `go.${count}`), "");
    }
    return { seconds, seen, memory };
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
      `web process resident memory after ` +
      flood.memory.map(([count, megabytes]) => `${count} lines ${megabytes.toFixed(0)} MB`).join(", "),
  );
} finally {
  await display.stop();
}
