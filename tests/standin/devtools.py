"""Headless Debian Chromium driven over its DevTools pipe (--remote-debugging-pipe: commands
in on descriptor 3, answers out on 4, JSON ended by a NUL byte), so that a test can read and
act on a page of another origin, such as the stand-in's own pages, as a user would."""

import json
import os
import signal
import subprocess
import tempfile
import threading

from standin_support import Browser, wait_for

# The longest DevTools message read: a script's result is a few numbers or a short text.
MAX_MESSAGE = 4 * 1024 * 1024
ANSWER_WAIT = 60.0


class DevToolsBrowser:
    """Chromium with a fake camera and microphone on one page, its scripts run from the
    test. Flags as `Browser`'s."""

    def __init__(self, url, workdir):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=workdir)
        to_browser_read, self._to_browser = os.pipe()
        self._from_browser, from_browser_write = os.pipe()

        def descriptors():
            # Chromium reads its commands on 3 and writes its answers on 4; copied out of the
            # way first, as either pipe end may be 3 or 4 already.
            commands, answers = os.dup(to_browser_read), os.dup(from_browser_write)
            os.dup2(commands, 3)
            os.dup2(answers, 4)

        self.process = subprocess.Popen(
            [*Browser.command(self.profile), "--remote-debugging-pipe", "about:blank"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
            preexec_fn=descriptors, pass_fds=(3, 4))
        os.close(to_browser_read)
        os.close(from_browser_write)
        self._next_id = 0
        self._answers = {}
        self._lock = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        targets = self.call("Target.getTargets")["targetInfos"]
        page = next(t for t in targets if t["type"] == "page")
        self.session = self.call("Target.attachToTarget",
                                 {"targetId": page["targetId"], "flatten": True})["sessionId"]
        self.call("Page.navigate", {"url": url}, session=True)

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = os.read(self._from_browser, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                with self._lock:
                    self._answers[None] = "the browser closed its DevTools pipe"
                    self._lock.notify_all()
                return
            pending += chunk
            while b"\0" in pending:
                message, pending = pending.split(b"\0", 1)
                answer = json.loads(message)
                if "id" in answer:
                    with self._lock:
                        self._answers[answer["id"]] = answer
                        self._lock.notify_all()
            if len(pending) > MAX_MESSAGE:
                raise AssertionError("a DevTools message past MAX_MESSAGE")

    def call(self, method, params=None, session=False):
        with self._lock:
            self._next_id += 1
            number = self._next_id
        message = {"id": number, "method": method, "params": params or {}}
        if session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        with self._lock:
            if not self._lock.wait_for(lambda: number in self._answers or None in self._answers,
                                       timeout=ANSWER_WAIT):
                raise AssertionError(f"no DevTools answer to {method}")
            if number not in self._answers:
                raise AssertionError(self._answers[None])
            answer = self._answers.pop(number)
        if "error" in answer:
            raise AssertionError(f"{method}: {answer['error']}")
        return answer["result"]

    def _evaluate(self, expression):
        result = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True,
                                                "awaitPromise": True}, session=True)
        return result.get("exceptionDetails"), result["result"].get("value")

    def evaluate(self, expression):
        """The value of a script expression in the page (awaited when a promise)."""
        exception, value = self._evaluate(expression)
        if exception:
            raise AssertionError(f"{expression}: {exception}")
        return value

    def wait(self, expression, what, timeout):
        """Waits until the expression's value is truthy, and returns it; an expression that
        throws (the page still loading) counts as false."""
        return wait_for(lambda: (lambda exception, value: not exception and value)(
            *self._evaluate(expression)), what, timeout=timeout)

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(timeout=30)
        os.close(self._to_browser)
