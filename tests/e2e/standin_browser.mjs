// Browsers that publish and read the way the extension and the website do, for the
// end-to-end tests of the stand-in's WebRTC side, and the loopback-only network namespace
// those tests run in.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { once } from "node:events";
import fs from "node:fs";
import http from "node:http";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import { patience, temporaryFolder, waitFor } from "./harness.mjs";

// --- the network namespace ---

const insideMarker = "XELVO_E2E_LOOPBACK_NAMESPACE";

export function insideLoopbackNamespace() {
  return process.env[insideMarker] === "1";
}

// Whether this process's network namespace has no interface but loopback (/proc/net/dev
// is per namespace).
export function onlyLoopback() {
  const lines = fs.readFileSync("/proc/net/dev", "ascii").split("\n").slice(2).filter(Boolean);
  const names = lines.map((line) => line.split(":", 1)[0].trim());
  return names.length === 1 && names[0] === "lo";
}

export function namespacesPermitted() {
  const result = spawnSync("unshare", ["-n", "ip", "link", "set", "lo", "up"], { timeout: 30_000 });
  return result.status === 0;
}

// Ends every process in the network namespace that `pid` is in; the browsers there run in
// process groups of their own, so a signal to the runner's group would miss them.
function killNamespace(pid) {
  let namespace;
  try {
    namespace = fs.readlinkSync(`/proc/${pid}/ns/net`);
  } catch {
    return;
  }
  if (namespace === fs.readlinkSync("/proc/self/ns/net")) return;
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/ns/net`) === namespace) process.kill(Number(entry), "SIGKILL");
    } catch {}
  }
}

// Runs `testFile` under node's test runner in a new network namespace that has nothing but
// loopback, on a session bus of its own (the outer one is out of reach there). Resolves with
// its exit status and output; past `timeout` everything in the namespace is killed. With
// `scriptArgs` the file runs as a plain script with those arguments instead.
export async function runInLoopbackNamespace(testFile, timeout, scriptArgs) {
  const env = { ...process.env, [insideMarker]: "1" };
  // The outer runner's marker would make the inner runner report in its child format.
  delete env.NODE_TEST_CONTEXT;
  const run = scriptArgs
    ? ['exec dbus-run-session -- "$0" "$@"', process.execPath, testFile, ...scriptArgs]
    : ['exec dbus-run-session -- "$0" --test --test-reporter=tap "$1"', process.execPath, testFile];
  const child = spawn("unshare", ["-n", "sh", "-c", `ip link set lo up && ${run[0]}`, ...run.slice(1)], {
    env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout.on("data", (chunk) => {
    output += chunk;
    (scriptArgs ? process.stdout : process.stderr).write(chunk);
  });
  child.stderr.on("data", (chunk) => {
    output += chunk;
    process.stderr.write(chunk);
  });
  const timer = setTimeout(() => {
    process.stderr.write(`\nthe test inside the namespace took longer than ${timeout} ms: killed\n`);
    killNamespace(child.pid);
  }, timeout);
  const [code, signal] = await once(child, "exit");
  clearTimeout(timer);
  return { code, signal, output };
}

// The outer test of a test file whose tests run inside the namespace: it runs the file there
// (see runInLoopbackNamespace) and passes only when the inner run passed a test and skipped
// none. Where namespaces are not permitted it fails: these tests never run outside one.
export function testInsideLoopbackNamespace(title, fileUrl, timeout) {
  test(title, async () => {
    assert.ok(namespacesPermitted(), "network namespaces are not permitted here (unshare -n failed); this test never runs outside one");
    const inner = await runInLoopbackNamespace(fileURLToPath(fileUrl), timeout);
    assert.equal(inner.code, 0, `the test inside the namespace failed (status ${inner.code}, signal ${inner.signal})`);
    // The inner runner's summary: a test that did not run is no pass.
    assert.match(inner.output, /^# pass [1-9]/m);
    assert.match(inner.output, /^# skipped 0/m);
  });
}

// --- the client page and what it reports ---

// Query: id, role=publish|read, url=<WHIP or WHEP address>, key=<Authorization value>.
// The page leaves (DELETE on its session, then closes the connection) when the test says so.
const clientPage = `<!doctype html>
<meta charset="utf-8">
<title>WebRTC client</title>
<video id="video" autoplay muted playsinline></video>
<script>
const params = new URLSearchParams(location.search);
const id = params.get("id");
const role = params.get("role");
const endpoint = params.get("url");
const key = params.get("key");

function report(what, data = {}) {
  return fetch("/report", {method: "POST", body: JSON.stringify({id, role, what, ...data})});
}

function gatheringComplete(pc) {
  if (pc.iceGatheringState === "complete") return Promise.resolve();
  return new Promise((resolve) => {
    pc.addEventListener("icegatheringstatechange", () => {
      if (pc.iceGatheringState === "complete") resolve();
    });
  });
}

// What a reader has received so far: video frames decoded and audio packets.
async function reportStats(pc) {
  const received = {framesDecoded: 0, audioPackets: 0};
  (await pc.getStats()).forEach((entry) => {
    if (entry.type !== "inbound-rtp") return;
    if (entry.kind === "video") received.framesDecoded = entry.framesDecoded ?? 0;
    if (entry.kind === "audio") received.audioPackets = entry.packetsReceived ?? 0;
  });
  await report("stats", received);
}

async function run() {
  const pc = new RTCPeerConnection();
  pc.addEventListener("connectionstatechange", () => report("state", {state: pc.connectionState}));
  if (role === "publish") {
    const stream = await navigator.mediaDevices.getUserMedia(
        {video: {width: 320, height: 240, frameRate: 30}, audio: true});
    for (const track of stream.getTracks()) {
      pc.addTransceiver(track, {direction: "sendonly", streams: [stream]});
    }
  } else {
    pc.addTransceiver("video", {direction: "recvonly"});
    pc.addTransceiver("audio", {direction: "recvonly"});
    const video = document.getElementById("video");
    pc.addEventListener("track", (event) => {
      if (event.track.kind !== "video") return;
      video.srcObject = new MediaStream([event.track]);
      let frames = 0;
      const count = () => {
        frames += 1;
        if (frames === 1 || frames % 30 === 0) report("frames", {frames});
        video.requestVideoFrameCallback(count);
      };
      video.requestVideoFrameCallback(count);
    });
  }
  await pc.setLocalDescription(await pc.createOffer());
  await gatheringComplete(pc);
  const answer = await fetch(endpoint, {
    method: "POST",
    headers: {"Content-Type": "application/sdp", "Authorization": key},
    body: pc.localDescription.sdp,
  });
  if (answer.status !== 201) {
    await report("refused", {status: answer.status});
    return;
  }
  const session = new URL(answer.headers.get("Location"), endpoint);
  await pc.setRemoteDescription({type: "answer", sdp: await answer.text()});
  await report("answered");
  const stats = role === "read" ? setInterval(() => reportStats(pc), 1000) : undefined;
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, 250));
    const command = await (await fetch("/command?id=" + encodeURIComponent(id))).text();
    if (command !== "leave") continue;
    const ended = await fetch(session, {method: "DELETE", headers: {"Authorization": key}});
    clearInterval(stats);
    pc.close();
    await report("left", {status: ended.status});
    return;
  }
}

