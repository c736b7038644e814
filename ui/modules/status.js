// Status polling and display: the storage meter, the live status with its viewer count,
// and the addresses shown for the recorder extension and the site.

import { errorText, invoke } from "./bridge.js";
import { readSettings } from "./settings.js";
import { byId, pageState } from "./state.js";

const streamPath = "dozuzuz";

let pollTimer = null;

const visiblePollMs = 10_000;
const hiddenPollMs = 60_000;
const bytesPerGigabyte = 1_000_000_000;
// What the backend's retention keeps free on the recordings' disk.
const diskReserveBytes = 1_000_000_000;

export function restartPolling() {
  if (pollTimer !== null) clearInterval(pollTimer);
  const interval = document.visibilityState === "visible" ? visiblePollMs : hiddenPollMs;
  pollTimer = setInterval(() => {
    pollOnce(refreshStorage);
    pollOnce(refreshMediaStatus);
    for (const task of pollTasks) pollOnce(task);
  }, interval);
}

// Refreshes of other views that keep the storage meter's pace.
const pollTasks = [];

export function addPollTask(refresh) {
  pollTasks.push(refresh);
}

// A tick skips a call while the same call of an earlier tick is unanswered: a slow disk
// or a trickling control API would otherwise queue one more call every tick.
const unansweredPolls = new Set();

function pollOnce(refresh) {
  if (unansweredPolls.has(refresh)) return;
  unansweredPolls.add(refresh);
  refresh().finally(() => unansweredPolls.delete(refresh));
}

export function refreshStorage() {
  const { outputDirectory, retentionGigabytes } = readSettings();
  return invoke("storage_status", { settings: { outputDirectory, retentionGigabytes } })
    .then(renderStorage, renderStorageFailure);
}

function renderStorageFailure(failure) {
  byId("storage-recorded-time").textContent = "Total time recorded so far: unavailable";
  byId("storage-time-estimate").textContent =
    "Estimated time remaining before loss of older video: unavailable";
  const error = byId("storage-error");
  error.textContent = `Error: ${errorText(failure)}`;
  error.hidden = false;
}

// Rounds a whole number of bytes to the nearest multiple of unit, an exact half upwards,
// in whole units of unit; integer steps keep halves exact where a float product would not.
function roundBytes(bytes, unit) {
  return Math.floor((bytes + unit / 2) / unit);
}

// Bytes as the meter shows them: gigabytes to one decimal.
export function formatGigabytes(bytes) {
  return `${(roundBytes(Number(bytes) || 0, bytesPerGigabyte / 10) / 10).toFixed(1)} GB`;
}

function renderStorage(status) {
  byId("storage-error").hidden = true;
  const usedBytes = Number(status.usedBytes) || 0;
  const limitBytes = Number(status.limitBytes) || 0;
  const recordedSeconds = Number(status.recordedSeconds) || 0;

  const percent = limitBytes > 0 ? Math.min((usedBytes * 100) / limitBytes, 100) : 0;
  const limitWhole = roundBytes(limitBytes, bytesPerGigabyte);
  byId("storage-usage-label").textContent = `${formatGigabytes(usedBytes)} / ${limitWhole} GB`;
  byId("storage-usage-percent").textContent = `(${Math.round(percent)}%)`;

  const fill = byId("storage-meter-fill");
  fill.style.width = `${percent}%`;
  fill.classList.toggle("is-warning", percent >= 80);

  byId("storage-recorded-time").textContent =
    "Total time recorded so far: " +
    (recordedSeconds > 0 ? formatDuration(recordedSeconds) : "unavailable");

  // An answer without the disk's figures says nothing about the disk.
  const freeBytes = typeof status.freeBytes === "number" ? status.freeBytes : Infinity;
  const diskWarning = byId("storage-disk-warning");
  diskWarning.hidden = !(freeBytes + usedBytes < limitBytes);
  if (!diskWarning.hidden) {
    const freeTenths = roundBytes(freeBytes, bytesPerGigabyte / 10);
    diskWarning.textContent = `Only ${(freeTenths / 10).toFixed(1)} GB free on the disk, less than the limit`;
  }

  // Recording stops being kept at whichever comes first: the limit, or the disk down to the
  // reserve that retention keeps free.
  const roomBytes = Math.max(Math.min(limitBytes - usedBytes, freeBytes - diskReserveBytes), 0);
  const bytesPerSecond = recordedSeconds > 0 ? usedBytes / recordedSeconds : 0;
  const estimate = byId("storage-time-estimate");
  if (bytesPerSecond > 0) {
    const remainingSeconds = roomBytes / bytesPerSecond;
    estimate.textContent =
      "Estimated time remaining before loss of older video: " + formatDuration(remainingSeconds);
  } else {
    estimate.textContent =
      "Estimated time remaining before loss of older video: unavailable until recordings are measured";
  }
}

