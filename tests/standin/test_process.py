"""The built stand-in as the control panel runs it: a generated configuration on loopback
ports, its log, its control API and playback server over real HTTP, its exit statuses."""

import datetime
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid

from standin_support import (CANDIDATES, PUBLISH_OFFER, StandIn, TempDir, basic_key,
                             ffprobe_duration, ffprobe_shown_frames, free_port, generated_config,
                             namespaces_permitted, one_shot_request, panel_duration,
                             split_answer, tcp_connections, wait_for, write_segment)

WEB_KEY = basic_key("web", "web-password")
EXTENSION_KEY = basic_key("extension", "extension-password")
# kMaxConnectionsPerListener of the stand-in's HTTP listeners.
MAX_CONNECTIONS_PER_LISTENER = 256


LOG_LINE = re.compile(r"^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) (INF|WAR|ERR|DEB) "
                      r"(?:\[([^\]]+)\] )?(.+)$")


def log_fields(line):
    """(date and time, level, component or None, message) of "DATE TIME LEVEL [component]
    message" lines, the component left out for the server as a whole."""
    match = LOG_LINE.match(line)
    if not match:
        raise AssertionError(f"not a log line: {line!r}")
    return match.groups()


class RunningStandInTest(unittest.TestCase):
    def setUp(self):
        self.dir_context = TempDir()
        self.dir = self.dir_context.__enter__()
        self.api_port, self.playback_port, self.webrtc_port = free_port(), free_port(), free_port()
        self.output = os.path.join(self.dir, "Videos")
        os.makedirs(self.output)
        self.standin = StandIn(
            generated_config(self.api_port, self.playback_port, self.webrtc_port, self.output),
            self.dir)
        for port in (self.api_port, self.playback_port, self.webrtc_port):
            self.standin.wait_listening(port)

    def tearDown(self):
        self.standin.kill()
        self.dir_context.__exit__(None, None, None)

    def test_logs_lines_of_one_format_and_ends_cleanly_on_sigterm(self):
        wait_for(lambda: len(self.standin.stdout_lines) >= 5, "the start-up lines")
        stamp = datetime.datetime.strptime(log_fields(self.standin.stdout_lines[0])[0],
                                           "%Y/%m/%d %H:%M:%S")
        self.assertLess(abs(datetime.datetime.now() - stamp), datetime.timedelta(minutes=5))
        self.assertEqual(
            [log_fields(line)[1:] for line in self.standin.stdout_lines[:5]],
            [("INF", None, "xelvo stand-in media server v0.0.1 (in place of MediaMTX)"),
             ("INF", None, f"configuration loaded from {self.standin.config_path}"),
             ("INF", "API", f"listener opened on 127.0.0.1:{self.api_port}"),
             ("INF", "playback", f"listener opened on :{self.playback_port}"),
             ("INF", "WebRTC", f"listener opened on :{self.webrtc_port} (HTTP), "
                               f":{self.webrtc_port} (UDP)")])
        self.assertEqual(self.standin.terminate(), 0)
        for line in self.standin.stdout_lines:
            log_fields(line)
        self.assertEqual(log_fields(self.standin.stdout_lines[-1])[1:], ("INF", None, "stopped"))
        self.assertEqual(self.standin.stderr_lines, [])

    def test_control_api_answers_the_panels_one_shot_client(self):
        cases = [
            ("web key, nothing published", WEB_KEY, "HTTP/1.1 404"),
            ("extension key", EXTENSION_KEY, "HTTP/1.1 401"),
            ("wrong password", basic_key("web", "nope"), "HTTP/1.1 401"),
            ("empty key", "", "HTTP/1.1 401"),
            ("no header", None, "HTTP/1.1 401"),
        ]
        for what, key, status in cases:
            with self.subTest(what):
                head, body = split_answer(
                    one_shot_request(self.api_port, "/v3/paths/get/dozuzuz", key))
                self.assertEqual(head[:12], status, head)
                if status == "HTTP/1.1 401":
                    self.assertRegex(head, r"(?im)^WWW-Authenticate: Basic ")
                else:
                    self.assertIn("error", json.loads(body))

    def fetch(self, url, key=WEB_KEY, method="GET", headers=None):
        request = urllib.request.Request(
            url, method=method, headers={**({"Authorization": key} if key else {}),
                                         **(headers or {})})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.headers, answer.read()
        except urllib.error.HTTPError as error:
            return error.code, error.headers, error.read()

    def test_playback_lists_and_serves_real_recordings(self):
        folder = os.path.join(self.output, "dozuzuz")
        os.makedirs(folder)
        names = ["2026-03-04_10-11-12-345678.mp4", "2026-03-04_10-11-20-000001.mp4"]
        for name, frames in zip(names, (60, 45)):
            write_segment(os.path.join(folder, name), frames)
        base = f"http://127.0.0.1:{self.playback_port}"

        status, _, body = self.fetch(f"{base}/list?path=dozuzuz")
        self.assertEqual(status, 200)
        spans = json.loads(body)
        self.assertEqual(len(spans), 2)
        self.assertAlmostEqual(spans[0]["duration"], 2.0, places=3)
        self.assertAlmostEqual(spans[1]["duration"], 1.5, places=3)
        self.assertRegex(spans[0]["start"], r"^2026-03-04T10:11:12\.345678")
        status, headers, media = self.fetch(spans[1]["url"])
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "video/mp4")
        served = os.path.join(self.dir, "served.mp4")
        with open(served, "wb") as file:
            file.write(media)
        self.assertAlmostEqual(ffprobe_duration(served), 1.5, delta=1 / 30)
        self.assertEqual(ffprobe_shown_frames(served), 45)

        for key in (None, EXTENSION_KEY):
            self.assertEqual(self.fetch(f"{base}/list?path=dozuzuz", key)[0], 401)

    def test_playback_serves_windows_that_ffprobe_measures_as_asked(self):
        folder = os.path.join(self.output, "dozuzuz")
        os.makedirs(folder)
        # Two consecutive segments of 2 s each, a keyframe every second, each with the bit
        # rate the muxer measured from its own media.
        write_segment(os.path.join(folder, "2026-03-04_10-11-12-000000.mp4"), 60)
        write_segment(os.path.join(folder, "2026-03-04_10-11-14-000000.mp4"), 60,
                      average_bit_rate=654_321)
        status, _, body = self.fetch(
            f"http://127.0.0.1:{self.playback_port}/list?path=dozuzuz")
        self.assertEqual(status, 200)
        entries = json.loads(body)
        self.assertEqual(len(entries), 1, entries)
        self.assertAlmostEqual(entries[0]["duration"], 4.0, places=3)
        first = entries[0]["start"]
        zone = first[len("2026-03-04T10:11:12.000000"):]
        cases = [
            # (start within the recording, duration as asked, seconds it means, format)
            ("12.500000", "1.2", 1.2, "fmp4"),
            ("12.500000", "1.2", 1.2, "mp4"),
            ("13.500000", "1.5", 1.5, "fmp4"),
            ("13.500000", "1.5", 1.5, "mp4"),
            ("13.250000", "2s", 2.0, None),
            ("12.000000", "1m30s", 4.0, "mp4"),
            ("15.900000", "10", 0.1, "fmp4"),
        ]
        for start, duration, seconds, fmt in cases:
            with self.subTest(start=start, duration=duration, format=fmt):
                query = {"path": "dozuzuz", "start": f"2026-03-04T10:11:{start}{zone}",
                         "duration": duration}
                if fmt:
                    query["format"] = fmt
                status, headers, media = self.fetch(
                    f"http://127.0.0.1:{self.playback_port}/get?" +
                    urllib.parse.urlencode(query))
                self.assertEqual(status, 200, media[:200])
                # A progressive file's length is known once its index is; a fragmented one
                # is sent as it is made.
                if fmt == "mp4":
                    self.assertEqual(headers["Content-Length"], str(len(media)))
                else:
                    self.assertEqual(headers["Transfer-Encoding"], "chunked")
                served = os.path.join(self.dir, "window.mp4")
                with open(served, "wb") as file:
                    file.write(media)
                self.assertAlmostEqual(ffprobe_duration(served), seconds, delta=1 / 30)
                self.assertAlmostEqual(ffprobe_shown_frames(served), seconds * 30, delta=1)
                self.assertAlmostEqual(panel_duration(served), seconds, delta=1 / 30)

    def test_pages_on_other_origins_get_preflights_and_the_allowed_origin(self):
        targets = [
            (self.playback_port, "/list?path=dozuzuz", "GET", "Authorization"),
            (self.api_port, "/v3/paths/get/dozuzuz", "GET", "Authorization"),
        ]
        origin = {"Origin": "http://127.0.0.1:1"}
        for port, target, method, header in targets:
            with self.subTest(port=port):
                url = f"http://127.0.0.1:{port}{target}"
                status, headers, _ = self.fetch(url, None, "OPTIONS", {
                    **origin, "Access-Control-Request-Method": method,
                    "Access-Control-Request-Headers": "authorization"})
                self.assertEqual(status, 204)
                self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
                self.assertIn(method, headers["Access-Control-Allow-Methods"])
                self.assertIn(header, headers["Access-Control-Allow-Headers"])
                # Credentials are still asked for, and the page may read that answer.
                status, headers, _ = self.fetch(url, basic_key("web", "nope"), headers=origin)
                self.assertEqual(status, 401)
                self.assertEqual(headers["Access-Control-Allow-Origin"], "*")
                status, headers, _ = self.fetch(url, WEB_KEY, headers=origin)
                self.assertEqual(status, 404)
                self.assertEqual(headers["Access-Control-Allow-Origin"], "*")


