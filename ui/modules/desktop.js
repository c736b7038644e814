// The panel's life on the desktop: the switches stored with the other settings whose choice
// the backend needs (restarting a server that stopped), handed to it at every start of the
// page and on every change.

import { invoke } from "./bridge.js";
import { readStoredObject, settingsStorageKey, writeStoredObject } from "./settings.js";
import { byId } from "./state.js";

const backendSwitches = Object.freeze([
  { id: "restart-server", field: "restartServer", command: "set_restart_server", initially: true },
]);

function storedChoice(stored, sw) {
  return typeof stored[sw.field] === "boolean" ? stored[sw.field] : sw.initially;
}

function sendChoice(sw, enabled) {
  // A refusal is not reported: the stored choice is sent again at the next start.
  invoke(sw.command, { enabled }).catch(() => {});
}

export function restoreDesktopSwitches() {
  const stored = readStoredObject(settingsStorageKey);
  for (const sw of backendSwitches) {
    const enabled = storedChoice(stored, sw);
    byId(sw.id).checked = enabled;
    sendChoice(sw, enabled);
  }
}

export function attachDesktopHandlers() {
  for (const sw of backendSwitches) {
    const control = byId(sw.id);
    control.addEventListener("change", () => {
      const stored = readStoredObject(settingsStorageKey);
      stored[sw.field] = control.checked;
      writeStoredObject(settingsStorageKey, stored);
      sendChoice(sw, control.checked);
    });
  }
}
