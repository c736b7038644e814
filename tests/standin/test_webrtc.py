"""The stand-in's WebRTC side with real browsers: headless Chromium publishes over WHIP and
reads over WHEP, the control API follows, and the recordings are real fragmented MP4 files.
Everything runs in a network namespace of its own that has nothing but loopback."""

import glob
import json
import os
import resource
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from standin_support import (Browser, PUBLISH_OFFER, PageServer, StandIn, TCP_CLOSE_WAIT,
                             TempDir, basic_key, box_layout, ffprobe_duration, free_port,
                             generated_config, one_shot_request, panel_duration,
                             print_output_of_failure, run_inside_loopback_namespace,
                             split_answer, tcp_connections, wait_for)

WEB_KEY = basic_key("web", "web-password")
EXTENSION_KEY = basic_key("extension", "extension-password")
PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "webrtc_page.html")
# Generous: a loaded 2-core machine runs two browsers and a transcoding-free server.
MEDIA_WAIT = 90.0


class WebRtcTest(unittest.TestCase):
    segment = "1h"
    record = True
    log_level = "info"
    # The client page the page server serves.
    page = PAGE

    def setUp(self):
        self.dir_context = TempDir()
        self.dir = self.dir_context.__enter__()
        self.api_port, self.playback_port, self.webrtc_port = free_port(), free_port(), free_port()
        self.output = os.path.join(self.dir, "Videos")
        os.makedirs(self.output)
        config = generated_config(self.api_port, self.playback_port, self.webrtc_port,
                                  self.output, segment=self.segment)
        if not self.record:
            config = config.replace("record: true", "record: false")
        config = config.replace("logLevel: info", f"logLevel: {self.log_level}", 1)
        self.standin = StandIn(config, self.dir)
        for port in (self.api_port, self.playback_port, self.webrtc_port):
            self.standin.wait_listening(port)
        self.pages = PageServer(self.page)
        self.browsers = []

    def tearDown(self):
        for browser in self.browsers:
            browser.kill()
        self.pages.close()
        self.standin.kill()
        print_output_of_failure(self, self.standin, self.pages)
        self.dir_context.__exit__(None, None, None)

    # --- helpers ---

    def endpoint(self, kind):
        return f"http://127.0.0.1:{self.webrtc_port}/dozuzuz/{kind}"

    def open_page(self, role, key, seconds=0, leave="delete", codec="", audio=True, cycles=0,
                  order="video,audio"):
        query = urllib.parse.urlencode({
            "role": role, "key": key, "seconds": seconds, "leave": leave, "codec": codec,
            "audio": int(audio), "cycles": cycles, "order": order,
            "url": self.endpoint("whip" if role == "publish" else "whep")})
        browser = Browser(f"http://127.0.0.1:{self.pages.port}/?{query}", self.dir)
        self.browsers.append(browser)
        return browser

    def path_status(self):
        """(online, reader count) from the control API, as the panel asks it."""
        head, body = split_answer(
            one_shot_request(self.api_port, "/v3/paths/get/dozuzuz", WEB_KEY))
        if head.startswith("HTTP/1.1 404"):
            return False, 0
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        status = json.loads(body)
        return status["online"], len(status.get("readers", []))

    def path_source(self):
        """The id of the session publishing on the path."""
        head, body = split_answer(
            one_shot_request(self.api_port, "/v3/paths/get/dozuzuz", WEB_KEY))
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        return json.loads(body)["source"]["id"]

    def path_tracks(self):
        head, body = split_answer(
            one_shot_request(self.api_port, "/v3/paths/get/dozuzuz", WEB_KEY))
        self.assertTrue(head.startswith("HTTP/1.1 200"), head)
        return json.loads(body)["tracks"]

    def wait_status(self, online, readers, what):
        wait_for(lambda: self.path_status() == (online, readers), what, timeout=MEDIA_WAIT)

    def recordings(self):
        return sorted(glob.glob(os.path.join(self.output, "dozuzuz", "*.mp4")))

    def wait_log(self, text):
        wait_for(lambda: any(text in line for line in self.standin.stdout_lines),
                 f"log line {text!r}", timeout=MEDIA_WAIT)

    def assert_recording(self, path):
        layout = box_layout(path)
        self.assertEqual(layout[:2], ["ftyp", "moov"], path)
        self.assertIn("moof", layout)
        measured = panel_duration(path)
        self.assertGreater(measured, 0.5, path)
        self.assertAlmostEqual(measured, ffprobe_duration(path), delta=0.1, msg=path)
        return measured