run().catch((error) => report("error", {message: String(error)}));
</script>`;

const tabsPage = `<!doctype html>
<meta charset="utf-8">
<title>WebRTC clients</title>
<script>
for (const page of new URLSearchParams(location.search).getAll("page")) window.open(page);
</script>`;

// Serves the client page on loopback, collects the pages' reports and hands them commands.
export class PageServer {
  static async start() {
    const server = new PageServer();
    server.http.listen(0, "127.0.0.1");
    await once(server.http, "listening");
    server.port = server.http.address().port;
    return server;
  }

  constructor() {
    this.reports = [];
    this.commands = new Map();
    this.http = http.createServer((request, response) => {
      const url = new URL(request.url, "http://127.0.0.1");
      if (request.method === "POST" && url.pathname === "/report") {
        let body = "";
        request.on("data", (chunk) => (body += chunk));
        request.on("end", () => {
          try {
            this.reports.push({ ...JSON.parse(body), at: Date.now() });
          } catch {}
          response.writeHead(204).end();
        });
        return;
      }
      if (url.pathname === "/tabs") {
        response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(tabsPage);
        return;
      }
      if (url.pathname === "/command") {
        response.writeHead(200, { "Content-Type": "text/plain" }).end(this.commands.get(url.searchParams.get("id")) ?? "");
        return;
      }
      response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end(clientPage);
    });
  }

  pageUrl(query) {
    return `http://127.0.0.1:${this.port}/?${new URLSearchParams(query)}`;
  }

  // A page that opens the client page once for each query, each in a tab of its own (a
  // headless browser takes only one address on its command line).
  tabsUrl(queries) {
    const addresses = new URLSearchParams(queries.map((query) => ["page", this.pageUrl(query)]));
    return `http://127.0.0.1:${this.port}/tabs?${addresses}`;
  }

  find(id, what) {
    return this.reports.filter((report) => report.id === id && report.what === what);
  }

  // The last report of that page that is one of `whats`, or undefined.
  latest(id, whats) {
    return this.reports.filter((report) => report.id === id && whats.includes(report.what)).at(-1);
  }

  // Waits for the page's first report `what` that meets `condition`, failing at once when the
  // page reports a refusal or an error instead.
  async waitForReport(id, what, condition = () => true, timeout = patience) {
    const seen = await waitFor(
      `the ${id} page's "${what}"`,
      () => {
        const failed = this.latest(id, ["refused", "error"]);
        if (failed) return { failed };
        const report = this.find(id, what).find(condition);
        return report && { report };
      },
      timeout,
    );
    if (seen.failed) throw new Error(`the ${id} page: ${JSON.stringify(seen.failed)}`);
    return seen.report;
  }

  leave(id) {
    this.commands.set(id, "leave");
  }

  async close() {
    this.http.closeAllConnections();
    this.http.close();
  }
}

