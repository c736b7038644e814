"""Helpers for the stand-in's process tests: a configuration made from our template the way
the control panel edits it, the built program as a child process, and the panel's one-shot
HTTP/1.1 exchange."""

import base64
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time

BINARY = os.environ.get("STANDIN_BINARY", "")
TEMPLATE = os.environ.get("STANDIN_TEMPLATE", "")
WAIT = 30.0


def quote_yaml(text):
    return text.replace("\\", "\\\\").replace('"', '\\"')


def basic_key(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def replace_first(text, old, new):
    if old not in text:
        raise AssertionError(f"template lacks {old!r}")
    return text.replace(old, new, 1)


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
        f'    pass: "{quote_yaml(publisher[1])}"\n'
        "    ips: []\n"
        "    permissions:\n"
        "      - action: publish\n"
        "        path: dozuzuz\n"
        f'  - user: "{quote_yaml(reader[0])}"\n'
        f'    pass: "{quote_yaml(reader[1])}"\n'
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
             f'    recordPath: "{quote_yaml(record_path)}"\n')
    text = text.replace("  all_others:\n", entry + "  all_others:\n")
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
        self.process = subprocess.Popen(
            [*prefix, BINARY, self.config_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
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


def split_answer(answer):
    head, _, body = answer.partition(b"\r\n\r\n")
    return head.decode(), body


class TempDir:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="standin-test-")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)


def namespaces_permitted():
    """Whether this process may make a network namespace with only loopback in it."""
    try:
        result = subprocess.run(["unshare", "-n", "ip", "link", "set", "lo", "up"],
                                capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return result.returncode == 0