class PublishReadRecordTest(WebRtcTest):
    def test_publish_read_and_record_two_sessions(self):
        self.assertEqual(self.path_status(), (False, 0))
        # Long enough for the reader's browser to start on a loaded machine.
        self.open_page("publish", EXTENSION_KEY, seconds=20)
        self.wait_status(True, 0, "the path online")
        self.wait_log("recording segment")

        reader = self.open_page("read", WEB_KEY)
        self.wait_status(True, 1, "one reader")
        wait_for(lambda: self.pages.find("read", "frames", lambda r: r["frames"] >= 30),
                 "the reader decoding frames", timeout=MEDIA_WAIT)

        wait_for(lambda: self.pages.find("publish", "deleted"), "the publisher leaving",
                 timeout=MEDIA_WAIT)
        self.assertEqual(self.pages.find("publish", "deleted")[0]["status"], 200)
        self.wait_status(False, 0, "the path offline")
        self.wait_log("segment closed")
        reader.kill()

        self.open_page("publish", EXTENSION_KEY, seconds=4)
        self.wait_status(True, 0, "the path online again")
        wait_for(lambda: len(self.pages.find("publish", "deleted")) == 2,
                 "the second publisher leaving", timeout=MEDIA_WAIT)
        self.wait_status(False, 0, "the path offline again")
        wait_for(lambda: sum("segment closed" in line for line in self.standin.stdout_lines) >= 2,
                 "the second segment closed", timeout=MEDIA_WAIT)

        files = self.recordings()
        self.assertEqual(len(files), 2, files)
        durations = [self.assert_recording(path) for path in files]

        request = urllib.request.Request(
            f"http://127.0.0.1:{self.playback_port}/list?path=dozuzuz",
            headers={"Authorization": WEB_KEY})
        with urllib.request.urlopen(request, timeout=30) as answer:
            spans = json.loads(answer.read())
        self.assertEqual(len(spans), 2)
        for span, duration in zip(spans, durations):
            self.assertAlmostEqual(span["duration"], duration, delta=0.01)


class OtherPublishersTest(WebRtcTest):
    def test_vp8_is_recorded_and_sent_as_h264_and_a_new_publisher_replaces_the_old(self):
        # Without a microphone: the path has video alone, which a reader asking for audio as
        # well still gets.
        self.open_page("publish", EXTENSION_KEY, codec="VP8", audio=False)
        self.wait_status(True, 0, "the VP8 publisher online")
        self.wait_log("the publisher sends VP8")
        self.assertEqual(self.path_tracks(), ["H264"])
        self.open_page("read", WEB_KEY)
        self.wait_status(True, 1, "one reader")
        wait_for(lambda: self.pages.find("read", "frames", lambda r: r["frames"] >= 30),
                 "the reader decoding frames", timeout=MEDIA_WAIT)

        # A second publisher whose connection never comes up leaves the path to the first.
        source = self.path_source()
        request = urllib.request.Request(
            self.endpoint("whip"), data=PUBLISH_OFFER.encode(), method="POST",
            headers={"Content-Type": "application/sdp", "Authorization": EXTENSION_KEY})
        with urllib.request.urlopen(request, timeout=30) as answer:
            self.assertEqual(answer.status, 201)
        frames = max(r["frames"] for r in self.pages.find("read", "frames"))
        wait_for(lambda: self.pages.find("read", "frames", lambda r: r["frames"] >= frames + 60),
                 "the reader still decoding frames", timeout=MEDIA_WAIT)
        self.assertEqual(self.path_status(), (True, 1))
        self.assertEqual(self.path_source(), source)

        self.open_page("publish", EXTENSION_KEY, seconds=3)
        self.wait_log("a new publisher replaces")
        self.assertNotEqual(self.path_source(), source)
        wait_for(lambda: len(self.recordings()) == 2, "the second recording", timeout=MEDIA_WAIT)
        wait_for(lambda: self.pages.find("publish", "deleted"), "the second publisher leaving",
                 timeout=MEDIA_WAIT)
        self.wait_status(False, 0, "the path offline")
        wait_for(lambda: sum("segment closed" in line for line in self.standin.stdout_lines) >= 2,
                 "both segments closed", timeout=MEDIA_WAIT)
        for path in self.recordings():
            self.assert_recording(path)
            codec = subprocess.run(
                ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                 "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1", path],
                capture_output=True, text=True, timeout=120, check=True).stdout.strip()
            self.assertEqual(codec, "h264")


