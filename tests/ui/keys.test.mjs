import assert from "node:assert/strict";
import { test } from "node:test";
import { defaultSettings, fake, storedJson, text, useBrowser, waitForCalls } from "./harness.mjs";

const env = useBrowser();
const keysKey = "olvane-media-server-auth-keys";
const bullets = "\u2022".repeat(8);

function decode(key) {
  assert.ok(key.startsWith("Basic "), key);
  const plain = Buffer.from(key.slice(6), "base64").toString("utf8");
  assert.equal(Buffer.from(plain).toString("base64"), key.slice(6), "standard padded base64");
  return plain.split(":");
}

function assertFreshKey(key, userName) {
  const [user, password] = decode(key);
  assert.equal(user, userName);
  assert.match(password, /^[0-9a-f]{48}$/);
}

async function logLines(page) {
  return page.$$eval(".log-line", (all) => all.map((line) => [line.className, line.lastChild.textContent.slice(1)]));
}

async function assertNoKeyLogged(page, ...pairs) {
  const log = await text(page, "#log-output");
  for (const pair of pairs) {
    for (const key of [pair.web, pair.extension]) assert.ok(!log.includes(key.slice(6)), "a key reached the log");
  }
}

test("first start makes, stores and shows a masked pair that survives a reload", async () => {
  const page = await env.open();
  const pair = await storedJson(page, keysKey);
  assert.deepEqual(Object.keys(pair), ["web", "extension"]);
  assertFreshKey(pair.web, "olvane-web-read");
  assertFreshKey(pair.extension, "olvane-extension-publish");
  assert.notEqual(decode(pair.web)[1], decode(pair.extension)[1]);
  assert.equal(await text(page, "#web-auth-key"), `Basic ${bullets}${pair.web.slice(-4)}`);
  assert.equal(await text(page, "#extension-auth-key"), `Basic ${bullets}${pair.extension.slice(-4)}`);

  await page.reload();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === "connection_ip"));
  assert.deepEqual(await storedJson(page, keysKey), pair);
  assert.equal(await text(page, "#web-auth-key"), `Basic ${bullets}${pair.web.slice(-4)}`);
  assert.deepEqual(await fake.calls(page, "media_status"), [{ authorization: pair.web }]);
  await page.close();
});

test("keys are masked after their scheme, short ones shown as they are", async () => {
  const cases = [
    ["Basic abcd", "Basic abcd"],
    ["Basic abcde", `Basic ${bullets}bcde`],
    ["Basic abcdefgh trailing words", `Basic ${bullets}efgh`],
    ["Basic ab cdefgh", "Basic ab"],
  ];
  for (const [key, masked] of cases) {
    const page = await env.open({ storage: { [keysKey]: { web: key, extension: "Basic ZXh0OnB3" } } });
    assert.equal(await text(page, "#web-auth-key"), masked, key);
    await page.close();
  }
});

test("a broken stored pair keeps every readable key and replaces the rest", async () => {
  const good = "Basic b2x2YW5lLXdlYi1yZWFkOnNlY3JldA==";
  const cases = [
    { name: "not JSON", stored: '{"web": "Basic abc', keeps: { web: false, extension: false } },
    { name: "an array", stored: "[]", keeps: { web: false, extension: false } },
    { name: "extension missing", stored: { web: good }, keeps: { web: true, extension: false } },
    { name: "web not text", stored: { web: 7, extension: good }, keeps: { web: false, extension: true } },
    { name: "web without scheme", stored: { web: "b2x2YW5l", extension: good }, keeps: { web: false, extension: true } },
  ];
  for (const { name, stored, keeps } of cases) {
    const page = await env.open({ storage: { [keysKey]: stored } });
    const pair = await storedJson(page, keysKey);
    for (const [field, user] of [["web", "olvane-web-read"], ["extension", "olvane-extension-publish"]]) {
      if (keeps[field]) assert.equal(pair[field], good, `${name}: ${field} kept`);
      else assertFreshKey(pair[field], user);
    }
    assert.deepEqual(await logLines(page), [
      ["log-line log-error", "Stored authorization keys could not be read; new keys were made where needed. Update the site and the Xelvo Recorder."],
    ]);
    assert.deepEqual(page.__errors ?? [], [], name);
    await assertNoKeyLogged(page, pair);
    await page.close();
  }
  const intact = await env.open({ storage: { [keysKey]: { web: good, extension: good } } });
  assert.deepEqual(await storedJson(intact, keysKey), { web: good, extension: good });
  assert.deepEqual(await logLines(intact), []);
  await intact.close();
});

