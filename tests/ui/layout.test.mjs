import assert from "node:assert/strict";
import { test } from "node:test";
import { fake, text, useBrowser } from "./harness.mjs";

const env = useBrowser();

// The page as the markup has it: the answers that would replace its figures are held.
function openUnanswered(options = {}) {
  return env.open({ ...options, hold: ["storage_status", "media_status", "connection_ip"] });
}

test("the page starts with only the settings view shown and the markup's texts", async () => {
  const page = await env.browser.context.newPage();
  await page.addInitScript(() => {
    // A bridge that never answers leaves every start text in place.
    window.xelvo = { invoke: () => new Promise(() => {}), listen() {} };
  });
  await page.goto(`${env.server.origin}/blank`);
  await page.evaluate(() => localStorage.clear());
  await page.goto(`${env.server.origin}/`);
  await page.waitForSelector("#web-auth-key:not(:empty)");

  assert.equal(await page.title(), "Olvane Media Server");
  assert.equal(await page.getAttribute("html", "lang"), "en");
  assert.equal(await page.getAttribute('meta[name="theme-color"]', "content"), "#101715");
  assert.equal(await page.getAttribute('meta[name="viewport"]', "content"), "width=device-width, initial-scale=1.0");
  assert.equal(await page.getAttribute('link[rel="stylesheet"]', "href"), "/assets/app.css");
  assert.equal(await page.getAttribute('script[type="module"]', "src"), "/assets/app.js");

  assert.equal(await page.isVisible("#settings-view"), true);
  assert.equal(await page.isVisible("#logs-view"), false);
  assert.equal(await page.isVisible("#recordings-view"), false);
  assert.equal(await page.isVisible("#storage-error"), false);
  assert.equal(await page.evaluate(() => document.getElementById("auth-confirm-dialog").open), false);
  assert.equal(await page.evaluate(() => document.querySelector(".advanced-settings").open), false);

  const expected = {
    ".brand-mark": "O",
    ".brand-name": "Olvane",
    ".brand-kicker": "Media server",
    '.tab-button[data-view="settings"]': "Settings",
    '.tab-button[data-view="logs"]': "Logs",
    '.tab-button[data-view="recordings"]': "Recordings",
    ".status-label": "Server",
    "#status-text": "Offline",
    "#power-button": "Start server",
    "#settings-title": "Set up your media server",
    "#storage-usage-label": "0 GB / 10 GB",
    "#storage-usage-percent": "(0%)",
    "#storage-recorded-time": "Total time recorded so far: calculating...",
    "#storage-time-estimate": "Estimated time remaining before loss of older video: calculating...",
    "#storage-error": "",
    ".advanced-label": "Advanced",
    "#recording-status-text": "Not receiving",
    "#live-viewer-count": "0 live viewers",
    "#danger-zone-title": "Rotate authorization keys",
    "#regenerate-auth": "Rotate Auth Keys",
    "#auth-confirm-title": "Rotate authorization keys?",
    "#auth-confirm-cancel": "Cancel",
    "#auth-confirm-accept": "Rotate Auth Keys",
    "#logs-title": "Server logs",
    "#clear-logs": "Clear logs",
    "#log-output": "",
    "#recordings-title": "Recordings",
    "#recordings-open-folder": "Open folder",
    "#recording-delete-title": "Delete this recording? This cannot be undone.",
    "#recording-delete-cancel": "Cancel",
    "#recording-delete-accept": "Delete",
    "#recording-export-title": "Export clip",
    "#recording-export-cancel-dialog": "Cancel",
    "#recording-export-accept": "Choose file",
    "#recordings-export-cancel": "Cancel export",
    "#footer-state": "Ready to configure",
    "#quit-button": "Quit",
  };
  for (const [selector, value] of Object.entries(expected)) {
    assert.equal((await text(page, selector)).trim(), value, selector);
  }
  const squash = async (selector) => (await text(page, selector)).replace(/\s+/g, " ").trim();
  assert.equal(await squash(".recorder-guide"), "Follow the recording guide to install the Xelvo Recorder extension.");
  assert.equal(
    await squash(".auth-dialog-warning"),
    "This takes effect immediately. The current keys will be invalidated, and the site and Xelvo Recorder will stop connecting until you update them with the new keys.",
  );
  assert.equal(await squash(".auth-dialog-warning strong"), "This takes effect immediately.");
  assert.equal(await squash(".danger-zone"), "Danger zone Rotate authorization keys Existing site and extension connections will stop working until updated. Rotate Auth Keys");
  assert.equal(await squash(".logs-view .view-heading"), "Diagnostics Server logs Live output from the current MediaMTX session. Clear logs");
  assert.equal(await squash(".log-panel-bar"), "mediamtx / stdout Tailing");
  assert.equal(await squash(".status-footer"), "Local instance Ready to configure Quit");
  assert.deepEqual(
    await page.$$eval(".card-index", (all) => all.map((e) => e.textContent)),
    ["01 / Configure the media server", "02 / Connection details", "03 / Olvane website"],
  );
  assert.deepEqual(
    await page.$$eval(".settings-card h2", (all) => all.map((e) => e.textContent)),
    ["Media server settings", "Xelvo Recorder", "Configure the site"],
  );
  assert.deepEqual(
    await page.$$eval("label.field .field-caption", (all) => all.map((e) => e.textContent)),
    [
      "Recordings directory",
      "Recording storage limit (GB)",
      "WHIP / WebRTC port",
      "Playback port",
      "Control API port",
      "Recording segment duration",
      "Start",
      "End",
    ],
  );
  assert.deepEqual(
    await page.$$eval("#record-segment-duration option", (all) => all.map((o) => [o.value, o.textContent])),
    [["5m", "5 minutes"], ["10m", "10 minutes"], ["20m", "20 minutes"], ["30m", "30 minutes"], ["1h", "1 hour"]],
  );
  assert.deepEqual(
    await page.$$eval(".copy-button", (all) => all.map((b) => [b.dataset.copyTarget, b.textContent, b.type])),
    [
      "live-address",
      "live-address-local",
      "extension-auth-key",
      "site-live-address",
      "site-live-address-local",
      "recorded-address",
      "recorded-address-local",
      "web-auth-key",
    ].map((t) => [t, "Copy", "button"]),
  );
  assert.deepEqual(
    await page.$$eval(".reveal-button", (all) =>
      all.map((b) => [b.dataset.revealTarget, b.getAttribute("aria-label"), b.getAttribute("aria-pressed")]),
    ),
    [
      ["extension-auth-key", "Show extension authorization", "false"],
      ["web-auth-key", "Show web authorization", "false"],
    ],
  );
  assert.equal(await page.$$eval("#settings-form button", (all) => all.every((b) => b.type === "button")), true);
  await page.close();
});