def resident_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def read_answer(connection, deadline=10.0):
    """Everything the server sends until it closes the connection or `deadline` passes
    without a byte; a reset counts as closing."""
    connection.settimeout(deadline)
    answer = b""
    while True:
        try:
            chunk = connection.recv(65536)
        except ConnectionResetError:
            return answer
        if not chunk:
            return answer
        answer += chunk


class WebRtcPortTest(unittest.TestCase):
    """A stand-in whose WebRTC port is reached with raw sockets, at the class's readTimeout."""
    read_timeout = 3

    def setUp(self):
        self.dir_context = TempDir()
        self.dir = self.dir_context.__enter__()
        self.webrtc_port = free_port()
        text = generated_config(free_port(), free_port(), self.webrtc_port, self.dir)
        text = text.replace("readTimeout: 10s", f"readTimeout: {self.read_timeout}s", 1)
        self.standin = StandIn(text, self.dir)
        self.standin.wait_listening(self.webrtc_port)

    def tearDown(self):
        self.standin.kill()
        self.dir_context.__exit__(None, None, None)

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.webrtc_port), timeout=10)

    def open_connections(self):
        return tcp_connections(self.standin.process.pid, self.webrtc_port)


class HttpLimitsTest(WebRtcPortTest):
    """The WebRTC port faces the user's network: a client's headers, body size, pace and
    failed logins are bounded before they cost memory, descriptors or log lines."""

    def send_head(self, connection, key, length=None, chunked=False):
        lines = ["POST /dozuzuz/whip HTTP/1.1", "Host: 127.0.0.1",
                 "Content-Type: application/sdp"]
        if key:
            lines.append(f"Authorization: {key}")
        if length is not None:
            lines.append(f"Content-Length: {length}")
        if chunked:
            lines.append("Transfer-Encoding: chunked")
        connection.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())

    def test_headers_are_judged_before_the_body_is_read(self):
        before = resident_kib(self.standin.process.pid)
        cases = [
            ("a 400 MB body", EXTENSION_KEY, 400_000_000, b"HTTP/1.1 413"),
            ("one byte over 64 KiB", EXTENSION_KEY, 65537, b"HTTP/1.1 413"),
            ("a body of a refused login", basic_key("extension", "wrong"), 1_000_000,
             b"HTTP/1.1 401"),
        ]
        for what, key, length, status in cases:
            with self.subTest(what), self.connect() as connection:
                self.send_head(connection, key, length=length)
                connection.sendall(b"v" * 1024)
                self.assertTrue(read_answer(connection).startswith(status))

        def chunked_flood():
            with self.connect() as connection:
                self.send_head(connection, EXTENSION_KEY, chunked=True)
                chunk = b"%x\r\n" % 65536 + b"v" * 65536 + b"\r\n"
                try:
                    for _ in range(400):  # 26 MB, unless the server ends it first
                        connection.sendall(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    pass
                return read_answer(connection)

        answer = chunked_flood()
        self.assertTrue(answer == b"" or answer.startswith(b"HTTP/1.1 413"), answer[:80])
        growth = resident_kib(self.standin.process.pid) - before
        print(f"\nresident memory growth after the oversized bodies: {growth} KiB",
              file=sys.stderr)
        self.assertLess(growth, 4096)
        head, _ = split_answer(one_shot_request(self.webrtc_port, "/dozuzuz/whip",
                                                EXTENSION_KEY, method="OPTIONS"))
        self.assertTrue(head.startswith("HTTP/1.1 204"), head)

    def test_a_request_trickling_in_is_closed_within_read_timeout(self):
        with self.connect() as connection:
            connection.sendall(b"POST /dozuzuz/whip HTTP/1.1\r\nHost: 127.0.0.1\r\n")
            started = time.monotonic()
            closed = False
            while time.monotonic() - started < self.read_timeout * 4:
                try:
                    connection.sendall(b"X")
                    connection.settimeout(0.5)
                    closed = connection.recv(1024) == b""
                except socket.timeout:
                    continue
                except (BrokenPipeError, ConnectionResetError):
                    closed = True
                if closed:
                    break
            self.assertTrue(closed, "the trickling request is still open")
            self.assertLess(time.monotonic() - started, self.read_timeout * 4)

    def test_an_idle_kept_alive_connection_is_closed_after_read_timeout(self):
        with self.connect() as connection:
            client = BrowserLikeClient(connection)
            self.assertEqual(client.request("POST", "/dozuzuz/whip", EXTENSION_KEY, "hello")[0],
                             400)
            connection.settimeout(self.read_timeout * 4)
            try:
                self.assertEqual(connection.recv(1024), b"")
            except socket.timeout:
                self.fail(f"the idle connection is still open after {self.read_timeout * 4} s")
        wait_for(lambda: not self.open_connections(), "the stand-in closing its end")

    def test_a_flood_of_refused_logins_logs_one_line_per_second(self):
        started = time.monotonic()
        refused = 0
        with self.connect() as connection:
            for _ in range(2000):
                self.send_head(connection, basic_key("extension", "guess"), length=0)
            answers = b""
            connection.settimeout(10)
            while answers.count(b"HTTP/1.1 401") < 2000:
                chunk = connection.recv(65536)
                if not chunk:
                    break
                answers += chunk
            refused = answers.count(b"HTTP/1.1 401")
        elapsed = time.monotonic() - started
        self.assertEqual(refused, 2000)
        time.sleep(2.5)  # the count of the last second
        lines = [line for line in self.standin.stdout_lines if "refused" in line]
        self.assertLessEqual(len(lines), 2 * (int(elapsed) + 2), lines[:5])
        counted = sum(int(re.search(r"(\d+) more refused requests from 127\.0\.0\.1$",
                                    line).group(1))
                      for line in lines if "more refused requests" in line)
        self.assertEqual(counted + len(lines) - sum("more refused" in line for line in lines),
                         2000)


ORIGIN = "http://127.0.0.1:1"


class BrowserLikeClient:
    """Requests as a browser on another origin sends them: each on the kept-alive connection
    of the one before unless its answer closed it, every answer read whole."""

    def __init__(self, connection, reconnect=None):
        self.connection = connection
        self.reconnect = reconnect
        self.connections = [connection]

    def preflight(self, target, method):
        return self.send(f"OPTIONS {target} HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: {ORIGIN}\r\n"
                         f"Access-Control-Request-Method: {method}\r\n"
                         "Access-Control-Request-Headers: authorization,content-type\r\n\r\n"
                         .encode())

    def request(self, method, target, key, body=None):
        head = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1", f"Origin: {ORIGIN}",
                f"Authorization: {key}"]
        data = b""
        if body is not None:
            data = body.encode()
            head += ["Content-Type: application/sdp", f"Content-Length: {len(data)}"]
        return self.send(("\r\n".join(head) + "\r\n\r\n").encode() + data)

    def send(self, request):
        """(status, headers with lower-case names), or (None, {}) when the connection ended
        before a whole answer."""
        if self.connection is None:
            self.connection = self.reconnect()
            self.connections.append(self.connection)
        self.connection.sendall(request)
        status, headers = self.read_answer()
        if status is None or headers.get("connection", "").lower() == "close":
            self.connection = None
        return status, headers

    def read_answer(self):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = self.connection.recv(65536)
                if not chunk:
                    return None, {}
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            headers = {name.strip().lower(): value.strip()
                       for name, _, value in (line.partition(":") for line in lines[1:])}
            while len(body) < int(headers.get("content-length", "0")):
                chunk = self.connection.recv(65536)
                if not chunk:
                    return None, {}
                body += chunk
        except ConnectionResetError:
            return None, {}
        return int(lines[0].split()[1]), headers

    def close(self):
        for connection in self.connections:
            connection.close()


