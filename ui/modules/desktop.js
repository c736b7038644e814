// The panel's life on the desktop: the switches stored with the other settings whose choice
// the backend needs (restarting a server that stopped, desktop notifications), handed to it
// at every start of the page and on every change; starting with the desktop session, which
// only the autostart entry itself remembers; starting the server when the program starts; and
// quitting.

import { errorText, invoke } from "./bridge.js";
import { appendLog } from "./log.js";
import { toggleServer } from "./server.js";
import { readStoredObject, settingsStorageKey, writeStoredObject } from "./settings.js";
import { byId, pageState } from "./state.js";

const backendSwitches = Object.freeze([
  { id: "restart-server", field: "restartServer", command: "set_restart_server", initially: true },
  { id: "notifications", field: "notifications", command: "set_notifications", initially: true },
]);

// Switches only the page acts on.
const pageSwitches = Object.freeze([{ id: "start-server-on-open", field: "startServerOnOpen", initially: false }]);

function storedChoice(stored, sw) {
  return typeof stored[sw.field] === "boolean" ? stored[sw.field] : sw.initially;
}

function sendChoice(sw, enabled) {
  // A refusal is not reported: the stored choice is sent again at the next start.
  invoke(sw.command, { enabled }).catch(() => {});
}

function storeChoice(sw, enabled) {
  const stored = readStoredObject(settingsStorageKey);
  stored[sw.field] = enabled;
  writeStoredObject(settingsStorageKey, stored);
}

export function restoreDesktopSwitches() {
  const stored = readStoredObject(settingsStorageKey);
  for (const sw of backendSwitches) {
    const enabled = storedChoice(stored, sw);
    byId(sw.id).checked = enabled;
    sendChoice(sw, enabled);
  }
  for (const sw of pageSwitches) byId(sw.id).checked = storedChoice(stored, sw);
  showAutostart();
}

// The autostart switch shows whether the entry exists; it stays off and still while that is
// not known.
async function showAutostart() {
  const control = byId("autostart");
  control.disabled = true;
  try {
    const status = await invoke("autostart_status", {});
    control.checked = status?.enabled === true;
  } catch (failure) {
    appendLog(errorText(failure), "error");
  } finally {
    control.disabled = false;
  }
}

async function changeAutostart() {
  const control = byId("autostart");
  const enabled = control.checked;
  control.disabled = true;
  try {
    await invoke("set_autostart", { enabled });
  } catch (failure) {
    // The entry is as it was, and so is the switch.
    control.checked = !enabled;
    appendLog(errorText(failure), "error");
  } finally {
    control.disabled = false;
  }
}

export function attachDesktopHandlers() {
  for (const sw of backendSwitches) {
    const control = byId(sw.id);
    control.addEventListener("change", () => {
      storeChoice(sw, control.checked);
      sendChoice(sw, control.checked);
    });
  }
  for (const sw of pageSwitches) {
    const control = byId(sw.id);
    control.addEventListener("change", () => storeChoice(sw, control.checked));
  }
  byId("autostart").addEventListener("change", changeAutostart);
  byId("quit-button").addEventListener("click", () => {
    invoke("quit_application", {}).catch((failure) => appendLog(errorText(failure), "error"));
  });
}

// Starts the server as the power button would, when the user asked for that, once the page
// knows it does not already run, and only for the program's own start: the claim is made at
// every start of the page, switch on or off, so that a page reloaded after its web process
// crashed never counts as one. `statusKnown` resolves to whether the server's state was read.
export async function startServerOnOpen(statusKnown) {
  const launched = await invoke("claim_launch_start", {}).then(
    (first) => first === true,
    () => false,
  );
  if (!(await statusKnown) || !launched) return;
  if (!byId("start-server-on-open").checked || pageState.serverRunning) return;
  await toggleServer();
}
