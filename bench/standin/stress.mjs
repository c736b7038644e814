// The stand-in media server under readers that come and go at random while a publisher
// records: <sessions> reader sessions (50 by default) start over <seconds> (300 by default),
// half from headless Chromium through the stand-in's own reader.js (a data channel beside
// receive-only video and audio, the offer at once, candidates with PATCH, close and DELETE,
// a new try 2 s after any error), half from libdatachannel (node-datachannel) readers that
// trickle the same way and then end with DELETE or vanish without a word. Each lives from
// half a second (ended while it still negotiates) to 20 s. The publisher is libdatachannel
// too (H.264 and Opus), for the whole run. Everything runs in a network namespace that has
// nothing but loopback.
// Printed: sessions planned, answered and failed (a session of 15 s or more that got no
// media), the stand-in's CPU seconds and its memory (RSS and its anonymous part before the
// readers and once every reader has ended, and the peak),
// whether it still runs and still serves a last reader, and whether the recording plays
// whole (ffprobe decodes it to its end, for about the publisher's time).
// Run from the repository after a build, with the test packages installed:
//   node bench/standin/stress.mjs build/app/shell/resources/mediamtx [seconds] [sessions]
// Ends with status 1 when the stand-in died or stopped serving, a session failed, or the
// recording is broken; the short form in make test runs it for 60 s with 10 sessions.
import fs from "node:fs";
import http from "node:http";
import { once } from "node:events";
import path from "node:path";
import { fileURLToPath } from "node:url";

const browsers = await import("../../tests/e2e/standin_browser.mjs");
const { cpuSeconds, memoryOf, peakResident } = await import("../process_figures.mjs");
const { waitFor } = await import("../../tests/e2e/harness.mjs");
const { annexBVideo, readersListed, runClient, startStandin } = await import("./stress_support.mjs");

const binary = path.resolve(process.argv[2] || "build/app/shell/resources/mediamtx");
const seconds = Number(process.argv[3] || 300);
const sessionCount = Number(process.argv[4] || 50);
const streamPath = "dozuzuz";
// A session this long or longer must have received media.
const longSession = 15;
const sleep = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

if (!browsers.insideLoopbackNamespace()) {
  if (!browsers.namespacesPermitted()) throw new Error("network namespaces are not permitted here (unshare -n failed)");
  const inner = await browsers.runInLoopbackNamespace(fileURLToPath(import.meta.url), 20 * 60_000 + seconds * 3_000, [
    binary,
    String(seconds),
    String(sessionCount),
  ]);
  process.exit(inner.code ?? 1);
}
if (!browsers.onlyLoopback()) throw new Error("refusing to run: this network namespace has more than loopback");

const workdir = fs.mkdtempSync("/tmp/standin-stress-");
const ports = { api: 19997, playback: 19996, webrtc: 18889 };
const output = path.join(workdir, "Videos");
fs.mkdirSync(output);

// A random plan: when each session starts, how long it lives, which client, how it ends.
function plan() {
  const sessions = [];
  for (let index = 0; index < sessionCount; index++) {
    sessions.push({
      id: `s${index}`,
      client: index % 2 === 0 ? "chromium" : "ndc",
      start: Math.random() * Math.max(0, seconds - 20) * 1000,
      seconds: 0.5 + Math.random() * 19.5,
      ending: Math.random() < 0.5 ? "delete" : "vanish",
    });
  }
  return sessions;
}

// The page of a website that runs its share of the plan through the stand-in's reader.js.
const websitePage = `<!doctype html>
<meta charset="utf-8">
<title>readers coming and going</title>
<script>
const plan = JSON.parse(new URLSearchParams(location.search).get("plan"));
const base = new URLSearchParams(location.search).get("base");
const report = (id, what, data = {}) =>
  fetch("/report", {method: "POST", body: JSON.stringify({id, what, ...data})});
const script = document.createElement("script");
script.src = base + "reader.js";
script.onload = () => {
  for (const session of plan) {
    setTimeout(() => {
      const video = document.createElement("video");
      video.muted = true;
      document.body.append(video);
      const media = new MediaStream();
      video.srcObject = media;
      video.play().catch(() => {});
      video.requestVideoFrameCallback(() => report(session.id, "media"));
      const reader = new MediaMTXWebRTCReader({
        url: base + "whep", user: "web", pass: "web-password",
        onError: (message) => report(session.id, "error", {message}),
        onTrack: (event) => media.addTrack(event.track),
      });
      report(session.id, "started");
      setTimeout(() => {
        reader.close();
        video.remove();
        report(session.id, "ended");
      }, session.seconds * 1000);
    }, session.start);
  }
};
document.head.append(script);
</script>`;

class Reports {
  static async start() {
    const reports = new Reports();
    reports.http.listen(0, "127.0.0.1");
    await once(reports.http, "listening");
    reports.port = reports.http.address().port;
    return reports;
  }

  constructor() {
    this.list = [];
    this.http = http.createServer((request, response) => {
      if (request.method === "POST") {
        let body = "";
        request.on("data", (chunk) => (body += chunk));
        request.on("end", () => {
          try {
            this.list.push(JSON.parse(body));
          } catch {}
          response.writeHead(204).end();
        });
        return;
      }
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(websitePage);
    });
  }

  of(id, what) {
    return this.list.filter((report) => report.id === id && report.what === what);
  }
}

const { child: standin, log, alive, endpoint } = startStandin(binary, workdir, ports, output, streamPath);
const reports = await Reports.start();
let browser = null;
let failed = false;