class KeptAliveConnectionTest(WebRtcPortTest):
    """A browser keeps its connections to the WebRTC port open between requests and closes
    them when it likes: every request is answered, and every connection it closes is closed
    by the stand-in too, at once, long before readTimeout would end it."""
    read_timeout = 60

    def session(self, kind, key, offer):
        """A browser's session on the WHIP or WHEP endpoint: the statuses of its requests."""
        client = BrowserLikeClient(self.connect(), self.connect)
        target = f"/dozuzuz/{kind}"
        statuses = [client.preflight(target, "POST")[0]]
        status, headers = client.request("POST", target, key, offer)
        statuses.append(status)
        if status == 201:
            statuses.append(client.preflight(headers["location"], "DELETE")[0])
            statuses.append(client.request("DELETE", headers["location"], key)[0])
        client.close()
        return statuses

    def test_a_browsers_requests_are_answered_and_its_connections_closed_with_it(self):
        cases = [
            ("a publisher", "whip", EXTENSION_KEY, PUBLISH_OFFER, [204, 201, 204, 200]),
            ("an offer that is not SDP", "whip", EXTENSION_KEY, "hello", [204, 400]),
            ("a wrong password", "whip", basic_key("extension", "x"), PUBLISH_OFFER, [204, 401]),
            ("a reader while nothing is published", "whep", WEB_KEY, PUBLISH_OFFER, [204, 404]),
        ]
        for what, kind, key, offer, statuses in cases:
            with self.subTest(what):
                self.assertEqual(self.session(kind, key, offer), statuses)
                wait_for(lambda: not self.open_connections(),
                         "the stand-in closing the connections the browser closed", timeout=10)

    def test_sessions_past_the_connection_cap_are_served_one_after_another(self):
        # Each session's connection is kept alive until the client closes it; the cap counts
        # the open ones only.
        for number in range(MAX_CONNECTIONS_PER_LISTENER + 20):
            with self.connect() as connection:
                status = BrowserLikeClient(connection).request("POST", "/dozuzuz/whip",
                                                               EXTENSION_KEY, "hello")[0]
            self.assertEqual(status, 400, f"session {number}")


