#!/usr/bin/env python3
"""koslan2.exe on a console. Wine gives a program whose standard streams are a terminal a
console of its own on that terminal, so the exe runs here on a pseudo-terminal: the closing
prompt and its key, keys read from KYBD: and from CON, Ctrl+C as the break request, which ends a
wait for a key at once (the process then ends as Windows ends it at Ctrl+C, status 0xC000013A,
which Wine hands on as 0x3A), and the pause.

Wine rewrites what the console shows, so the output is compared with its control sequences and
blanks removed. Exits 77 (skipped) without Wine.

    on_a_console.py KOSLAN2_EXE
"""
import os
import pty
import re
import select
import shutil
import signal
import sys
import tempfile
import time

CONTROL_C_EXIT = 0xC000013A & 0xFF
CTRL_C = b"\x03"
CTRL_S = b"\x13"


class Session:
    """The exe under Wine on a pseudo-terminal, started in `directory`."""

    def __init__(self, exe, directory):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(directory)
            os.execvp("wine", ["wine", exe])
        self.shown = b""
        self.status = None

    def _pump(self, seconds):
        end = time.time() + seconds
        while time.time() < end and self.status is None:
            ready, _, _ = select.select([self.fd], [], [], 0.05)
            if ready:
                try:
                    self.shown += os.read(self.fd, 65536)
                except OSError:
                    pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(status)

    def text(self):
        plain = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", self.shown)
        return re.sub(rb"\s+", b"", plain).decode("latin-1")

    def wait_for(self, words, seconds=30):
        end = time.time() + seconds
        while time.time() < end and words not in self.text() and self.status is None:
            self._pump(0.1)
        return words in self.text()

    def type(self, keys, settle=0.3):
        os.write(self.fd, keys)
        self._pump(settle)

    def started(self, seconds=30):
        """Waits until the console is up and the run has cleared it: keys typed before Wine has
        taken the terminal over would meet the terminal's own line editing and flow control."""
        end = time.time() + seconds
        while time.time() < end and b"\x1b[H" not in self.shown and self.status is None:
            self._pump(0.1)
        self._pump(0.5)
        return b"\x1b[H" in self.shown

    def running_after(self, seconds):
        self._pump(seconds)
        return self.status is None

    def ending(self, seconds=30):
        end = time.time() + seconds
        while self.status is None and time.time() < end:
            self._pump(0.1)
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        return self.status

    def close(self):
        if self.status is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def prompt_after_a_failure(session):
    """A failure on the console: the report, then the prompt, which waits for a key."""
    yield session.wait_for("Filenotfound"), "no report"
    yield session.wait_for("Hitanykeytoreturntosystem"), "no closing prompt"
    yield session.running_after(1.0), "ended without waiting for a key"
    session.type(b"x")
    yield session.ending() == 53, f"ended with {session.status}, not 53"


def break_while_keys_are_read(session):
    """Keys read from KYBD:, Ctrl+C while the run waits for the next key: a break at once,
    ended as Windows ends a program at Ctrl+C."""
    yield session.started(), "the console was not cleared"
    session.type(b"a\r")
    session.type(CTRL_C)
    yield session.wait_for("*Break*"), "no *Break*"
    yield session.wait_for("Hitanykeytoreturntosystem"), "no closing prompt"
    session.type(b"x")
    yield session.ending() == CONTROL_C_EXIT, f"ended with {session.status}, not 0x3A"


def ctrl_c_while_paused_only_resumes(session):
    """Ctrl+S pauses at the next step; Ctrl+C then only resumes, and the run goes on."""
    yield session.started(), "the console was not cleared"
    session.type(b"a\r")
    session.type(CTRL_S)
    session.type(b"b\r", settle=1.0)  # the step poll after line 2 takes the pause
    session.type(CTRL_C, settle=1.0)
    yield "*Break*" not in session.text(), "Ctrl+C broke the paused run"
    for _ in range(50):
        os.write(session.fd, b"l\r")
    yield session.wait_for("Badfilemode"), "the 52 lines did not reach the opening for writing"
    yield session.wait_for("Hitanykeytoreturntosystem"), "no closing prompt"
    session.type(b"x")
    yield session.ending() == 54, f"ended with {session.status}, not 54"


def con_is_the_keyboard_and_the_screen(session):
    """CON as the target: the 52 lines come from the keyboard and go back to the screen."""
    yield session.started(), "the console was not cleared"
    for k in range(1, 53):
        os.write(session.fd, b"k%d\r" % k)
    # CON is a file to the run, not one of its devices: after the last CR it looks for an LF.
    os.write(session.fd, b"\n")
    yield session.wait_for("k17k18NEWk20k21"), "the lines did not come back with line 19 replaced"
    yield session.ending() == 0, f"ended with {session.status}, not 0"


CASES = [
    ("prompt_after_a_failure", b"NEW\r\nMISSING.TXT\r\n", prompt_after_a_failure),
    ("break_while_keys_are_read", b"NEW\r\nKYBD:\r\n", break_while_keys_are_read),
    ("ctrl_c_while_paused_only_resumes", b"NEW\r\nKYBD:\r\n", ctrl_c_while_paused_only_resumes),
    ("con_is_the_keyboard_and_the_screen", b"NEW\r\nCON\r\n", con_is_the_keyboard_and_the_screen),
]


def main():
    exe = os.path.abspath(sys.argv[1])
    if shutil.which("wine") is None:
        print("skipped: wine is not installed")
        return 77
    failed = False
    for name, settings, case in CASES:
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "KOSLAN.CFG"), "wb") as out:
                out.write(settings)
            session = Session(exe, directory)
            try:
                for ok, why in case(session):
                    if not ok:
                        print(f"FAIL {name}: {why}; the console showed {session.text()[-300:]!r}")
                        failed = True
                        break
                else:
                    print(f"{name}: ok")
            finally:
                session.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
