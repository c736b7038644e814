// Figures of the stand-in media server under viewers: one headless Chromium publisher (camera
// and microphone, 320x240 at 30 frames a second, so that eleven pages fit on two cores) and
// first one WHEP viewer, then ten, each for a measured span (60 s by default). The stand-in
// is started from the real application's page, under Xvfb, inside a network namespace that
// has nothing but loopback. Printed: the stand-in's CPU seconds and peak memory (RSS and PSS)
// with one viewer and with ten, and the cost per viewer added; whether every viewer kept
// decoding frames to the end (framesDecoded grew in the last 5 s); and whether the recording
// is whole (ffprobe decodes every segment to its end), with its audio.
// The nine added viewers are tabs of one browser, none of them slowed as a background tab.
// Run from the repository after a build, on a machine with the end-to-end test packages:
//   node bench/standin/load.mjs build/app/shell/xelvo-media-server [seconds]
// Figures, not a test; it ends with status 1 when a viewer stalled or the recording is broken.
import path from "node:path";
import { fileURLToPath } from "node:url";

process.env.XELVO_APP ??= path.resolve(process.argv[2] || "build/app/shell/xelvo-media-server");
process.env.XELVO_RESOURCES ??= path.join(path.dirname(process.env.XELVO_APP), "resources");
// The harness reads the two variables above when it loads.
const { Session, makeHome, startDisplay, waitFor } = await import("../../tests/e2e/harness.mjs");
const browsers = await import("../../tests/e2e/standin_browser.mjs");
const support = await import("../../tests/e2e/standin_support.mjs");
const { cpuSeconds, memoryOf, peakResident } = await import("../process_figures.mjs");

const seconds = Number(process.argv[3] || 60);
const addedViewers = 9;
const streamPath = "dozuzuz";
// A viewer still decodes when its count of decoded frames grew over this last span.
const decodingSpanMs = 5_000;
const mediaPatience = 240_000;
const sleep = (milliseconds) => new Promise((resolve) => setTimeout(resolve, milliseconds));

if (!browsers.insideLoopbackNamespace()) {
  if (!browsers.namespacesPermitted()) throw new Error("network namespaces are not permitted here (unshare -n failed)");
  const inner = await browsers.runInLoopbackNamespace(fileURLToPath(import.meta.url), 30 * 60_000 + seconds * 4_000, [
    process.env.XELVO_APP,
    String(seconds),
  ]);
  process.exit(inner.code ?? 1);
}

if (!browsers.onlyLoopback()) throw new Error("refusing to run: this network namespace has more than loopback");
const display = await startDisplay();
const pages = await browsers.PageServer.start();
const workdir = browsers.browserWorkdir();
const opened = [];
const home = makeHome("standin-load");
const endpoint = (kind) => `http://127.0.0.1:${support.defaultPorts.webrtc}/${streamPath}/${kind}`;
const session = await Session.start({ display: display.display, home });
let failed = false;

function pageReport(id, what, condition) {
  return pages.waitForReport(id, what, condition, mediaPatience);
}

// Frames decoded by each viewer in the last span; a viewer with none stalled.
function recentFrames(ids) {
  const now = Date.now();
  return ids.map((id) => {
    const stats = pages.find(id, "stats");
    const last = stats.at(-1);
    const before = stats.filter((report) => report.at <= now - decodingSpanMs).at(-1);
    const recent = last && before ? last.framesDecoded - before.framesDecoded : 0;
    return { id, recent, total: last?.framesDecoded ?? 0, audioPackets: last?.audioPackets ?? 0 };
  });
}

// The stand-in over one span: CPU seconds, and PSS sampled every second for its peak.
async function measureSpan(pid) {
  const cpuBefore = cpuSeconds([pid]);
  let peakPss = 0;
  const end = Date.now() + seconds * 1000;
  while (Date.now() < end) {
    peakPss = Math.max(peakPss, memoryOf(pid).pss);
    await sleep(1000);
  }
  return { cpu: cpuSeconds([pid]) - cpuBefore, peakRss: peakResident(pid), peakPss };
}