class WhipExchangeTest(unittest.TestCase):
    """What a WHIP client reads from the answers, short of media: the session's headers,
    trickled candidates, the end of the session, and errors as JSON."""

    def setUp(self):
        self.dir_context = TempDir()
        self.dir = self.dir_context.__enter__()
        self.webrtc_port = free_port()
        ice = ("webrtcICEServers2:\n  - url: stun:stun.example.org:3478\n"
               "  - url: turn:turn.example.org:3478\n    username: us\"er\n"
               "    password: secret\n    clientOnly: true\n")
        self.standin = StandIn(
            generated_config(free_port(), free_port(), self.webrtc_port, self.dir, extra=ice),
            self.dir)
        self.standin.wait_listening(self.webrtc_port)

    def tearDown(self):
        self.standin.kill()
        self.dir_context.__exit__(None, None, None)

    def request(self, method, target, body=None, content_type=None, key=EXTENSION_KEY):
        connection = http.client.HTTPConnection("127.0.0.1", self.webrtc_port, timeout=30)
        headers = {"Authorization": key} if key else {}
        if content_type:
            headers["Content-Type"] = content_type
        connection.request(method, target, body=body, headers=headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer.status, answer.headers, data

    def test_a_session_is_answered_patched_and_deleted_as_whip_clients_expect(self):
        status, headers, body = self.request("POST", "/dozuzuz/whip", PUBLISH_OFFER,
                                             "application/sdp")
        self.assertEqual(status, 201, body)
        self.assertTrue(body.startswith(b"v=0\r\n"), body)
        location = headers["Location"]
        self.assertRegex(location, r"^/dozuzuz/whip/[0-9a-f-]{36}$")
        self.assertEqual(headers["ETag"], '"' + location.rsplit("/", 1)[1] + '"')
        self.assertEqual(headers["Accept-Patch"], "application/trickle-ice-sdpfrag")
        self.assertEqual(headers.get_all("Link"), [
            '<stun:stun.example.org:3478>; rel="ice-server"',
            '<turn:turn.example.org:3478>; rel="ice-server"; username="us\\"er"; '
            'credential="secret"; credential-type="password"'])
        self.assertIn("Link", headers["Access-Control-Expose-Headers"])

        cases = [
            ("candidates as SDP", "PATCH", location, CANDIDATES, "application/sdp", 415),
            ("candidates without a type", "PATCH", location, CANDIDATES, None, 415),
            ("an unknown session", "PATCH", "/dozuzuz/whip/nobody", CANDIDATES,
             "application/trickle-ice-sdpfrag", 404),
            ("GET of the session", "GET", location, None, None, 405),
            ("a DELETE of an unknown session without credentials", "DELETE",
             "/dozuzuz/whip/" + str(uuid.uuid4()), None, None, 404),
            ("a PATCH of an unknown session without credentials", "PATCH",
             "/dozuzuz/whip/" + str(uuid.uuid4()), CANDIDATES, "application/trickle-ice-sdpfrag",
             404),
        ]
        for what, method, target, data, content_type, expected in cases:
            with self.subTest(what):
                key = None if "without credentials" in what else EXTENSION_KEY
                status, headers, body = self.request(method, target, data, content_type, key)
                self.assertEqual(status, expected, body)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(json.loads(body)["status"], "error")
                self.assertTrue(json.loads(body)["error"])

        # The URL's secret authorises the session's candidates and its end, as web readers
        # send them: without credentials, or with ones that match no user.
        status, _, body = self.request("PATCH", location, CANDIDATES,
                                       "application/trickle-ice-sdpfrag", key=None)
        self.assertEqual((status, body), (204, b""))
        status, _, body = self.request("PATCH", location, CANDIDATES,
                                       "application/trickle-ice-sdpfrag",
                                       key=basic_key("extension", "x"))
        self.assertEqual((status, body), (204, b""))
        # The secret is a version-4 UUID, and not the session id that the log and the control
        # API show to anyone holding the web key.
        secret = location.rsplit("/", 1)[1]
        self.assertRegex(secret, r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                 r"[0-9a-f]{12}$")
        wait_for(lambda: any("publisher " in line and " offers path dozuzuz" in line
                             for line in self.standin.stdout_lines), "the publisher logged")
        self.assertFalse([line for line in self.standin.stdout_lines if secret in line])
        status, headers, body = self.request("DELETE", location, key=None)
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json")
        self.assertEqual(json.loads(body), {"status": "ok"})
        self.assertEqual(self.request("DELETE", location)[0], 404)

    def test_data_channels_are_answered_rejected_and_sections_without_a_mid_refused(self):
        with_data_channel = PUBLISH_OFFER.replace("a=group:BUNDLE 0", "a=group:BUNDLE 0 1") + \
            "\r\n".join([
                "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0",
                "a=ice-ufrag:Xk3q", "a=ice-pwd:Xk3qXk3qXk3qXk3qXk3qXk3q",
                "a=fingerprint:sha-256 " + ":".join(["A7"] * 32), "a=setup:actpass", "a=mid:1",
                "a=sctp-port:5000", ""])
        status, headers, body = self.request("POST", "/dozuzuz/whip", with_data_channel,
                                             "application/sdp")
        self.assertEqual(status, 201, body)
        answer = body.decode()
        m_lines = [line for line in answer.split("\r\n") if line.startswith("m=")]
        self.assertEqual(len(m_lines), 2, answer)
        self.assertRegex(m_lines[0], r"^m=video 9 UDP/TLS/RTP/SAVPF 102")
        self.assertEqual(m_lines[1], "m=application 0 UDP/DTLS/SCTP webrtc-datachannel")
        self.assertIn("a=group:BUNDLE 0\r\n", answer)
        self.assertEqual(self.request("DELETE", headers["Location"], key=None)[0], 200)

        without_mid = PUBLISH_OFFER.replace("a=mid:0\r\n", "")
        status, _, body = self.request("POST", "/dozuzuz/whip", without_mid, "application/sdp")
        self.assertEqual(status, 400, body)
        self.assertIn("a=mid", json.loads(body)["error"])
        self.assertIsNone(self.standin.process.poll())
        status, headers, body = self.request("POST", "/dozuzuz/whip", PUBLISH_OFFER,
                                             "application/sdp")
        self.assertEqual(status, 201, body)

    def options(self, target, key, preflight):
        connection = http.client.HTTPConnection("127.0.0.1", self.webrtc_port, timeout=30)
        headers = {"Authorization": key} if key else {}
        if preflight:
            headers.update({"Origin": "http://example.com",
                            "Access-Control-Request-Method": "POST"})
        connection.request("OPTIONS", target, headers=headers)
        answer = connection.getresponse()
        answer.read()
        connection.close()
        return answer.status, answer.headers.get_all("Link") or []

    def test_options_gives_ice_servers_to_clients_with_credentials_and_preflights_pass(self):
        links = ['<stun:stun.example.org:3478>; rel="ice-server"',
                 '<turn:turn.example.org:3478>; rel="ice-server"; username="us\\"er"; '
                 'credential="secret"; credential-type="password"']
        wrong = basic_key("extension", "x")
        cases = [
            ("a preflight without credentials", "/dozuzuz/whip", None, True, 204, []),
            ("a preflight with wrong credentials", "/dozuzuz/whep", wrong, True, 204, []),
            ("a preflight of a session", "/dozuzuz/whep/" + str(uuid.uuid4()), None, True,
             204, []),
            ("a publisher's credentials", "/dozuzuz/whip", EXTENSION_KEY, False, 204, links),
            ("a reader's credentials", "/dozuzuz/whep", WEB_KEY, False, 204, links),
            ("a reader's credentials to publish", "/dozuzuz/whip", WEB_KEY, False, 401, []),
            ("a wrong password", "/dozuzuz/whep", basic_key("web", "x"), False, 401, []),
            ("no credentials", "/dozuzuz/whip", None, False, 401, []),
            ("bearer credentials", "/dozuzuz/whip", "Bearer extension:extension-password",
             False, 204, links),
        ]
        for what, target, key, preflight, status, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.options(target, key, preflight), (status, expected))

    def test_no_link_header_without_ice_servers(self):
        self.standin.kill()
        self.webrtc_port = free_port()
        self.standin = StandIn(
            generated_config(free_port(), free_port(), self.webrtc_port, self.dir), self.dir)
        self.standin.wait_listening(self.webrtc_port)
        status, headers, body = self.request("POST", "/dozuzuz/whip", PUBLISH_OFFER,
                                             "application/sdp")
        self.assertEqual(status, 201, body)
        self.assertIsNone(headers.get_all("Link"))
        self.assertEqual(self.request("DELETE", headers["Location"])[0], 200)
        self.assertEqual(self.options("/dozuzuz/whip", EXTENSION_KEY, False), (204, []))


