"""cmake --install into a prefix in the build tree, then what a user does with it: build
the C example with nothing but PKG_CONFIG_PATH, start the installed service the way its
systemd unit does, play clips with the C and the Python example, stop it with SIGTERM.

  install_test.py CMAKE BUILD_DIR SOURCE_DIR CLIPS_DIR MAKE_PROGRAM [C_FLAGS [PRELOAD]]
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from mpservice import Processes, wait_for  # noqa: E402

CMAKE, BUILD, SOURCE, CLIPS, MAKE = sys.argv[1:6]
C_FLAGS = sys.argv[6] if len(sys.argv) > 6 else ""
PRELOAD = sys.argv[7] if len(sys.argv) > 7 else ""
WORK = os.path.join(BUILD, "install-test")
PREFIX = os.path.join(WORK, "prefix")
PLUGINS = os.path.join(PREFIX, "lib/mediaplayer/gstreamer-1.0")


def run(args, env=None, timeout=300):
    r = subprocess.run(args, env=env, capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError("%s failed (%d):\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr))
    return r.stdout


def bare_env(**extra):
    """The environment of a user's shell: nothing of this build's own settings."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("MEDIAPLAYER_", "PKG_CONFIG", "CMAKE_", "GST_")) and k not in ("CFLAGS", "LDFLAGS")}
    env.update(extra)
    return env


