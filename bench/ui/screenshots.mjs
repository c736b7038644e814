// Takes screenshots of the page at 800 by 600 for a person to look at: the settings view
// with figures filled in, the same with the server running, the open rotation dialog,
// the logs view, and the narrow layout. Usage: node bench/ui/screenshots.mjs [out-dir]
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { fake, launchBrowser, openPage, startServer } from "../../tests/ui/harness.mjs";

const outDir = path.resolve(process.argv[2] ?? "ui-screenshots");
await mkdir(outDir, { recursive: true });
const server = await startServer();
const browser = await launchBrowser();
const answers = {
  storage_status: { value: { usedBytes: 8_600_000_000, limitBytes: 10_000_000_000, recordedSeconds: 41_000 } },
  media_status: { value: { available: true, receiving: true, liveViewerCount: 3 } },
  connection_ip: { value: "192.168.1.20" },
};
const shots = [];
async function shoot(page, name, fullPage = false) {
  const file = path.join(outDir, `${name}.png`);
  await page.screenshot({ path: file, fullPage });
  shots.push(file);
}

const page = await openPage(browser, server.origin, { viewport: { width: 800, height: 600 }, answers });
await page.waitForFunction(() => document.getElementById("storage-usage-label").textContent.startsWith("8.6"));
await shoot(page, "settings-800x600");
await shoot(page, "settings-full-800", true);

await fake.emit(page, "mediamtx-state", true);
await page.locator("details.advanced-settings summary").click();
await page.fill("#webrtc-port", "8890");
await page.click('.reveal-button[data-reveal-target="extension-auth-key"]');
await page.locator(".advanced-settings").scrollIntoViewIfNeeded();
await shoot(page, "settings-running-needs-restart-800x600");

await page.click("#regenerate-auth");
await shoot(page, "dialog-800x600");
await page.click("#auth-confirm-cancel");

const lines = [
  ["MediaMTX process started.", "notice"],
  ["2026/03/01 12:00:01 INF xelvo stand-in media server v0.0.1", "notice"],
  ["2026/03/01 12:00:01 INF [WebRTC] listener opened on :8889 (HTTP)", "notice"],
  ["2026/03/01 12:00:05 ERR [WebRTC] session <3f2a> closed: peer connection failed", "error"],
  ["a very long line ".repeat(20), "notice"],
];
for (let i = 0; i < 40; i++) {
  const [message, kind] = lines[i % lines.length];
  await fake.emit(page, "mediamtx-log", { message, kind });
}
await page.click('.tab-button[data-view="logs"]');
await shoot(page, "logs-800x600");
await page.close();

const narrow = await openPage(browser, server.origin, { viewport: { width: 420, height: 800 }, answers });
await narrow.waitForFunction(() => document.getElementById("storage-usage-label").textContent.startsWith("8.6"));
await shoot(narrow, "settings-narrow-420", true);
await narrow.close();

await browser.close();
await server.close();
for (const file of shots) console.log(file);
