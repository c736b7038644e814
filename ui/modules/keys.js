// The authorization keys: making, keeping and showing the two keys, copying and revealing
// them, and rotating them, which restarts a running server with the new pair.

import { errorText, invoke } from "./bridge.js";
import { appendLog } from "./log.js";
import { startServer } from "./server.js";
import { isPlainObject, writeStoredObject } from "./settings.js";
import { byId, pageState } from "./state.js";

const authKeysStorageKey = "olvane-media-server-auth-keys";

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
export function loadAuthKeys() {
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

export function renderAuthKeys() {
  for (const field of ["web", "extension"]) {
    const element = byId(keyElementIds[field]);
    const full = pageState.authKeys[field];
    const masked = maskAuthKey(full);
    keyDisplays.set(element, { full, masked, revealed: false });
    element.textContent = masked;
  }
  for (const button of document.querySelectorAll(".reveal-button")) resetRevealButton(button);
}

function setAuthKeys(pair) {
  pageState.authKeys = pair;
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
  const previousKeys = pageState.authKeys;
  const wasRunning = pageState.serverRunning;
  setAuthKeys(makeAuthKeyPair());
  const rotateButton = byId("regenerate-auth");
  rotateButton.disabled = true;
  try {
    let failure = null;
    if (wasRunning) {
      try {
        await invoke("stop_server", {});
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

export function attachKeyHandlers() {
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
}