def unit_settings(path):
    """The [Service] lines of the unit, keyed by name; Environment collects a dict."""
    settings, env = {}, {}
    section = None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            key, _, value = line.partition("=")
            if section != "[Service]":
                continue
            if key == "Environment":
                name, _, v = value.partition("=")
                env[name] = v
            else:
                settings[key] = value
    return settings, env


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        shutil.rmtree(WORK, ignore_errors=True)
        os.makedirs(WORK)
        run([CMAKE, "--install", BUILD, "--prefix", PREFIX])
        cls.procs = Processes(WORK)

    @classmethod
    def tearDownClass(cls):
        cls.procs.close()

    def test_1_files_are_where_the_readme_says(self):
        for rel in ["bin/mediaplayer", "bin/emfctl", "bin/emfpanel", "bin/emfconsole",
                    "include/mediaplayer/emf_client.h", "include/mediaplayer/emf_message.h",
                    "lib/libemfclient.so", "lib/pkgconfig/emfclient.pc", "etc/mediaplayer/vssconfig",
                    "lib/systemd/user/mediaplayer.service"]:
            with self.subTest(rel):
                self.assertTrue(os.path.exists(os.path.join(PREFIX, rel)), rel)
        self.assertEqual(len([p for p in os.listdir(PLUGINS) if p.endswith(".so")]), 3, os.listdir(PLUGINS))
        # The folder the README names is all GStreamer needs to find the three elements.
        env = bare_env(GST_PLUGIN_PATH=PLUGINS, GST_REGISTRY=os.path.join(WORK, "registry.bin"),
                       MEDIAPLAYER_RUNDIR=os.path.join(WORK, "inspect-run"))
        if PRELOAD:
            env.update(LD_PRELOAD=PRELOAD, ASAN_OPTIONS="detect_leaks=0")
        for element, plugin in [("vpudec", "vpuhw"), ("mfw_isink", "isinkhw"), ("esndsink", "rodi")]:
            with self.subTest(element):
                out = run(["gst-inspect-1.0", element], env=env)
                self.assertRegex(out, r"Filename\s+" + re.escape(PLUGINS))
                self.assertRegex(out, r"Name\s+" + plugin + r"\n")
        # Only the client calls leave the library; the message layer inside is private.
        symbols = run(["nm", "-D", "--defined-only", os.path.join(PREFIX, "lib/libemfclient.so")])
        names = set(re.findall(r" T (\w+)", symbols))
        self.assertIn("emf_client_command", names)
        self.assertEqual([n for n in names if not n.startswith("emf_client_")], [])

    def test_2_examples_build_and_play_through_the_unit(self):
        pc = os.path.join(PREFIX, "lib/pkgconfig")
        flags = run(["pkg-config", "--cflags", "--libs", "emfclient"], env=bare_env(PKG_CONFIG_PATH=pc)).split()
        self.assertIn("-lemfclient", flags)
        self.assertIn("-I" + os.path.join(pc, "../../include/mediaplayer"), flags)

        # Its flags are all a compiler needs, without CMake.
        plain = os.path.join(WORK, "play_clip_cc")
        run(["cc", "-o", plain, os.path.join(SOURCE, "examples/play_clip.c")] + C_FLAGS.split() + flags)
        self.assertIn("libemfclient.so.1", run(["readelf", "-d", plain]))

        examples = os.path.join(WORK, "examples")
        env = bare_env(PKG_CONFIG_PATH=pc)
        run([CMAKE, "-S", os.path.join(SOURCE, "examples"), "-B", examples, "-G", "Ninja",
             "-DCMAKE_MAKE_PROGRAM=" + MAKE, "-DCMAKE_C_FLAGS=" + C_FLAGS], env=env)
        run([CMAKE, "--build", examples], env=env)

        unit = os.path.join(PREFIX, "lib/systemd/user/mediaplayer.service")
        if shutil.which("systemd-analyze"):
            run(["systemd-analyze", "verify", unit])
        settings, unit_env = unit_settings(unit)
        self.assertEqual(settings["RuntimeDirectory"], "mediaplayer")
        self.assertEqual(settings["KillSignal"], "SIGTERM")
        self.assertNotIn("User", settings)  # a user unit: it runs as whoever enables it

        # What systemd does: the runtime folder, %t, then ExecStart and, before the unit
        # counts as started, ExecStartPost.
        runtime = os.path.join(WORK, "runtime")
        os.makedirs(os.path.join(runtime, "mediaplayer"), mode=0o700)
        expand = lambda s: s.replace("%t", runtime)  # noqa: E731
        service_env = bare_env(**{k: expand(v) for k, v in unit_env.items()})
        self.assertEqual(service_env["MEDIAPLAYER_RUNDIR"], os.path.join(runtime, "mediaplayer"))
        self.assertTrue(os.path.isfile(service_env["MEDIAPLAYER_VSSCONFIG"]))
        service = self.procs.start(settings["ExecStart"].split(), "mediaplayer", env=service_env)
        post = settings["ExecStartPost"]
        m = re.fullmatch(r"/bin/sh -c '(.*)'", post)
        self.assertTrue(m, post)
        run(["/bin/sh", "-c", m.group(1).replace("$$", "$")], env=service_env, timeout=60)
        self.assertIsNone(service.poll(), self.procs.log("mediaplayer"))

        out = run([os.path.join(examples, "play_clip"), os.path.join(CLIPS, "quad-1280x720.mp4")], env=service_env)
        self.assertRegex(out, r"playing: 1 of 2 s")
        self.assertRegex(out, r"finished: total 2 s, last position [12] s\n$")

        py = [sys.executable, os.path.join(SOURCE, "examples/emf_client.py")]
        out = run(py + ["play", os.path.join(CLIPS, "solid-blue-640x480.mp4")], env=service_env)
        self.assertRegex(out, r"playing: 1 of 3 s")
        self.assertRegex(out, r"finished: total 3 s, last position 2 s\n$")
        self.assertEqual(run(py + ["resized"], env=service_env), "x 104 y 0 width 1064 height 800\n")
        # Turned 90 degrees, the 4:3 picture stands upright in the area.
        run(py + ["area", "0", "0", "640", "480", "90", "0"], env=service_env)
        self.assertEqual(run(py + ["resized"], env=service_env), "x 136 y 0 width 360 height 480\n")
        run(py + ["loop", "on"], env=service_env)
        # The Python client's socket is gone when it ends, and the C tools share its flag table.
        self.assertEqual(sorted(f for f in os.listdir(service_env["MEDIAPLAYER_RUNDIR"]) if f.startswith("msg.")),
                         ["msg.%d" % service.pid])
        self.assertIn("status 1 (stopped)", run([os.path.join(PREFIX, "bin/emfctl"), "status"], env=service_env))
        # The service's refusal comes back in words; a stopped service is a clear error.
        run(py + ["stop"], env=service_env)
        refused = subprocess.run(py + ["pause"], env=service_env, capture_output=True, text=True, timeout=60)
        self.assertEqual(refused.returncode, 1, refused.stderr)
        self.assertIn("command 5: refused: not allowed now", refused.stderr)

        service.send_signal(signal.SIGTERM)
        wait_for(lambda: service.poll() is not None, 30, "mediaplayer to end on SIGTERM")
        self.assertEqual(service.returncode, 0, self.procs.log("mediaplayer"))
        gone = subprocess.run(py + ["status"], env=service_env, capture_output=True, text=True, timeout=60)
        self.assertEqual(gone.returncode, 1)
        self.assertIn("not running", gone.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
