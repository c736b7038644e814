"""Helpers for the stand-in's process tests: a configuration made from our template the way
the control panel edits it, the built program as a child process, and the panel's one-shot
HTTP/1.1 exchange."""

import base64
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

BINARY = os.environ.get("STANDIN_BINARY", "")
TEMPLATE = os.environ.get("STANDIN_TEMPLATE", "")
WAIT = 30.0


# An offer as a browser publishing H.264 writes it; its peer never connects, which the answer
# does not need.
PUBLISH_OFFER = "\r\n".join([
    "v=0", "o=- 4611731400430051336 2 IN IP4 127.0.0.1", "s=-", "t=0 0", "a=group:BUNDLE 0",
    "m=video 9 UDP/TLS/RTP/SAVPF 102", "c=IN IP4 0.0.0.0", "a=rtcp:9 IN IP4 0.0.0.0",
    "a=ice-ufrag:Xk3q", "a=ice-pwd:Xk3qXk3qXk3qXk3qXk3qXk3q", "a=ice-options:trickle",
    "a=fingerprint:sha-256 " + ":".join(["A7"] * 32), "a=setup:actpass", "a=mid:0",
    "a=sendonly", "a=rtcp-mux", "a=rtpmap:102 H264/90000", "a=rtcp-fb:102 nack pli",
    "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
    "a=ssrc:1 cname:test", ""])
CANDIDATES = "a=ice-ufrag:Xk3q\r\na=ice-pwd:Xk3qXk3qXk3qXk3qXk3qXk3q\r\nm=video 9 " \
             "UDP/TLS/RTP/SAVPF 102\r\na=mid:0\r\na=end-of-candidates\r\n"