test("reveal shows the full key and hides it again", async () => {
  const page = await env.open();
  const pair = await storedJson(page, keysKey);
  const button = '.reveal-button[data-reveal-target="web-auth-key"]';
  const look = () =>
    page.$eval(button, (b) => [
      document.getElementById("web-auth-key").textContent,
      b.classList.contains("is-visible"),
      b.getAttribute("aria-pressed"),
      b.getAttribute("aria-label"),
    ]);
  await page.click(button);
  assert.deepEqual(await look(), [pair.web, true, "true", "Hide authorization"]);
  assert.equal(
    await page.$eval(button, (b) => getComputedStyle(b).backgroundColor),
    "rgb(191, 229, 210)",
  );
  await page.click(button);
  assert.deepEqual(await look(), [`Basic ${bullets}${pair.web.slice(-4)}`, false, "false", "Show authorization"]);
  // The other key is untouched.
  assert.equal(await text(page, "#extension-auth-key"), `Basic ${bullets}${pair.extension.slice(-4)}`);
  await page.close();
});

test("copy puts the full key or the shown address on the clipboard", async () => {
  const page = await env.open({ answers: { connection_ip: { value: "10.1.2.3" } } });
  await env.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.server.origin });
  const pair = await storedJson(page, keysKey);
  const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
  const cases = [
    ["web-auth-key", pair.web],
    ["extension-auth-key", pair.extension],
    ["live-address", "http://10.1.2.3:8889/dozuzuz"],
    ["site-live-address", "http://10.1.2.3:8889/dozuzuz"],
    ["recorded-address", "http://10.1.2.3:9996/dozuzuz"],
    ["live-address-local", "http://127.0.0.1:8889/dozuzuz"],
    ["site-live-address-local", "http://127.0.0.1:8889/dozuzuz"],
    ["recorded-address-local", "http://127.0.0.1:9996/dozuzuz"],
  ];
  for (const [target, expected] of cases) {
    const button = page.locator(`.copy-button[data-copy-target="${target}"]`);
    await button.click();
    await page.waitForFunction((t) => document.querySelector(`[data-copy-target="${t}"]`).textContent === "Copied", target);
    assert.equal(await clipboard(), expected, target);
  }
  // Two quick clicks: the caption still returns to "Copy".
  const button = page.locator('.copy-button[data-copy-target="web-auth-key"]');
  await button.click();
  await button.click();
  await page.waitForFunction(() => [...document.querySelectorAll(".copy-button")].every((b) => b.textContent === "Copy"), null, { timeout: 30_000 });
  await page.close();
});

test("a clipboard that refuses the text leaves the caption alone", async () => {
  const page = await env.open();
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
  });
  await page.click('.copy-button[data-copy-target="web-auth-key"]');
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
  assert.equal(await text(page, '.copy-button[data-copy-target="web-auth-key"]'), "Copy");
  assert.equal(await text(page, "#log-output"), "");
  await page.close();
});

test("Escape and Cancel close the rotation dialog and change nothing", async () => {
  const page = await env.open();
  const pair = await storedJson(page, keysKey);
  await fake.clearCalls(page);
  for (const dismiss of [() => page.keyboard.press("Escape"), () => page.click("#auth-confirm-cancel"), () => page.keyboard.press("Escape")]) {
    await page.click("#regenerate-auth");
    assert.equal(await page.evaluate(() => document.getElementById("auth-confirm-dialog").open), true);
    await dismiss();
    await page.waitForFunction(() => !document.getElementById("auth-confirm-dialog").open);
  }
  assert.deepEqual(await storedJson(page, keysKey), pair);
  assert.deepEqual(await fake.allCalls(page), []);
  assert.deepEqual(await logLines(page), []);
  await page.close();
});

async function rotate(page) {
  await page.click("#regenerate-auth");
  await page.click("#auth-confirm-accept");
}

