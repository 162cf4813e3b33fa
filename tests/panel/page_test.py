"""The live panel page in a real browser: headless Chromium driven over its DevTools
pipe against emfpanel --serve and the real mediaplayer.

  page_test.py BUILD_DIR VSSCONFIG CLIPS_DIR [--screenshot FILE]
The browser case is skipped, saying so, when Chromium is not installed.
"""
import base64
import http.client
import json
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mpservice import Service, wait_for  # noqa: E402

BUILD, VSSCONFIG, CLIPS = sys.argv[1:4]
SCREENSHOT = sys.argv[sys.argv.index("--screenshot") + 1] if "--screenshot" in sys.argv else None
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CLIP = os.path.join(CLIPS, "motion-1280x720.mp4")


class DevTools:
    """Chromium's DevTools protocol over --remote-debugging-pipe: JSON messages ended by NUL,
    commands on the browser's fd 3, answers and events on its fd 4."""

    def __init__(self, proc):
        self.proc = proc
        self.next_id = 0
        self.pending = b""
        self.session = None

    def call(self, method, params=None, session=True, timeout=30):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session and self.session:
            msg["sessionId"] = self.session
        self.proc.stdin.write(json.dumps(msg).encode() + b"\0")
        self.proc.stdin.flush()
        while True:
            reply = self._read(timeout)
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    def _read(self, timeout):
        fd = self.proc.stdout.fileno()
        while b"\0" not in self.pending:
            ready, _, _ = select.select([fd], [], [], timeout)
            if not ready:
                raise AssertionError("the browser did not answer")
            chunk = os.read(fd, 1 << 20)
            if not chunk:
                raise AssertionError("the browser closed its pipe")
            self.pending += chunk
        message, self.pending = self.pending.split(b"\0", 1)
        return json.loads(message)

    def js(self, expression):
        r = self.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": True})
        if "exceptionDetails" in r:
            raise AssertionError("page script failed: %s" % r["exceptionDetails"])
        return r["result"].get("value")

    def text(self, element_id):
        return self.js("document.getElementById(%s).textContent" % json.dumps(element_id))

    def click_at(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1})

    def click(self, element_id, fraction=0.5):
        """A real mouse click at fraction of the element's width, halfway down."""
        box = self.js("(() => { const r = document.getElementById(%s).getBoundingClientRect();"
                      " return [r.left, r.top, r.width, r.height]; })()" % json.dumps(element_id))
        self.click_at(box[0] + box[2] * fraction, box[1] + box[3] / 2)


# A small digest of the picture the page shows, and its mean level.
PICTURE = """(() => {
  const img = document.getElementById("screen");
  if (!img.complete || !img.naturalWidth) return null;
  const c = document.createElement("canvas");
  c.width = 128; c.height = 80;
  const g = c.getContext("2d");
  g.drawImage(img, 0, 0, c.width, c.height);
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let h = 0, sum = 0;
  for (let i = 0; i < d.length; i += 4) {
    h = (Math.imul(h, 31) + d[i] + 7 * d[i + 1] + 13 * d[i + 2]) >>> 0;
    sum += d[i] + d[i + 1] + d[i + 2];
  }
  return [h, sum / (c.width * c.height * 3)];
})()"""


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def times(page):
    m = re.match(r"(\d+) / (\d+) s", page.text("time"))
    return (int(m.group(1)), int(m.group(2))) if m else (None, None)


class PanelPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(BUILD, VSSCONFIG, "mp-page")
        try:
            cls.service.start()
            procs = cls.service.procs
            cls.panel = procs.start([os.path.join(BUILD, "tools/emfpanel/emfpanel"), "--serve", "127.0.0.1:0"],
                                    "emfpanel", env=cls.service.env)

            def address():
                if cls.panel.poll() is not None:
                    raise AssertionError("emfpanel ended: " + procs.log("emfpanel"))
                m = re.search(r"http://127\.0\.0\.1:(\d+)/", procs.log("emfpanel"))
                return m and int(m.group(1))

            cls.port = wait_for(address, 30, "emfpanel to print its address")
        except BaseException:
            cls.service.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            # SIGTERM ends the server cleanly, after everything the tests made it do
            # (under the sanitizers a leak makes the exit status non-zero).
            cls.panel.terminate()
            try:
                status = cls.panel.wait(timeout=60)
            except Exception:
                status = "still running"
            if status != 0:
                raise AssertionError("emfpanel ended with %s: %s" % (status, cls.service.procs.log("emfpanel")))
        finally:
            cls.service.close()

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            c.request(method, path, body=body, headers=headers or {})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def test_bad_requests_get_4xx_and_the_server_keeps_serving(self):
        form = {"Content-Type": "application/x-www-form-urlencoded"}
        rows = [
            ("GET", "/nothing-here", None, {}, 404),
            ("GET", "/command", None, {}, 405),
            ("DELETE", "/", None, {}, 405),
            ("POST", "/command", "cmd=bogus", form, 400),
            ("POST", "/command", "", form, 400),
            ("POST", "/command", "cmd=seek&sec=ten", form, 400),
            ("POST", "/command", "cmd=forward", form, 400),
            ("POST", "/command", "cmd=seek&sec=99999999999", form, 400),
            ("POST", "/command", "cmd=set-file&path=" + "a" * 300, form, 400),
            ("POST", "/command", "cmd=area&x=1&y=2", form, 400),
            ("POST", "/command", "cmd=play&x=" + "9" * 8000, form, 413),
            # Another site's page must not drive the player through the user's browser.
            ("POST", "/command", "cmd=stop", dict(form, Origin="http://elsewhere.example"), 403),
            # Nor one whose name was made to point here.
            ("GET", "/state", None, {"Host": "elsewhere.example:%d" % self.port}, 403),
            ("POST", "/command", "cmd=stop", dict(form, Host="elsewhere.example", Origin="http://elsewhere.example"),
             403),
        ]
        for method, path, body, headers, want in rows:
            with self.subTest(method=method, path=path, body=(body or "")[:40]):
                status, answer = self.request(method, path, body, headers)
                self.assertEqual(status, want, answer)
        # A malformed request line is the library's to refuse.
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall(b"NOT HTTP AT ALL\r\n\r\n")
            self.assertRegex(s.recv(100), rb"^HTTP/1\.[01] 4\d\d")
        status, answer = self.request("GET", "/state")
        self.assertEqual(status, 200)
        self.assertTrue(json.loads(answer)["service"], answer)
        status, picture = self.request("GET", "/frame.jpg")
        self.assertEqual(status, 200)
        self.assertEqual(picture[:2], b"\xff\xd8")

    def test_serve_takes_a_numeric_address_and_port(self):
        emfpanel = os.path.join(BUILD, "tools/emfpanel/emfpanel")
        for bad in ["", "localhost:8780", "127.0.0.1:", "65536", "-1", "127.0.0.1:80x", "[::1]"]:
            with self.subTest(bad):
                r = subprocess.run([emfpanel, "--serve", bad], env=self.service.env, capture_output=True, text=True,
                                   timeout=30)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertIn("--serve takes [ADDR:]PORT", r.stderr)
        # The port alone is loopback; an IPv6 address goes in brackets.
        rows = [("0", r"http://127\.0\.0\.1:\d+/")]
        if ipv6_loopback():
            rows.append(("[::1]:0", r"http://\[::1\]:\d+/"))
        for where, shown in rows:
            with self.subTest(where):
                name = "emfpanel-" + re.sub(r"\W", "_", where)
                p = self.service.procs.start([emfpanel, "--serve", where], name, env=self.service.env)
                try:
                    wait_for(lambda: re.search(shown, self.service.procs.log(name)) or p.poll() is not None, 30,
                             "the address")
                    self.assertRegex(self.service.procs.log(name), shown)
                finally:
                    self.service.procs.stop(p)

    def state(self):
        status, answer = self.request("GET", "/state")
        self.assertEqual(status, 200, answer)
        return json.loads(answer)

    def test_pictures_only_while_someone_watches(self):
        self.service.ctl("stop", check=False)  # whatever another case left playing
        self.service.ctl("area", "0", "0", "1280", "800", "0", "1")
        self.service.ctl("set-file", CLIP)
        self.service.ctl("play")
        try:
            # The panel changes with every frame, but nobody watches: no picture is made.
            start = wait_for(lambda: self.state()["current"], 30, "the clip to play")
            before = self.state()["pictures"]
            wait_for(lambda: (self.state()["current"] or 0) >= start + 2, 30, "two more seconds of the clip")
            self.assertEqual(self.state()["pictures"], before)

            # A viewer gets the panel as JPEG parts of a multipart stream, a new one as it moves.
            c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
            c.request("GET", "/stream.mjpg")
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.getheader("Content-Type"), "multipart/x-mixed-replace; boundary=emfpanelframe")
            data = b""
            while data.count(b"\r\n--emfpanelframe\r\n") < 3:
                chunk = r.read1(1 << 16)
                self.assertTrue(chunk, "the stream ended")
                data += chunk
            parts = data.split(b"--emfpanelframe\r\n")[1:3]
            for part in parts:
                head, _, body = part.partition(b"\r\n\r\n")
                self.assertIn(b"Content-Type: image/jpeg", head)
                length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                self.assertEqual(body[:2], b"\xff\xd8")
                self.assertEqual(len(body), length + 2)  # the CR LF before the next boundary
            self.assertNotEqual(parts[0], parts[1])
            c.close()
            self.assertGreaterEqual(self.state()["pictures"], before + 2)
        finally:
            self.service.ctl("stop", check=False)

    @unittest.skipUnless(CHROMIUM, "chromium is not installed (scripts/setup.sh installs it)")
    def test_browser_plays_pauses_and_seeks(self):
        work = self.service.workdir
        # The browser's singleton socket lives under TMPDIR, about 45 characters deep,
        # and a socket's path holds 107: a build tree deep in the file system needs
        # a shorter folder for it.
        short = work
        if len(work) >= 60:
            short = tempfile.mkdtemp(prefix="mp-page.", dir="/tmp")
            self.addCleanup(shutil.rmtree, short, True)
        env = dict(os.environ, HOME=work, TMPDIR=short, XDG_CONFIG_HOME=work, XDG_CACHE_HOME=work)
        flags = ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", "--no-first-run",
                 "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-extensions", "--mute-audio", "--window-size=1000,960",
                 "--user-data-dir=" + os.path.join(work, "profile"), "--remote-debugging-pipe", "about:blank"]
        # The pipe is the browser's fds 3 and 4: our stdin and stdout moved there.
        browser = self.service.procs.start(["/bin/sh", "-c", 'exec "$@" 3<&0 4>&1 </dev/null >&2', "sh", CHROMIUM]
                                           + flags, "chromium", env=env, stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE)
        try:
            self.drive(DevTools(browser))
        finally:
            self.service.procs.stop(browser)  # the page stops watching

    def drive(self, page):
        target = page.call("Target.createTarget", {"url": "about:blank"})["targetId"]
        page.session = page.call("Target.attachToTarget", {"targetId": target, "flatten": True})["sessionId"]
        page.call("Page.navigate", {"url": "http://127.0.0.1:%d/" % self.port})
        # The picture's stream never ends, so the document may never be "complete".
        wait_for(lambda: page.js("!!document.getElementById('status')") and page.text("status") == "stopped", 30,
                 lambda: "the page to show the stopped player, not " + repr(page.js("document.body && document.body.innerText")))

        # Refusals show in words: the page's own (an empty path) and the service's.
        page.click("set-file")
        wait_for(lambda: "needs a path" in page.text("answer"), 30, "the refusal of an empty path")
        page.click("pause")
        wait_for(lambda: page.text("answer").startswith("pause: not allowed in the player's status"), 30,
                 lambda: "the service's refusal to pause a stopped player, not " + repr(page.text("answer")))
        self.assertEqual(page.js("document.getElementById('answer').className"), "refused")

        page.js("document.getElementById('path').value = %s" % json.dumps(CLIP))
        page.click("set-file")
        wait_for(lambda: page.text("answer") == "set-file: done", 30, "set-file's answer")
        page.click("play")
        wait_for(lambda: page.text("status") == "playing", 30, "status playing")
        self.assertEqual(page.text("file"), CLIP)

        # The clip moves: the picture is not black and keeps changing.
        first = wait_for(lambda: (lambda p: p and p[1] > 20 and p)(page.js(PICTURE)), 30, "the clip's picture")
        wait_for(lambda: (lambda p: p and p[0] != first[0])(page.js(PICTURE)), 30, "the picture to change")
        before, total = wait_for(lambda: (lambda t: t[1] and t)(times(page)), 30, "the times")
        self.assertEqual(total, 10)
        page.click("bar", 0.65)
        wait_for(lambda: page.text("answer") == "seek: done", 30, "seek's answer")
        wait_for(lambda: (times(page)[0] or 0) >= 6, 30, "the position to move to 6 s (was %d)" % before)

        page.click("pause")
        wait_for(lambda: page.text("status") == "paused", 30, "status paused")
        self.assertEqual(page.text("answer"), "pause: done")
        self.assertEqual(json.loads(self.request("GET", "/state")[1])["status_text"], "paused")
        if SCREENSHOT:
            shot = page.call("Page.captureScreenshot", {"format": "png"})["data"]
            with open(SCREENSHOT, "wb") as f:
                f.write(base64.b64decode(shot))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