class PageRoutesTest(WebRtcPortTest):
    """What the WebRTC port serves to a browser's GET beside WHIP and WHEP, without
    credentials: the read and publish pages and their scripts, for valid path names only."""

    def get(self, target):
        connection = http.client.HTTPConnection("127.0.0.1", self.webrtc_port, timeout=30)
        connection.putrequest("GET", target, skip_accept_encoding=True)
        connection.endheaders()
        answer = connection.getresponse()
        body = answer.read()
        connection.close()
        return answer.status, answer.headers, body

    def test_pages_scripts_and_redirects_for_valid_path_names_only(self):
        # kMaxPathNameLength and kMaxPageQuery of the stand-in.
        longest, query = "x" * 255, "q=" + "a" * 4094
        html, script = "text/html; charset=utf-8", "text/javascript; charset=utf-8"
        cases = [
            ("the read page", "/dozuzuz/", 200, html, b'<script src="reader.js">'),
            ("the publish page", "/dozuzuz/publish", 200, html, b'<script src="publisher.js">'),
            ("the reader script", "/dozuzuz/reader.js", 200, script,
             b"window.MediaMTXWebRTCReader ="),
            ("the publisher script", "/dozuzuz/publisher.js", 200, script,
             b"window.MediaMTXWebRTCPublisher ="),
            ("a nested path name", "/cam/front/", 200, html, b"reader.js"),
            ("the longest path name", f"/{longest}/", 200, html, b"reader.js"),
            ("a path name too long", f"/{longest}x/", 404, None, None),
            # libsoup itself refuses encoded dot segments.
            ("a path name leading upwards", "/dozuzuz/..%2F..%2Fetc/", 400, None, None),
            ("a dot component", "/./", 404, None, None),
            ("an encoded slash making an empty component", "/dozu%2F%2Fzuz/", 404, None, None),
            ("a space in the name", "/dozu%20zuz/", 404, None, None),
            ("no name", "/", 404, None, None),
            ("no name with a script", "//reader.js", 404, None, None),
        ]
        for what, target, status, content_type, part in cases:
            with self.subTest(what):
                code, headers, body = self.get(target)
                self.assertEqual(code, status, body[:200])
                if status == 200:
                    self.assertEqual(headers["Content-Type"], content_type)
                    self.assertIn(part, body)
        redirects = [
            ("/dozuzuz", "/dozuzuz/"),
            ("/cam/front?controls=false&muted=false", "/cam/front/?controls=false&muted=false"),
            (f"/dozuzuz?{query}", f"/dozuzuz/?{query}"),
        ]
        for target, location in redirects:
            with self.subTest(target[:40]):
                code, headers, _ = self.get(target)
                self.assertEqual((code, headers["Location"]), (301, location))
        self.assertEqual(self.get(f"/dozuzuz?{query}a")[0], 414)
        # The WHIP and WHEP endpoints are no pages.
        self.assertEqual(self.get("/dozuzuz/whep")[0], 401)


