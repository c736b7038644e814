// The recordings view: the sessions on disk, newest first, with their totals, the folder
// button, playing a session, exporting a clip of one, and deleting one after a confirmation.

import { errorText, invoke } from "./bridge.js";
import { attachClipExportHandlers, exportClip, exportRunning } from "./clip_export.js";
import { appendLog } from "./log.js";
import { committedStorageSettings } from "./settings.js";
import { SessionPlayer } from "./recording_player.js";
import { byId } from "./state.js";
import { formatGigabytes, refreshStorage } from "./status.js";

const startFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "medium" });
const timeFormat = new Intl.DateTimeFormat(undefined, { timeStyle: "medium" });

// The sessions of the last answer, and its text, so that a poll with nothing new leaves
// the list (and the focus inside it) alone.
let shownSessions = [];
let shownAnswerText = null;
let pendingDeletion = null;
let player = null;
// The start of the session in the player, kept selected across refreshes.
let selectedStart = null;

export function recordingsShown() {
  return !byId("recordings-view").hidden;
}

// h:mm:ss, the hours as many as there are.
export function formatClock(seconds) {
  const whole = Math.max(0, Math.floor(Number(seconds) || 0));
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const rest = whole % 60;
  return `${hours}:${String(minutes).padStart(2, "0")}:${String(rest).padStart(2, "0")}`;
}

export function refreshRecordings() {
  return invoke("list_recordings", { settings: committedStorageSettings() }).then(renderRecordings, renderRecordingsFailure);
}

// Only while the view is open: a closed view has nothing to keep up to date.
export function refreshRecordingsIfShown() {
  return recordingsShown() ? refreshRecordings() : Promise.resolve();
}

function renderRecordingsFailure(failure) {
  const error = byId("recordings-error");
  error.textContent = `Error: ${errorText(failure)}`;
  error.hidden = false;
}

function renderTotals(sessions) {
  let seconds = 0;
  let bytes = 0;
  for (const session of sessions) {
    seconds += Number(session.duration) || 0;
    bytes += Number(session.bytes) || 0;
  }
  const count = sessions.length;
  byId("recordings-totals").textContent =
    `${count} recording${count === 1 ? "" : "s"}, ${formatClock(seconds)}, ${formatGigabytes(bytes)}`;
}

function makeItem(session) {
  const item = document.createElement("li");
  item.className = "recording-item";
  item.dataset.start = session.start;
  item.dataset.duration = (Number(session.duration) || 0).toFixed(3);
  item.dataset.files = String(session.segments.length);

  const play = document.createElement("button");
  play.type = "button";
  play.className = "recording-play";
  const when = document.createElement("span");
  when.className = "recording-start";
  when.textContent = startFormat.format(new Date(session.startMs));
  const length = document.createElement("span");
  length.className = "recording-duration";
  length.textContent = formatClock(session.duration);
  const size = document.createElement("span");
  size.className = "recording-size";
  size.textContent = formatGigabytes(session.bytes);
  play.append(when, length, size);
  if (session.recording) {
    const badge = document.createElement("span");
    badge.className = "recording-badge";
    badge.textContent = "Recording";
    play.append(badge);
  }

  const clip = document.createElement("button");
  clip.type = "button";
  clip.className = "recording-export";
  clip.textContent = "Export clip";
  clip.disabled = exportRunning();

  const remove = document.createElement("button");
  remove.type = "button";
  remove.className = "recording-delete";
  remove.textContent = "Delete";
  if (session.recording) {
    remove.disabled = true;
    remove.title = "Still being written: it can be deleted once the recording has ended.";
  }
  if (session.start === selectedStart) {
    item.classList.add("is-selected");
    play.setAttribute("aria-current", "true");
  }
  const actions = document.createElement("div");
  actions.className = "recording-actions";
  actions.append(clip, remove);
  item.append(play, actions);
  return item;
}

// Where the focus was inside the list: the session and which of its buttons.
function focusedPlace() {
  const focused = document.activeElement;
  const item = focused?.closest?.(".recording-item");
  if (!item) return null;
  return { start: item.dataset.start, className: focused.className };
}

function restoreFocus(place) {
  if (!place) return;
  for (const item of byId("recordings-list").children) {
    if (item.dataset.start !== place.start) continue;
    item.querySelector(`.${place.className.split(" ")[0]}`)?.focus();
  }
}

function renderRecordings(answer) {
  byId("recordings-error").hidden = true;
  const sessions = Array.isArray(answer?.sessions) ? answer.sessions : [];
  const answerText = JSON.stringify(answer);
  if (answerText === shownAnswerText) return;
  shownAnswerText = answerText;
  shownSessions = sessions;
  renderTotals(sessions);
  const empty = byId("recordings-empty");
  empty.hidden = sessions.length > 0;
  empty.textContent =
    `Recordings will appear in ${answer?.directory ?? "the recordings directory"}. ` +
    "Start the server and send video from the Xelvo Recorder to record.";
  const place = focusedPlace();
  byId("recordings-list").replaceChildren(...sessions.map(makeItem));
  restoreFocus(place);
}

