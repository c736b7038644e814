import assert from "node:assert/strict";
import { test } from "node:test";
import { fake, storedJson, text, useBrowser, waitForCalls } from "./harness.mjs";

const env = useBrowser();
const settingsKey = "olvane-media-server-settings";

// The switches the backend is told about at every start of the page and on every change.
const backendSwitches = [
  { id: "#restart-server", field: "restartServer", command: "set_restart_server", initially: true },
  { id: "#notifications", field: "notifications", command: "set_notifications", initially: true },
];

test("each desktop switch restores its stored choice, or its default, and tells the backend", async () => {
  for (const sw of backendSwitches) {
    const cases = [
      { name: "nothing stored", stored: {}, checked: sw.initially },
      { name: "stored on", stored: { [sw.field]: true }, checked: true },
      { name: "stored off", stored: { [sw.field]: false }, checked: false },
      { name: "stored as text", stored: { [sw.field]: "false" }, checked: sw.initially },
    ];
    for (const { name, stored, checked } of cases) {
      const label = `${sw.id}: ${name}`;
      const page = await env.open({ storage: { [settingsKey]: stored } });
      assert.equal(await page.isChecked(sw.id), checked, label);
      assert.deepEqual(await waitForCalls(page, sw.command, 1), [{ enabled: checked }], label);
      await page.close();
    }
  }
});

test("a desktop switch stores its own field beside the others and tells the backend of each change", async () => {
  for (const sw of backendSwitches) {
    const page = await env.open({ storage: { [settingsKey]: { webrtcPort: "9000" } } });
    await page.locator(`.tray-setting:has(${sw.id})`).click();
    assert.deepEqual(await storedJson(page, settingsKey), { webrtcPort: "9000", [sw.field]: !sw.initially }, sw.id);
    assert.deepEqual(
      await waitForCalls(page, sw.command, 2),
      [{ enabled: sw.initially }, { enabled: !sw.initially }],
      sw.id,
    );
    await page.reload();
    await waitForCalls(page, sw.command, 1);
    assert.equal(await page.isChecked(sw.id), !sw.initially, sw.id);
    await page.close();
  }
});

// Lets every answer already given, and whatever the page does with it, run to its end: the
// fake answers in microtasks, which all run before the next task.
async function settled(page) {
  for (let round = 0; round < 3; round += 1) await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
}

test("the autostart switch shows whether the entry exists, changes it, and is never stored", async () => {
  for (const enabled of [false, true]) {
    const page = await env.open({ answers: { autostart_status: { value: { enabled } } } });
    await waitForCalls(page, "autostart_status", 1);
    await settled(page);
    assert.equal(await page.isChecked("#autostart"), enabled);
    assert.equal(await page.isDisabled("#autostart"), false);

    await fake.hold(page, "set_autostart");
    await page.locator(".tray-setting:has(#autostart)").click();
    assert.deepEqual(await waitForCalls(page, "set_autostart", 1), [{ enabled: !enabled }]);
    // Still while the backend writes or removes the entry.
    assert.equal(await page.isDisabled("#autostart"), true);
    await fake.settle(page, "set_autostart", { value: null });
    await page.waitForFunction(() => !document.getElementById("autostart").disabled);
    assert.equal(await page.isChecked("#autostart"), !enabled);
    assert.equal(JSON.stringify(await storedJson(page, settingsKey) ?? {}).includes("autostart"), false);
    assert.equal(await text(page, "#log-output"), "");
    await page.close();
  }
});

test("an autostart entry that cannot be changed or read leaves the switch as the entry is and says why", async () => {
  const writeError = "Could not write the autostart entry /home/ana/.config/autostart/io.xelvo.MediaServer.desktop: Permission denied (os error 13)";
  const page = await env.open({ answers: { set_autostart: { error: writeError } } });
  await waitForCalls(page, "autostart_status", 1);
  await settled(page);
  await page.locator(".tray-setting:has(#autostart)").click();
  await waitForCalls(page, "set_autostart", 1);
  await page.waitForFunction(() => document.getElementById("log-output").textContent !== "");
  assert.equal(await page.isChecked("#autostart"), false);
  assert.match(await text(page, "#log-output"), new RegExp(writeError.replace(/[()]/g, "\\$&")));
  await page.close();

  const readError = "Could not find the folder for the autostart entry: neither XDG_CONFIG_HOME nor HOME names a folder";
  const unreadable = await env.open({ answers: { autostart_status: { error: readError } } });
  await unreadable.waitForFunction(() => document.getElementById("log-output").textContent !== "");
  assert.match(await text(unreadable, "#log-output"), /neither XDG_CONFIG_HOME nor HOME names a folder/);
  assert.equal(await unreadable.isChecked("#autostart"), false);
  await unreadable.close();
});

