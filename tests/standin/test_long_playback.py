"""A recording of more than a million samples served whole by the link its listing gives, in
both formats, while the stand-in goes on answering other requests and never queues more of
the answer than its bound."""

import json
import os
import re
import subprocess
import unittest
import urllib.request

from standin_support import (StandIn, TempDir, basic_key, ffprobe_duration, free_port,
                             generated_config, mp4_sample_count, one_shot_request,
                             split_answer, wait_for, write_long_recording)

WEB_KEY = basic_key("web", "web-password")
# kMaxQueuedBody of the stand-in: body bytes handed to libsoup and not yet sent, at most.
MAX_QUEUED_BODY = 1024 * 1024
SENT = re.compile(r"sent (\d+) bytes of a streamed answer to \S+, at most (\d+) bytes queued")


class LongRecordingTest(unittest.TestCase):
    def setUp(self):
        self.dir_context = TempDir()
        self.dir = self.dir_context.__enter__()
        self.api_port, self.playback_port, self.webrtc_port = free_port(), free_port(), free_port()
        self.output = os.path.join(self.dir, "Videos")
        config = generated_config(self.api_port, self.playback_port, self.webrtc_port,
                                  self.output)
        # The line saying how much of an answer was queued at most is a debug line.
        config = config.replace("logLevel: info", "logLevel: debug", 1)
        self.standin = StandIn(config, self.dir)
        for port in (self.api_port, self.playback_port):
            self.standin.wait_listening(port)

    def tearDown(self):
        self.standin.kill()
        self.dir_context.__exit__(None, None, None)

    def sent_lines(self):
        return [SENT.search(line) for line in self.standin.stdout_lines if SENT.search(line)]

    def test_a_window_of_over_a_million_samples_is_served_whole_in_both_formats(self):
        _, seconds, samples = write_long_recording(os.path.join(self.output, "dozuzuz"),
                                                   1_000_001)
        self.assertGreater(samples, 1_000_000)
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.playback_port}/list?path=dozuzuz",
            headers={"Authorization": WEB_KEY})
        with urllib.request.urlopen(request, timeout=120) as answer:
            entries = json.loads(answer.read())
        self.assertEqual(len(entries), 1, entries)
        self.assertAlmostEqual(entries[0]["duration"], seconds, places=3)

        for fmt in ("fmp4", "mp4"):
            with self.subTest(format=fmt):
                url = entries[0]["url"] + ("&format=mp4" if fmt == "mp4" else "")
                served = os.path.join(self.dir, f"long.{fmt}")
                request = urllib.request.Request(url, headers={"Authorization": WEB_KEY})
                with urllib.request.urlopen(request, timeout=300) as answer, \
                        open(served, "wb") as file:
                    self.assertEqual(answer.status, 200)
                    file.write(answer.read(64 * 1024))
                    # Half-way through a long answer that its client has stopped reading,
                    # the server answers others.
                    head, _ = split_answer(one_shot_request(self.api_port, "/v3/paths/list",
                                                            WEB_KEY))
                    self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
                    while chunk := answer.read(1024 * 1024):
                        file.write(chunk)
                self.assertAlmostEqual(ffprobe_duration(served), seconds, delta=0.1)
                if fmt == "mp4":
                    frames = subprocess.run(
                        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_frames", "-of", "default=noprint_wrappers=1:nokey=1",
                         served], capture_output=True, text=True, timeout=120, check=True)
                    self.assertEqual(int(frames.stdout), samples)
                else:
                    self.assertEqual(mp4_sample_count(served), samples)
                answers = 1 if fmt == "fmp4" else 2
                wait_for(lambda: len(self.sent_lines()) == answers, "the line of the answer sent")
                sent, most_queued = (int(value) for value in self.sent_lines()[-1].groups())
                self.assertEqual(sent, os.path.getsize(served))
                self.assertLessEqual(most_queued, MAX_QUEUED_BODY)
                os.remove(served)


if __name__ == "__main__":
    unittest.main()
