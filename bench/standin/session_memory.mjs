// What the stand-in keeps per WebRTC session once the session has ended: <batches> batches of
// <size> libdatachannel readers (10 of 20 by default) at once on a path whose publisher
// records throughout, each reading <seconds> (6 by default) and then ending with DELETE or
// vanishing without a word, alternately. After each batch, once the control API lists no
// reader and a few seconds more have passed, it prints the stand-in's resident memory (RSS,
// and the anonymous part, which is the heap), its threads and open descriptors. With --trim
// it also asks the allocator to give its free memory back (malloc_trim through gdb) and prints
// the anonymous memory after that: what still grows then is held, not free space that the
// allocator keeps. A leak shows as anonymous memory that rises with every batch; allocator
// high-water marks rise over the first batches and then level off. The figure at the end is
// the least-squares slope over the second half of the batches, in KB per session.
// Run from the repository after a build, with the test packages installed:
//   node bench/standin/session_memory.mjs build/app/shell/resources/mediamtx [batches] [size] [seconds] [--trim]
// MALLOC_ARENA_MAX=2 in the environment reaches the stand-in and limits its allocator arenas.
// Ends with status 1 when the stand-in died, a reader stayed listed, or no reader got media.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const browsers = await import("../../tests/e2e/standin_browser.mjs");
const { descriptorsOf, memoryOf, slope, threadsOf } = await import("../process_figures.mjs");
const { waitFor } = await import("../../tests/e2e/harness.mjs");
const { annexBVideo, readersListed, runClient, startStandin } = await import("./stress_support.mjs");

const positional = process.argv.slice(2).filter((argument) => !argument.startsWith("--"));
const trim = process.argv.includes("--trim");
const binary = path.resolve(positional[0] || "build/app/shell/resources/mediamtx");
const batches = Number(positional[1] || 10);
const batchSize = Number(positional[2] || 20);
const sessionSeconds = Number(positional[3] || 6);
const streamPath = "dozuzuz";
const sleep = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

if (!browsers.insideLoopbackNamespace()) {
  if (!browsers.namespacesPermitted()) throw new Error("network namespaces are not permitted here (unshare -n failed)");
  const inner = await browsers.runInLoopbackNamespace(
    fileURLToPath(import.meta.url),
    10 * 60_000 + batches * (sessionSeconds + 60) * 1000,
    process.argv.slice(2),
  );
  process.exit(inner.code ?? 1);
}
if (!browsers.onlyLoopback()) throw new Error("refusing to run: this network namespace has more than loopback");

const workdir = fs.mkdtempSync("/tmp/standin-session-memory-");
const ports = { api: 19997, playback: 19996, webrtc: 18889 };
const output = path.join(workdir, "Videos");
fs.mkdirSync(output);

function mallocTrim(pid) {
  // The program named as well: a rebuild may have replaced the file the process runs.
  const result = spawnSync("gdb", ["-batch", "-ex", "call (int) malloc_trim(0)", `/proc/${pid}/exe`, String(pid)], {
    encoding: "utf8",
    timeout: 120_000,
  });
  if (result.status !== 0) throw new Error(`gdb could not call malloc_trim: ${result.stderr}`);
}

// With GST_TRACERS=leaks, GST_LEAKS_TRACER_SIG=1 and GST_DEBUG=GST_TRACER:7 in the
// environment, GStreamer's leak tracer is asked for a checkpoint after each batch, and the
// GStreamer objects made since the previous one and still alive are printed by type: after
// the first batch, none should remain.
const leakTracer = process.env.GST_LEAKS_TRACER_SIG !== undefined;
async function leakCheckpoint() {
  const from = log.length;
  process.kill(standin.pid, "SIGUSR2");
  await sleep(2000);
  const kept = new Map();
  for (const line of log.slice(from)) {
    const type = /object-added.*type-name=\(string\)(\w+)/.exec(line)?.[1];
    if (type) kept.set(type, (kept.get(type) ?? 0) + 1);
  }
  const listed = [...kept].sort((a, b) => b[1] - a[1]).slice(0, 15).map(([type, count]) => `${type} ${count}`);
  console.log(`  GStreamer objects made since the last checkpoint and alive: ${listed.join(", ") || "none"}`);
}

const { child: standin, log, alive, endpoint } = startStandin(binary, workdir, ports, output, streamPath);
const ended = () => log.filter((line) => /reader \S+ of path .* (ended its session|stopped sending|lost|closed|disconnected|did not connect)/.test(line)).length;
let failed = false;
let publisher = null;