test("every element marked hidden is really hidden, and the page breaks no policy", async () => {
  const page = await openUnanswered();
  await page.evaluate(() => {
    // Reveal whatever else could be shown so that display rules compete with hidden.
    document.querySelector(".advanced-settings").open = true;
  });
  const shown = await page.$$eval("[hidden]", (all) =>
    all.filter((e) => getComputedStyle(e).display !== "none").map((e) => e.id || e.className),
  );
  assert.deepEqual(shown, []);
  assert.deepEqual(await fake.violations(page), []);
  assert.deepEqual(page.__errors ?? [], []);
  assert.equal(await page.$$eval("[style]", (all) => all.length), 0, "no inline style attributes in the markup");
  await page.close();
});

test("the two outside links open in a new browsing context without a referrer", async () => {
  const page = await openUnanswered();
  const links = await page.$$eval("a", (all) => all.map((a) => [a.textContent, new URL(a.href).protocol, a.target, a.rel]));
  assert.deepEqual(links, [
    ["recording guide", "https:", "_blank", "noreferrer noopener"],
    ["Olvane app settings", "https:", "_blank", "noreferrer noopener"],
  ]);
  await page.close();
});

test("the eye icon of the reveal buttons is drawn as specified", async () => {
  const page = await openUnanswered();
  const icon = await page.$eval(".reveal-button svg", (svg) => ({
    viewBox: svg.getAttribute("viewBox"),
    path: svg.querySelector("path").getAttribute("d"),
    circle: ["cx", "cy", "r"].map((a) => svg.querySelector("circle").getAttribute(a)),
    hidden: svg.getAttribute("aria-hidden"),
    stroke: getComputedStyle(svg).stroke,
    strokeWidth: getComputedStyle(svg).strokeWidth,
    fill: getComputedStyle(svg).fill,
    cap: getComputedStyle(svg).strokeLinecap,
    join: getComputedStyle(svg).strokeLinejoin,
    size: [svg.getBoundingClientRect().width, svg.getBoundingClientRect().height],
  }));
  assert.deepEqual(icon, {
    viewBox: "0 0 24 24",
    path: "M2.5 12s3.5-6 9.5-6 9.5 6 9.5 6-3.5 6-9.5 6-9.5-6-9.5-6Z",
    circle: ["12", "12", "2.5"],
    hidden: "true",
    stroke: "rgb(145, 162, 154)",
    strokeWidth: "1.7px",
    fill: "none",
    cap: "round",
    join: "round",
    size: [16, 16],
  });
  await page.close();
});