def quote_yaml(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def basic_key(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def replace_first(text, old, new):
    if old not in text:
        raise AssertionError(f"template lacks {old!r}")
    return text.replace(old, new, 1)


def hashed_password(password):
    """A password as the control panel writes it: sha256: and base64 of its SHA-256 digest."""
    return "sha256:" + base64.b64encode(hashlib.sha256(password.encode()).digest()).decode()


def generated_config(api_port, playback_port, webrtc_port, output_dir, segment="1h",
                     publisher=("extension", "extension-password"),
                     reader=("web", "web-password"), extra=""):
    """Our template with the control panel's text edits, plus optional extra settings."""
    with open(TEMPLATE, encoding="utf-8") as template:
        text = template.read()
    record_path = f"{output_dir}/%path/%Y-%m-%d_%H-%M-%S-%f"
    swaps = [
        ("playback: false", "playback: true"),
        ("api: false", "api: true"),
        ("apiAddress: :9997", f"apiAddress: 127.0.0.1:{api_port}"),
        ("playbackAddress: :9996", f"playbackAddress: :{playback_port}"),
        ("rtsp: true", "rtsp: false"),
        ("rtmp: true", "rtmp: false"),
        ("hls: true", "hls: false"),
        ("srt: true", "srt: false"),
        ("moq: true", "moq: false"),
        ("webrtcAddress: :8889", f"webrtcAddress: :{webrtc_port}"),
        ("webrtcLocalUDPAddress: :8189", f"webrtcLocalUDPAddress: :{webrtc_port}"),
        ("record: false", "record: true"),
        ("recordPath: ./recordings/%path/%Y-%m-%d_%H-%M-%S-%f",
         f'recordPath: "{quote_yaml(record_path)}"'),
        ("recordSegmentDuration: 1h", f"recordSegmentDuration: {segment}"),
    ]
    for old, new in swaps:
        text = replace_first(text, old, new)
    users = (
        "authInternalUsers:\n"
        f'  - user: "{quote_yaml(publisher[0])}"\n'
        f'    pass: "{hashed_password(publisher[1])}"\n'
        "    ips: []\n"
        "    permissions:\n"
        "      - action: publish\n"
        "        path: dozuzuz\n"
        f'  - user: "{quote_yaml(reader[0])}"\n'
        f'    pass: "{hashed_password(reader[1])}"\n'
        "    ips: []\n"
        "    permissions:\n"
        "      - action: read\n"
        "        path: dozuzuz\n"
        "      - action: playback\n"
        "        path: dozuzuz\n"
        "      - action: api\n")
    begin = text.index("authInternalUsers:\n")
    end = text.index("\n" + "#" * 47 + "\n# Global settings -> Control API", begin)
    text = text[:begin] + users + text[end + 1:]
    entry = (f'  dozuzuz:\n    source: publisher\n    record: true\n'
             f'    recordPath: "{quote_yaml(record_path)}"\n    recordDeleteAfter: 0s\n')
    text = text.replace("  all_others:\n", entry + "  all_others:\n")
    # STANDIN_LOG_LEVEL=debug makes the stand-in log its sessions in detail.
    level = os.environ.get("STANDIN_LOG_LEVEL")
    if level:
        text = text.replace("logLevel: info", f"logLevel: {level}", 1)
    return text + extra


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def wait_for(condition, what, timeout=WAIT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


class StandIn:
    """The built mediamtx program on one configuration file, its output collected."""

    def __init__(self, config_text, workdir, prefix=()):
        self.config_path = os.path.join(workdir, "mediamtx-test.yml")
        with open(self.config_path, "w", encoding="utf-8") as config:
            config.write(config_text)
        self.stdout_lines = []
        self.stderr_lines = []
        # STANDIN_WRAPPER (for example "gdb -q -batch -ex run -ex bt --args") runs the program
        # under a debugger or tracer when looking into a failure.
        wrapper = os.environ.get("STANDIN_WRAPPER", "").split()
        self.process = subprocess.Popen(
            [*prefix, *wrapper, BINARY, self.config_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            cwd=workdir, text=True)
        self._readers = [
            threading.Thread(target=self._collect, args=(self.process.stdout, self.stdout_lines),
                             daemon=True),
            threading.Thread(target=self._collect, args=(self.process.stderr, self.stderr_lines),
                             daemon=True),
        ]
        for reader in self._readers:
            reader.start()

    @staticmethod
    def _collect(stream, lines):
        for line in stream:
            lines.append(line.rstrip("\n"))

    def wait_listening(self, port):
        def accepting():
            if self.process.poll() is not None:
                raise AssertionError(
                    f"stand-in exited with {self.process.returncode}: {self.stderr_lines}")
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(accepting, f"port {port}")

    def wait_exit(self, timeout=WAIT):
        code = self.process.wait(timeout=timeout)
        for reader in self._readers:
            reader.join(timeout=5)
        self.process.stdout.close()
        self.process.stderr.close()
        return code

    def terminate(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        return self.wait_exit()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
        return self.wait_exit()


def one_shot_request(port, target, authorization=None, method="GET"):
    """The control panel's exchange: one request with Connection: close, read to the end."""
    lines = [f"{method} {target} HTTP/1.1", "Host: 127.0.0.1"]
    if authorization is not None:
        lines.append(f"Authorization: {authorization}")
    lines += ["Connection: close", "", ""]
    with socket.create_connection(("127.0.0.1", port), timeout=2) as connection:
        connection.settimeout(10)
        connection.sendall("\r\n".join(lines).encode())
        answer = b""
        while True:
            chunk = connection.recv(8192)
            if not chunk:
                return answer
            answer += chunk


# The kernel's codes for TCP states in /proc/net/tcp.
TCP_LISTEN = "0A"
TCP_CLOSE_WAIT = "08"


def tcp_connections(pid, port):
    """The TCP states of the connections on local `port` whose sockets process `pid` holds,
    listening sockets left out. CLOSE-WAIT: the client has closed its end, the process not."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except FileNotFoundError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[len("socket:["):-1])
    states = []
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}", encoding="ascii") as rows:
            for row in rows.readlines()[1:]:
                fields = row.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                state, inode = fields[3], fields[9]
                if local_port == port and inode in inodes and state != TCP_LISTEN:
                    states.append(state)
    return states


def split_answer(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode(), body


class TempDir:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="standin-test-")
        return self.path

    def __exit__(self, *exc):
        # STANDIN_KEEP=1 leaves the files (configuration, recordings) for a look afterwards.
        if os.environ.get("STANDIN_KEEP") == "1":
            print(f"kept {self.path}", flush=True)
            return
        shutil.rmtree(self.path, ignore_errors=True)


def namespaces_permitted():
    """Whether this process may make a network namespace with only loopback in it."""
    try:
        result = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"],
                                capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return result.returncode == 0


# --- WebRTC tests: a loopback-only network namespace, a page server, headless Chromium ---

SKIP_CODE = 77


def only_loopback():
    """Whether this process's network namespace has no interface but loopback (/proc/net/dev
    is per namespace; /sys/class/net shows the mounting namespace's)."""
    with open("/proc/net/dev", encoding="ascii") as devices:
        names = [line.split(":", 1)[0].strip() for line in devices.readlines()[2:]]
    return names == ["lo"]


def run_inside_loopback_namespace(argv, skip_without=True, own_mounts=False):
    """Re-runs this program in a new network namespace with nothing but loopback, so that no
    ICE check or other packet can leave it; with `own_mounts`, in a mount namespace of its
    own too, so that what it mounts is seen nowhere else. Returns when already inside; where
    namespaces are not permitted, exits with SKIP_CODE, or fails when not `skip_without`."""
    import sys
    if os.environ.get("STANDIN_IN_NETNS") == "1":
        if not only_loopback():
            print("refusing to run: the network namespace has more than loopback", flush=True)
            sys.exit(1)
        return
    if not namespaces_permitted():
        print(f"{'SKIPPED' if skip_without else 'FAILED'}: network namespaces are not "
              "permitted here (unshare -n failed); these browser tests never run outside one",
              flush=True)
        sys.exit(SKIP_CODE if skip_without else 1)
    os.environ["STANDIN_IN_NETNS"] = "1"
    mounts = ["-m", "--propagation", "private"] if own_mounts else []
    os.execvp("unshare", ["unshare", "-n", *mounts, "sh", "-c",
                          'ip link set lo up && exec "$0" "$@"', sys.executable, *argv])


class PageServer:
    """Serves the client page on loopback and collects what the pages report."""

    def __init__(self, page_path, host="127.0.0.1"):
        import http.server
        import json
        self.reports = []
        self.lock = threading.Lock()
        with open(page_path, "rb") as page_file:
            page = page_file.read()
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                report = json.loads(self.rfile.read(length) or b"{}")
                with server.lock:
                    server.reports.append(report)
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer((host, 0), Handler)
        self.port = self.httpd.server_address[1]
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def find(self, role, what, condition=lambda report: True):
        with self.lock:
            return [r for r in self.reports
                    if r.get("role") == role and r.get("what") == what and condition(r)]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def print_output_of_failure(test, standin, pages):
    """After a failed test, what the stand-in said and what the pages reported."""
    result = test._outcome.result
    if not result or result.wasSuccessful():
        return
    print("\n--- stand-in output ---\n" + "\n".join(standin.stdout_lines + standin.stderr_lines),
          file=sys.stderr)
    print("--- page reports ---\n" + json.dumps(pages.reports), file=sys.stderr)


class Browser:
    """Headless Debian Chromium with a fake camera, its background networking switched off;
    `prefix` runs it through another program (nsenter into another network namespace)."""

    @staticmethod
    def command(profile):
        """The program and its flags, without the page to open."""
        return ["chromium", "--headless=new", "--no-sandbox", f"--user-data-dir={profile}",
                "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
                "--allow-loopback-in-peer-connection",
                "--disable-features=WebRtcHideLocalIpsWithMdns,MediaRouter,OptimizationHints",
                "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--disable-extensions",
                "--no-first-run", "--no-default-browser-check", "--metrics-recording-only",
                "--disable-breakpad", "--disable-gpu", "--mute-audio",
                "--autoplay-policy=no-user-gesture-required"]

    def __init__(self, url, workdir, prefix=()):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        self.process = subprocess.Popen(
            [*prefix, *self.command(self.profile), url],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=WAIT)


def panel_duration(path):
    """Seconds of an MP4 measured the way the control panel measures its recordings: the movie
    header's duration when not zero, else the longest track's sum of fragment sample
    durations over its media timescale. Raises on a box cut short, as the panel does."""
    import struct

    with open(path, "rb") as mp4:
        data = mp4.read()

    def boxes(start, end):
        at = start
        while at < end:
            if end - at < 8:
                raise ValueError(f"box header cut short at {at}")
            size, kind = struct.unpack(">I4s", data[at:at + 8])
            header = 8
            if size == 1:
                size = struct.unpack(">Q", data[at + 8:at + 16])[0]
                header = 16
            elif size == 0:
                size = end - at
            if size < header or at + size > end:
                raise ValueError(f"box {kind!r} at {at} exceeds the file")
            yield kind.decode("latin-1"), at + header, at + size
            at += size

    movie_timescale = movie_duration = 0
    timescales, trex, sums = {}, {}, {}
    seen = set()
    for kind, start, end in boxes(0, len(data)):
        seen.add(kind)
        if kind == "moov":
            for inner, s, e in boxes(start, end):
                if inner == "mvhd":
                    version = data[s]
                    p = s + 4 + (16 if version == 1 else 8)
                    movie_timescale = struct.unpack(">I", data[p:p + 4])[0]
                    movie_duration = struct.unpack(">Q" if version == 1 else ">I",
                                                   data[p + 4:p + (12 if version == 1 else 8)])[0]
                elif inner == "trak":
                    track_id = timescale = 0
                    for t, ts, te in boxes(s, e):
                        if t == "tkhd":
                            version = data[ts]
                            p = ts + 4 + (16 if version == 1 else 8)
                            track_id = struct.unpack(">I", data[p:p + 4])[0]
                        elif t == "mdia":
                            for m, ms, me in boxes(ts, te):
                                if m == "mdhd":
                                    version = data[ms]
                                    p = ms + 4 + (16 if version == 1 else 8)
                                    timescale = struct.unpack(">I", data[p:p + 4])[0]
                    timescales[track_id] = timescale
                elif inner == "mvex":
                    for t, ts, te in boxes(s, e):
                        if t == "trex":
                            track_id, _, duration = struct.unpack(">III", data[ts + 4:ts + 16])
                            trex[track_id] = duration
        elif kind == "moof":
            for inner, s, e in boxes(start, end):
                if inner != "traf":
                    continue
                track_id, default = 0, None
                for t, ts, te in boxes(s, e):
                    if t == "tfhd":
                        flags = int.from_bytes(data[ts + 1:ts + 4], "big")
                        track_id = struct.unpack(">I", data[ts + 4:ts + 8])[0]
                        p = ts + 8 + (8 if flags & 1 else 0) + (4 if flags & 2 else 0)
                        if flags & 8:
                            default = struct.unpack(">I", data[p:p + 4])[0]
                    elif t == "trun":
                        if track_id not in timescales:
                            raise ValueError("fragment of an undeclared track")
                        flags = int.from_bytes(data[ts + 1:ts + 4], "big")
                        count = struct.unpack(">I", data[ts + 4:ts + 8])[0]
                        p = ts + 8 + (4 if flags & 1 else 0) + (4 if flags & 4 else 0)
                        if not flags & 0x100:
                            per = default if default is not None else trex.get(track_id, 0)
                            sums[track_id] = sums.get(track_id, 0) + count * per
                            continue
                        stride = 4 + sum(4 for bit in (0x200, 0x400, 0x800) if flags & bit)
                        for i in range(count):
                            sums[track_id] = sums.get(track_id, 0) + struct.unpack(
                                ">I", data[p + i * stride:p + i * stride + 4])[0]
    if "ftyp" not in seen or "moov" not in seen:
        raise ValueError("no ftyp or moov")
    if movie_timescale and movie_duration * 1000 // movie_timescale > 0:
        return (movie_duration * 1000 // movie_timescale) / 1000
    best = max((sums[t] / timescales[t] for t in sums if timescales.get(t) and sums[t] > 0),
               default=0)
    if best <= 0:
        raise ValueError("no usable duration metadata")
    return best


def ffprobe_duration(path):
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
         "default=noprint_wrappers=1:nokey=1", path],
        capture_output=True, text=True, timeout=120, check=True)
    return float(result.stdout.strip())


def ffprobe_shown_frames(path):
    """Video frames that ffprobe decodes and that are shown for more than a millisecond:
    frames an edit list hides, or that last a tick before the asked window, do not count."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time",
         "-of", "csv=p=0", path],
        capture_output=True, text=True, timeout=120, check=True)
    times = sorted(float(line.strip().rstrip(",")) for line in result.stdout.split()
                   if line.strip())
    return sum(1 for now, later in zip(times, times[1:]) if later - now > 0.001) + bool(times)


def write_segment(path, frames, average_bit_rate=None):
    """A fragmented MP4 segment of `frames` H.264 frames at 30 per second, a keyframe every
    second, one fragment per second, from GStreamer's muxer: the layout of the recorder's
    segments, from another writer. With `average_bit_rate`, its bit rate box (btrt) carries
    that figure, as a muxer that measures it gives each segment of a live stream another."""
    subprocess.run(
        ["gst-launch-1.0", "-q", "videotestsrc", f"num-buffers={frames}", "!",
         "video/x-raw,width=160,height=120,framerate=30/1", "!", "x264enc", "key-int-max=30",
         "speed-preset=ultrafast", "!", "h264parse", "!", "mp4mux", "fragment-duration=1000",
         "streamable=true", "!", "filesink", f"location={path}"],
        check=True, timeout=120)
    if average_bit_rate is None:
        return
    import struct
    with open(path, "r+b") as segment:
        at = segment.read().find(b"btrt")
        if at < 0:
            raise AssertionError(f"{path} has no bit rate box")
        # After the type: the buffer size, the maximum and the average bit rate.
        segment.seek(at + 12)
        segment.write(struct.pack(">I", average_bit_rate))


def box_layout(path):
    """Top-level box types of an MP4 file, in order."""
    import struct
    kinds = []
    with open(path, "rb") as mp4:
        data = mp4.read()
    at = 0
    while at + 8 <= len(data):
        size, kind = struct.unpack(">I4s", data[at:at + 8])
        if size == 1:
            size = struct.unpack(">Q", data[at + 8:at + 16])[0]
        if size < 8:
            break
        kinds.append(kind.decode("latin-1"))
        at += size
    return kinds


def write_long_recording(folder, samples, segment_frames=3600):
    """A recording of at least `samples` video samples in consecutive segments, made in
    seconds: one real segment of `segment_frames` tiny frames at 30 per second (a keyframe and
    a fragment every second), linked under the name of each segment's start. Returns the
    number of segments, the seconds and the samples the recording holds."""
    import datetime
    os.makedirs(folder, exist_ok=True)
    source = os.path.join(folder, "source.part")
    subprocess.run(
        ["gst-launch-1.0", "-q", "videotestsrc", "pattern=black", f"num-buffers={segment_frames}",
         "!", "video/x-raw,width=32,height=32,framerate=30/1", "!", "x264enc", "key-int-max=30",
         "speed-preset=ultrafast", "!", "h264parse", "!", "mp4mux", "fragment-duration=1000",
         "streamable=true", "!", "filesink", f"location={source}"],
        check=True, timeout=120)
    count = -(-samples // segment_frames)
    seconds = segment_frames / 30
    first = datetime.datetime(2026, 3, 4, 10, 0, 0)
    for index in range(count):
        start = first + datetime.timedelta(seconds=index * seconds)
        os.link(source, os.path.join(folder, start.strftime("%Y-%m-%d_%H-%M-%S-%f") + ".mp4"))
    os.remove(source)
    return count, count * seconds, count * segment_frames


def mp4_sample_count(path):
    """Samples that the movie fragments of a fragmented MP4 file announce, all tracks."""
    import struct
    with open(path, "rb") as mp4:
        data = mp4.read()

    def boxes(start, end):
        at = start
        while at + 8 <= end:
            size, kind = struct.unpack(">I4s", data[at:at + 8])
            header = 8
            if size == 1:
                size = struct.unpack(">Q", data[at + 8:at + 16])[0]
                header = 16
            if size < header or at + size > end:
                raise ValueError(f"a box cut short at {at}")
            yield kind, at + header, at + size
            at += size

    total = 0
    for kind, start, end in boxes(0, len(data)):
        if kind != b"moof":
            continue
        for inner, traf_start, traf_end in boxes(start, end):
            if inner != b"traf":
                continue
            for leaf, body, _ in boxes(traf_start, traf_end):
                if leaf == b"trun":
                    total += struct.unpack(">I", data[body + 4:body + 8])[0]
    return total