function formatDuration(seconds) {
  const day = 86_400;
  const hour = 3_600;
  if (seconds >= day) {
    const days = Math.floor(seconds / day);
    const hours = Math.floor((seconds - days * day) / hour);
    return hours > 0 ? `${days}d ${hours}h` : `${days}d`;
  }
  const hours = Math.floor(seconds / hour);
  if (hours >= 1) {
    const minutes = Math.floor((seconds - hours * hour) / 60);
    return `${hours}h ${minutes}m`;
  }
  return `${Math.max(1, Math.floor(seconds / 60))}m`;
}

export function refreshMediaStatus() {
  return invoke("media_status", { authorization: pageState.authKeys.web })
    .then(renderMediaStatus, renderMediaStatusFailure);
}

function setRecordingOrb(stateClass) {
  const orb = byId("recording-status-orb");
  for (const name of ["is-on", "is-off", "is-error"]) orb.classList.toggle(name, name === stateClass);
}

function renderMediaStatusFailure() {
  setRecordingOrb("is-error");
  byId("recording-status-text").textContent = "Status unavailable";
  byId("live-viewer-count").textContent = "Live viewers unavailable";
  byId("viewer-status-icon").classList.add("is-error");
}

function renderMediaStatus(status) {
  let orbClass = "is-error";
  let text = "Server offline";
  if (status.available) {
    orbClass = status.receiving ? "is-on" : "is-off";
    text = status.receiving ? "Receiving live video" : "Not receiving";
  }
  setRecordingOrb(orbClass);
  byId("recording-status-text").textContent = text;
  byId("viewer-status-icon").classList.toggle("is-error", !status.available);
  const viewers = status.liveViewerCount;
  byId("live-viewer-count").textContent = `${viewers} live viewer${viewers === 1 ? "" : "s"}`;
}

// The address browsers on this computer reach the server at. A secure website may still
// need the user's permission to reach it, which the hint under each such address says.
const loopbackHost = "127.0.0.1";

// Each address the page shows, by the id of the element that shows it.
function addressForms() {
  const { webrtcPort, playbackPort } = readSettings();
  return {
    "live-address": (host) => `http://${host}:${webrtcPort}/${streamPath}`,
    "site-live-address": (host) => `http://${host}:${webrtcPort}/${streamPath}`,
    "recorded-address": (host) => `http://${host}:${playbackPort}/${streamPath}`,
  };
}

// Puts a row for this computer's address, made from the page's one template, under each LAN
// address's row; the copy buttons are wired after this, so theirs are among them.
export function addLocalAddressRows() {
  const template = byId("local-address-row").content.firstElementChild;
  for (const id of Object.keys(addressForms())) {
    const row = template.cloneNode(true);
    row.querySelector("code").id = `${id}-local`;
    row.querySelector(".copy-button").dataset.copyTarget = `${id}-local`;
    byId(id).closest(".connection-row").after(row);
  }
}

export function updateAddresses() {
  // With no LAN address known the address shown is already this computer's.
  const sameComputer = pageState.connectionHost === loopbackHost;
  for (const [id, address] of Object.entries(addressForms())) {
    byId(id).textContent = address(pageState.connectionHost);
    const local = byId(`${id}-local`);
    local.textContent = address(loopbackHost);
    local.closest(".connection-row").hidden = sameComputer;
  }
}
