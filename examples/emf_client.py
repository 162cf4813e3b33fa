#!/usr/bin/env python3
"""A client of the mediaplayer service in plain Python (standard library only).

It speaks the 520-byte command record of include/emf_message.h over the message layer's
Unix datagram sockets, <rundir>/msg.<pid>:

    offset  0  int32   msg_type       25 command, 26 reply
            4  int32   msg_size       512, the body after these 8 bytes
            8  uint32  command        emf_c_* code
           12  int32   reserved
           16  int32   params[6]
           40  216 bytes reserved
          256  int32   flag_id        event flag to set when done; 0 for none
          260  uint32  flag_pattern
          264  char    file_path[256] NUL-terminated

Queries (10, 11, 12, 13, 24) are answered with a type-26 record to the sender's socket,
params holding the results and the other fields copied. The event flags live in a
table shared through futexes, which this client leaves alone: it sends flag_id 0 and
tags each message in flag_pattern instead. The service carries out one message at a
time in order, so the reply to a status query sent after a command means the command
is done.

    python3 emf_client.py [--rundir DIR] play FILE      set the file, play, wait for the end
    python3 emf_client.py [--rundir DIR] status|times|position|duration|resized
    python3 emf_client.py [--rundir DIR] pause|stop|skip-forward|skip-back
    python3 emf_client.py [--rundir DIR] seek SEC | loop on|off | area X Y W H ROT FIT
"""
import argparse
import mmap
import os
import select
import socket
import struct
import sys
import time

RECORD = struct.Struct("<iiIi6i216siI256s")
assert RECORD.size == 520
MS_TYPE_COMMAND, MS_TYPE_REPLY, BODY_SIZE = 25, 26, 512
REFUSED = -(2 ** 31)  # a refused query's value in every result slot

SET_VIDEO_FILE, PLAY, STOP, PAUSE = 1, 2, 4, 5
SET_DISPLAY_AREA, GET_RESIZED_AREA, GET_CURRENT_PLAY_TIME, GET_TOTAL_PLAY_TIME = 9, 10, 11, 12
GET_PLAYER_STATUS, SKIP_FORWARD, SKIP_BACKWARD, GET_PLAY_TIMES, SET_LOOP, SEEK_TO = 13, 21, 22, 24, 25, 26
QUERIES = {GET_RESIZED_AREA, GET_CURRENT_PLAY_TIME, GET_TOTAL_PLAY_TIME, GET_PLAYER_STATUS, GET_PLAY_TIMES}
STATUS_NAMES = ["not ready", "stopped", "playing", "paused", "trick play"]

# <rundir>/names: a header (magic "TNAM", version, size, a process-shared mutex), then
# 256 slots of in_use, length, data (the process id), owner pid, owner start time and
# 256 16-bit characters. Read without the mutex: a lookup only.
NAMES_MAGIC, NAMES_VERSION, NAMES_HEADER, NAMES_SLOTS = 0x4D414E54, 1, 56, 256
NAME_SLOT = struct.Struct("<IIiiQ512s")


class ServiceError(Exception):
    pass


def default_rundir():
    if os.environ.get("MEDIAPLAYER_RUNDIR"):
        return os.environ["MEDIAPLAYER_RUNDIR"]
    if os.environ.get("XDG_RUNTIME_DIR"):
        return os.path.join(os.environ["XDG_RUNTIME_DIR"], "mediaplayer")
    return "/tmp/mediaplayer-%d" % os.getuid()


def find_service(rundir, name="mediaplayer"):
    """The process id registered under name, or None."""
    try:
        with open(os.path.join(rundir, "names"), "rb") as f:
            table = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    except (OSError, ValueError):
        return None
    with table:
        magic, version, size = struct.unpack_from("<III", table, 0)
        if magic != NAMES_MAGIC or version != NAMES_VERSION or size != NAMES_HEADER + NAMES_SLOTS * NAME_SLOT.size:
            raise ServiceError("%s/names has a layout this client does not know" % rundir)
        wanted = name.encode("ascii")
        for i in range(NAMES_SLOTS):
            in_use, length, data, owner, _, chars = NAME_SLOT.unpack_from(table, NAMES_HEADER + i * NAME_SLOT.size)
            if in_use and length == len(wanted) and chars[:2 * length] == wanted.decode().encode("utf-16-le"):
                try:
                    os.kill(owner, 0)
                except ProcessLookupError:
                    return None  # a name of an ended process no longer counts
                except PermissionError:
                    pass
                return data
    return None


