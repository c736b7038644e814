"""Every WebRTC session's media on the one UDP port of webrtcLocalUDPAddress, with real
clients on another machine's side of a network link: a libdatachannel publisher and two
Chromium readers run in a network namespace of their own, joined to the stand-in's by a veth
pair, and an nftables rule on the stand-in's side drops every UDP packet from that link except
those to the media port. Each answer's UDP host candidates carry that port, the stand-in holds
no other UDP socket on an address that is not loopback, and media flows (frames decoded by
both readers, the publisher recorded)."""

import glob
import json
import os
import re
import socket
import subprocess
import sys
import threading
import unittest

from standin_support import (Browser, PageServer, StandIn, TempDir, basic_key, box_layout,
                             free_port, generated_config, print_output_of_failure,
                             run_inside_loopback_namespace, wait_for)
from test_webrtc import EXTENSION_KEY, HERE, MEDIA_WAIT, PAGE, WEB_KEY, annex_b_video

SERVER_ADDRESS = "10.213.0.1"
CLIENT_ADDRESS = "10.213.0.2"
SERVER_LINK = "xmedia0"
CLIENT_LINK = "xmedia1"
FIREWALL_TABLE = "media_port_test"


def run(*command):
    subprocess.run(command, check=True, capture_output=True, text=True, timeout=60)


class ClientNetwork:
    """A network namespace for the clients, held by a sleeping child, and the veth link
    between it and this one."""

    def __init__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"])
        self.prefix = ["nsenter", f"--net=/proc/{self.holder.pid}/ns/net"]
        # unshare has made the namespace once nsenter can see another one than ours.
        wait_for(lambda: os.readlink(f"/proc/{self.holder.pid}/ns/net") !=
                 os.readlink("/proc/self/ns/net"), "the clients' network namespace")
        run("ip", "link", "add", SERVER_LINK, "type", "veth", "peer", "name", CLIENT_LINK,
            "netns", str(self.holder.pid))
        run("ip", "addr", "add", f"{SERVER_ADDRESS}/24", "dev", SERVER_LINK)
        run("ip", "link", "set", SERVER_LINK, "up")
        for command in (["ip", "link", "set", "lo", "up"],
                        ["ip", "addr", "add", f"{CLIENT_ADDRESS}/24", "dev", CLIENT_LINK],
                        ["ip", "link", "set", CLIENT_LINK, "up"]):
            run(*self.prefix, *command)

    def close(self):
        self.holder.kill()
        self.holder.wait()


def firewall_media_port_only(port):
    """Drops every UDP packet arriving over the link except those to `port`. A kernel that
    refuses nftables in this namespace fails the test, as one refusing namespaces does: the
    firewall is what users put in front of the port, and a run without it proves less."""
    try:
        run("nft", "add", "table", "inet", FIREWALL_TABLE)
    except subprocess.CalledProcessError as refusal:
        raise AssertionError("nftables refused in the test's network namespace: " +
                             (refusal.stderr.strip() or f"nft ended with {refusal.returncode}"))
    run("nft", "add", "chain", "inet", FIREWALL_TABLE, "input",
        "{ type filter hook input priority 0; policy accept; }")
    run("nft", "add", "rule", "inet", FIREWALL_TABLE, "input", "iifname", SERVER_LINK, "udp",
        "dport", "!=", str(port), "counter", "drop")


def dropped_by_firewall():
    listing = subprocess.run(["nft", "list", "table", "inet", FIREWALL_TABLE], check=True,
                             capture_output=True, text=True, timeout=60).stdout
    return int(re.search(r"counter packets (\d+)", listing).group(1))


def udp_sockets_of(pid):
    """Local addresses ("host", port) of the UDP sockets process `pid` holds, from ss."""
    listing = subprocess.run(["ss", "-uanp"], check=True, capture_output=True, text=True,
                             timeout=60).stdout
    sockets = []
    for line in listing.splitlines()[1:]:
        if f"pid={pid}," not in line:
            continue
        local = line.split()[3]
        host, _, port = local.rpartition(":")
        sockets.append((host.strip("[]").split("%")[0], int(port)))
    return sockets


def is_loopback(host):
    return host.startswith("127.") or host in ("::1", "::ffff:127.0.0.1") or \
        host.startswith("::ffff:127.")


def candidate_addresses(lines):
    """(transport, address, port) of each "a=candidate:" line."""
    return [(line.split()[2].upper(), line.split()[4], int(line.split()[5])) for line in lines]


