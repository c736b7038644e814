// Prints the accessibility violations that axe-core finds on the settings view, the logs
// view and the open rotation dialog, with the page's figures filled in.
// Usage (from tests/ui, where the npm packages are): node ../../bench/ui/axe_report.mjs
import { createRequire } from "node:module";
import { readFile } from "node:fs/promises";
import { fake, launchBrowser, openPage, startServer } from "../../tests/ui/harness.mjs";

const require = createRequire(new URL("../../tests/ui/package.json", import.meta.url));
const axeSource = await readFile(require.resolve("axe-core/axe.min.js"), "utf8");

const server = await startServer();
const browser = await launchBrowser();
const page = await openPage(browser, server.origin, {
  viewport: { width: 800, height: 600 },
  answers: {
    storage_status: { value: { usedBytes: 3_400_000_000, limitBytes: 10_000_000_000, recordedSeconds: 3_400 } },
    media_status: { value: { available: true, receiving: true, liveViewerCount: 2 } },
  },
});
// The page's policy forbids inline scripts; axe goes in through the automation channel.
await page.evaluate(axeSource);
await fake.emit(page, "mediamtx-log", { message: "MediaMTX process started.", kind: "notice" });
await fake.emit(page, "mediamtx-log", { message: "ERR something failed", kind: "error" });

async function report(name) {
  const result = await page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] }));
  console.log(`${name}: ${result.violations.length} violation rule(s), ${result.violations.reduce((n, v) => n + v.nodes.length, 0)} node(s)`);
  for (const violation of result.violations) {
    console.log(`  ${violation.id} (${violation.impact}): ${violation.help}`);
    for (const node of violation.nodes.slice(0, 6)) console.log(`    ${node.target.join(" ")}: ${node.failureSummary.split("\n").slice(1).join(" ").trim()}`);
  }
}

await report("settings view");
await page.click("#regenerate-auth");
await report("rotation dialog open");
await page.click("#auth-confirm-cancel");
await page.click('.tab-button[data-view="logs"]');
await report("logs view");
await browser.close();
await server.close();
