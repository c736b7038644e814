// The log view and the switching between the views: the entries kept, the lines on
// screen with their note of earlier lines not shown, and the Logs tab's count of unseen errors.

import { byId } from "./state.js";

// hourCycle rather than hour12: false, which gives some locales (en-US among them) the
// 1-to-24 clock and shows the hour after midnight as 24.
const logTimeFormat = new Intl.DateTimeFormat(undefined, {
  hour: "numeric",
  minute: "numeric",
  second: "numeric",
  hourCycle: "h23",
});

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
export function appendLog(message, kind) {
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

export function renderLog() {
  const lines = document.createDocumentFragment();
  if (omittedLogCount > 0) lines.append(makeOmittedLogNote());
  let number = omittedLogCount;
  for (const entry of logEntries) logChunkFor(lines, number++).append(makeLogLine(entry));
  byId("log-output").replaceChildren(lines);
  scrollLogToEnd();
}

export function clearLog() {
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

// Called with the view's name each time a view is shown.
const viewShownHandlers = [];

export function whenViewShown(handler) {
  viewShownHandlers.push(handler);
}

export function showView(view) {
  for (const panel of document.querySelectorAll('[role="tabpanel"]')) panel.hidden = panel.id !== `${view}-view`;
  for (const tab of document.querySelectorAll(".tab-button")) {
    const active = tab.dataset.view === view;
    tab.classList.toggle("is-active", active);
    tab.setAttribute("aria-selected", String(active));
    // Only the active tab is in the tab order; the arrow keys move between the tabs.
    tab.tabIndex = active ? 0 : -1;
  }
  // A view opens at its top, not at the scroll position the other view had.
  window.scrollTo(0, 0);
  for (const handler of viewShownHandlers) handler(view);
  if (view !== "logs") return;
  unseenErrorCount = 0;
  renderLogsBadge();
  renderLog();
}

// The keys of the usual tabs pattern: Left and Right to the previous and next tab
// (wrapping round), Home and End to the first and last; the tab reached is shown.
export function moveBetweenTabs(event) {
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


export function applyLogEvent(payload) {
  appendLog(payload?.message ?? "", payload?.kind);
}

// Lines the shell dropped while the page was too busy to take them. They are newer than
// every line on screen, so those are no longer the most recent ones: the view starts anew
// after them, the count of all lines before it in its note.
export function applyLogDropped(count) {
  const dropped = Number(count);
  if (!Number.isSafeInteger(dropped) || dropped <= 0) return;
  omittedLogCount += logEntries.length + dropped;
  logEntries.clear();
  renderLog();
}