class MediaPortTest(unittest.TestCase):
    def setUp(self):
        self.dir_context = TempDir()
        self.dir = self.dir_context.__enter__()
        self.network = ClientNetwork()
        self.api_port, self.playback_port, self.webrtc_port = free_port(), free_port(), free_port()
        self.output = os.path.join(self.dir, "Videos")
        os.makedirs(self.output)
        self.standin = StandIn(generated_config(self.api_port, self.playback_port,
                                                self.webrtc_port, self.output), self.dir)
        self.standin.wait_listening(self.webrtc_port)
        self.pages = PageServer(PAGE, host=SERVER_ADDRESS)
        self.browsers = []
        self.publisher = None

    def tearDown(self):
        for browser in self.browsers:
            browser.kill()
        if self.publisher and self.publisher.poll() is None:
            self.publisher.kill()
            self.publisher.wait()
        self.pages.close()
        self.standin.kill()
        self.network.close()
        print_output_of_failure(self, self.standin, self.pages)
        self.dir_context.__exit__(None, None, None)

    def endpoint(self, kind):
        return f"http://{SERVER_ADDRESS}:{self.webrtc_port}/dozuzuz/{kind}"

    def open_reader(self):
        query = f"role=read&key={WEB_KEY.replace(' ', '%20')}&url={self.endpoint('whep')}"
        browser = Browser(f"http://{SERVER_ADDRESS}:{self.pages.port}/?{query}", self.dir,
                          prefix=self.network.prefix)
        self.browsers.append(browser)
        return browser

    def assert_firewall_drops_other_ports(self):
        """The rule is in the way: a datagram from the clients' side to another UDP port that
        is listened on here is dropped."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
            listener.bind((SERVER_ADDRESS, 0))
            before = dropped_by_firewall()
            run(*self.network.prefix, sys.executable, "-c",
                "import socket, sys; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto("
                "b'x', (sys.argv[1], int(sys.argv[2])))", SERVER_ADDRESS,
                str(listener.getsockname()[1]))
            wait_for(lambda: dropped_by_firewall() > before, "the firewall dropping a datagram")
            listener.setblocking(False)
            with self.assertRaises(BlockingIOError):
                listener.recv(16)

    def assert_on_media_port(self, candidates):
        """Every UDP candidate of an answer is on the media port, one of them on the address
        the clients reach."""
        udp = [c for c in candidate_addresses(candidates) if c[0] == "UDP"]
        self.assertIn(("UDP", SERVER_ADDRESS, self.webrtc_port), udp, candidates)
        self.assertEqual({port for _, _, port in udp}, {self.webrtc_port}, candidates)

    def test_a_publisher_and_two_readers_use_the_media_port_alone(self):
        firewall_media_port_only(self.webrtc_port)
        video = annex_b_video(os.path.join(self.dir, "video.h264"), "h264")
        self.publisher = subprocess.Popen(
            [*self.network.prefix, "node", os.path.join(HERE, "ndc_publish.mjs"),
             self.endpoint("whip"), "extension:extension-password", "h264", video, "600"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=HERE)
        events = []
        threading.Thread(target=lambda: events.extend(
            json.loads(line) for line in self.publisher.stdout if line.startswith("{")),
            daemon=True).start()
        wait_for(lambda: [e for e in events if e["what"] in ("answered", "refused", "error")],
                 "the publisher answered", timeout=MEDIA_WAIT)
        answered = [e for e in events if e["what"] == "answered"]
        self.assertTrue(answered, events)
        self.assert_on_media_port(answered[0]["candidates"])
        wait_for(lambda: [e for e in events if e["what"] == "connected"], "the publisher connected",
                 timeout=3 * MEDIA_WAIT)
        wait_for(lambda: any("recording segment" in line for line in self.standin.stdout_lines),
                 "the recording", timeout=MEDIA_WAIT)

        self.open_reader()
        self.open_reader()
        wait_for(lambda: len(self.pages.find("read", "answered")) >= 2, "both readers answered",
                 timeout=MEDIA_WAIT)
        for report in self.pages.find("read", "answered"):
            self.assert_on_media_port(report["candidates"])
        wait_for(lambda: len(self.pages.find("read", "frames", lambda r: r["frames"] >= 60)) >= 2,
                 "both readers decoding frames", timeout=3 * MEDIA_WAIT)
        self.assertEqual(self.pages.find("read", "error"), [])

        sockets = udp_sockets_of(self.standin.process.pid)
        self.assertIn(self.webrtc_port, [port for _, port in sockets], sockets)
        outside = [s for s in sockets if not is_loopback(s[0]) and s[1] != self.webrtc_port]
        self.assertEqual(outside, [], sockets)
        self.assert_firewall_drops_other_ports()

        recording = sorted(glob.glob(os.path.join(self.output, "dozuzuz", "*.mp4")))[0]
        size = os.path.getsize(recording)
        wait_for(lambda: os.path.getsize(recording) > size + 20000, "the recording growing",
                 timeout=MEDIA_WAIT)
        self.assertEqual(self.standin.terminate(), 0)
        self.assertEqual(box_layout(recording)[:3], ["ftyp", "moov", "moof"])


if __name__ == "__main__":
    run_inside_loopback_namespace([os.path.abspath(__file__), *sys.argv[1:]], skip_without=False)
    unittest.main(verbosity=2)