class AudioTest(WebRtcTest):
    # A browser's usual sections, and a data channel first with audio before video.
    orders = ("video,audio", "data,audio,video")

    def test_a_microphone_is_listed_and_reaches_readers_whatever_their_sections_order(self):
        self.open_page("publish", EXTENSION_KEY)
        self.wait_status(True, 0, "the path online")
        self.assertEqual(self.path_tracks(), ["H264", "Opus"])
        for order in self.orders:
            self.open_page("read", WEB_KEY, order=order)
        self.wait_status(True, 2, "two readers")

        unusual = wait_for(lambda: self.pages.find("read", "answered",
                                                   lambda r: r["order"] == self.orders[1]),
                           "the second reader answered", timeout=MEDIA_WAIT)[0]
        self.assertEqual([section.split(" ")[0] for section in unusual["offered"]],
                         ["application", "audio", "video"])
        # Each track in its own section; the data channel rejected in its place.
        self.assertEqual(unusual["sections"][0], "application 0")
        self.assertTrue(unusual["sections"][1].startswith("audio ") and
                        unusual["sections"][1].endswith(" opus"), unusual["sections"])
        self.assertTrue(unusual["sections"][2].startswith("video ") and
                        unusual["sections"][2].endswith(" h264"), unusual["sections"])

        for order in self.orders:
            with self.subTest(order):
                def reader_audio(samples):
                    return self.pages.find("read", "stats", lambda r: r["order"] == order and
                                           r.get("audioSamples", 0) >= samples)
                # Two seconds of 48 kHz audio decoded, then two more: the audio keeps coming.
                heard = wait_for(lambda: reader_audio(2 * 48000), "the reader decoding audio",
                                 timeout=MEDIA_WAIT)[0]
                self.assertEqual(heard["audioCodec"], "audio/opus")
                wait_for(lambda: reader_audio(heard["audioSamples"] + 2 * 48000),
                         "the reader still decoding audio", timeout=MEDIA_WAIT)
                wait_for(lambda: self.pages.find("read", "frames", lambda r: r["order"] == order
                                                 and r["frames"] >= 30),
                         "the reader decoding frames", timeout=MEDIA_WAIT)


class TricklingReaderTest(WebRtcTest):
    def test_a_web_reader_that_trickles_and_retries_plays_while_the_publisher_records(self):
        self.open_page("publish", EXTENSION_KEY)
        self.wait_status(True, 0, "the path online")
        self.wait_log("recording segment")
        # Five sessions ended in quick succession, each right after its candidates, then one
        # kept 20 s; candidates and ends go without credentials.
        self.open_page("trickle", WEB_KEY, seconds=20, cycles=5)
        wait_for(lambda: len(self.pages.find("trickle", "cycle")) == 5, "five sessions ended",
                 timeout=5 * MEDIA_WAIT)
        wait_for(lambda: self.pages.find("trickle", "frames", lambda r: r["cycle"] == 5),
                 "the last session playing", timeout=MEDIA_WAIT)
        first = self.pages.find("trickle", "frames", lambda r: r["cycle"] == 5)[0]["frames"]
        # 20 s of 30 frames a second, less what a loaded machine drops.
        wait_for(lambda: self.pages.find("trickle", "frames",
                                         lambda r: r["cycle"] == 5 and r["frames"] >= first + 300),
                 "the last session still playing", timeout=MEDIA_WAIT)
        wait_for(lambda: self.pages.find("trickle", "deleted"), "the last session ending",
                 timeout=MEDIA_WAIT)
        self.assertEqual(self.pages.find("trickle", "deleted")[0]["status"], 200)
        self.assertEqual([r["status"] for r in self.pages.find("trickle", "cycle")], [200] * 5)
        self.assertTrue(self.pages.find("trickle", "patched"))
        self.assertEqual({r["status"] for r in self.pages.find("trickle", "patched")}, {204})
        self.assertEqual(self.pages.find("trickle", "retry"), [])
        # The data channel is answered, rejected.
        self.assertEqual({r["application"] for r in self.pages.find("trickle", "answered")},
                         {"m=application 0 UDP/DTLS/SCTP webrtc-datachannel"})
        self.wait_status(True, 0, "every reader gone")
        self.assertIsNone(self.standin.process.poll())
        recording = self.recordings()[0]
        size = os.path.getsize(recording)
        wait_for(lambda: os.path.getsize(recording) > size + 20000, "the recording growing",
                 timeout=MEDIA_WAIT)
        self.assertEqual(self.standin.terminate(), 0)
        self.assert_recording(recording)