test("state classes carry their colours", async () => {
  const page = await openUnanswered();
  const colour = (selector, classes, property = "background-color") =>
    page.$eval(
      selector,
      (element, [names, prop]) => {
        element.className = names;
        for (const animation of element.getAnimations()) animation.finish();
        return getComputedStyle(element).getPropertyValue(prop);
      },
      [classes, property],
    );
  const cases = [
    ["#status-orb", "status-orb is-off", "rgb(239, 107, 97)"],
    ["#status-orb", "status-orb is-on", "rgb(69, 212, 131)"],
    ["#status-orb", "status-orb is-restart", "rgb(226, 166, 118)"],
    ["#recording-status-orb", "recording-status-orb is-on", "rgb(69, 212, 131)"],
    ["#recording-status-orb", "recording-status-orb is-off", "rgb(239, 107, 97)"],
    ["#recording-status-orb", "recording-status-orb is-error", "rgb(239, 107, 97)"],
    ["#viewer-status-icon", "viewer-status-icon", "rgb(69, 212, 131)"],
    ["#viewer-status-icon", "viewer-status-icon is-error", "rgb(239, 107, 97)"],
    ["#storage-meter-fill", "storage-meter-fill", "rgb(191, 229, 210)"],
    ["#storage-meter-fill", "storage-meter-fill is-warning", "rgb(226, 166, 118)"],
    ["#power-button", "power-button", "rgb(191, 229, 210)"],
    ["#power-button", "power-button is-stop", "rgb(226, 166, 118)"],
  ];
  for (const [selector, classes, expected] of cases) {
    assert.equal(await colour(selector, classes), expected, classes);
  }
  assert.equal(await colour("body", "", "background-color"), "rgb(16, 23, 21)");
  // The storage meter's two figure lines are secondary text, which contrasts enough.
  for (const id of ["#storage-recorded-time", "#storage-time-estimate"]) {
    assert.equal(await colour(id, "storage-line", "color"), "rgb(145, 162, 154)", id);
  }
  assert.equal(await colour(".reveal-button", "reveal-button is-visible"), "rgb(191, 229, 210)");
  await page.close();
});

async function layoutAt(width) {
  const page = await openUnanswered({ viewport: { width, height: 800 } });
  const layout = await page.evaluate(() => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    const columns = (selector) => style(selector).gridTemplateColumns.split(" ").length;
    return {
      topbarColumns: columns(".topbar"),
      tabsRow: style(".tab-nav").gridRowStart,
      statusLabel: style(".status-label").display,
      viewHeading: style(".logs-view .view-heading").flexDirection,
      settingsColumns: columns(".settings-grid"),
      fieldColumns: columns(".advanced-settings .field-grid"),
      pathColumns: columns(".media-path-fields"),
      storageColumns: columns(".storage-control"),
      danger: style(".danger-zone").flexDirection,
    };
  });
  await page.close();
  return layout;
}

