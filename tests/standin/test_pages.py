"""The pages and scripts the stand-in serves on its WebRTC port, in headless Chromium: the
publish page publishes the fake camera, the read page plays it after asking for credentials,
and a website on another origin uses reader.js and publisher.js. Everything runs in a network
namespace of its own that has nothing but loopback."""

import os
import sys
import unittest

from devtools import DevToolsBrowser
from standin_support import Browser, run_inside_loopback_namespace, wait_for
from test_webrtc import MEDIA_WAIT, WebRtcTest

SCRIPTS_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripts_page.html")


class PagesTest(WebRtcTest):
    page = SCRIPTS_PAGE

    def open(self, target):
        browser = DevToolsBrowser(f"http://127.0.0.1:{self.webrtc_port}{target}", self.dir)
        self.browsers.append(browser)
        return browser

    def test_the_publish_page_publishes_and_the_read_page_plays_it_after_asking_for_credentials(
            self):
        publish = self.open("/dozuzuz/publish?user=extension&pass=extension-password")
        publish.wait("document.getElementById('camera').options.length > 1 && "
                     "document.getElementById('microphone').options.length > 1 && "
                     "[...document.getElementById('video-codec').options].map(o => o.value)",
                     "the devices and codecs listed", MEDIA_WAIT)
        self.assertEqual(publish.evaluate(
            "[...document.getElementById('audio-codec').options].map(o => o.value)"), ["opus"])
        publish.evaluate("document.getElementById('video-codec').value = 'h264';"
                         "document.getElementById('publish').click()")
        publish.wait("document.getElementById('state').textContent === 'Live'",
                     "the publish page live", MEDIA_WAIT)
        self.wait_status(True, 0, "the path online")

        # Without the trailing slash, and without credentials: redirected, then asked.
        read = self.open("/dozuzuz")
        read.wait("!document.getElementById('login').hidden", "the credentials form",
                  MEDIA_WAIT)
        self.assertEqual(read.evaluate("location.pathname"), "/dozuzuz/")
        self.assertEqual(read.evaluate("[document.getElementById('login-error').textContent, "
                                       "document.getElementById('video').controls]"), ["", False])
        sign_in = ("document.getElementById('user').value = 'web';"
                   "document.getElementById('pass').value = '{}';"
                   "document.getElementById('login').requestSubmit()")
        read.evaluate(sign_in.format("wrong"))
        read.wait("!document.getElementById('login').hidden && "
                  "document.getElementById('login-error').textContent", "the form again",
                  MEDIA_WAIT)
        self.assertEqual(read.evaluate("document.getElementById('login-error').textContent"),
                         "Wrong username or password.")
        read.evaluate(sign_in.format("web-password"))
        video = "document.getElementById('video')"
        read.wait(f"{video}.videoWidth > 0 && {video}.currentTime > 0", "the video playing",
                  MEDIA_WAIT)
        self.assertTrue(read.evaluate("document.getElementById('login').hidden"))
        self.assertEqual(read.evaluate(f"[{video}.muted, {video}.controls, {video}.autoplay, "
                                       f"{video}.paused, document.getElementById('message')"
                                       ".textContent]"), [True, True, True, False, ""])
        started = read.evaluate(f"{video}.currentTime")
        read.wait(f"{video}.currentTime >= {started + 5}", "five seconds played", MEDIA_WAIT)
        self.assertGreater(read.evaluate(f"{video}.videoHeight"), 0)
        self.assertEqual(self.path_status(), (True, 1))

        publish.evaluate("document.getElementById('stop').click()")
        self.wait_status(False, 0, "the path offline after Stop")
        self.assertIsNone(self.standin.process.poll())

    def test_a_website_on_another_origin_reads_and_publishes_with_the_scripts(self):
        base = f"http://127.0.0.1:{self.webrtc_port}/dozuzuz/"
        browser = Browser(f"http://127.0.0.1:{self.pages.port}/?base={base}"
                          "&publisher=extension:extension-password&reader=web:web-password",
                          self.dir)
        self.browsers.append(browser)
        loaded = wait_for(lambda: self.pages.find("site", "loaded"), "the scripts loaded",
                          timeout=MEDIA_WAIT)[0]
        self.assertEqual((loaded["reader"], loaded["publisher"]), ("function", "function"))
        wait_for(lambda: self.pages.find("site", "connected"), "the publisher connected",
                 timeout=MEDIA_WAIT)
        self.wait_status(True, 0, "the path online")
        # A refused reader tells its page, and tries again 2 s later, until closed.
        refused = self.pages.find("site", "refused")
        self.assertGreaterEqual(len(refused), 2, refused)
        self.assertEqual({r["message"] for r in refused}, {"authentication error"})
        pauses = [later["time"] - earlier["time"] for earlier, later in zip(refused, refused[1:])]
        self.assertTrue(all(pause >= 1900 for pause in pauses), pauses)

        frames = wait_for(lambda: self.pages.find("site", "frames"), "90 frames shown",
                          timeout=MEDIA_WAIT)[0]
        self.assertEqual((frames["width"], frames["height"]), (320, 240))
        wait_for(lambda: self.pages.find("site", "reader closed"), "the reader closed",
                 timeout=MEDIA_WAIT)
        self.wait_status(True, 0, "the reader gone")
        wait_for(lambda: self.pages.find("site", "publisher closed"), "the publisher closed",
                 timeout=MEDIA_WAIT)
        self.wait_status(False, 0, "the path offline")
        self.assertEqual(self.pages.find("site", "error"), [])
        self.assertEqual(self.pages.find("site", "publisher error"), [])


if __name__ == "__main__":
    run_inside_loopback_namespace([os.path.abspath(__file__), *sys.argv[1:]], skip_without=False)
    unittest.main(verbosity=2)
