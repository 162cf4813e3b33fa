#!/usr/bin/env python3
"""A client of the mediaplayer service in plain Python (standard library only).

It speaks the 520-byte command record of include/emf_message.h over the message layer's
Unix datagram sockets, <rundir>/msg.<pid>:

    offset  0  int32   msg_type       25 command, 26 reply
            4  int32   msg_size       512, the body after these 8 bytes
            8  uint32  command        emf_c_* code
           12  int32   result         reserved in a command; the return code in a reply
           16  int32   params[6]
           40  216 bytes reserved
          256  int32   flag_id        event flag to set when done; 0 for none
          260  uint32  flag_pattern
          264  char    file_path[256] NUL-terminated

A command with a completion flag is answered with a type-26 record to the sender's
socket before the flag is set: the other fields copied, the player's return code at
offset 12 (0 done, 1 failed, 2 argument rejected, 3 not allowed now) and a query's
values (10, 11, 12, 13, 24) in params. The event flag must be the sender's own: this
client makes one in the run directory's flag table (<rundir>/flags, laid out by the
service, shared by every process there and guarded by a process-shared mutex, which
it takes through ctypes), and waits for its bit there.

    python3 emf_client.py [--rundir DIR] play FILE      set the file, play, wait for the end
    python3 emf_client.py [--rundir DIR] status|times|position|duration|resized
    python3 emf_client.py [--rundir DIR] pause|stop|skip-forward|skip-back
    python3 emf_client.py [--rundir DIR] seek SEC | loop on|off | area X Y W H ROT FIT
It exits 1 when the service is not running, does not answer or refuses the command.
"""
import argparse
import ctypes
import mmap
import os
import select
import socket
import struct
import sys
import time

RECORD = struct.Struct("<iiIi6i216siI256s")  # result at index 3
assert RECORD.size == 520
MS_TYPE_COMMAND, MS_TYPE_REPLY, BODY_SIZE = 25, 26, 512
REFUSED = -(2 ** 31)  # a refused query's value in every result slot

SET_VIDEO_FILE, PLAY, STOP, PAUSE = 1, 2, 4, 5
SET_DISPLAY_AREA, GET_RESIZED_AREA, GET_CURRENT_PLAY_TIME, GET_TOTAL_PLAY_TIME = 9, 10, 11, 12
GET_PLAYER_STATUS, SKIP_FORWARD, SKIP_BACKWARD, GET_PLAY_TIMES, SET_LOOP, SEEK_TO = 13, 21, 22, 24, 25, 26
STATUS_NAMES = ["not ready", "stopped", "playing", "paused", "trick play"]
RESULT_WORDS = {1: "failed", 2: "refused: argument rejected", 3: "refused: not allowed now or settings incomplete",
                4: "refused: too many commands waiting"}

# <rundir>/names: a header (magic "TNAM", version, size, a process-shared mutex), then
# 256 slots of in_use, length, data (the process id), owner pid, owner start time and
# 256 16-bit characters. Read without the mutex: a lookup only.
NAMES_MAGIC, NAMES_VERSION, NAMES_HEADER, NAMES_SLOTS = 0x4D414E54, 1, 56, 256
NAME_SLOT = struct.Struct("<IIiiQ512s")


# Both shared tables start with magic, version, size, a spare word and a process-shared
# robust mutex (40 bytes here).
TABLE_LOCK, TABLE_HEADER = 16, 56
# <rundir>/flags: magic "TFLG", 1024 slots of seq (bumped at every change), gen,
# in_use, pattern, owner pid, waiting, owner start time, eight waiter pids. An id is
# gen << 10 | slot.
FLAGS_MAGIC, FLAGS_VERSION, FLAG_SLOTS = 0x474C4654, 1, 1024
FLAG_SLOT = struct.Struct("<IIIIiIQ8i")
FLAGS_SIZE = TABLE_HEADER + FLAG_SLOTS * FLAG_SLOT.size