HERE = os.path.dirname(os.path.abspath(__file__))


def annex_b_video(path, codec, seconds=2):
    """An Annex B video file with an access unit delimiter before every access unit and a
    keyframe every second, as the libdatachannel publisher sends it."""
    encoder = {"h264": ["-c:v", "libx264", "-profile:v", "baseline", "-bsf:v",
                        "h264_metadata=aud=insert", "-f", "h264"],
               "h265": ["-c:v", "libx265", "-x265-params", "log-level=error", "-bsf:v",
                        "hevc_metadata=aud=insert", "-f", "hevc"]}[codec]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc=size=320x240:rate=30:duration={seconds}", "-g", "30",
                    "-pix_fmt", "yuv420p", *encoder, path], check=True, timeout=120)
    return path


class DesktopPublisherTest(WebRtcTest):
    """A publisher built on libdatachannel, as desktop streaming software's WHIP output is."""

    def publish(self, codec, video, seconds, *flags):
        process = subprocess.run(
            ["node", os.path.join(HERE, "ndc_publish.mjs"), self.endpoint("whip"),
             "extension:extension-password", codec, video, str(seconds), *flags],
            capture_output=True, text=True, timeout=seconds + MEDIA_WAIT, cwd=HERE)
        self.assertEqual(process.returncode, 0, process.stderr)
        return [json.loads(line) for line in process.stdout.splitlines()
                if line.startswith("{")]

    def codec_of(self, path):
        return subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,codec_tag_string", "-of", "default=noprint_wrappers=1:nokey=1",
             path], capture_output=True, text=True, timeout=120, check=True).stdout.split()

    def test_h264_and_h265_with_opus_and_a_data_channel_are_recorded_and_av1_refused(self):
        for number, (codec, tracks, probed) in enumerate([
                ("h264", ["H264", "Opus"], ["h264", "avc1"]),
                ("h265", ["H265", "Opus"], ["hevc", "hvc1"])], start=1):
            with self.subTest(codec):
                video = annex_b_video(os.path.join(self.dir, f"video.{codec}"), codec)
                events = []
                publisher = threading.Thread(
                    target=lambda: events.extend(self.publish(codec, video, 12, "data-channel")))
                publisher.start()
                # Its media flows for 12 s from the answer on; starting node and gathering
                # take what a loaded machine gives them.
                wait_for(lambda: sum(" offers path dozuzuz" in line
                                     for line in self.standin.stdout_lines) >= number,
                         "the publisher's offer", timeout=3 * MEDIA_WAIT)
                self.wait_status(True, 0, f"the {codec} publisher online")
                self.assertEqual(self.path_tracks(), tracks)
                publisher.join()
                self.assertEqual([e["what"] for e in events],
                                 ["answered", "connected", "deleted"], events)
                self.assertEqual(events[-1]["status"], 200)
                self.wait_status(False, 0, f"the {codec} publisher gone")
                wait_for(lambda: sum("segment closed" in line
                                     for line in self.standin.stdout_lines) >= number,
                         "the segment closed", timeout=MEDIA_WAIT)
                recording = self.recordings()[-1]
                self.assertGreater(self.assert_recording(recording), 5)
                self.assertEqual(self.codec_of(recording), probed)

        video = annex_b_video(os.path.join(self.dir, "video.h264"), "h264")
        events = self.publish("av1", video, 1)
        self.assertEqual(events[0]["what"], "refused", events)
        self.assertEqual(events[0]["status"], 400)
        self.assertEqual(json.loads(events[0]["body"])["error"],
                         "the offer sends no H.264, H.265 or VP8 video")


