// Server control: starting and stopping MediaMTX from the power button, and the status
// readout, button and footer that show whether it runs and whether it needs a restart.

import { errorText, invoke } from "./bridge.js";
import { appendLog } from "./log.js";
import { isPlainObject, readSettings, settingsFields } from "./settings.js";
import { byId, pageState } from "./state.js";
import { refreshMediaStatus } from "./status.js";

// The fields whose change needs a restart; the storage limit reaches a running server
// through update_storage_manager instead.
const restartFields = ["webrtcPort", "playbackPort", "controlApiPort", "outputDirectory", "recordSegmentDuration"];

function pickSettings(record) {
  const settings = {};
  for (const field of settingsFields) settings[field] = record[field];
  return settings;
}

function startSettings() {
  return { ...readSettings(), webAuth: pageState.authKeys.web, extensionAuth: pageState.authKeys.extension };
}

export async function startServer() {
  const settings = startSettings();
  await invoke("start_server", { settings });
  pageState.activeSettings = pickSettings(settings);
  renderServerState();
}

function needsRestart() {
  if (!pageState.serverRunning || pageState.activeSettings === null) return false;
  const current = readSettings();
  return restartFields.some((field) => String(current[field]) !== String(pageState.activeSettings[field]));
}

export function renderServerState() {
  let display = { text: "Offline", orb: "is-off", caption: "Start server", footer: "Ready to configure" };
  if (pageState.serverRunning) {
    display = needsRestart()
      ? { text: "Needs restart", orb: "is-restart", caption: "Stop server", footer: "Changes will apply when restarted" }
      : { text: "Online", orb: "is-on", caption: "Stop server", footer: "MediaMTX session active" };
  }
  byId("status-text").textContent = display.text;
  const orb = byId("status-orb");
  for (const name of ["is-on", "is-off", "is-restart"]) orb.classList.toggle(name, name === display.orb);
  const power = byId("power-button");
  power.textContent = display.caption;
  power.setAttribute("aria-pressed", String(pageState.serverRunning));
  power.classList.toggle("is-stop", pageState.serverRunning);
  byId("footer-state").textContent = display.footer;
}

export async function toggleServer() {
  const power = byId("power-button");
  power.disabled = true;
  try {
    if (pageState.serverRunning) {
      await invoke("stop_server", {});
      pageState.serverRunning = false;
      pageState.activeSettings = null;
      renderServerState();
    } else {
      await startServer();
    }
  } catch (failure) {
    appendLog(errorText(failure), "error");
  } finally {
    power.disabled = false;
  }
}


export function applyServerStatus(status) {
  pageState.serverRunning = status.running === true;
  pageState.activeSettings = isPlainObject(status.settings) ? pickSettings(status.settings) : null;
  renderServerState();
}

export function applyServerState(running) {
  pageState.serverRunning = running === true;
  if (!pageState.serverRunning) pageState.activeSettings = null;
  renderServerState();
  refreshMediaStatus();
}