class Client:
    def __init__(self, rundir=None, timeout=35.0):
        self.rundir = rundir or default_rundir()
        self.timeout = timeout
        self.service = find_service(self.rundir)
        if not self.service:
            raise ServiceError("the service is not running in " + self.rundir)
        # Replies come to this process's own queue socket.
        self.path = os.path.join(self.rundir, "msg.%d" % os.getpid())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if os.path.exists(self.path):
            os.unlink(self.path)  # left by an ended process that had our pid
        old = os.umask(0o177)
        try:
            self.sock.bind(self.path)
        finally:
            os.umask(old)
        self.tag = 0

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _send(self, command, params=(), path=None):
        self.tag = self.tag % 0x7FFFFFFF + 1
        p = (list(params) + [0] * 6)[:6]
        raw = os.fsencode(path) if path else b""
        if len(raw) >= 256:
            raise ServiceError("a path must be shorter than 256 bytes")
        record = RECORD.pack(MS_TYPE_COMMAND, BODY_SIZE, command, 0, *p, b"", 0, self.tag, raw)
        try:
            self.sock.sendto(record, os.path.join(self.rundir, "msg.%d" % self.service))
        except (FileNotFoundError, ConnectionRefusedError):
            raise ServiceError("the service is not running")
        return self.tag

    def _reply(self, command, tag):
        until = time.monotonic() + self.timeout
        while True:
            left = until - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                raise ServiceError("no answer from the service within %g s" % self.timeout)
            data = self.sock.recv(4096 + 8)
            if len(data) != RECORD.size:
                continue
            fields = RECORD.unpack(data)
            # A late answer to an earlier, timed-out query has another tag.
            if fields[0] == MS_TYPE_REPLY and fields[2] == command and fields[12] == tag:
                return list(fields[4:10])

    def query(self, command):
        return self._reply(command, self._send(command))

    def command(self, command, params=(), path=None):
        """Sends a command and returns once the service has carried it out."""
        if command in QUERIES:
            return self.query(command)
        self._send(command, params, path)
        self.query(GET_PLAYER_STATUS)
        return None

    def status(self):
        return self.query(GET_PLAYER_STATUS)[0]

    def times(self):
        total, current = self.query(GET_PLAY_TIMES)[:2]
        return total, current


def show(v):
    return "refused" if v == REFUSED else str(v)


def play_to_end(c, path, out=sys.stdout):
    c.command(SET_DISPLAY_AREA, [0, 0, 1280, 800, 0, 1])
    c.command(SET_VIDEO_FILE, path=path)
    c.command(PLAY)
    last = None
    total = 0
    while True:
        status = c.status()
        if status not in (2, 3, 4):
            if last is None:
                raise ServiceError("the service did not play %s (status %d)" % (path, status))
            break
        t, current = c.times()
        if t != REFUSED:
            total = t
        if current != REFUSED and current != last:
            last = current
            print("playing: %d of %d s" % (last, total), file=out, flush=True)
        time.sleep(0.1)
    print("finished: total %d s, last position %d s" % (total, last), file=out, flush=True)


def main(argv):
    ap = argparse.ArgumentParser(description="mediaplayer client over the 520-byte command record")
    ap.add_argument("--rundir", help="the service's run directory (default as the service chooses it)")
    ap.add_argument("verb")
    ap.add_argument("args", nargs="*")
    a = ap.parse_args(argv)
    simple = {"pause": PAUSE, "stop": STOP, "skip-forward": SKIP_FORWARD, "skip-back": SKIP_BACKWARD}
    try:
        with Client(a.rundir) as c:
            if a.verb == "play" and len(a.args) == 1:
                play_to_end(c, a.args[0])
            elif a.verb == "status":
                s = c.query(GET_PLAYER_STATUS)
                print("status %d (%s), incomplete %d" % (s[0], STATUS_NAMES[s[0]] if 0 <= s[0] < 5 else "?", s[1]))
            elif a.verb == "times":
                print("total %s current %s" % tuple(show(v) for v in c.times()))
            elif a.verb == "position":
                print("position " + show(c.query(GET_CURRENT_PLAY_TIME)[0]))
            elif a.verb == "duration":
                print("duration " + show(c.query(GET_TOTAL_PLAY_TIME)[0]))
            elif a.verb == "resized":
                print("x %s y %s width %s height %s" % tuple(show(v) for v in c.query(GET_RESIZED_AREA)[:4]))
            elif a.verb in simple and not a.args:
                c.command(simple[a.verb])
            elif a.verb == "seek" and len(a.args) == 1:
                c.command(SEEK_TO, [int(a.args[0])])
            elif a.verb == "loop" and a.args in (["on"], ["off"]):
                c.command(SET_LOOP, [1 if a.args[0] == "on" else 0])
            elif a.verb == "area" and len(a.args) == 6:
                c.command(SET_DISPLAY_AREA, [int(x) for x in a.args])
            else:
                ap.error("unknown verb or wrong arguments: %s %s" % (a.verb, " ".join(a.args)))
    except (ServiceError, ValueError) as e:
        print("emf_client.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
