// The control panel page's entry: it wires the page's controls and the backend's events to
// the modules beside it and starts the page. The modules reach the backend only through the
// bridge that the desktop shell injects before any page script runs (modules/bridge.js).

import { invoke, listen } from "./modules/bridge.js";
import { attachDesktopHandlers, restoreDesktopSwitches, startServerOnOpen } from "./modules/desktop.js";
import { attachKeyHandlers, loadAuthKeys, renderAuthKeys } from "./modules/keys.js";
import {
  applyLogDropped,
  applyLogEvent,
  clearLog,
  moveBetweenTabs,
  renderLog,
  showView,
  whenViewShown,
} from "./modules/log.js";
import { attachRecordingHandlers, refreshRecordings, refreshRecordingsIfShown } from "./modules/recordings.js";
import { applyServerState, applyServerStatus, renderServerState, toggleServer } from "./modules/server.js";
import {
  commitStorageField,
  committingControlIds,
  markStorageField,
  restoreCommittedStorage,
  restoreSettings,
  saveSettings,
  saveTrayPreference,
  savingControlIds,
  sendTrayPreference,
  settingsControlIds,
  storageFields,
  trayCheckbox,
} from "./modules/settings.js";
import { byId, pageState } from "./modules/state.js";
import {
  addLocalAddressRows,
  addPollTask,
  refreshMediaStatus,
  refreshStorage,
  restartPolling,
  updateAddresses,
} from "./modules/status.js";

function attachControlHandlers() {
  for (const tab of document.querySelectorAll(".tab-button")) {
    tab.addEventListener("click", () => showView(tab.dataset.view));
  }
  document.querySelector('[role="tablist"]').addEventListener("keydown", moveBetweenTabs);
  attachKeyHandlers();
  attachRecordingHandlers();
  whenViewShown((view) => {
    if (view === "recordings") refreshRecordings();
  });
  addPollTask(refreshRecordingsIfShown);
  byId("power-button").addEventListener("click", toggleServer);
  byId("clear-logs").addEventListener("click", clearLog);
  // The form is never submitted; Enter in a field must not reload the page.
  byId("settings-form").addEventListener("submit", (event) => event.preventDefault());
}

// A saved form changes the addresses shown, whether the server needs a restart, and the
// storage figures of the directory and limit now in the form.
function saveAndShowSettings() {
  saveSettings();
  updateAddresses();
  renderServerState();
  refreshStorage();
}

function attachSettingsHandlers() {
  for (const id of savingControlIds) byId(id).addEventListener("input", saveAndShowSettings);
  for (const id of committingControlIds) byId(id).addEventListener("change", saveAndShowSettings);
  for (const field of storageFields) {
    const control = byId(settingsControlIds[field]);
    control.addEventListener("input", () => markStorageField(field));
    control.addEventListener("change", () => commitStorageField(field));
  }
  trayCheckbox().addEventListener("change", saveTrayPreference);
}

function start() {
  pageState.authKeys = loadAuthKeys();
  addLocalAddressRows();
  attachControlHandlers();
  restoreSettings();
  restoreCommittedStorage();
  attachSettingsHandlers();
  attachDesktopHandlers();

  renderServerState();
  renderLog();
  updateAddresses();
  renderAuthKeys();

  sendTrayPreference(trayCheckbox().checked);
  restoreDesktopSwitches();
  refreshStorage();
  refreshMediaStatus();
  restartPolling();
  document.addEventListener("visibilitychange", restartPolling);
  startServerOnOpen(invoke("server_status", {}).then(applyServerStatus).then(() => true, () => false));
  listen("mediamtx-log", applyLogEvent);
  listen("mediamtx-log-dropped", applyLogDropped);
  listen("mediamtx-state", applyServerState);
  invoke("connection_ip", {}).then((address) => {
    pageState.connectionHost = String(address);
    updateAddresses();
  }, () => {});
}

start();