function printSpan(label, span, viewers) {
  console.log(
    `${label}: stand-in CPU ${span.cpu.toFixed(2)} s in ${seconds} s, peak RSS ${span.peakRss.toFixed(1)} MB, ` +
      `peak PSS ${span.peakPss.toFixed(1)} MB`,
  );
  for (const viewer of viewers) {
    const verdict = viewer.recent > 0 ? "decoding" : "STALLED";
    console.log(
      `  ${viewer.id}: ${viewer.total} frames decoded, ${viewer.recent} in the last ${decodingSpanMs / 1000} s ` +
        `(${verdict}), ${viewer.audioPackets} audio packets`,
    );
    if (viewer.recent <= 0) failed = true;
  }
}

function printRecording(folder) {
  const files = browsers.mp4Files(folder);
  console.log(`recording: ${files.length} segment(s)`);
  if (files.length === 0) failed = true;
  for (const file of files) {
    const probe = browsers.ffprobeDecode(file);
    const streams = probe.streams.map((stream) => `${stream.type} ${stream.codec} ${stream.frames} frames`).join(", ");
    const whole = probe.complaints === "" && Number.isFinite(probe.duration) && probe.streams.some((s) => s.frames > 0);
    const verdict = whole ? "whole" : `BROKEN ${probe.complaints}`;
    console.log(`  ${path.basename(file)}: ${probe.duration} s, ${streams}: ${verdict}`);
    const audio = probe.streams.find((stream) => stream.type === "audio");
    console.log(`    audio track: ${audio ? `${audio.codec}, ${audio.frames} frames` : "none"}`);
    if (!whole) failed = true;
  }
}

try {
  await session.waitForPage();
  await support.showView(session, "logs");
  await support.pressPowerButton(session);
  await support.waitForPageText(session, "status-text", "Online");
  const listening = (line) => line.includes("[WebRTC] listener opened");
  await support.waitForLogLine(session, "the WebRTC listener", listening, mediaPatience);
  await waitFor("the stand-in", () => support.standinChildren(session.appPid).length === 1);
  const [standin] = support.standinChildren(session.appPid);
  const keys = await support.storedAuthKeys(session);

  const publisherUrl = pages.pageUrl({ id: "publisher", role: "publish", key: keys.extension, url: endpoint("whip") });
  opened.push(new browsers.Browser(publisherUrl, workdir));
  await pageReport("publisher", "answered");
  await support.waitForPageText(session, "recording-status-text", "Receiving live video", mediaPatience);

  const viewer = (id) => ({ id, role: "read", key: keys.web, url: endpoint("whep") });
  opened.push(new browsers.Browser(pages.pageUrl(viewer("viewer-1")), workdir));
  await pageReport("viewer-1", "stats", (report) => report.framesDecoded > 0);
  const one = await measureSpan(standin);
  printSpan("1 publisher, 1 viewer", one, recentFrames(["viewer-1"]));

  const added = Array.from({ length: addedViewers }, (_, index) => `viewer-${index + 2}`);
  opened.push(new browsers.Browser(pages.tabsUrl(added.map(viewer)), workdir));
  for (const id of added) await pageReport(id, "stats", (report) => report.framesDecoded > 0);
  const ten = await measureSpan(standin);
  printSpan(`1 publisher, ${addedViewers + 1} viewers`, ten, recentFrames(["viewer-1", ...added]));

  const per = (key) => (ten[key] - one[key]) / addedViewers;
  console.log(
    `per viewer added: CPU ${per("cpu").toFixed(3)} s in ${seconds} s, peak RSS ${per("peakRss").toFixed(2)} MB, ` +
      `peak PSS ${per("peakPss").toFixed(2)} MB`,
  );

  for (const id of ["publisher", "viewer-1", ...added]) pages.leave(id);
  await pageReport("publisher", "left");
  const closed = (line) => line.includes("segment closed");
  await support.waitForLogLine(session, "the segment to close", closed, mediaPatience);
  printRecording(path.join(home.env.HOME, "Videos", "olvane", streamPath));
} catch (error) {
  console.log(`the run failed: ${error.stack}`);
  failed = true;
} finally {
  for (const browser of opened) await browser.kill();
  await session.stop();
  await pages.close();
  await display.stop();
}
process.exit(failed ? 1 : 0);