try {
  await waitFor("the stand-in listening", () => log.some((line) => line.includes("[WebRTC] listener opened")), 60_000);
  const video = annexBVideo(path.join(workdir, "video.h264"));
  const publishSeconds = seconds + 40;
  const publisher = runClient("ndc_publish.mjs", [endpoint("whip"), "extension:extension-password", "h264", video, String(publishSeconds)]);
  await waitFor("the recording", () => log.some((line) => line.includes("recording segment")), 120_000);
  const started = Date.now();
  const cpuBefore = cpuSeconds([standin.pid]);
  const memoryBefore = memoryOf(standin.pid);
  const rssBefore = memoryBefore.rss;

  const sessions = plan();
  const website = sessions.filter((session) => session.client === "chromium");
  const query = new URLSearchParams({ plan: JSON.stringify(website), base: `http://127.0.0.1:${ports.webrtc}/${streamPath}/` });
  browser = new browsers.Browser(`http://127.0.0.1:${reports.port}/?${query}`, workdir);
  const readers = sessions
    .filter((session) => session.client === "ndc")
    .map((session) =>
      sleep(session.start).then(async () => {
        const run = runClient("ndc_read.mjs", [endpoint("whep"), "web:web-password", session.seconds.toFixed(1), session.ending]);
        session.events = await run.done;
      }),
    );
  let peakRss = rssBefore;
  while (Date.now() - started < seconds * 1000 && alive()) {
    peakRss = Math.max(peakRss, memoryOf(standin.pid).rss);
    await sleep(1000);
  }
  await Promise.all(readers);
  // The website's last sessions end by themselves.
  await waitFor("the website's sessions ended", () => website.every((s) => reports.of(s.id, "ended").length > 0), 120_000);
  if (!alive()) throw new Error(`the stand-in ended: ${log.slice(-20).join("\n")}`);
  const cpu = cpuSeconds([standin.pid]) - cpuBefore;
  // Readers that vanished end once their silence is noticed.
  await waitFor("no reader listed", async () => (await readersListed(ports.api, streamPath)) === 0, 60_000);
  const memoryAfter = memoryOf(standin.pid);

  // Still serving: a last reader gets media.
  const last = await runClient("ndc_read.mjs", [endpoint("whep"), "web:web-password", "5", "delete"]).done;
  const lastPackets = last.find((event) => event.what === "media")?.packets ?? 0;

  const answered = log.filter((line) => line.includes(" asks for path ")).length;
  let failures = 0;
  for (const session of sessions) {
    const media =
      session.client === "chromium"
        ? reports.of(session.id, "media").length > 0
        : (session.events ?? []).some((event) => event.what === "media" && event.packets > 0);
    if (session.seconds >= longSession && !media) {
      failures += 1;
      console.log(`  ${session.id} (${session.client}, ${session.seconds.toFixed(1)} s) got no media`);
    }
  }
  const errors = reports.list.filter((report) => report.what === "error").length;
  console.log(`sessions: ${sessions.length} planned (${website.length} Chromium, ${sessions.length - website.length} libdatachannel) over ${seconds} s`);
  console.log(`  answered by the stand-in: ${answered}; failed: ${failures}; errors the website's readers reported (then retried): ${errors}`);
  console.log(`stand-in CPU: ${cpu.toFixed(2)} s over ${((Date.now() - started) / 1000).toFixed(0)} s`);
  console.log(
    `stand-in RSS: ${rssBefore.toFixed(1)} MB before the readers, ${memoryAfter.rss.toFixed(1)} MB once they all ended, ` +
      `peak ${Math.max(peakRss, peakResident(standin.pid)).toFixed(1)} MB; ` +
      `anonymous ${memoryBefore.anonymous.toFixed(1)} MB before, ${memoryAfter.anonymous.toFixed(1)} MB after ` +
      `(bench/standin/session_memory.mjs tells held memory from allocator high-water marks)`,
  );
  console.log(`a last reader afterwards: ${lastPackets} packets`);
  if (failures > 0 || lastPackets === 0) failed = true;

  const published = await publisher.done;
  console.log(`publisher: ${published.map((event) => event.what).join(", ")}`);
  await waitFor("the segment closed", () => log.some((line) => line.includes("segment closed")), 120_000);
  const files = browsers.mp4Files(output);
  console.log(`recording: ${files.length} segment(s)`);
  if (files.length === 0) failed = true;
  let recorded = 0;
  for (const file of files) {
    const probe = browsers.ffprobeDecode(file);
    const whole = probe.complaints === "" && Number.isFinite(probe.duration) && probe.streams.some((s) => s.frames > 0);
    recorded += whole ? probe.duration : 0;
    const streams = probe.streams.map((stream) => `${stream.type} ${stream.codec} ${stream.frames} frames`).join(", ");
    console.log(`  ${path.basename(file)}: ${probe.duration} s, ${streams}: ${whole ? "whole" : `BROKEN ${probe.complaints}`}`);
    if (!whole) failed = true;
  }
  // The publisher sends from its answer on; connecting takes a few seconds of that.
  if (recorded < publishSeconds - 15) {
    console.log(`the recording holds ${recorded.toFixed(1)} s of the publisher's ${publishSeconds} s`);
    failed = true;
  }
  if (!alive()) failed = true;
  console.log(`stand-in: ${alive() ? "still running" : "ENDED"}`);
} catch (error) {
  console.log(`the run failed: ${error.stack}`);
  console.log(log.slice(-30).join("\n"));
  failed = true;
} finally {
  await browser?.kill();
  if (alive()) standin.kill("SIGTERM");
  reports.http.closeAllConnections();
  reports.http.close();
  fs.rmSync(workdir, { recursive: true, force: true });
}
console.log(failed ? "stress: FAILED" : "stress: passed");
process.exit(failed ? 1 : 0);