class RecordDeleteAfterTest(unittest.TestCase):
    def test_deletes_old_segments_of_paths_that_ask_for_it_and_keeps_the_rest(self):
        with TempDir() as workdir:
            output = os.path.join(workdir, "Videos")
            text = generated_config(free_port(), free_port(), free_port(), output)
            # The template's default age, short; the panel's own entry turns deletion off.
            if "  recordDeleteAfter:" in text.split("\npaths:\n")[0]:
                text = re.sub(r"(?m)^  recordDeleteAfter: .*$", "  recordDeleteAfter: 2s", text,
                              count=1)
            else:
                text = text.replace("  recordSegmentDuration: 1h\n",
                                    "  recordSegmentDuration: 1h\n  recordDeleteAfter: 2s\n", 1)
            text = text.replace("  all_others:\n", "  cam:\n  all_others:\n", 1)

            def segment(path, age):
                start = datetime.datetime.now() - age
                file = os.path.join(output, path, start.strftime("%Y-%m-%d_%H-%M-%S-%f") + ".mp4")
                os.makedirs(os.path.dirname(file), exist_ok=True)
                with open(file, "wb") as data:
                    data.write(b"segment")
                return file, start

            hour = datetime.timedelta(hours=1)
            (cam_old, _), (cam_new, _) = segment("cam", hour), segment("cam", -hour)
            kept_old, _ = segment("dozuzuz", 24 * hour)
            cam_soon, soon_start = segment("cam", -datetime.timedelta(seconds=3))
            standin = StandIn(text, workdir)
            try:
                wait_for(lambda: not os.path.exists(cam_old), "the old segment deleted")
                wait_for(lambda: not os.path.exists(cam_soon), "the next segment's turn")
                self.assertGreaterEqual(datetime.datetime.now(),
                                        soon_start + datetime.timedelta(seconds=2))
                self.assertTrue(os.path.exists(cam_new))
                self.assertTrue(os.path.exists(kept_old))
                self.assertTrue(any(f"[path cam] [recorder] deleted segment {cam_old}" in line
                                    for line in standin.stdout_lines), standin.stdout_lines)
            finally:
                standin.kill()


