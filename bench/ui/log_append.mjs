// Prints the time the page takes to append log lines one by one through mediamtx-log
// events with the logs view open: as the page does it (the new line is added to what is
// on screen), and with a full re-render after every append (a click on the open Logs tab
// rebuilds the whole list and scrolls to its end), which is what rebuilding costs. After
// each run it prints the page's script heap (after a garbage collection) and its element
// count, which stop growing once the view holds as many lines as it keeps.
// Usage (from tests/ui, where the npm packages are):
//   node ../../bench/ui/log_append.mjs [lines] [budget in seconds for each run] [all|append]
// "append" leaves out the full re-render runs.
import { launchBrowser, openPage, startServer } from "../../tests/ui/harness.mjs";

const lines = Number(process.argv[2] ?? 20_000);
const budgetSeconds = Number(process.argv[3] ?? 120);
const renderModes = (process.argv[4] ?? "all") === "append" ? [["append one line", false]] : [["append one line", false], ["full re-render", true]];

const server = await startServer();
const browser = await launchBrowser();

// The page's main thread: its CPU time (which a busy machine does not inflate, unlike the
// wall time) and the time it spent in layout, in seconds.
async function mainThreadMetrics(devtools) {
  const { metrics } = await devtools.send("Performance.getMetrics");
  const value = (name) => metrics.find((metric) => metric.name === name)?.value ?? 0;
  return { cpu: value("ThreadTime"), layout: value("LayoutDuration") };
}

// delivery "burst": every event in one task, so the page's own work per append is
// measured and the browser lays the log out once at the end; "tasks": every event in its
// own task, as the shell delivers them, so the browser also renders between events.
async function measure(fullRender, delivery, budgetMs) {
  const page = await openPage(browser, server.origin, { viewport: { width: 800, height: 600 } });
  await page.click('.tab-button[data-view="logs"]');
  const devtools = await page.context().newCDPSession(page);
  await devtools.send("Performance.enable");
  const metricsBefore = await mainThreadMetrics(devtools);
  const result = await page.evaluate(
    ([count, full, perTask, budget]) =>
      new Promise((resolve) => {
        const logsTab = document.querySelector('.tab-button[data-view="logs"]');
        const output = document.getElementById("log-output");
        const started = performance.now();
        let appended = 0;
        const appendOne = () => {
          window.__fake.emit("mediamtx-log", { message: `2026/03/01 12:00:00 INF [path dozuzuz] line ${appended}`, kind: "notice" });
          if (full) logsTab.click();
          appended++;
          return appended < count && performance.now() - started < budget;
        };
        const finish = () =>
          requestAnimationFrame(() => {
            const atEnd = output.scrollHeight - output.scrollTop - output.clientHeight < 2;
            resolve({ appended, ms: performance.now() - started, atEnd, shown: output.querySelectorAll(".log-line").length });
          });
        if (!perTask) {
          while (appendOne());
          finish();
          return;
        }
        const channel = new MessageChannel();
        channel.port1.onmessage = () => (appendOne() ? channel.port2.postMessage(0) : finish());
        channel.port2.postMessage(0);
      }),
    [lines, fullRender, delivery === "tasks", budgetMs],
  );
  const metricsAfter = await mainThreadMetrics(devtools);
  for (const name of Object.keys(metricsAfter)) result[name] = metricsAfter[name] - metricsBefore[name];
  await devtools.send("HeapProfiler.collectGarbage");
  result.heapMegabytes = (await devtools.send("Runtime.getHeapUsage")).usedSize / 1e6;
  result.elements = await page.evaluate(() => document.getElementsByTagName("*").length);
  await page.close();
  return result;
}

const budgetMs = budgetSeconds * 1000;
for (const delivery of ["burst", "tasks"]) {
  for (const [name, fullRender] of renderModes) {
    const r = await measure(fullRender, delivery, budgetMs);
    const note = r.appended < lines ? `; stopped at the ${budgetSeconds} s budget` : "";
    console.log(
      `${delivery.padEnd(5)} ${name.padEnd(15)}: ${String(r.appended).padStart(6)} lines in ${(r.ms / 1000).toFixed(2).padStart(7)} s ` +
        `(${((r.ms * 1000) / r.appended).toFixed(1)} us a line${note}; main thread CPU ${r.cpu.toFixed(2)} s, ` +
        `layout ${r.layout.toFixed(2)} s; ${r.shown} shown, at the end: ${r.atEnd}; ` +
        `heap ${r.heapMegabytes.toFixed(1)} MB, ${r.elements} elements)`,
    );
  }
}
await browser.close();
await server.close();