test("rotating while stopped replaces, stores and shows new keys without any command", async () => {
  const page = await env.open();
  const old = await storedJson(page, keysKey);
  await page.click('.reveal-button[data-reveal-target="web-auth-key"]');
  await fake.clearCalls(page);
  await rotate(page);
  await page.waitForSelector(".log-line", { state: "attached" });
  const pair = await storedJson(page, keysKey);
  assertFreshKey(pair.web, "olvane-web-read");
  assertFreshKey(pair.extension, "olvane-extension-publish");
  assert.notEqual(pair.web, old.web);
  assert.notEqual(pair.extension, old.extension);
  // The revealed key comes back masked with its button reset.
  assert.equal(await text(page, "#web-auth-key"), `Basic ${bullets}${pair.web.slice(-4)}`);
  assert.deepEqual(
    await page.$eval('.reveal-button[data-reveal-target="web-auth-key"]', (b) => [b.className, b.getAttribute("aria-pressed"), b.getAttribute("aria-label")]),
    ["reveal-button", "false", "Show authorization"],
  );
  assert.deepEqual(await logLines(page), [["log-line log-notice", "Local read and publish authorization keys rotated."]]);
  assert.deepEqual((await fake.allCalls(page)).filter((c) => c.command !== "storage_status" && c.command !== "media_status"), []);

  // The next start and the next status poll use the new keys.
  await page.click("#power-button");
  const [start] = await waitForCalls(page, "start_server", 1);
  assert.equal(start.settings.webAuth, pair.web);
  assert.equal(start.settings.extensionAuth, pair.extension);
  await assertNoKeyLogged(page, old, pair);
  await page.close();
});

const runningServer = { server_status: { value: { running: true, settings: null } } };

test("rotating while running restarts the server with the new keys", async () => {
  const page = await env.open({ answers: runningServer, hold: ["stop_server", "start_server"] });
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online");
  const old = await storedJson(page, keysKey);
  await rotate(page);
  await waitForCalls(page, "stop_server", 1);
  assert.equal(await page.isDisabled("#regenerate-auth"), true);
  assert.equal(await page.isDisabled("#power-button"), false);
  assert.deepEqual(await fake.calls(page, "start_server"), []);
  await fake.settle(page, "stop_server", { value: null });
  const [start] = await waitForCalls(page, "start_server", 1);
  const pair = await storedJson(page, keysKey);
  assert.notEqual(pair.web, old.web);
  assert.deepEqual(start.settings, { ...defaultSettings, webAuth: pair.web, extensionAuth: pair.extension });
  await fake.settle(page, "start_server", { value: null });
  await page.waitForSelector(".log-line", { state: "attached" });
  assert.deepEqual(await logLines(page), [["log-line log-notice", "Local read and publish authorization keys rotated."]]);
  assert.equal(await page.isDisabled("#regenerate-auth"), false);
  await assertNoKeyLogged(page, old, pair);
  await page.close();
});

test("a failed rotation restores the old keys and restarts with them", async () => {
  const cases = [
    {
      name: "new start refused, old start works",
      answers: { start_server: [{ error: "Port 8889 is busy" }, { value: null }] },
      starts: 2,
      log: [["log-line log-error", "Could not apply rotated authorization keys: Port 8889 is busy"]],
    },
    {
      name: "both starts refused",
      answers: { start_server: [{ error: "Port 8889 is busy" }, { error: "Could not write configuration" }] },
      starts: 2,
      log: [
        ["log-line log-error", "Could not restore the previous server credentials: Could not write configuration"],
        ["log-line log-error", "Could not apply rotated authorization keys: Port 8889 is busy"],
      ],
    },
    {
      name: "stop refused",
      answers: { stop_server: [{ error: "Process state is unavailable" }], start_server: [{ error: "MediaMTX is already running" }] },
      starts: 1,
      log: [
        ["log-line log-error", "Could not restore the previous server credentials: MediaMTX is already running"],
        ["log-line log-error", "Could not apply rotated authorization keys: Process state is unavailable"],
      ],
    },
  ];
  for (const { name, answers, starts, log } of cases) {
    const page = await env.open({ answers: runningServer, hold: ["stop_server", "start_server"] });
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online");
    const old = await storedJson(page, keysKey);
    await rotate(page);
    const queue = { stop_server: [...(answers.stop_server ?? [{ value: null }])], start_server: [...answers.start_server] };
    const order = [];
    // Answer each held call in the order the page sends them.
    while (order.length < 1 + starts) {
      const next = await page.waitForFunction(() => window.__fake.pending[0]?.command, null, { timeout: 30_000 });
      const command = await next.jsonValue();
      order.push(command);
      if (command === "start_server") {
        const sent = (await fake.calls(page, "start_server")).at(-1).settings;
        // After a refused stop the only start is the one with the old keys.
        const stopRefused = "error" in (answers.stop_server?.[0] ?? {});
        const withNewKeys = !stopRefused && order.filter((c) => c === "start_server").length === 1;
        if (withNewKeys) assert.notEqual(sent.webAuth, old.web, `${name}: start with the new keys`);
        else assert.deepEqual([sent.webAuth, sent.extensionAuth], [old.web, old.extension], `${name}: restart with the old keys`);
      }
      await fake.settle(page, command, queue[command].shift());
    }
    assert.deepEqual(order, ["stop_server", ...Array(starts).fill("start_server")], name);
    await page.waitForFunction((n) => document.querySelectorAll(".log-line").length >= n, log.length);
    assert.deepEqual(await logLines(page), log, name);
    assert.deepEqual(await storedJson(page, keysKey), old, name);
    assert.equal(await text(page, "#web-auth-key"), `Basic ${bullets}${old.web.slice(-4)}`, name);
    assert.equal(await page.isDisabled("#regenerate-auth"), false, name);
    await page.close();
  }
});

