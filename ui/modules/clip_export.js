// Exporting a clip of a recording session: the dialog that asks for its start and end within
// the session, the desktop's save dialog (opened by the shell), and the export's progress,
// which the backend reports as `clip-export` events while the server cuts the clip.

import { errorText, invoke, listen } from "./bridge.js";
import { appendLog } from "./log.js";
import { byId, pageState } from "./state.js";

export const startServerToExport = "Start the server to export a clip.";

let pendingChoice = null;
let dialogSession = null;
// The export running now: {id, file, start}, or null.
let running = null;

// h:mm:ss with milliseconds when the time has any, so that a session's exact end reads back.
export function formatClipTime(seconds) {
  const millis = Math.max(0, Math.round(Number(seconds) * 1000) || 0);
  const whole = Math.floor(millis / 1000);
  const fraction = millis % 1000;
  const clock = `${Math.floor(whole / 3600)}:${String(Math.floor((whole % 3600) / 60)).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
  return fraction === 0 ? clock : `${clock}.${String(fraction).padStart(3, "0")}`;
}

// "h:mm:ss", "m:ss" or "s", each with an optional fraction, as seconds; null for anything else.
export function parseClipTime(text) {
  const match = /^\s*(?:(?:(\d+):)?([0-5]?\d):)?(\d+(?:\.\d{1,3})?)\s*$/.exec(String(text));
  if (!match) return null;
  const [, hours, minutes, seconds] = match;
  if ((hours !== undefined || minutes !== undefined) && Number(seconds) >= 60) return null;
  return Number(hours ?? 0) * 3600 + Number(minutes ?? 0) * 60 + Number(seconds);
}

// The file name the save dialog suggests: the session's start, which sorts and says what it is.
export function suggestedClipName(session) {
  return `Recording ${String(session.start).slice(0, 19).replace("T", " ").replaceAll(":", "-")}.mp4`;
}

// The chosen span, or the sentence saying what is wrong with it.
export function readClipSpan(fromText, toText, sessionSeconds) {
  const from = parseClipTime(fromText);
  const to = parseClipTime(toText);
  if (from === null || to === null) return { error: "Enter times as h:mm:ss, for example 0:01:30." };
  const limit = Math.round(Number(sessionSeconds) * 1000) / 1000;
  if (to > limit) return { error: `The recording ends at ${formatClipTime(limit)}.` };
  if (to <= from) return { error: "The end must come after the start." };
  return { from, to };
}

function formatMegabytes(bytes) {
  return `${((Number(bytes) || 0) / 1e6).toFixed(1)} MB`;
}

function showStatus(text, isError) {
  const line = byId("recordings-export-status");
  line.textContent = text;
  line.classList.toggle("storage-error", isError);
  line.hidden = false;
}

function setRunning(next) {
  running = next;
  byId("recordings-export-cancel").hidden = running === null;
  for (const button of document.querySelectorAll(".recording-export")) button.disabled = running !== null;
}

export function exportRunning() {
  return running !== null;
}

function showDialogError(text) {
  const error = byId("recording-export-error");
  error.textContent = text;
  error.hidden = text === "";
}

function askForSpan(session, startText) {
  if (pendingChoice) closeSpanDialog(null);
  dialogSession = session;
  byId("recording-export-detail").textContent = `${startText}, ${formatClipTime(session.duration)} long.`;
  byId("recording-export-from").value = formatClipTime(0);
  byId("recording-export-to").value = formatClipTime(session.duration);
  showDialogError("");
  return new Promise((resolve) => {
    pendingChoice = resolve;
    byId("recording-export-dialog").showModal();
    byId("recording-export-from").focus();
  });
}

function closeSpanDialog(span) {
  const resolve = pendingChoice;
  pendingChoice = null;
  dialogSession = null;
  const dialog = byId("recording-export-dialog");
  if (dialog.open) dialog.close();
  if (resolve) resolve(span);
}

function acceptSpan(event) {
  event.preventDefault();
  const span = readClipSpan(byId("recording-export-from").value, byId("recording-export-to").value, dialogSession.duration);
  if (span.error) {
    showDialogError(span.error);
    return;
  }
  closeSpanDialog(span);
}

// The whole flow for one session: the server must run, then the span, then the file.
export async function exportClip(session, startText) {
  if (!pageState.serverRunning) {
    showStatus(startServerToExport, true);
    return;
  }
  if (running) return;
  const span = await askForSpan(session, startText);
  if (!span) return;
  let started;
  try {
    started = await invoke("export_clip", {
      authorization: pageState.authKeys?.web ?? "",
      name: session.segments[0].name,
      from: span.from,
      to: span.to,
      fileName: suggestedClipName(session),
    });
  } catch (failure) {
    showStatus(`Could not export the clip: ${errorText(failure)}`, true);
    appendLog(`Could not export a clip of recording ${session.start}: ${errorText(failure)}`, "error");
    return;
  }
  if (started?.cancelled) return;
  setRunning({ id: started.id, file: started.file, start: session.start });
  showStatus(`Exporting the clip to ${started.file}…`, false);
}

function applyProgress(event) {
  if (!running || event?.id !== running.id) return;
  if (event.state === "running") {
    const total = Number(event.total);
    const share = total > 0 ? ` (${Math.min(100, Math.floor((event.bytes / total) * 100))}%)` : "";
    showStatus(`Exporting the clip to ${running.file}: ${formatMegabytes(event.bytes)}${share}`, false);
    return;
  }
  const { file, start } = running;
  setRunning(null);
  if (event.state === "done") {
    showStatus(`Exported the clip to ${file}.`, false);
    appendLog(`Exported a clip of recording ${start} to ${file} (${event.bytes} bytes).`, "notice");
  } else if (event.state === "cancelled") {
    showStatus("The export was cancelled.", false);
  } else {
    showStatus(`Could not export the clip: ${event.error}`, true);
    appendLog(`Could not export a clip of recording ${start}: ${event.error}`, "error");
  }
}

function cancelExport() {
  if (running) invoke("cancel_clip_export", { id: running.id }).catch(() => {});
}

export function attachClipExportHandlers() {
  listen("clip-export", applyProgress);
  byId("recording-export-form").addEventListener("submit", acceptSpan);
  byId("recording-export-cancel-dialog").addEventListener("click", () => closeSpanDialog(null));
  byId("recordings-export-cancel").addEventListener("click", cancelExport);
  const dialog = byId("recording-export-dialog");
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    closeSpanDialog(null);
  });
  dialog.addEventListener("close", () => {
    if (pendingChoice) closeSpanDialog(null);
  });
}
