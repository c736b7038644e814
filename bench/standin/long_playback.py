"""Figures of the stand-in serving one long recording by the link its listing gives: for each
format, the time to the first byte and to the last, the bytes served, and the stand-in's
anonymous resident memory (RssAnon of /proc/<pid>/status, sampled every 20 ms) before and at
its peak while the answer goes out, with the largest queue the stand-in logged and the
longest a control API request waited meanwhile (the main loop held). The
recording is one short real segment of tiny frames linked under the names of consecutive
segments, as in the make-test form, but longer.
Run from the repository after a build:
  python3 bench/standin/long_playback.py [samples, default 3000000] [build directory]
Figures, not a test."""

import json
import os
import re
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SAMPLES = int(sys.argv[1]) if len(sys.argv) > 1 else 3_000_000
BUILD = os.path.abspath(sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "build"))
os.environ.setdefault("STANDIN_BINARY", os.path.join(BUILD, "app/shell/resources/mediamtx"))
os.environ.setdefault("STANDIN_TEMPLATE", os.path.join(ROOT, "resources/mediamtx.yml"))
sys.path.insert(0, os.path.join(ROOT, "tests/standin"))

from standin_support import (StandIn, TempDir, basic_key, free_port,  # noqa: E402
                             generated_config, one_shot_request, write_long_recording)

WEB_KEY = basic_key("web", "web-password")
SENT = re.compile(r"sent (\d+) bytes of a streamed answer to \S+, at most (\d+) bytes queued")


def anonymous_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("RssAnon:"):
                return int(line.split()[1])
    return 0


def slowest_api_answer(api, done):
    """The longest a control API request waited for its answer until `done` is set, in
    seconds: how long the stand-in's main loop was ever held meanwhile."""
    slowest = 0.0
    while not done.is_set():
        began = time.monotonic()
        one_shot_request(api, "/v3/paths/list", WEB_KEY)
        slowest = max(slowest, time.monotonic() - began)
        time.sleep(0.05)
    return slowest


def serve(url, pid, api):
    """(seconds to the first byte, seconds to the last, bytes, peak anonymous KiB, slowest
    control API answer meanwhile)."""
    peak = [anonymous_kib(pid)]
    done = threading.Event()
    slowest = [0.0]

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], anonymous_kib(pid))
            time.sleep(0.02)

    def probe():
        slowest[0] = slowest_api_answer(api, done)

    prober = threading.Thread(target=probe, daemon=True)
    prober.start()

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    began = time.monotonic()
    request = urllib.request.Request(url, headers={"Authorization": WEB_KEY})
    size = 0
    first = None
    with urllib.request.urlopen(request, timeout=3600) as answer:
        while chunk := answer.read(1024 * 1024):
            if first is None:
                first = time.monotonic() - began
            size += len(chunk)
    last = time.monotonic() - began
    done.set()
    watcher.join()
    prober.join()
    return first, last, size, peak[0], slowest[0]


def main():
    with TempDir() as workdir:
        api, playback, webrtc = free_port(), free_port(), free_port()
        output = os.path.join(workdir, "Videos")
        made = time.monotonic()
        segments, seconds, samples = write_long_recording(os.path.join(output, "dozuzuz"),
                                                          SAMPLES)
        made = time.monotonic() - made
        config = generated_config(api, playback, webrtc, output)
        standin = StandIn(config.replace("logLevel: info", "logLevel: debug", 1), workdir)
        try:
            standin.wait_listening(playback)
            standin.wait_listening(api)
            pid = standin.process.pid
            print(f"recording: {segments} segments, {seconds / 3600:.2f} h, {samples} samples "
                  f"(made in {made:.1f} s)")
            request = urllib.request.Request(f"http://127.0.0.1:{playback}/list?path=dozuzuz",
                                             headers={"Authorization": WEB_KEY})
            began = time.monotonic()
            with urllib.request.urlopen(request, timeout=600) as answer:
                entries = json.loads(answer.read())
            print(f"/list: {len(entries)} entry of {entries[0]['duration']:.0f} s in "
                  f"{time.monotonic() - began:.2f} s")
            for fmt in ("fmp4", "mp4"):
                before = anonymous_kib(pid)
                url = entries[0]["url"] + ("&format=mp4" if fmt == "mp4" else "")
                first, last, size, peak, slowest = serve(url, pid, api)
                time.sleep(0.2)
                queued = [SENT.search(line) for line in standin.stdout_lines
                          if SENT.search(line)]
                most = int(queued[-1].group(2)) if queued else -1
                print(f"{fmt}: {size / 1e6:.1f} MB, first byte after {first:.2f} s, last after "
                      f"{last:.2f} s; anonymous resident memory {before / 1024:.1f} MiB before, "
                      f"{peak / 1024:.1f} MiB at most while serving "
                      f"(+{(peak - before) / 1024:.1f} MiB); at most {most} bytes queued; "
                      f"slowest control API answer meanwhile {slowest * 1000:.0f} ms")
        finally:
            standin.kill()


if __name__ == "__main__":
    main()
