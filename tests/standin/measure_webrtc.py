"""Prints figures of the stand-in under one browser publisher and one browser reader for 25
seconds, with 3-second segments: time to the first recorded frame, CPU time, peak memory,
bytes and segment lengths by ffprobe. A measurement, not a test: it asserts nothing.
Run: STANDIN_BINARY=<build>/app/shell/resources/mediamtx STANDIN_TEMPLATE=resources/mediamtx.yml \
     /usr/bin/python3 tests/standin/measure_webrtc.py"""

import glob
import os
import shutil
import sys
import time
import urllib.parse

from standin_support import (Browser, PageServer, StandIn, basic_key, ffprobe_duration,
                             free_port, generated_config, run_inside_loopback_namespace,
                             tempfile, wait_for)

SECONDS = 25


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main():
    run_inside_loopback_namespace([os.path.abspath(__file__), *sys.argv[1:]])
    workdir = tempfile.mkdtemp(prefix="standin-measure-")
    output = os.path.join(workdir, "Videos")
    os.makedirs(output)
    api, playback, webrtc = free_port(), free_port(), free_port()
    standin = StandIn(generated_config(api, playback, webrtc, output, segment="3s"), workdir)
    standin.wait_listening(webrtc)
    pages = PageServer(os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "webrtc_page.html"))
    browsers = []
    for role, key in (("publish", basic_key("extension", "extension-password")),
                      ("read", basic_key("web", "web-password"))):
        query = urllib.parse.urlencode({"role": role, "key": key, "seconds": 0,
                                        "url": f"http://127.0.0.1:{webrtc}/dozuzuz/"
                                               + ("whip" if role == "publish" else "whep")})
        if role == "read":
            wait_for(lambda: any("is online" in line for line in standin.stdout_lines),
                     "the publisher", timeout=90)
        browsers.append(Browser(f"http://127.0.0.1:{pages.port}/?{query}", workdir))
        if role == "publish":
            posted = time.monotonic()
            wait_for(lambda: any("recording segment" in line for line in standin.stdout_lines),
                     "the first recorded frame", timeout=90)
            first_frame = time.monotonic() - posted
    start_cpu = cpu_seconds(standin.process.pid)
    time.sleep(SECONDS)
    cpu = cpu_seconds(standin.process.pid) - start_cpu
    rss = peak_rss_kib(standin.process.pid)
    for browser in browsers:
        browser.kill()
    standin.terminate()
    pages.close()
    files = sorted(glob.glob(os.path.join(output, "dozuzuz", "*.mp4")))
    total = sum(os.path.getsize(path) for path in files)
    lengths = [ffprobe_duration(path) for path in files]
    print(f"first recorded frame after the browser started publishing: {first_frame:.2f} s")
    print(f"stand-in CPU time over {SECONDS} s with one publisher and one reader: {cpu:.2f} s")
    print(f"stand-in peak resident memory: {rss / 1024:.1f} MiB")
    print(f"recorded: {len(files)} files, {total / 1e6:.2f} MB")
    print("segment lengths by ffprobe (s): " + ", ".join(f"{length:.3f}" for length in lengths))
    shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