class ExitStatusTest(unittest.TestCase):
    def test_taken_port_ends_with_an_error_line_and_status_1(self):
        # The WebRTC port is taken for HTTP (TCP) or for the media (UDP).
        cases = [(socket.SOCK_STREAM, "WebRTC server: could not listen on :{port}: "),
                 (socket.SOCK_DGRAM, "WebRTC media port: cannot listen on UDP :{port}: ")]
        for kind, error in cases:
            with self.subTest(error), TempDir() as workdir, \
                    socket.socket(socket.AF_INET, kind) as holder:
                holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                holder.bind(("0.0.0.0", 0))
                if kind == socket.SOCK_STREAM:
                    holder.listen()
                taken = holder.getsockname()[1]
                standin = StandIn(generated_config(free_port(), free_port(), taken, workdir),
                                  workdir)
                self.assertEqual(standin.wait_exit(), 1)
                self.assertEqual(standin.stderr_lines, [])
                self.assertRegex(standin.stdout_lines[-1],
                                 "^ERR: " + re.escape(error.format(port=taken)))

    def test_bad_configuration_ends_with_one_line_naming_the_key(self):
        with TempDir() as workdir:
            valid = generated_config(free_port(), free_port(), free_port(), workdir)
            cases = [
                ("not YAML", "webrtc: [\n", "not valid YAML"),
                ("unknown key", valid + "webrtcTurbo: true\n", '"webrtcTurbo"'),
                ("wrong type", valid.replace("api: true", "api: 12", 1), '"api"'),
                ("bad duration", valid.replace("recordSegmentDuration: 1h",
                                               "recordSegmentDuration: long", 1),
                 '"pathDefaults.recordSegmentDuration"'),
                ("segment longer than a day", valid.replace("recordSegmentDuration: 1h",
                                                            "recordSegmentDuration: 25h", 1),
                 '"pathDefaults.recordSegmentDuration": must not be longer than 24h'),
                ("record path without %f", valid.replace("%S-%f", "%S", 1),
                 'lacks %f'),
            ]
            for what, text, expected in cases:
                with self.subTest(what):
                    standin = StandIn(text, workdir)
                    self.addCleanup(standin.kill)  # should it run after all
                    self.assertEqual(standin.wait_exit(), 1)
                    self.assertEqual(standin.stderr_lines, [])
                    self.assertEqual(len(standin.stdout_lines), 1, standin.stdout_lines)
                    self.assertTrue(standin.stdout_lines[0].startswith("ERR: invalid configuration"),
                                    standin.stdout_lines)
                    self.assertIn(expected, standin.stdout_lines[0])

    def test_missing_configuration_file(self):
        with TempDir() as workdir:
            result = subprocess.run([os.environ["STANDIN_BINARY"], os.path.join(workdir, "none.yml")],
                                    capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stderr, "")
            self.assertRegex(result.stdout, r"^ERR: could not read configuration .*none\.yml: "
                                            r"No such file or directory \(os error 2\)\n$")

    def test_names_the_configuration_it_loaded_by_its_absolute_path(self):
        with TempDir() as workdir:
            os.makedirs(os.path.join(workdir, "conf"))
            with open(os.path.join(workdir, "conf", "x.yml"), "w", encoding="utf-8") as config:
                config.write(generated_config(free_port(), free_port(), free_port(), workdir))
            process = subprocess.Popen([os.environ["STANDIN_BINARY"], "conf/../conf/x.yml"],
                                       cwd=workdir, stdout=subprocess.PIPE, text=True)
            try:
                process.stdout.readline()
                self.assertEqual(log_fields(process.stdout.readline())[1:],
                                 ("INF", None, "configuration loaded from "
                                  f"{workdir}/conf/x.yml"))
            finally:
                process.kill()
                process.wait()
                process.stdout.close()


@unittest.skipUnless(namespaces_permitted(),
                     "network namespaces are not permitted here (unshare -n failed)")
class UntouchedTemplateTest(unittest.TestCase):
    def test_runs_on_the_template_with_its_stock_ports(self):
        # Its fixed ports would clash with anything else on the machine; a namespace of its
        # own has nothing else.
        with TempDir() as workdir, open(os.environ["STANDIN_TEMPLATE"], encoding="utf-8") as t:
            standin = StandIn(t.read(), workdir,
                              prefix=("unshare", "-n", "sh", "-c",
                                      'ip link set lo up && exec "$0" "$@"'))
            wait_for(lambda: any("listener opened on :8889" in line
                                 for line in standin.stdout_lines), "the WebRTC listener")
            self.assertFalse(any("API" in line or "playback" in line
                                 for line in standin.stdout_lines[1:]), standin.stdout_lines)
            self.assertEqual(standin.terminate(), 0)


if __name__ == "__main__":
    unittest.main()