test("keys travel only to local storage, start_server and the live status request", async () => {
  const page = await env.open({ answers: { ...runningServer, start_server: { value: null } } });
  await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online");
  const old = await storedJson(page, keysKey);
  await rotate(page);
  await page.waitForSelector(".log-line", { state: "attached" });
  const pair = await storedJson(page, keysKey);
  await fake.emit(page, "mediamtx-state", true);
  await page.fill("#retention-gigabytes", "20");
  await page.locator("#retention-gigabytes").blur();
  await waitForCalls(page, "update_storage_manager", 1);

  const secrets = [old.web, old.extension, pair.web, pair.extension].map((key) => key.slice(6));
  for (const call of await fake.allCalls(page)) {
    const sent = JSON.stringify(call.args);
    const carriesKey = secrets.some((secret) => sent.includes(secret));
    assert.equal(carriesKey, ["start_server", "media_status"].includes(call.command), `${call.command} ${sent}`);
  }
  const elsewhere = await page.evaluate(() => ({
    cookies: document.cookie,
    session: sessionStorage.length,
    otherLocal: Object.keys(localStorage).filter((k) => k !== "olvane-media-server-auth-keys" && k !== "olvane-media-server-settings"),
    settings: localStorage.getItem("olvane-media-server-settings"),
    title: document.title,
  }));
  assert.deepEqual({ ...elsewhere, settings: secrets.some((s) => elsewhere.settings.includes(s)) }, {
    cookies: "",
    session: 0,
    otherLocal: [],
    settings: false,
    title: "Olvane Media Server",
  });
  await assertNoKeyLogged(page, old, pair);
  await page.close();
});

test('"Copied" lasts 1.4 seconds to the millisecond', async () => {
  const page = await env.open({ clock: true });
  await env.browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: env.server.origin });
  const button = '.copy-button[data-copy-target="live-address"]';
  await page.click(button);
  await page.waitForFunction((b) => document.querySelector(b).textContent === "Copied", button);
  await page.clock.runFor(1_399);
  assert.equal(await text(page, button), "Copied");
  await page.clock.runFor(1);
  assert.equal(await text(page, button), "Copy");
  await page.close();
});

test("rotating while a restart is pending restarts with the form's settings and shows Online", async () => {
  // With and without the backend's state events around the stop and the start.
  for (const events of [true, false]) {
    const page = await env.open({
      answers: { server_status: { value: { running: true, settings: defaultSettings } } },
      hold: ["stop_server", "start_server"],
    });
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "Online");
    await page.locator("details.advanced-settings summary").click();
    await page.fill("#webrtc-port", "8890");
    assert.equal(await text(page, "#status-text"), "Needs restart", `events ${events}`);

    await rotate(page);
    await waitForCalls(page, "stop_server", 1);
    if (events) await fake.emit(page, "mediamtx-state", false);
    await fake.settle(page, "stop_server", { value: null });
    const [start] = await waitForCalls(page, "start_server", 1);
    assert.equal(start.settings.webrtcPort, "8890");
    if (events) await fake.emit(page, "mediamtx-state", true);
    await fake.settle(page, "start_server", { value: null });
    await page.waitForSelector(".log-line", { state: "attached" });
    assert.equal(await text(page, "#status-text"), "Online", `events ${events}`);
    // The settings in force are now the form's: going back to the old port needs a restart.
    await page.fill("#webrtc-port", "8889");
    assert.equal(await text(page, "#status-text"), "Needs restart", `events ${events}`);
    await page.close();
  }
});