// Headless Debian Chromium with a fake camera and a fresh profile, its background
// networking switched off; in a process group of its own so that it ends whole. Pages that
// a page opens (PageServer.tabsUrl) are tabs of it, none slowed down as a background tab.
export class Browser {
  constructor(url, workdir) {
    this.profile = fs.mkdtempSync(path.join(workdir, "chromium-"));
    this.process = spawn(
      "/usr/bin/chromium",
      [
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-breakpad",
        "--metrics-recording-only",
        `--user-data-dir=${this.profile}`,
        "--use-fake-device-for-media-stream",
        "--use-fake-ui-for-media-stream",
        "--allow-loopback-in-peer-connection",
        "--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter,OptimizationHints",
        "--mute-audio",
        "--autoplay-policy=no-user-gesture-required",
        "--disable-background-timer-throttling",
        "--disable-renderer-backgrounding",
        "--disable-backgrounding-occluded-windows",
        "--disable-popup-blocking",
        url,
      ],
      { stdio: "ignore", detached: true },
    );
  }

  async kill() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    try {
      process.kill(-this.process.pid, "SIGKILL");
    } catch {}
    await once(this.process, "exit");
  }
}

export function browserWorkdir() {
  return temporaryFolder("standin-browsers");
}

// --- the recordings ---

export function ffprobeDuration(file) {
  const result = spawnSync(
    "ffprobe",
    ["-v", "error", "-show_entries", "format=duration", "-of", "default=noprint_wrappers=1:nokey=1", file],
    { encoding: "utf8", timeout: 120_000 },
  );
  if (result.status !== 0) throw new Error(`ffprobe failed on ${file}: ${result.stderr}`);
  const seconds = Number(result.stdout.trim());
  if (!Number.isFinite(seconds)) {
    throw new Error(`ffprobe finds no duration in ${file} (${fs.statSync(file).size} bytes): ${result.stdout.trim()}`);
  }
  return seconds;
}

// Every frame of the file decoded: its streams (codec_type, codec_name, nb_read_frames), its
// duration and whatever ffprobe complained of on the way. A file that does not play to its
// end shows as complaints, a missing duration or fewer frames than it holds.
export function ffprobeDecode(file) {
  const result = spawnSync(
    "ffprobe",
    [
      "-v",
      "error",
      "-count_frames",
      "-show_entries",
      "stream=codec_type,codec_name,nb_read_frames:format=duration",
      "-of",
      "json",
      file,
    ],
    { encoding: "utf8", timeout: 300_000 },
  );
  let parsed = {};
  try {
    parsed = JSON.parse(result.stdout);
  } catch {}
  const streams = (parsed.streams ?? []).map((stream) => ({
    type: stream.codec_type,
    codec: stream.codec_name,
    frames: Number(stream.nb_read_frames) || 0,
  }));
  const complaints = result.status === 0 ? result.stderr.trim() : `status ${result.status}: ${result.stderr.trim()}`;
  return { streams, duration: Number(parsed.format?.duration), complaints };
}

export function mp4Files(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs
    .readdirSync(folder, { recursive: true })
    .filter((name) => name.endsWith(".mp4"))
    .map((name) => path.join(folder, name))
    .sort();
}
