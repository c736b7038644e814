"""Recorded playback from a website: headless Chromium, on a page served from another
loopback port than the playback server, lists the recordings with the web key, fetches a
window across two segments in each format and plays it. Runs in a network namespace of its
own that has nothing but loopback, and fails where none can be made."""

import os
import sys
import unittest

from standin_support import (Browser, PageServer, StandIn, TempDir, basic_key, free_port,
                             generated_config, print_output_of_failure,
                             run_inside_loopback_namespace, wait_for, write_segment)

WEB_KEY = basic_key("web", "web-password")
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "playback_page.html")
# Generous: a loaded 2-core machine decodes in a headless browser.
PLAY_WAIT = 90.0


class PlaybackBrowserTest(unittest.TestCase):
    def setUp(self):
        self.dir_context = TempDir()
        self.dir = self.dir_context.__enter__()
        api_port, self.playback_port, webrtc_port = free_port(), free_port(), free_port()
        output = os.path.join(self.dir, "Videos")
        folder = os.path.join(output, "dozuzuz")
        os.makedirs(folder)
        # Two consecutive 2-second segments, as the recorder leaves them at a split: each with
        # the bit rate the muxer measured from its own media.
        write_segment(os.path.join(folder, "2026-03-04_10-11-12-000000.mp4"), 60)
        write_segment(os.path.join(folder, "2026-03-04_10-11-14-000000.mp4"), 60,
                      average_bit_rate=654_321)
        self.standin = StandIn(generated_config(api_port, self.playback_port, webrtc_port, output),
                               self.dir)
        self.standin.wait_listening(self.playback_port)
        self.pages = PageServer(PAGE)
        self.browser = None

    def tearDown(self):
        if self.browser:
            self.browser.kill()
        self.pages.close()
        self.standin.kill()
        print_output_of_failure(self, self.standin, self.pages)
        self.dir_context.__exit__(None, None, None)

    def test_a_page_on_another_origin_lists_and_plays_a_window(self):
        self.assertNotEqual(self.pages.port, self.playback_port)
        query = (f"base=http://127.0.0.1:{self.playback_port}&key={WEB_KEY}&path=dozuzuz"
                 "&offset=1.5&duration=1.5")
        self.browser = Browser(f"http://127.0.0.1:{self.pages.port}/?{query}", self.dir)
        wait_for(lambda: len(self.pages.find("play", "played")) == 2 or
                 self.pages.find("play", "error"), "both windows played", timeout=PLAY_WAIT)
        self.assertEqual(self.pages.find("play", "error"), [])

        # The page could read the refusal, so the refusal carries the CORS headers too.
        self.assertEqual(self.pages.find("play", "refused")[0]["status"], 401)
        listed = self.pages.find("play", "list")[0]
        self.assertEqual(listed["status"], 200)
        self.assertEqual(len(listed["entries"]), 1, listed)
        self.assertAlmostEqual(listed["entries"][0]["duration"], 4.0, places=3)
        for fetched in self.pages.find("play", "fetched"):
            self.assertEqual(fetched["status"], 200, fetched)
            self.assertGreater(fetched["size"], 10000, fetched)
        for played in self.pages.find("play", "played"):
            with self.subTest(played["format"]):
                self.assertGreaterEqual(played["frames"], 15)
                self.assertGreater(played["currentTime"], 0.3)
                self.assertAlmostEqual(played["duration"], 1.5, delta=1 / 30)


if __name__ == "__main__":
    run_inside_loopback_namespace([os.path.abspath(__file__), *sys.argv[1:]], skip_without=False)
    unittest.main(verbosity=2)