function sessionOf(item) {
  return shownSessions.find((session) => session.start === item.dataset.start) ?? null;
}

function showPlayerLine(text, isError) {
  const line = byId("recordings-now-playing");
  line.textContent = text;
  line.classList.toggle("storage-error", isError);
}

function playSession(item) {
  const session = sessionOf(item);
  if (!session) return;
  selectedStart = session.start;
  for (const other of byId("recordings-list").children) {
    const selected = other === item;
    other.classList.toggle("is-selected", selected);
    const button = other.querySelector(".recording-play");
    if (selected) button.setAttribute("aria-current", "true");
    else button.removeAttribute("aria-current");
  }
  const shown = startFormat.format(new Date(session.startMs));
  // The player takes the segments as they are when it opens them; a session still being
  // recorded says so, and selecting it again plays on to what has been recorded since.
  showPlayerLine(
    session.recording
      ? `Playing the recording of ${shown} as recorded up to ${timeFormat.format(new Date())}; ` +
          "it is still being recorded, select it again to see more."
      : `Playing the recording of ${shown}.`,
    false,
  );
  player.play(session).catch((failure) => showPlayerLine(`Could not play the recording: ${errorText(failure)}`, true));
}

function confirmDeletion(session) {
  if (pendingDeletion) closeDeletion(false);
  byId("recording-delete-detail").textContent =
    `${startFormat.format(new Date(session.startMs))}, ${formatClock(session.duration)}, ${formatGigabytes(session.bytes)}`;
  return new Promise((resolve) => {
    pendingDeletion = resolve;
    byId("recording-delete-dialog").showModal();
  });
}

function closeDeletion(answer) {
  const resolve = pendingDeletion;
  pendingDeletion = null;
  const dialog = byId("recording-delete-dialog");
  if (dialog.open) dialog.close();
  if (resolve) resolve(answer);
}

async function deleteSession(item) {
  const session = sessionOf(item);
  if (!session || !(await confirmDeletion(session))) return;
  try {
    const deleted = await invoke("delete_recording", {
      settings: committedStorageSettings(),
      name: session.segments[0].name,
    });
    appendLog(`Deleted recording ${deleted.start} (${deleted.files} file(s), ${deleted.bytes} bytes).`, "notice");
    if (player.session?.start === session.start) {
      player.stop();
      selectedStart = null;
      showPlayerLine("Select a recording to play it.", false);
    }
  } catch (failure) {
    appendLog(`Could not delete recording ${session.start}: ${errorText(failure)}`, "error");
  }
  refreshRecordings();
  refreshStorage();
}

function exportSession(item) {
  const session = sessionOf(item);
  if (session) exportClip(session, startFormat.format(new Date(session.startMs)));
}

function openFolder() {
  invoke("open_recordings_folder", { settings: committedStorageSettings() }).then(
    () => {},
    (failure) => renderRecordingsFailure(failure),
  );
}

// Up and Down move between the sessions, Home and End to the first and last, keeping the
// column (play, export or delete) the focus was in.
function moveBetweenItems(event) {
  const keys = ["ArrowUp", "ArrowDown", "Home", "End"];
  if (!keys.includes(event.key)) return;
  const item = event.target.closest(".recording-item");
  if (!item) return;
  const items = [...byId("recordings-list").children];
  const current = items.indexOf(item);
  const target = {
    ArrowUp: Math.max(current - 1, 0),
    ArrowDown: Math.min(current + 1, items.length - 1),
    Home: 0,
    End: items.length - 1,
  }[event.key];
  event.preventDefault();
  const column =
    [".recording-export", ".recording-delete"].find((name) => event.target.matches(name)) ?? ".recording-play";
  const next = items[target].querySelector(column);
  (next.disabled ? items[target].querySelector(".recording-play") : next).focus();
}

export function attachRecordingHandlers() {
  player = new SessionPlayer(byId("recordings-player"), (text) => showPlayerLine(text, true));
  const list = byId("recordings-list");
  list.addEventListener("click", (event) => {
    const button = event.target.closest("button");
    const item = button?.closest(".recording-item");
    if (!item) return;
    if (button.classList.contains("recording-delete")) deleteSession(item);
    if (button.classList.contains("recording-export")) exportSession(item);
    if (button.classList.contains("recording-play")) playSession(item);
  });
  list.addEventListener("keydown", moveBetweenItems);
  attachClipExportHandlers();
  byId("recordings-open-folder").addEventListener("click", openFolder);
  byId("recording-delete-cancel").addEventListener("click", () => closeDeletion(false));
  byId("recording-delete-accept").addEventListener("click", () => closeDeletion(true));
  const dialog = byId("recording-delete-dialog");
  dialog.addEventListener("cancel", (event) => {
    event.preventDefault();
    closeDeletion(false);
  });
  dialog.addEventListener("close", () => {
    if (pendingDeletion) closeDeletion(false);
  });
}