_libc = ctypes.CDLL(None, use_errno=True)
EOWNERDEAD = 130


class ServiceError(Exception):
    pass


def start_time(pid):
    """The kernel's start time of a process, as the tables record their owners."""
    with open("/proc/%d/stat" % pid, "rb") as f:
        return int(f.read().rsplit(b")", 1)[1].split()[19])


class FlagTable:
    """The run directory's event flags: this process's own flag, made, waited for, deleted."""

    def __init__(self, rundir):
        # The service lays the table out when it starts.
        path = os.path.join(rundir, "flags")
        try:
            fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC)
        except OSError as e:
            raise ServiceError("no flag table in %s (%s): the service is not running" % (rundir, e.strerror))
        try:
            st = os.fstat(fd)
            if st.st_uid != os.getuid() or st.st_size < FLAGS_SIZE:
                raise ServiceError(path + " is not a flag table of ours")
            self.map = mmap.mmap(fd, FLAGS_SIZE)
        finally:
            os.close(fd)
        self.base = ctypes.addressof(ctypes.c_char.from_buffer(self.map))
        if struct.unpack_from("<III", self.map, 0) != (FLAGS_MAGIC, FLAGS_VERSION, FLAGS_SIZE):
            raise ServiceError(path + " has a layout this client does not know")

    def _locked(self, change):
        lock = ctypes.c_void_p(self.base + TABLE_LOCK)
        r = _libc.pthread_mutex_lock(lock)
        if r == EOWNERDEAD:  # its holder died; the slots change in whole words
            _libc.pthread_mutex_consistent(lock)
        elif r != 0:
            raise ServiceError("cannot take the flag table's lock")
        try:
            return change()
        finally:
            _libc.pthread_mutex_unlock(lock)

    def _slot(self, i):
        return list(FLAG_SLOT.unpack_from(self.map, TABLE_HEADER + i * FLAG_SLOT.size))

    def _store(self, i, s):
        s[0] = (s[0] + 1) & 0xFFFFFFFF  # seq: waiters see a change
        FLAG_SLOT.pack_into(self.map, TABLE_HEADER + i * FLAG_SLOT.size, *s)

    def create(self):
        me, since = os.getpid(), start_time(os.getpid())

        def take():
            for i in range(FLAG_SLOTS):
                s = self._slot(i)
                if not s[2]:
                    s[2:7] = [1, 0, me, 0, since]  # in_use, pattern, owner, waiting, start
                    s[7:] = [0] * 8
                    self._store(i, s)
                    return s[1] << 10 | i
            raise ServiceError("the flag table is full")

        self.id = self._locked(take)
        return self.id

    def clear(self, bits):
        def change():
            s = self._slot(self.id & (FLAG_SLOTS - 1))
            s[3] &= ~bits & 0xFFFFFFFF
            self._store(self.id & (FLAG_SLOTS - 1), s)

        self._locked(change)

    def wait(self, bit, timeout):
        """Waits for bit, then clears it; False on time-out."""
        until = time.monotonic() + timeout
        pause = 0.0005
        while True:
            pattern = struct.unpack_from("<I", self.map, TABLE_HEADER + (self.id & (FLAG_SLOTS - 1)) * FLAG_SLOT.size
                                         + 12)[0]
            if pattern & bit:
                self.clear(bit)
                return True
            if time.monotonic() > until:
                return False
            time.sleep(pause)
            pause = min(pause * 2, 0.01)

    def delete(self):
        def free():
            i = self.id & (FLAG_SLOTS - 1)
            s = self._slot(i)
            if s[2] and s[1] == self.id >> 10:
                s[1] = 1 if s[1] >= (1 << 21) - 1 else s[1] + 1
                s[2:4] = [0, 0]
                s[7:] = [0] * 8
                self._store(i, s)

        self._locked(free)
        self.map.close()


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
        self.flags = FlagTable(self.rundir)
        self.flag = self.flags.create()
        self.dir_fd = None
        # Replies come to this process's own queue socket.
        self.path = self.socket_path(os.getpid())
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        if os.path.exists(self.path):
            os.unlink(self.path)  # left by an ended process that had our pid
        old = os.umask(0o177)
        try:
            self.sock.bind(self.path)
        finally:
            os.umask(old)
        self.seq = 0

    def socket_path(self, pid):
        path = os.path.join(self.rundir, "msg.%d" % pid)
        if len(os.fsencode(path)) < 108:
            return path
        # Too long for a socket address: name the file through a descriptor of the
        # run directory, as the service does.
        if self.dir_fd is None:
            self.dir_fd = os.open(self.rundir, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW)
        return "/proc/self/fd/%d/msg.%d" % (self.dir_fd, pid)

    def close(self):
        self.sock.close()
        try:
            os.unlink(self.path)
        except FileNotFoundError:
            pass
        if self.dir_fd is not None:
            os.close(self.dir_fd)
        self.flags.delete()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def command(self, command, params=(), path=None):
        """Sends one command and waits until it is done: (result, six values)."""
        p = (list(params) + [0] * 6)[:6]
        raw = os.fsencode(path) if path else b""
        if len(raw) >= 256:
            raise ServiceError("a path must be shorter than 256 bytes")
        # A bit of its own for each command, so a late answer to an earlier one that
        # timed out is not taken for this one.
        bit = 1 << (self.seq % 32)
        self.seq += 1
        self.flags.clear(bit)
        while select.select([self.sock], [], [], 0)[0]:
            self.sock.recv(4096 + 8)
        record = RECORD.pack(MS_TYPE_COMMAND, BODY_SIZE, command, 0, *p, b"", self.flag, bit, raw)
        try:
            self.sock.sendto(record, self.socket_path(self.service))
        except (FileNotFoundError, ConnectionRefusedError):
            raise ServiceError("the service is not running")
        if not self.flags.wait(bit, self.timeout):
            raise ServiceError("no answer from the service within %g s" % self.timeout)
        # The reply was queued before the flag was set.
        while select.select([self.sock], [], [], 0)[0]:
            fields = RECORD.unpack(self.sock.recv(4096 + 8).ljust(RECORD.size, b"\0")[:RECORD.size])
            if fields[0] == MS_TYPE_REPLY and fields[2] == command and fields[12] == bit:
                return fields[3], list(fields[4:10])
        raise ServiceError("the service did not answer command %d" % command)

    def query(self, command):
        """A query's values; a refused query's are REFUSED."""
        return self.command(command)[1]

    def status(self):
        return self.query(GET_PLAYER_STATUS)[0]

    def times(self):
        total, current = self.query(GET_PLAY_TIMES)[:2]
        return total, current


def do(c, command, params=(), path=None):
    """A command the service must carry out; its refusal is an error."""
    result = c.command(command, params, path)[0]
    if result != 0:
        raise ServiceError("command %d: %s (%d)" % (command, RESULT_WORDS.get(result, "refused"), result))


def show(v):
    return "refused" if v == REFUSED else str(v)


def play_to_end(c, path, out=sys.stdout):
    do(c, SET_DISPLAY_AREA, [0, 0, 1280, 800, 0, 1])
    do(c, SET_VIDEO_FILE, path=path)
    do(c, PLAY)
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
                do(c, simple[a.verb])
            elif a.verb == "seek" and len(a.args) == 1:
                do(c, SEEK_TO, [int(a.args[0])])
            elif a.verb == "loop" and a.args in (["on"], ["off"]):
                do(c, SET_LOOP, [1 if a.args[0] == "on" else 0])
            elif a.verb == "area" and len(a.args) == 6:
                do(c, SET_DISPLAY_AREA, [int(x) for x in a.args])
            else:
                ap.error("unknown verb or wrong arguments: %s %s" % (a.verb, " ".join(a.args)))
    except (ServiceError, ValueError) as e:
        print("emf_client.py: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
