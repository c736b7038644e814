// Figures of MediaMTX's log reaching the page through the real window:
//   - time until 20,000 lines, written one at a time by the child (so they arrive one per
//     read and one per task), have all reached the page's listeners, and in how many
//     script calls they came;
//   - resident memory of WebKit's web process before and after 1,000,000 lines.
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
const allAtOnce = (count) => `#!/bin/sh\nseq -f 'line %.0f' 1 ${count}\nwhile :; do sleep 1; done\n`;

function residentMegabytes(pid) {
  const rss = /^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"));
  return Number(rss[1]) / 1024;
}

// Counts the lines and the script calls they came in: lines of one call are handed over
// before any microtask runs.
const countDeliveries = `
  window.__bench = { lines: 0, calls: 0, last: "", open: false };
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

async function run(display, name, script, count) {
  const home = makeHome(name);
  const app = makeAppCopy(name, script);
  const session = await Session.start({ display: display.display, home, binary: app });
  try {
    await session.waitForPage();
    const webProcess = await waitFor("WebKit's web process", () =>
      childrenOf(session.appPid).find((pid) => commandName(pid).startsWith("WebKitWebProces")),
    );
    await session.execute(countDeliveries);
    const before = residentMegabytes(webProcess);
    const started = Date.now();
    const answer = await session.invoke("start_server", { settings: await serverSettings(home) });
    if (!answer.ok) throw new Error(`start_server: ${answer.error}`);
    const seen = await waitFor(
      `line ${count}`,
      async () => {
        const bench = await session.execute(`return window.__bench;`);
        return bench.last === `line ${count}` && bench;
      },
      3_600_000,
    );
    const seconds = (Date.now() - started) / 1000;
    await new Promise((resolve) => setTimeout(resolve, 3000));
    return { seconds, seen, before, after: residentMegabytes(webProcess) };
  } finally {
    await session.stop();
  }
}

const display = await startDisplay();
try {
  const paced = await run(display, "paced", oneByOne(lines), lines);
  console.log(
    `${lines} lines written one at a time: all in the page after ${paced.seconds.toFixed(1)} s, ` +
      `in ${paced.seen.calls} script calls (${paced.seen.lines} lines counted)`,
  );
  const flood = await run(display, "flood", allAtOnce(many), many);
  console.log(
    `${many} lines: all in the page after ${flood.seconds.toFixed(1)} s in ${flood.seen.calls} script calls; ` +
      `web process resident memory ${flood.before.toFixed(0)} MB before, ${flood.after.toFixed(0)} MB after`,
  );
} finally {
  await display.stop();
}