class KeyframeRequestTest(WebRtcTest):
    # The recorder asks for keyframes of its own to cut fragments; without it the requests
    # counted are the path's alone.
    record = False

    def test_the_publisher_is_asked_for_a_keyframe_every_2_seconds(self):
        self.open_page("publish", EXTENSION_KEY)
        self.wait_status(True, 0, "the path online")

        # Keyframe requests (PLI or FIR) the publishing browser counts, over a window of its
        # own clock while no reader joins.
        def publisher_stats(condition):
            return self.pages.find("publish", "stats",
                                   lambda r: "requests" in r and condition(r))
        first = wait_for(lambda: publisher_stats(lambda r: True), "the publisher's statistics",
                         timeout=MEDIA_WAIT)[0]
        last = wait_for(lambda: publisher_stats(lambda r: r["time"] >= first["time"] + 16000),
                        "16 seconds of the publisher's statistics", timeout=MEDIA_WAIT)[0]
        periods = (last["time"] - first["time"]) / 2000
        requests = last["requests"] - first["requests"]
        self.assertGreaterEqual(requests, 0.5 * periods, (first, last))
        self.assertLessEqual(requests, 1.5 * periods + 1, (first, last))


class RefusalTest(WebRtcTest):
    def post(self, kind, body, key, content_type="application/sdp", method="POST", headers=()):
        request = urllib.request.Request(
            self.endpoint(kind), data=body.encode() if body is not None else None,
            method=method, headers={"Content-Type": content_type, **dict(headers),
                                    **({"Authorization": key} if key else {})})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, dict(answer.headers)
        except urllib.error.HTTPError as error:
            return error.code, dict(error.headers)

    def test_refuses_bad_requests_before_any_media(self):
        offer = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" \
                "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 AV1/90000\r\na=sendonly\r\n"
        cases = [
            ("WHIP without a key", "whip", offer, None, "application/sdp", 401),
            ("WHIP with the web key", "whip", offer, WEB_KEY, "application/sdp", 401),
            ("WHEP with the extension key", "whep", offer, EXTENSION_KEY, "application/sdp", 401),
            ("WHIP with a wrong password", "whip", offer, basic_key("extension", "x"),
             "application/sdp", 401),
            ("an offer that is not SDP", "whip", "hello", EXTENSION_KEY, "application/sdp", 400),
            ("an offer without usable video", "whip", offer, EXTENSION_KEY, "application/sdp",
             400),
            ("the wrong content type", "whip", offer, EXTENSION_KEY, "text/plain", 400),
            ("WHEP while nothing is published", "whep", offer, WEB_KEY, "application/sdp", 404),
        ]
        for what, kind, body, key, content_type, status in cases:
            with self.subTest(what):
                code, headers = self.post(kind, body, key, content_type)
                self.assertEqual(code, status)
                self.assertEqual(headers.get("Access-Control-Allow-Origin"), "*")
                if status == 401:
                    self.assertTrue(headers.get("WWW-Authenticate", "").startswith("Basic "))
        code, headers = self.post("whip", None, None, method="OPTIONS",
                                  headers={"Access-Control-Request-Method": "POST"})
        self.assertEqual(code, 204)
        self.assertIn("Authorization", headers["Access-Control-Allow-Headers"])
        self.assertEqual(self.path_status(), (False, 0))


