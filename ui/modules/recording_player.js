// Plays one recording session in the view's video element as one timeline: Media Source
// Extensions fed with ranged reads of the shell's /recordings/<name> files, each segment
// placed at its offset in the session, so that playing runs on from one segment into the next
// and seeking works anywhere in the session.

// Bytes asked for per read: the shell answers at most a few megabytes per range anyway.
const chunkBytes = 4 * 1024 * 1024;
// Media kept behind the playing position and read ahead of it; the rest is dropped, so that
// an hours-long session never sits in memory whole.
const keptBehindSeconds = 30;
const readAheadSeconds = 60;
// A hole in the buffered media no longer than this is stepped over: a track that starts a
// little after its segment, or a segment that starts a little after the previous one ended,
// leaves such holes, and WebKit's player waits in front of one for ever.
const largestSkippedGapSeconds = 3;
const gapCheckMs = 250;
// What the source buffer is declared as; the media engine reads the real codecs from the
// files' own headers.
const candidateTypes = [
  'video/mp4; codecs="avc1.640028,opus"',
  'video/mp4; codecs="avc1.42E01F,opus"',
  'video/mp4; codecs="avc1.640028,mp4a.40.2"',
  "video/mp4",
];

export function recordingUrl(name) {
  return `/recordings/${encodeURIComponent(name)}`;
}

function waitForEvent(target, name) {
  return new Promise((resolve) => target.addEventListener(name, resolve, { once: true }));
}

export class SessionPlayer {
  #video;
  #session = null;
  #mediaSource = null;
  #buffer = null;
  // Each reading run has its own number; a seek elsewhere starts a new one, and the old run
  // stops at its next step.
  #run = 0;
  #onError;

  constructor(video, onError) {
    this.#video = video;
    this.#onError = onError;
    video.addEventListener("seeking", () => this.#seekTo(video.currentTime));
    video.addEventListener("timeupdate", () => this.#wake?.());
  }

  #wake = null;
  #gapTimer = null;

  // Moves the playing position over a hole to the next buffered range when it is stuck in
  // front of one, close enough.
  #skipGap() {
    const video = this.#video;
    if (video.paused || video.seeking || video.readyState >= HTMLMediaElement.HAVE_FUTURE_DATA) return;
    const ranges = video.buffered;
    for (let i = 0; i < ranges.length; i++) {
      const start = ranges.start(i);
      if (start > video.currentTime && start - video.currentTime <= largestSkippedGapSeconds) {
        video.currentTime = start;
        return;
      }
    }
  }

  get session() {
    return this.#session;
  }

  async play(session) {
    this.stop();
    this.#session = session;
    const mediaSource = new MediaSource();
    this.#mediaSource = mediaSource;
    this.#video.src = URL.createObjectURL(mediaSource);
    await waitForEvent(mediaSource, "sourceopen");
    if (this.#mediaSource !== mediaSource) return;
    URL.revokeObjectURL(this.#video.src);
    const type = candidateTypes.find((candidate) => MediaSource.isTypeSupported(candidate));
    if (!type) {
      this.#onError("This system cannot play MP4 video.");
      return;
    }
    this.#buffer = mediaSource.addSourceBuffer(type);
    this.#buffer.mode = "sequence";
    const last = session.segments.at(-1);
    mediaSource.duration = Math.max(Number(session.duration) || 0, Number(last.offset) + Number(last.duration)) || 0.001;
    this.#readFrom(0);
    this.#gapTimer = setInterval(() => this.#skipGap(), gapCheckMs);
    this.#video.play().catch(() => {});
  }

  stop() {
    clearInterval(this.#gapTimer);
    this.#gapTimer = null;
    this.#run++;
    this.#session = null;
    this.#buffer = null;
    this.#mediaSource = null;
    this.#video.removeAttribute("src");
    this.#video.load();
  }

  #buffered(time) {
    const ranges = this.#video.buffered;
    for (let i = 0; i < ranges.length; i++) {
      if (time >= ranges.start(i) && time < ranges.end(i)) return ranges.end(i);
    }
    return null;
  }

  #seekTo(time) {
    if (!this.#session || this.#buffered(time) !== null) return;
    const segments = this.#session.segments;
    let index = segments.findIndex((segment) => time < Number(segment.offset) + Number(segment.duration));
    if (index < 0) index = segments.length - 1;
    this.#readFrom(index);
  }

  async #append(bytes, run) {
    const buffer = this.#buffer;
    const behind = this.#video.currentTime - keptBehindSeconds;
    if (behind > 0 && buffer.buffered.length > 0 && buffer.buffered.start(0) < behind) {
      buffer.remove(0, behind);
      await waitForEvent(buffer, "updateend");
      if (run !== this.#run) return false;
    }
    buffer.appendBuffer(bytes);
    await waitForEvent(buffer, "updateend");
    return run === this.#run;
  }

  // Reads the segments from `index` on, each from its start, waiting while enough lies ahead.
  async #readFrom(index) {
    const run = ++this.#run;
    const buffer = this.#buffer;
    if (!buffer) return;
    try {
      // A run cut short may have left half a box in the parser (or an append going on).
      if (this.#mediaSource.readyState === "open") buffer.abort();
      for (let at = index; at < this.#session.segments.length; at++) {
        const segment = this.#session.segments[at];
        // In sequence mode the offset places the segment's first frame at its session time.
        buffer.timestampOffset = Number(segment.offset);
        for (let start = 0; ; ) {
          while (this.#aheadOfPlaying() > readAheadSeconds) {
            await new Promise((resolve) => (this.#wake = resolve));
            if (run !== this.#run) return;
          }
          const response = await fetch(recordingUrl(segment.name), { headers: { Range: `bytes=${start}-${start + chunkBytes - 1}` } });
          if (run !== this.#run) return;
          if (response.status === 416) break;
          if (!response.ok) throw new Error(`${response.status} ${await response.text()}`);
          const bytes = await response.arrayBuffer();
          if (run !== this.#run) return;
          if (bytes.byteLength === 0) break;
          if (!(await this.#append(bytes, run))) return;
          start += bytes.byteLength;
          const total = Number(/\/(\d+)$/.exec(response.headers.get("content-range") ?? "")?.[1]);
          if (response.status === 200 || (Number.isFinite(total) && start >= total)) break;
        }
      }
      if (run === this.#run && this.#mediaSource?.readyState === "open") this.#mediaSource.endOfStream();
    } catch (failure) {
      if (run === this.#run) this.#onError(`Could not play the recording: ${failure?.message ?? failure}`);
    }
  }

  #aheadOfPlaying() {
    const end = this.#buffered(this.#video.currentTime);
    return end === null ? 0 : end - this.#video.currentTime;
  }
}
