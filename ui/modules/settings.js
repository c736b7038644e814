// The settings form and its persistence: the form's fields with their defaults, the copy
// kept in the page's local storage, and the storage settings handed to a running server.

import { errorText, invoke } from "./bridge.js";
import { appendLog } from "./log.js";
import { byId, pageState } from "./state.js";

export const settingsStorageKey = "olvane-media-server-settings";

export function isPlainObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

export function readStoredObject(key) {
  const text = localStorage.getItem(key);
  if (!text) return {};
  try {
    const value = JSON.parse(text);
    return isPlainObject(value) ? value : {};
  } catch {
    // An entry that is not JSON (written by hand or cut short) counts as absent.
    return {};
  }
}

export function writeStoredObject(key, value) {
  localStorage.setItem(key, JSON.stringify(value));
}

const defaultSettings = Object.freeze({
  webrtcPort: "8889",
  playbackPort: "9996",
  controlApiPort: "10097",
  outputDirectory: "~/Videos/olvane",
  retentionGigabytes: "10",
  recordSegmentDuration: "10m",
});

export const settingsControlIds = Object.freeze({
  webrtcPort: "webrtc-port",
  playbackPort: "playback-port",
  controlApiPort: "control-api-port",
  outputDirectory: "output-directory",
  retentionGigabytes: "retention-gigabytes",
  recordSegmentDuration: "record-segment-duration",
});

export const settingsFields = Object.keys(defaultSettings);

// Fields whose every edit saves the settings. The control API port and the segment
// duration save when their value is committed (change), as a list or a spin box does.
export const savingControlIds = ["output-directory", "retention-gigabytes", "webrtc-port", "playback-port"];
export const committingControlIds = ["control-api-port", "record-segment-duration"];

// A running server's storage manager deletes recordings at once down to the limit it
// receives, so a storage setting reaches it only when the user commits the field (leaving
// it, Enter, a spin step) and only when the committed text is one the backend accepts.
// An empty, half-typed or refused field keeps the last committed value in force; the
// default that readSettings puts in place of an empty field never stands in for it.
export const storageFields = ["outputDirectory", "retentionGigabytes"];

// The backend's limit: whole gigabytes, at least 1, and gigabytes times 10^9 within 64 bits.
const largestRetentionGigabytes = 18_446_744_073n;

function isValidRetention(text) {
  return /^\+?[0-9]+$/.test(text) && BigInt(text) >= 1n && BigInt(text) <= largestRetentionGigabytes;
}

// Empty text would resolve to the backend's working directory. The kernel cuts a path at
// a NUL byte and the media server expands "%" in its record path, so the backend refuses
// both, and control characters altogether.
function isValidDirectory(text) {
  return text !== "" && !/[\u0000-\u001f\u007f%]/.test(text);
}

const storageFieldChecks = { outputDirectory: isValidDirectory, retentionGigabytes: isValidRetention };

// The last valid text of each storage field that was committed or restored at load.
const committedStorage = { outputDirectory: null, retentionGigabytes: null };

export function trayCheckbox() {
  return byId("minimize-to-tray");
}

export function readSettings() {
  const settings = {};
  for (const field of settingsFields) {
    const control = byId(settingsControlIds[field]);
    // A number field holding text that is not a number reports an empty value.
    const value = control ? control.value : "";
    settings[field] = value === "" ? defaultSettings[field] : value;
  }
  return settings;
}

function applySettings(settings) {
  for (const field of settingsFields) {
    const control = byId(settingsControlIds[field]);
    // A value the drop-down list does not offer leaves it without a selection.
    if (control) control.value = settings[field];
  }
}

function storedText(value) {
  if (typeof value === "string") return value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return undefined;
}

export function restoreSettings() {
  const stored = readStoredObject(settingsStorageKey);
  const settings = { ...defaultSettings };
  for (const field of settingsFields) {
    const value = storedText(stored[field]);
    if (value !== undefined) settings[field] = value;
  }
  // hlsPort is the older name of playbackPort, honoured only while playbackPort is absent.
  settings.playbackPort =
    storedText(stored.playbackPort) ?? storedText(stored.hlsPort) ?? defaultSettings.playbackPort;
  applySettings(settings);
  trayCheckbox().checked = stored.minimizeToTray === true;
}

export function saveSettings() {
  const settings = readSettings();
  const stored = readStoredObject(settingsStorageKey);
  writeStoredObject(settingsStorageKey, {
    ...stored,
    ...settings,
    minimizeToTray: trayCheckbox().checked,
  });
}

function storageFieldText(field) {
  return byId(settingsControlIds[field]).value;
}

// Marks a storage field that holds a value the backend would refuse; a number field
// whose text is not a number reads as empty and is marked too.
export function markStorageField(field) {
  const valid = storageFieldChecks[field](storageFieldText(field));
  const control = byId(settingsControlIds[field]);
  if (valid) control.removeAttribute("aria-invalid");
  else control.setAttribute("aria-invalid", "true");
  return valid;
}

export function restoreCommittedStorage() {
  for (const field of storageFields) {
    committedStorage[field] = markStorageField(field) ? storageFieldText(field) : null;
  }
}

export function commitStorageField(field) {
  if (!markStorageField(field)) return;
  committedStorage[field] = storageFieldText(field);
  if (pageState.serverRunning) handOverStorageSettings();
}

// The storage settings in force: the last committed text of each field, or what the form
// holds where no good text was ever committed (the backend then says what is wrong with it).
export function committedStorageSettings() {
  const form = readSettings();
  return {
    outputDirectory: committedStorage.outputDirectory ?? form.outputDirectory,
    retentionGigabytes: committedStorage.retentionGigabytes ?? form.retentionGigabytes,
  };
}

function handOverStorageSettings() {
  const { outputDirectory, retentionGigabytes } = committedStorage;
  // With no good value known for the other field there is nothing safe to send yet.
  if (outputDirectory === null || retentionGigabytes === null) return;
  invoke("update_storage_manager", { settings: { outputDirectory, retentionGigabytes } })
    .catch((failure) => appendLog(`Could not update storage manager: ${errorText(failure)}`, "error"));
}

export function saveTrayPreference() {
  const enabled = trayCheckbox().checked;
  const stored = readStoredObject(settingsStorageKey);
  stored.minimizeToTray = enabled;
  writeStoredObject(settingsStorageKey, stored);
  sendTrayPreference(enabled);
}

export function sendTrayPreference(enabled) {
  // A refusal is not reported: the stored choice is sent again at the next start.
  invoke("set_minimize_to_tray", { enabled }).catch(() => {});
}
