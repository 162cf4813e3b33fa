"""The real mediaplayer in a private run directory, for tests written in Python.

Every process a test starts here is killed with its process group when the test
ends, and dies with the test (PR_SET_PDEATHSIG) if the test itself is killed.
"""
import ctypes
import os
import shutil
import signal
import subprocess
import tempfile
import time

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def wait_for(pred, timeout, what):
    """Polls pred until it returns a true value, which is returned; fails after timeout s."""
    until = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > until:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(0.05)


class Processes:
    """Children started in their own process groups, all ended by close()."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.children = []

    def start(self, args, name, env=None, **kw):
        log = open(os.path.join(self.workdir, name + ".log"), "wb")
        kw.setdefault("stdout", log)
        kw.setdefault("stderr", log)
        p = subprocess.Popen(args, env=env, start_new_session=True, preexec_fn=_die_with_parent,
                             stdin=kw.pop("stdin", subprocess.DEVNULL), **kw)
        log.close()
        self.children.append(p)
        return p

    def log(self, name):
        try:
            with open(os.path.join(self.workdir, name + ".log"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self, p):
        """SIGTERM, then SIGKILL for what is left of its process group."""
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(p.pid, signal.SIGKILL)  # what it started itself
        except ProcessLookupError:
            pass
        if p.poll() is None:
            p.kill()
        p.wait()
        for pipe in (p.stdin, p.stdout):
            if pipe:
                pipe.close()

    def close(self):
        for p in reversed(self.children):
            self.stop(p)
        self.children = []


class Service:
    """mediaplayer in <workdir>/run; env is what its clients need too."""

    def __init__(self, build_dir, vssconfig, tag="mp-py"):
        self.build_dir = build_dir
        self.workdir = tempfile.mkdtemp(prefix=tag + ".")
        self.procs = Processes(self.workdir)
        self.env = dict(os.environ)
        # Sanitizer builds: the shared suppressions, which need full unwinding, also
        # when ctest runs without ./mp's settings.
        self.env.setdefault("LSAN_OPTIONS", "suppressions=%s:print_suppressions=0" % os.path.join(
            os.path.dirname(os.path.abspath(__file__)), "..", "lsan.supp"))
        self.env.setdefault("ASAN_OPTIONS", "fast_unwind_on_malloc=0")
        # emfpanel's framework registry stays out of the user's home.
        self.env.setdefault("GST_REGISTRY", os.path.join(self.workdir, "gst-registry.bin"))
        self.env.update(MEDIAPLAYER_RUNDIR=os.path.join(self.workdir, "run"), MEDIAPLAYER_VSSCONFIG=vssconfig,
                        MEDIAPLAYER_AUDIO_WAV=os.path.join(self.workdir, "audio.wav"))
        self.emfctl = os.path.join(build_dir, "tools/emfctl/emfctl")
        self.process = None

    def start(self):
        self.process = self.procs.start([os.path.join(self.build_dir, "src/main/mediaplayer")], "mediaplayer",
                                        env=self.env)

        def ready():
            if self.process.poll() is not None:
                raise AssertionError("mediaplayer ended: " + self.procs.log("mediaplayer"))
            return "ready: name=mediaplayer " in self.procs.log("mediaplayer")

        wait_for(ready, 60, "mediaplayer's ready line")
        return self

    def ctl(self, *args, check=True):
        r = subprocess.run([self.emfctl, "--timeout", "30"] + list(args), env=self.env, capture_output=True,
                           text=True, timeout=60)
        if check and r.returncode != 0:
            raise AssertionError("emfctl %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def close(self):
        self.procs.close()
        shutil.rmtree(self.workdir, ignore_errors=True)
