"""The stand-in recording onto a disk that fills: headless Chromium publishes over WHIP into a
small tmpfs that the test then fills to the last byte. The write failure is logged once, a
reader goes on receiving the live stream, the segment that failed ends at its last complete
fragment, and once space is freed a new segment starts and grows. The test runs as root in
a mount and network namespace of its own (nothing but loopback, nothing mounted outside);
where that is not permitted it fails."""

import os
import re
import subprocess
import sys
import unittest

from standin_support import (box_layout, ffprobe_duration, panel_duration,
                             run_inside_loopback_namespace, wait_for)
from test_webrtc import EXTENSION_KEY, MEDIA_WAIT, WEB_KEY, WebRtcTest

# Room for a few seconds of the test camera's video; the test fills the rest itself.
DISK_BYTES = 8 * 1024 * 1024
# The line the stand-in logs when a segment cannot be written, in the media server's form.
WRITE_FAILED = re.compile(
    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ERR \[path dozuzuz\] \[recorder\] "
    r"write (\S+\.mp4): no space left on device$")


def fill(folder):
    """Writes a file into `folder` until the file system has no byte left; returns its path."""
    filler = os.path.join(folder, "filler")
    with open(filler, "wb", buffering=0) as out:
        block = b"\0" * 65536
        while True:
            try:
                out.write(block)
            except OSError as error:
                if error.errno != 28:  # ENOSPC
                    raise
                if len(block) == 1:
                    return filler
                block = block[:len(block) // 2]


class FullDiskTest(WebRtcTest):
    def setUp(self):
        super().setUp()
        # The stand-in opens the folder only once it records. Fails rather than skips: a test
        # that cannot mount its small disk shows nothing.
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK_BYTES},mode=0755",
                        "xelvo-test", self.output], check=True, timeout=30)

    def tearDown(self):
        subprocess.run(["umount", "-l", self.output], timeout=30)
        super().tearDown()

    def lines(self, text):
        return [line for line in self.standin.stdout_lines if text in line]

    def frames_read(self):
        return max((r["frames"] for r in self.pages.find("read", "frames")), default=0)

    def wait_growing(self, path, what):
        size = os.path.getsize(path)
        wait_for(lambda: os.path.getsize(path) > size, what, timeout=MEDIA_WAIT)

    def test_a_full_disk_ends_the_segment_the_stream_goes_on_and_recording_resumes(self):
        self.open_page("publish", EXTENSION_KEY)
        wait_for(lambda: self.recordings(), "the first segment", timeout=MEDIA_WAIT)
        first = self.recordings()[0]
        self.open_page("read", WEB_KEY)
        # A few fragments in the file, so that the one that fails is not its first.
        for _ in range(2):
            self.wait_growing(first, "the segment growing")
        wait_for(lambda: self.frames_read() >= 30, "the reader decoding frames",
                 timeout=MEDIA_WAIT)

        filler = fill(self.output)
        failure = wait_for(lambda: [m for m in map(WRITE_FAILED.match, self.standin.stdout_lines)
                                    if m], "the write failure logged", timeout=MEDIA_WAIT)
        self.assertEqual(failure[0].group(1), first)
        wait_for(lambda: self.lines("segment closed " + first), "the failed segment closed",
                 timeout=MEDIA_WAIT)
        size = os.path.getsize(first)

        # The live stream goes on for the reader while the disk stays nearly full: four
        # seconds of frames, past the keyframes the path asks for every two. A megabyte freed
        # would hold a new segment's first fragments, but not the room it waits for.
        os.truncate(filler, os.path.getsize(filler) - 1024 * 1024)
        frames = self.frames_read()
        wait_for(lambda: self.frames_read() >= frames + 120, "the reader still decoding frames",
                 timeout=MEDIA_WAIT)
        self.assertEqual(self.recordings(), [first])
        self.assertEqual(os.path.getsize(first), size)

        os.remove(filler)
        wait_for(lambda: len(self.recordings()) == 2, "a new segment once space is free",
                 timeout=MEDIA_WAIT)
        second = self.recordings()[1]
        self.wait_growing(second, "the new segment growing")
        self.wait_growing(second, "the new segment still growing")
        self.assertEqual(len(self.lines("no space left on device")), 1,
                         "one failure, one line")
        self.assertEqual(self.standin.terminate(), 0)
        self.assertEqual(self.lines("did not close in time"), [])

        # The failed segment plays to its last complete fragment: every box whole, the
        # panel's measure and FFmpeg's agree, and decoding it finds no fault.
        self.assertEqual(os.path.getsize(first), size)
        layout = box_layout(first)
        self.assertEqual(layout[:2], ["ftyp", "moov"])
        self.assertEqual(layout[2:], ["moof", "mdat"] * ((len(layout) - 2) // 2))
        self.assertGreaterEqual(len(layout), 6)
        measured = panel_duration(first)
        self.assertGreater(measured, 1.0)
        self.assertAlmostEqual(measured, ffprobe_duration(first), delta=0.1)
        counted = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames",
             "-count_packets", "-show_entries", "stream=nb_read_frames,nb_read_packets",
             "-of", "csv=p=0", first], capture_output=True, text=True, timeout=120)
        self.assertEqual(counted.stderr, "")
        frames, packets = map(int, counted.stdout.strip().split(","))
        self.assertEqual(frames, packets)
        self.assertGreaterEqual(frames, 30)
        self.assertGreater(panel_duration(second), 1.0)


if __name__ == "__main__":
    run_inside_loopback_namespace([os.path.abspath(__file__), *sys.argv[1:]], skip_without=False,
                                  own_mounts=True)
    unittest.main(verbosity=2)