test("at 720 pixels the narrow layout applies, at 721 the wide one", async () => {
  assert.deepEqual(await layoutAt(721), {
    topbarColumns: 3,
    tabsRow: "auto",
    statusLabel: "block",
    viewHeading: "row",
    settingsColumns: 2,
    fieldColumns: 3,
    pathColumns: 2,
    storageColumns: 2,
    danger: "row",
  });
  assert.deepEqual(await layoutAt(720), {
    topbarColumns: 2,
    tabsRow: "2",
    statusLabel: "none",
    viewHeading: "column",
    settingsColumns: 1,
    fieldColumns: 1,
    pathColumns: 1,
    storageColumns: 1,
    danger: "column",
  });
});

test("a long address scrolls inside its row and a revealed key wraps inside its row", async () => {
  for (const width of [1100, 360]) {
    const page = await env.open({
      viewport: { width, height: 800 },
      answers: { connection_ip: { value: `${"very-long-host-name.".repeat(12)}example` } },
    });
    await page.waitForFunction(() => document.getElementById("live-address").textContent.includes("very-long"));
    await page.click('.reveal-button[data-reveal-target="web-auth-key"]');
    const sizes = await page.evaluate(() => {
      const address = document.getElementById("live-address");
      const key = document.getElementById("web-auth-key");
      const row = key.closest(".auth-key-row");
      return {
        pageOverflows: document.documentElement.scrollWidth > window.innerWidth,
        addressScrolls: address.scrollWidth > address.clientWidth,
        addressOneLine: address.getClientRects().length === 1 && address.clientHeight < 40,
        keyInsideRow: key.getBoundingClientRect().right <= row.getBoundingClientRect().right,
        keyWraps: key.getBoundingClientRect().height > 30,
      };
    });
    assert.deepEqual(sizes, { pageOverflows: false, addressScrolls: true, addressOneLine: true, keyInsideRow: true, keyWraps: true }, `width ${width}`);
    await page.close();
  }
});

test("Enter in a field does not reload the page", async () => {
  const page = await openUnanswered();
  await page.evaluate(() => (window.__stillHere = true));
  for (const id of ["#output-directory", "#retention-gigabytes"]) {
    await page.focus(id);
    await page.keyboard.press("Enter");
  }
  await page.locator("details.advanced-settings summary").click();
  await page.focus("#webrtc-port");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => window.__stillHere), true);
  await page.close();
});

test("the longest server status never runs into the brand or the button, down to 320 pixels", async () => {
  const settings = { webrtcPort: "1", playbackPort: "2", controlApiPort: "3", outputDirectory: "/x", retentionGigabytes: "1", recordSegmentDuration: "1h" };
  for (const width of [320, 360, 400, 480, 720, 721, 800]) {
    const page = await env.open({ viewport: { width, height: 600 }, answers: { server_status: { value: { running: true, settings } } } });
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Needs restart");
    const overlaps = await page.evaluate(() => {
      const box = (selector) => document.querySelector(selector).getBoundingClientRect();
      const meet = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
      const status = box(".status-readout");
      const found = [];
      for (const other of [".brand-name", ".brand-kicker", ".brand-mark", "#power-button", ".tab-list"]) {
        if (meet(status, box(other))) found.push(other);
      }
      if (meet(box(".brand-text"), box("#power-button"))) found.push("brand and button");
      // Every part of the brand shows in full rather than being squeezed.
      for (const part of [".brand-name", ".brand-kicker"]) {
        const element = document.querySelector(part);
        if (element.scrollWidth > element.clientWidth + 1 || box(part).height > 24) found.push(`${part} squeezed`);
      }
      if (document.documentElement.scrollWidth > window.innerWidth) found.push("page wider than the window");
      return found;
    });
    assert.deepEqual(overlaps, [], `width ${width}`);
    await page.close();
  }
});