try {
  await waitFor("the stand-in listening", () => log.some((line) => line.includes("[WebRTC] listener opened")), 60_000);
  const video = annexBVideo(path.join(workdir, "video.h264"));
  // Longer than any run; ended once the batches are done.
  publisher = runClient("ndc_publish.mjs", [endpoint("whip"), "extension:extension-password", "h264", video, "86400"]);
  await waitFor("the recording", () => log.some((line) => line.includes("recording segment")), 120_000);

  const sample = () => {
    const memory = memoryOf(standin.pid);
    const figures = {
      rss: memory.rss,
      anon: memory.anonymous,
      threads: threadsOf(standin.pid),
      descriptors: descriptorsOf(standin.pid),
    };
    if (trim) {
      mallocTrim(standin.pid);
      figures.trimmed = memoryOf(standin.pid).anonymous;
    }
    return figures;
  };
  const show = (label, figures) =>
    console.log(
      `${label.padEnd(22)} RSS ${figures.rss.toFixed(1)} MB, anonymous ${figures.anon.toFixed(1)} MB` +
        (trim ? ` (${figures.trimmed.toFixed(1)} MB after malloc_trim)` : "") +
        `, ${figures.threads} threads, ${figures.descriptors} descriptors`,
    );
  console.log(`sessions: ${batches} batches of ${batchSize} readers, ${sessionSeconds} s each${trim ? ", malloc_trim before each reading" : ""}`);
  console.log(`MALLOC_ARENA_MAX: ${process.env.MALLOC_ARENA_MAX ?? "unset"}`);
  const before = sample();
  show("before any reader:", before);
  const rows = [];
  let withMedia = 0;
  for (let batch = 1; batch <= batches && alive(); batch++) {
    const endedBefore = ended();
    const runs = [];
    for (let index = 0; index < batchSize; index++) {
      const ending = index % 2 === 0 ? "delete" : "vanish";
      runs.push(runClient("ndc_read.mjs", [endpoint("whep"), "web:web-password", String(sessionSeconds), ending]).done);
    }
    const results = await Promise.all(runs);
    withMedia += results.filter((events) => events.some((event) => event.what === "media" && event.packets > 0)).length;
    const answered = results.filter((events) => events.some((event) => event.what === "answered")).length;
    // Vanished readers end once their silence is noticed; then their elements come down.
    await waitFor("the batch's sessions ended", () => ended() - endedBefore >= answered, 120_000);
    await waitFor("no reader listed", async () => (await readersListed(ports.api, streamPath)) === 0, 60_000);
    await sleep(3000);
    const figures = sample();
    rows.push(figures);
    show(`after ${batch * batchSize} sessions:`, figures);
    if (leakTracer) await leakCheckpoint();
  }
  if (!alive()) throw new Error(`the stand-in ended: ${log.slice(-20).join("\n")}`);
  const half = rows.slice(Math.floor(rows.length / 2));
  const counts = half.map((_, index) => (Math.floor(rows.length / 2) + index + 1) * batchSize);
  const perSession = (key) => (slope(counts, half.map((row) => row[key])) * 1024).toFixed(1);
  const last = rows.at(-1) ?? before;
  console.log(
    `anonymous memory after the last batch minus before: ${(last.anon - before.anon).toFixed(1)} MB` +
      (trim ? ` (${(last.trimmed - before.trimmed).toFixed(1)} MB after malloc_trim)` : ""),
  );
  console.log(
    `growth over the second half: ${perSession("anon")} KB anonymous per session` +
      (trim ? `, ${perSession("trimmed")} KB after malloc_trim` : "") +
      `; threads ${last.threads - before.threads}, descriptors ${last.descriptors - before.descriptors} more than before`,
  );
  console.log(`readers that got media: ${withMedia} of ${batches * batchSize}`);
  if (withMedia === 0) failed = true;
} catch (error) {
  console.log(`the run failed: ${error.stack}`);
  console.log(log.slice(-30).join("\n"));
  failed = true;
} finally {
  publisher?.child.kill();
  if (alive()) standin.kill("SIGTERM");
  fs.rmSync(workdir, { recursive: true, force: true });
}
console.log(failed ? "session memory: FAILED" : "session memory: passed");
process.exit(failed ? 1 : 0);