class CrowdTest(WebRtcTest):
    def test_idle_connections_beyond_the_cap_are_refused_while_a_publisher_records(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
        self.open_page("publish", EXTENSION_KEY)
        self.wait_status(True, 0, "the path online")
        self.wait_log("recording segment")
        idle = []
        try:
            started = time.monotonic()
            for _ in range(2000):
                idle.append(socket.create_connection(("127.0.0.1", self.webrtc_port), timeout=30))
            time.sleep(1)

            def still_open(connection):
                connection.setblocking(False)
                try:
                    return connection.recv(1) != b""
                except BlockingIOError:
                    return True
                except ConnectionResetError:
                    return False
            held = sum(still_open(connection) for connection in idle)
            elapsed = time.monotonic() - started
            self.assertLessEqual(held, 256)
            self.assertGreater(held, 0)
            recording = self.recordings()[0]
            size = os.path.getsize(recording)
            wait_for(lambda: os.path.getsize(recording) > size + 20000, "the recording growing",
                     timeout=MEDIA_WAIT)
            self.assertEqual(self.path_status(), (True, 0))
            refusals = [line for line in self.standin.stdout_lines if "refused" in line]
            self.assertLessEqual(len(refusals), 2 * (int(elapsed) + 3), refusals[:5])
        finally:
            for connection in idle:
                connection.close()


class LeavingTest(WebRtcTest):
    def test_readers_and_publishers_that_vanish_are_dropped(self):
        publisher = self.open_page("publish", EXTENSION_KEY)
        self.wait_status(True, 0, "the path online")
        closing_reader = self.open_page("read", WEB_KEY, seconds=3, leave="close")
        killed_reader = self.open_page("read", WEB_KEY)
        self.wait_status(True, 2, "two readers")
        wait_for(lambda: self.pages.find("read", "closed"), "the first reader closing",
                 timeout=MEDIA_WAIT)
        self.wait_status(True, 1, "the reader that closed gone")
        killed_reader.kill()
        self.wait_status(True, 0, "the killed reader gone")
        # Neither sent DELETE; their session URLs ended with them rather than being kept.
        locations = [r["location"] for r in self.pages.find("read", "answered")]
        self.assertEqual(len(locations), 2)
        for location in locations:
            head, _ = split_answer(one_shot_request(
                self.webrtc_port, urllib.parse.urlsplit(location).path, method="DELETE"))
            self.assertTrue(head.startswith("HTTP/1.1 404"), f"{location}: {head}")
        closing_reader.kill()
        publisher.kill()
        self.wait_status(False, 0, "the killed publisher gone")
        self.wait_log("segment closed")
        for path in self.recordings():
            self.assert_recording(path)


def held_resources(pid, webrtc_port):
    """What a process holds that an ended WebRTC session must give back: webrtcbin threads,
    descriptors, sockets, and its connections on the WHIP/WHEP port (and how many of those the
    client has closed already)."""
    threads = 0
    for comm in glob.glob(f"/proc/{pid}/task/*/comm"):
        try:
            with open(comm, encoding="utf-8") as name:
                threads += name.read().startswith("webrtcbin")
        except FileNotFoundError:
            pass
    links = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            links.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
        except FileNotFoundError:
            pass
    sockets = len({link for link in links if link.startswith("socket:[")})
    connections = tcp_connections(pid, webrtc_port)
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        rss_kib = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    return {"webrtcbin threads": threads, "descriptors": len(links), "sockets": sockets,
            "connections": len(connections),
            "closed by the client": connections.count(TCP_CLOSE_WAIT), "rss_kib": rss_kib}


class SessionEndTest(WebRtcTest):
    # Descriptors the recorder may open or close meanwhile (a segment file and its folder).
    descriptor_slack = 2
    # For the path's census of its pipeline before and after each reader.
    log_level = "debug"

    def census(self, when):
        """What the log says the pipeline held before or after each reader, by reader."""
        found = {}
        for line in self.standin.stdout_lines:
            marker = f"path dozuzuz {when} reader "
            if marker in line:
                reader, census = line.split(marker, 1)[1].split(": ", 1)
                found[reader] = census
        return found

    def assert_taken_down(self, what):
        """The last reader's elements and tee branches are gone, none of them kept."""
        before = self.census("before")
        self.assertTrue(before, "no census before a reader in the log")
        reader = list(before)[-1]
        wait_for(lambda: reader in self.census("after"), f"{what}: its elements removed",
                 timeout=MEDIA_WAIT)
        self.assertEqual(self.census("after")[reader], before[reader], what)

    def held(self):
        return held_resources(self.standin.process.pid, self.webrtc_port)

    def wait_given_back(self, before, what):
        def given_back():
            now = self.held()
            return (now["webrtcbin threads"] <= before["webrtcbin threads"] and
                    now["sockets"] <= before["sockets"] and
                    now["descriptors"] <= before["descriptors"] + self.descriptor_slack)
        try:
            wait_for(given_back, what, timeout=MEDIA_WAIT)
        except AssertionError:
            self.fail(f"{what}: before {before}, now {self.held()}")
        now = self.held()
        print(f"{what}: resident memory {before['rss_kib']} -> {now['rss_kib']} KiB",
              file=sys.stderr, flush=True)

    def test_ended_sessions_give_back_their_threads_descriptors_and_sockets(self):
        empty = self.held()
        self.assertEqual(empty["webrtcbin threads"], 0, empty)
        publisher = self.open_page("publish", EXTENSION_KEY)
        self.wait_status(True, 0, "the path online")
        self.wait_log("recording segment")
        publishing = self.held()
        for leave, leaves in (("delete", "deletes"), ("close", "closes"), ("vanish", "vanishes")):
            with self.subTest(leave):
                with self.pages.lock:
                    self.pages.reports.clear()
                reader = self.open_page("read", WEB_KEY, seconds=0 if leave == "vanish" else 4,
                                        leave="delete" if leave == "vanish" else leave)
                self.wait_status(True, 1, f"a reader that will {leave}")
                if leave == "vanish":
                    wait_for(lambda: self.pages.find("read", "frames"), "the reader decoding",
                             timeout=MEDIA_WAIT)
                else:
                    wait_for(lambda: self.pages.find("read", "closed"), "the reader leaving",
                             timeout=MEDIA_WAIT)
                reader.kill()
                self.browsers.remove(reader)
                self.wait_status(True, 0, f"the reader that {leaves} gone")
                self.wait_given_back(publishing, f"a reader that {leaves}")
                self.assert_taken_down(f"a reader that {leaves}")
        publisher.kill()
        self.browsers.remove(publisher)
        self.wait_status(False, 0, "the vanished publisher gone")
        self.wait_given_back(empty, "a publisher that vanishes")
        self.open_page("publish", EXTENSION_KEY, seconds=4)
        self.wait_status(True, 0, "the path online again")
        self.wait_status(False, 0, "the returning publisher gone")
        self.wait_given_back(empty, "a publisher that ends its session")


class StopTest(WebRtcTest):
    def test_sigterm_closes_the_segment_and_a_kill_leaves_it_readable(self):
        self.open_page("publish", EXTENSION_KEY)
        self.wait_status(True, 0, "the path online")
        self.wait_log("recording segment")
        time.sleep(3)  # let a few fragments reach the file; their count is not asserted
        self.assertEqual(self.standin.terminate(), 0)
        self.assertTrue(any("segment closed" in line for line in self.standin.stdout_lines))
        files = self.recordings()
        self.assertEqual(len(files), 1)
        self.assert_recording(files[0])

        self.standin = StandIn(
            generated_config(self.api_port, self.playback_port, self.webrtc_port, self.output),
            self.dir)
        self.standin.wait_listening(self.webrtc_port)
        self.wait_status(False, 0, "the restarted server")
        for browser in self.browsers:
            browser.kill()
        self.browsers = []
        self.open_page("publish", EXTENSION_KEY)
        self.wait_status(True, 0, "the path online after the restart")
        wait_for(lambda: len(self.recordings()) == 2 and
                 os.path.getsize(self.recordings()[1]) > 50000, "media in the second file",
                 timeout=MEDIA_WAIT)
        self.standin.process.send_signal(signal.SIGKILL)
        self.standin.wait_exit()
        killed = self.recordings()[1]
        self.assertGreater(ffprobe_duration(killed), 0)
        self.assertEqual(box_layout(killed)[:3], ["ftyp", "moov", "moof"])


if __name__ == "__main__":
    run_inside_loopback_namespace([os.path.abspath(__file__), *sys.argv[1:]], skip_without=False)
    unittest.main(verbosity=2)
