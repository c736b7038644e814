// The control panel page. It reaches the backend only through the bridge that the
// desktop shell injects before this script runs: window.xelvo.invoke(command, args)
// and window.xelvo.listen(event, handler).

const bridge = window.xelvo;

const settingsStorageKey = "olvane-media-server-settings";
const authKeysStorageKey = "olvane-media-server-auth-keys";
const streamPath = "dozuzuz";

const byId = (id) => document.getElementById(id);

// ---------------------------------------------------------------------------
// Page state
// ---------------------------------------------------------------------------

let serverRunning = false;
let activeSettings = null;
let authKeys = null;
let connectionHost = "127.0.0.1";
let pollTimer = null;

function errorText(failure) {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  return JSON.stringify(failure);
}

function isPlainObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function readStoredObject(key) {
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

function writeStoredObject(key, value) {
  localStorage.setItem(key, JSON.stringify(value));
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

const defaultSettings = Object.freeze({
  webrtcPort: "8889",
  playbackPort: "9996",
  controlApiPort: "10097",
  outputDirectory: "~/Videos/olvane",
  retentionGigabytes: "10",
  recordSegmentDuration: "10m",
});

const settingsControlIds = Object.freeze({
  webrtcPort: "webrtc-port",
  playbackPort: "playback-port",
  controlApiPort: "control-api-port",
  outputDirectory: "output-directory",
  retentionGigabytes: "retention-gigabytes",
  recordSegmentDuration: "record-segment-duration",
});

const settingsFields = Object.keys(defaultSettings);

// Fields whose every edit saves the settings. The control API port and the segment
// duration save when their value is committed (change), as a list or a spin box does.
const savingControlIds = ["output-directory", "retention-gigabytes", "webrtc-port", "playback-port"];
const committingControlIds = ["control-api-port", "record-segment-duration"];

// A running server's storage manager deletes recordings at once down to the limit it
// receives, so a storage setting reaches it only when the user commits the field (leaving
// it, Enter, a spin step) and only when the committed text is one the backend accepts.
// An empty, half-typed or refused field keeps the last committed value in force; the
// default that readSettings puts in place of an empty field never stands in for it.
const storageFields = ["outputDirectory", "retentionGigabytes"];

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

function trayCheckbox() {
  return byId("minimize-to-tray");
}

function readSettings() {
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

function restoreSettings() {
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

function saveSettings() {
  const settings = readSettings();
  const stored = readStoredObject(settingsStorageKey);
  writeStoredObject(settingsStorageKey, {
    ...stored,
    ...settings,
    minimizeToTray: trayCheckbox().checked,
  });
  updateAddresses();
  renderServerState();
  refreshStorage();
}

function storageFieldText(field) {
  return byId(settingsControlIds[field]).value;
}

// Marks a storage field that holds a value the backend would refuse; a number field
// whose text is not a number reads as empty and is marked too.
function markStorageField(field) {
  const valid = storageFieldChecks[field](storageFieldText(field));
  const control = byId(settingsControlIds[field]);
  if (valid) control.removeAttribute("aria-invalid");
  else control.setAttribute("aria-invalid", "true");
  return valid;
}

function restoreCommittedStorage() {
  for (const field of storageFields) {
    committedStorage[field] = markStorageField(field) ? storageFieldText(field) : null;
  }
}

function commitStorageField(field) {
  if (!markStorageField(field)) return;
  committedStorage[field] = storageFieldText(field);
  if (serverRunning) handOverStorageSettings();
}

function handOverStorageSettings() {
  const { outputDirectory, retentionGigabytes } = committedStorage;
  // With no good value known for the other field there is nothing safe to send yet.
  if (outputDirectory === null || retentionGigabytes === null) return;
  bridge
    .invoke("update_storage_manager", { settings: { outputDirectory, retentionGigabytes } })
    .catch((failure) => appendLog(`Could not update storage manager: ${errorText(failure)}`, "error"));
}

function saveTrayPreference() {
  const enabled = trayCheckbox().checked;
  const stored = readStoredObject(settingsStorageKey);
  stored.minimizeToTray = enabled;
  writeStoredObject(settingsStorageKey, stored);
  sendTrayPreference(enabled);
}

function sendTrayPreference(enabled) {
  // A refusal is not reported: the stored choice is sent again at the next start.
  bridge.invoke("set_minimize_to_tray", { enabled }).catch(() => {});
}

// ---------------------------------------------------------------------------
// Status
// ---------------------------------------------------------------------------

const visiblePollMs = 10_000;
const hiddenPollMs = 60_000;
const bytesPerGigabyte = 1_000_000_000;

function restartPolling() {
  if (pollTimer !== null) clearInterval(pollTimer);
  const interval = document.visibilityState === "visible" ? visiblePollMs : hiddenPollMs;
  pollTimer = setInterval(() => {
    pollOnce(refreshStorage);
    pollOnce(refreshMediaStatus);
  }, interval);
}

// A tick skips a call while the same call of an earlier tick is unanswered: a slow disk
// or a trickling control API would otherwise queue one more call every tick.
const unansweredPolls = new Set();

function pollOnce(refresh) {
  if (unansweredPolls.has(refresh)) return;
  unansweredPolls.add(refresh);
  refresh().finally(() => unansweredPolls.delete(refresh));
}

function refreshStorage() {
  const { outputDirectory, retentionGigabytes } = readSettings();
  return bridge
    .invoke("storage_status", { settings: { outputDirectory, retentionGigabytes } })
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

function renderStorage(status) {
  byId("storage-error").hidden = true;
  const usedBytes = Number(status.usedBytes) || 0;
  const limitBytes = Number(status.limitBytes) || 0;
  const recordedSeconds = Number(status.recordedSeconds) || 0;

  const percent = limitBytes > 0 ? Math.min((usedBytes * 100) / limitBytes, 100) : 0;
  const usedTenths = roundBytes(usedBytes, bytesPerGigabyte / 10);
  const limitWhole = roundBytes(limitBytes, bytesPerGigabyte);
  byId("storage-usage-label").textContent = `${(usedTenths / 10).toFixed(1)} GB / ${limitWhole} GB`;
  byId("storage-usage-percent").textContent = `(${Math.round(percent)}%)`;

  const fill = byId("storage-meter-fill");
  fill.style.width = `${percent}%`;
  fill.classList.toggle("is-warning", percent >= 80);

  byId("storage-recorded-time").textContent =
    "Total time recorded so far: " +
    (recordedSeconds > 0 ? formatDuration(recordedSeconds) : "unavailable");

  const bytesPerSecond = recordedSeconds > 0 ? usedBytes / recordedSeconds : 0;
  const estimate = byId("storage-time-estimate");
  if (bytesPerSecond > 0) {
    const remainingSeconds = Math.max(limitBytes - usedBytes, 0) / bytesPerSecond;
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

function refreshMediaStatus() {
  return bridge
    .invoke("media_status", { authorization: authKeys.web })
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

function updateAddresses() {
  const { webrtcPort, playbackPort } = readSettings();
  const liveAddress = `http://${connectionHost}:${webrtcPort}/${streamPath}`;
  const recordedAddress = `http://${connectionHost}:${playbackPort}/${streamPath}`;
  byId("live-address").textContent = liveAddress;
  byId("site-live-address").textContent = liveAddress;
  byId("recorded-address").textContent = recordedAddress;
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

const webUserName = "olvane-web-read";
const extensionUserName = "olvane-extension-publish";
const keyElementIds = { web: "web-auth-key", extension: "extension-auth-key" };

// Full key, masked form and revealed flag of each key's display element.
const keyDisplays = new WeakMap();
let pendingConfirmation = null;

function makeAuthKey(userName) {
  const bytes = crypto.getRandomValues(new Uint8Array(24));
  const password = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return `Basic ${btoa(`${userName}:${password}`)}`;
}

function makeAuthKeyPair() {
  return { web: makeAuthKey(webUserName), extension: makeAuthKey(extensionUserName) };
}

function isAuthKey(value) {
  return typeof value === "string" && value.startsWith("Basic ") && value.length > "Basic ".length;
}

// A stored key that is still readable is kept, so that the site or the extension that
// uses it goes on working; only a missing or unreadable key is made anew.
function loadAuthKeys() {
  const text = localStorage.getItem(authKeysStorageKey);
  let stored = {};
  if (text) {
    try {
      const value = JSON.parse(text);
      if (isPlainObject(value)) stored = value;
    } catch {
      stored = {};
    }
  }
  const pair = {
    web: isAuthKey(stored.web) ? stored.web : makeAuthKey(webUserName),
    extension: isAuthKey(stored.extension) ? stored.extension : makeAuthKey(extensionUserName),
  };
  if (pair.web !== stored.web || pair.extension !== stored.extension) {
    storeAuthKeys(pair);
    if (text) {
      appendLog(
        "Stored authorization keys could not be read; new keys were made where needed. Update the site and the Xelvo Recorder.",
        "error",
      );
    }
  }
  return pair;
}

function storeAuthKeys(pair) {
  writeStoredObject(authKeysStorageKey, { web: pair.web, extension: pair.extension });
}

function maskAuthKey(key) {
  const space = key.indexOf(" ");
  const scheme = space < 0 ? key : key.slice(0, space);
  let rest = space < 0 ? "" : key.slice(space + 1);
  const furtherSpace = rest.indexOf(" ");
  if (furtherSpace >= 0) rest = rest.slice(0, furtherSpace);
  return rest.length > 4 ? `${scheme} ${"\u2022".repeat(8)}${rest.slice(-4)}` : `${scheme} ${rest}`;
}

function setRevealButton(button, revealed) {
  button.classList.toggle("is-visible", revealed);
  button.setAttribute("aria-pressed", String(revealed));
  button.setAttribute("aria-label", revealed ? "Hide authorization" : "Show authorization");
}

// Until its first click a reveal button keeps the label of the markup, which names its key.
function resetRevealButton(button) {
  button.classList.remove("is-visible");
  button.setAttribute("aria-pressed", "false");
  if (button.getAttribute("aria-label") === "Hide authorization") {
    button.setAttribute("aria-label", "Show authorization");
  }
}

function renderAuthKeys() {
  for (const field of ["web", "extension"]) {
    const element = byId(keyElementIds[field]);
    const full = authKeys[field];
    const masked = maskAuthKey(full);
    keyDisplays.set(element, { full, masked, revealed: false });
    element.textContent = masked;
  }
  for (const button of document.querySelectorAll(".reveal-button")) resetRevealButton(button);
}

function setAuthKeys(pair) {
  authKeys = pair;
  storeAuthKeys(pair);
  renderAuthKeys();
}

function toggleReveal(button) {
  const element = byId(button.dataset.revealTarget);
  const display = element && keyDisplays.get(element);
  if (!display) return;
  display.revealed = !display.revealed;
  element.textContent = display.revealed ? display.full : display.masked;
  setRevealButton(button, display.revealed);
}

const copiedCaptionMs = 1400;
const copyCaptionTimers = new WeakMap();

async function copyTarget(button) {
  const element = byId(button.dataset.copyTarget);
  const display = element && keyDisplays.get(element);
  const text = display ? display.full : element ? element.textContent : "";
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // The clipboard refused the text: the caption stays and nothing is reported.
    return;
  }
  button.textContent = "Copied";
  clearTimeout(copyCaptionTimers.get(button));
  copyCaptionTimers.set(
    button,
    setTimeout(() => {
      button.textContent = "Copy";
    }, copiedCaptionMs),
  );
}

function confirmRotation() {
  if (pendingConfirmation) closeConfirmation(false);
  return new Promise((resolve) => {
    pendingConfirmation = resolve;
    byId("auth-confirm-dialog").showModal();
  });
}

function closeConfirmation(answer) {
  const resolve = pendingConfirmation;
  pendingConfirmation = null;
  const dialog = byId("auth-confirm-dialog");
  if (dialog.open) dialog.close();
  if (resolve) resolve(answer);
}

async function rotateAuthKeys() {
  if (!(await confirmRotation())) return;
  const previousKeys = authKeys;
  const wasRunning = serverRunning;
  setAuthKeys(makeAuthKeyPair());
  const rotateButton = byId("regenerate-auth");
  rotateButton.disabled = true;
  try {
    let failure = null;
    if (wasRunning) {
      try {
        await bridge.invoke("stop_server", {});
        await startServer();
      } catch (error) {
        failure = error;
      }
    }
    if (failure === null) {
      appendLog("Local read and publish authorization keys rotated.", "notice");
      return;
    }
    setAuthKeys(previousKeys);
    if (wasRunning) {
      try {
        await startServer();
      } catch (error) {
        appendLog(`Could not restore the previous server credentials: ${errorText(error)}`, "error");
      }
    }
    appendLog(`Could not apply rotated authorization keys: ${errorText(failure)}`, "error");
  } finally {
    rotateButton.disabled = false;
  }
}

// ---------------------------------------------------------------------------
// Server and log
// ---------------------------------------------------------------------------

// The fields whose change needs a restart; the storage limit reaches a running server
// through update_storage_manager instead.
const restartFields = ["webrtcPort", "playbackPort", "controlApiPort", "outputDirectory", "recordSegmentDuration"];

// hourCycle rather than hour12: false, which gives some locales (en-US among them) the
// 1-to-24 clock and shows the hour after midnight as 24.
const logTimeFormat = new Intl.DateTimeFormat(undefined, {
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
  hourCycle: "h23",
});

function pickSettings(record) {
  const settings = {};
  for (const field of settingsFields) settings[field] = record[field];
  return settings;
}

function startSettings() {
  return { ...readSettings(), webAuth: authKeys.web, extensionAuth: authKeys.extension };
}

async function startServer() {
  const settings = startSettings();
  await bridge.invoke("start_server", { settings });
  activeSettings = pickSettings(settings);
  renderServerState();
}

function needsRestart() {
  if (!serverRunning || activeSettings === null) return false;
  const current = readSettings();
  return restartFields.some((field) => String(current[field]) !== String(activeSettings[field]));
}

function renderServerState() {
  let display = { text: "Offline", orb: "is-off", caption: "Start server", footer: "Ready to configure" };
  if (serverRunning) {
    display = needsRestart()
      ? { text: "Needs restart", orb: "is-restart", caption: "Stop server", footer: "Changes will apply when restarted" }
      : { text: "Online", orb: "is-on", caption: "Stop server", footer: "MediaMTX session active" };
  }
  byId("status-text").textContent = display.text;
  const orb = byId("status-orb");
  for (const name of ["is-on", "is-off", "is-restart"]) orb.classList.toggle(name, name === display.orb);
  const power = byId("power-button");
  power.textContent = display.caption;
  power.setAttribute("aria-pressed", String(serverRunning));
  power.classList.toggle("is-stop", serverRunning);
  byId("footer-state").textContent = display.footer;
}

async function toggleServer() {
  const power = byId("power-button");
  power.disabled = true;
  try {
    if (serverRunning) {
      await bridge.invoke("stop_server", {});
      serverRunning = false;
      activeSettings = null;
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

function makeLogLine(entry) {
  const line = document.createElement("span");
  line.className = "log-line";
  // A kind is one class name; anything else the backend might send gets no colour.
  if (typeof entry.kind === "string" && /^[\w-]+$/.test(entry.kind)) line.classList.add(`log-${entry.kind}`);
  const time = document.createElement("b");
  time.textContent = entry.time;
  line.append(time, ` ${entry.message}`);
  return line;
}

function scrollLogToEnd() {
  const output = byId("log-output");
  output.scrollTop = output.scrollHeight;
}

// Reading the scroll height lays out the whole log, so a burst of lines scrolls once
// per frame instead of once per line.
let logScrollPending = false;

function scrollLogToEndBeforePaint() {
  if (logScrollPending) return;
  logScrollPending = true;
  requestAnimationFrame(() => {
    logScrollPending = false;
    scrollLogToEnd();
  });
}

// Lines are grouped in blocks of this many: adding a line then makes the browser lay out
// one block anew rather than every line of a long log. Blocks start at whole multiples
// of it counted from the last clearing, so dropping the oldest lines keeps the blocks that
// a full render builds.
const logChunkSize = 256;

// The view keeps this many of the most recent entries: MediaMTX logs for as long as it
// runs, and every entry costs page memory and a line to lay out.
const logEntryLimit = 10_000;
let omittedLogCount = 0;

// Error lines that arrived while the logs view was hidden, shown on the Logs tab so that
// a refused start is noticed from the settings view.
let unseenErrorCount = 0;
// Beyond this the badge shows "99+", which keeps the tab narrow; its label has the count.
const largestShownErrorCount = 99;

// The entries on screen, oldest first. Dropping the oldest only moves the start; the array
// is cut down once the dropped part is as long as the view, so a full view drops a line in
// constant time (amortised) instead of shifting every entry it holds.
class LogEntryWindow {
  #items = [];
  #start = 0;

  get length() {
    return this.#items.length - this.#start;
  }

  push(entry) {
    this.#items.push(entry);
  }

  dropOldest() {
    this.#items[this.#start++] = undefined;
    if (this.#start < logEntryLimit) return;
    this.#items = this.#items.slice(this.#start);
    this.#start = 0;
  }

  clear() {
    this.#items = [];
    this.#start = 0;
  }

  *[Symbol.iterator]() {
    for (let index = this.#start; index < this.#items.length; index++) yield this.#items[index];
  }
}

const logEntries = new LogEntryWindow();

function logChunkFor(container, number) {
  const last = container.lastElementChild;
  if (last?.className === "log-chunk" && number % logChunkSize !== 0) return last;
  const chunk = document.createElement("div");
  chunk.className = "log-chunk";
  container.append(chunk);
  return chunk;
}

function omittedLogText() {
  return `${omittedLogCount} earlier line${omittedLogCount === 1 ? "" : "s"} not shown`;
}

function makeOmittedLogNote() {
  const note = document.createElement("span");
  note.className = "log-omitted";
  note.textContent = omittedLogText();
  return note;
}

function dropOldestLogEntry(output) {
  logEntries.dropOldest();
  omittedLogCount++;
  const oldest = output.querySelector(".log-chunk");
  oldest.firstElementChild.remove();
  if (!oldest.firstElementChild) oldest.remove();
  scheduleOmittedLogNote();
}

// The note says how many lines were left out; the shell hands lines over in batches, so it
// is written once a batch rather than once a line.
let omittedLogNotePending = false;

function scheduleOmittedLogNote() {
  if (omittedLogNotePending) return;
  omittedLogNotePending = true;
  queueMicrotask(renderOmittedLogNote);
}

function renderOmittedLogNote() {
  omittedLogNotePending = false;
  // A clearing since the drop took the note away with the lines.
  if (omittedLogCount === 0) return;
  const output = byId("log-output");
  const note = output.firstElementChild;
  if (note?.className === "log-omitted") note.textContent = omittedLogText();
  else output.prepend(makeOmittedLogNote());
}

// Appending adds the new entry's line to what is on screen rather than rebuilding the
// list; the result equals renderLog's (same lines in the same blocks and order, scrolled
// to the end by the next paint).
function appendLog(message, kind) {
  const entry = { time: logTimeFormat.format(new Date()), message: String(message), kind };
  logEntries.push(entry);
  const output = byId("log-output");
  logChunkFor(output, omittedLogCount + logEntries.length - 1).append(makeLogLine(entry));
  if (logEntries.length > logEntryLimit) dropOldestLogEntry(output);
  const logsShown = !byId("logs-view").hidden;
  if (logsShown) scrollLogToEndBeforePaint();
  if (kind === "error" && !logsShown) {
    unseenErrorCount++;
    renderLogsBadge();
  }
}

function renderLog() {
  const lines = document.createDocumentFragment();
  if (omittedLogCount > 0) lines.append(makeOmittedLogNote());
  let number = omittedLogCount;
  for (const entry of logEntries) logChunkFor(lines, number++).append(makeLogLine(entry));
  byId("log-output").replaceChildren(lines);
  scrollLogToEnd();
}

function clearLog() {
  logEntries.clear();
  omittedLogCount = 0;
  renderLog();
}

function renderLogsBadge() {
  const badge = document.querySelector(".tab-badge");
  badge.hidden = unseenErrorCount === 0;
  badge.textContent =
    unseenErrorCount > largestShownErrorCount ? `${largestShownErrorCount}+` : String(unseenErrorCount);
  badge.setAttribute(
    "aria-label",
    `${unseenErrorCount} unseen error line${unseenErrorCount === 1 ? "" : "s"}`,
  );
}

function showView(view) {
  byId("settings-view").hidden = view !== "settings";
  byId("logs-view").hidden = view !== "logs";
  for (const tab of document.querySelectorAll(".tab-button")) {
    const active = tab.dataset.view === view;
    tab.classList.toggle("is-active", active);
    tab.setAttribute("aria-selected", String(active));
    // Only the active tab is in the tab order; the arrow keys move between the tabs.
    tab.tabIndex = active ? 0 : -1;
  }
  // A view opens at its top, not at the scroll position the other view had.
  window.scrollTo(0, 0);
  if (view !== "logs") return;
  unseenErrorCount = 0;
  renderLogsBadge();
  renderLog();
}

// The keys of the usual tabs pattern: Left and Right to the previous and next tab
// (wrapping round), Home and End to the first and last; the tab reached is shown.
function moveBetweenTabs(event) {
  const tabs = [...document.querySelectorAll(".tab-button")];
  const current = tabs.indexOf(event.target);
  if (current < 0) return;
  const targets = {
    ArrowLeft: (current - 1 + tabs.length) % tabs.length,
    ArrowRight: (current + 1) % tabs.length,
    Home: 0,
    End: tabs.length - 1,
  };
  if (!(event.key in targets)) return;
  event.preventDefault();
  const tab = tabs[targets[event.key]];
  showView(tab.dataset.view);
  tab.focus();
}

function applyServerStatus(status) {
  serverRunning = status.running === true;
  activeSettings = isPlainObject(status.settings) ? pickSettings(status.settings) : null;
  renderServerState();
}

function applyServerState(running) {
  serverRunning = running === true;
  if (!serverRunning) activeSettings = null;
  renderServerState();
  refreshMediaStatus();
}

function applyLogEvent(payload) {
  appendLog(payload?.message ?? "", payload?.kind);
}

// Lines the shell dropped while the page was too busy to take them. They are newer than
// every line on screen, so those are no longer the most recent ones: the view starts anew
// after them, the count of all lines before it in its note.
function applyLogDropped(count) {
  const dropped = Number(count);
  if (!Number.isSafeInteger(dropped) || dropped <= 0) return;
  omittedLogCount += logEntries.length + dropped;
  logEntries.clear();
  renderLog();
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

function attachControlHandlers() {
  for (const tab of document.querySelectorAll(".tab-button")) {
    tab.addEventListener("click", () => showView(tab.dataset.view));
  }
  document.querySelector('[role="tablist"]').addEventListener("keydown", moveBetweenTabs);
  for (const button of document.querySelectorAll(".copy-button")) {
    button.addEventListener("click", () => copyTarget(button));
  }
  for (const button of document.querySelectorAll(".reveal-button")) {
    button.addEventListener("click", () => toggleReveal(button));
  }
  byId("regenerate-auth").addEventListener("click", rotateAuthKeys);
  byId("auth-confirm-cancel").addEventListener("click", () => closeConfirmation(false));
  byId("auth-confirm-accept").addEventListener("click", () => closeConfirmation(true));
  const dialog = byId("auth-confirm-dialog");
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    closeConfirmation(false);
  });
  // The browser may close a modal dialog without a cancel event (a second Escape
  // without user activation); a pending question then counts as answered no.
  dialog.addEventListener("close", () => {
    if (pendingConfirmation) closeConfirmation(false);
  });
  byId("power-button").addEventListener("click", toggleServer);
  byId("clear-logs").addEventListener("click", clearLog);
  // The form is never submitted; Enter in a field must not reload the page.
  byId("settings-form").addEventListener("submit", (event) => event.preventDefault());
}

function attachSettingsHandlers() {
  for (const id of savingControlIds) byId(id).addEventListener("input", saveSettings);
  for (const id of committingControlIds) byId(id).addEventListener("change", saveSettings);
  for (const field of storageFields) {
    const control = byId(settingsControlIds[field]);
    control.addEventListener("input", () => markStorageField(field));
    control.addEventListener("change", () => commitStorageField(field));
  }
  trayCheckbox().addEventListener("change", saveTrayPreference);
}

function start() {
  authKeys = loadAuthKeys();
  attachControlHandlers();
  restoreSettings();
  restoreCommittedStorage();
  attachSettingsHandlers();

  renderServerState();
  renderLog();
  updateAddresses();
  renderAuthKeys();

  sendTrayPreference(trayCheckbox().checked);
  refreshStorage();
  refreshMediaStatus();
  restartPolling();
  document.addEventListener("visibilitychange", restartPolling);
  bridge.invoke("server_status", {}).then(applyServerStatus, () => {});
  bridge.listen("mediamtx-log", applyLogEvent);
  bridge.listen("mediamtx-log-dropped", applyLogDropped);
  bridge.listen("mediamtx-state", applyServerState);
  bridge.invoke("connection_ip", {}).then((address) => {
    connectionHost = String(address);
    updateAddresses();
  }, () => {});
}

start();
