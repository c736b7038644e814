import assert from "node:assert/strict";
import { test } from "node:test";
import { fake, storedJson, useBrowser, waitForCalls } from "./harness.mjs";

const env = useBrowser();
const settingsKey = "olvane-media-server-settings";

// The switches the backend is told about at every start of the page and on every change.
const backendSwitches = [
  { id: "#restart-server", field: "restartServer", command: "set_restart_server", initially: true },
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