test("the server starts on its own only at the program's start, with the switch on and the server not running", async () => {
  const cases = [
    { name: "program start, switch on", stored: { startServerOnOpen: true }, starts: true },
    { name: "switch off", stored: { startServerOnOpen: false }, starts: false },
    { name: "switch never set", stored: {}, starts: false },
    { name: "page reloaded", stored: { startServerOnOpen: true }, claim: false, starts: false },
    { name: "claim refused", stored: { startServerOnOpen: true }, claimError: true, starts: false },
    { name: "server already runs", stored: { startServerOnOpen: true }, running: true, starts: false },
    { name: "server state unknown", stored: { startServerOnOpen: true }, statusError: true, starts: false },
  ];
  for (const c of cases) {
    const answers = {
      claim_launch_start: c.claimError ? { error: "Process state is unavailable" } : { value: c.claim ?? true },
      server_status: c.statusError
        ? { error: "Process state is unavailable" }
        : { value: { running: c.running === true, settings: null } },
    };
    const page = await env.open({ storage: { [settingsKey]: { ...c.stored, webrtcPort: "9000" } }, answers });
    assert.equal(await page.isChecked("#start-server-on-open"), c.stored.startServerOnOpen === true, c.name);
    // The claim is made at every start of the page, whatever the switch says.
    await waitForCalls(page, "claim_launch_start", 1);
    if (c.starts) {
      const [start] = await waitForCalls(page, "start_server", 1);
      assert.equal(start.settings.webrtcPort, "9000", c.name);
    } else {
      await settled(page);
      assert.deepEqual(await fake.calls(page, "start_server"), [], c.name);
    }
    await page.close();
  }
});

test("a refused start on open is reported as the power button reports it", async () => {
  const page = await env.open({
    storage: { [settingsKey]: { startServerOnOpen: true } },
    answers: { claim_launch_start: { value: true }, start_server: { error: "Port 8889 is already in use" } },
  });
  await waitForCalls(page, "start_server", 1);
  await page.waitForFunction(() => document.getElementById("log-output").textContent.includes("Port 8889 is already in use"));
  assert.equal(await text(page, "#status-text"), "Offline");
  assert.equal(await page.isDisabled("#power-button"), false);
  await page.close();
});

test("the start-on-open switch stores its own field beside the others and tells the backend nothing", async () => {
  const page = await env.open({ storage: { [settingsKey]: { webrtcPort: "9000" } } });
  await page.locator(".tray-setting:has(#start-server-on-open)").click();
  assert.deepEqual(await storedJson(page, settingsKey), { webrtcPort: "9000", startServerOnOpen: true });
  await page.locator(".tray-setting:has(#start-server-on-open)").click();
  assert.deepEqual(await storedJson(page, settingsKey), { webrtcPort: "9000", startServerOnOpen: false });
  const commands = (await fake.allCalls(page)).map((call) => call.command);
  assert.deepEqual(commands.filter((command) => command === "start_server"), []);
  await page.close();
});

test("Quit in the footer asks the backend to end the application, and says so when it cannot", async () => {
  const page = await env.open();
  await page.click("#quit-button");
  assert.deepEqual(await waitForCalls(page, "quit_application", 1), [{}]);
  await page.close();

  const refused = await env.open({ answers: { quit_application: { error: "Process state is unavailable" } } });
  await refused.click("#quit-button");
  await refused.waitForFunction(() => document.getElementById("log-output").textContent.includes("Process state is unavailable"));
  await refused.close();
});

test("each LAN address has this computer's address under it, with the hint, and only when they differ", async () => {
  const hint =
    "Browsers on this computer can use it; a secure website may need you to allow access to this computer or to the local network when the browser asks.";
  const rows = (page) =>
    page.$$eval(".connection-row-local", (all) =>
      all.map((row) => ({
        shown: !row.hidden,
        address: row.querySelector("code").textContent,
        hint: row.querySelector(".connection-hint").textContent,
        above: row.previousElementSibling.querySelector("code").id,
      })),
    );
  const page = await env.open({
    answers: { connection_ip: { value: "192.168.1.20" } },
    storage: { [settingsKey]: { webrtcPort: "9000", playbackPort: "9100" } },
  });
  await page.waitForFunction(() => document.getElementById("live-address").textContent.includes("192.168.1.20"));
  assert.deepEqual(await rows(page), [
    { shown: true, address: "http://127.0.0.1:9000/dozuzuz", hint, above: "live-address" },
    { shown: true, address: "http://127.0.0.1:9000/dozuzuz", hint, above: "site-live-address" },
    { shown: true, address: "http://127.0.0.1:9100/dozuzuz", hint, above: "recorded-address" },
  ]);
  // A port edited in the form moves both addresses.
  await page.locator(".advanced-settings summary").click();
  await page.fill("#webrtc-port", "9200");
  assert.equal(await text(page, "#live-address-local"), "http://127.0.0.1:9200/dozuzuz");
  assert.equal(await text(page, "#live-address"), "http://192.168.1.20:9200/dozuzuz");
  await page.close();

  const alone = await env.open();
  assert.deepEqual(
    (await rows(alone)).map((row) => row.shown),
    [false, false, false],
  );
  await alone.close();
});
