#!/usr/bin/env python3
"""The figures of the rewrite in place, on the built binary.

Usage: sudo tests/figures/in_place_figures.py [--binary build/koslan2] [--kills N]
                                               [--rounds N] [--errors EIO,ENOSPC,...] [--quick]

Two roads lead a run to write its target in place: a target with a second hard link (run as
root), and a file of nobody's own in a directory that nobody cannot write (mode 0555, run as
nobody). On each road it measures, in a fresh directory under /tmp for every run:

  faults      every system call of a clean run, found with strace, fails in its own run with each
              of the errors given (strace -e inject=NAME:error=E:when=K, for every K);
  kills       SIGKILL at a random moment spread over a whole run and half as long again (1000
              on each road unless --kills says otherwise); a mix that a kill inside the commit's
              one write (or between it and the cut) leaves is counted apart from any other;
  at once     16 runs started together, 20 rounds unless --rounds says otherwise (on the hard
              link each run has a line 19 of its own length, reached through its own link; in
              the 0555 directory all 16 share the directory and its settings file).

For each it counts how the target ended: the old bytes, the new ones (one run's result, byte for
byte), a mix, or missing; and the runs that left any file beside the settings file, the target
and its link. Needs root (for nobody and for reading what nobody writes) and strace. Nothing here
is part of the tests.
"""

import argparse
import collections
import os
import pwd
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
ROADS = ("hard link", "0555 directory")
KNOWN = {"KOSLAN.CFG", "t.txt", "other.txt"}


def lines(width, line_19="short"):
    text = ""
    for k in range(1, 53):
        text += (line_19 if k == 19 else "line %d %s" % (k, "x" * width)) + "\r\n"
    return text.encode()


OLD = lines(280) + b"line 53 and more after the 52 kept\r\n" * 4
NEW_LINE = "N" * 600


def fresh(replacement):
    return lines(280, replacement)


def inside_the_write(now, old, new):
    """Whether `now` is what a kill inside the commit's write, or between it and the cut, leaves:
    the new bytes up to a page boundary and the old ones from there to the old length (the
    write stopped between pages), or all the new bytes and the old ones beyond them."""
    if now == new + old[len(new):]:
        return True
    for boundary in range(4096, len(new), 4096):
        if now == new[:boundary] + old[boundary:]:
            return True
    return False


class Scene:
    """A directory with KOSLAN.CFG naming t.txt and the old target, written in place by `road`."""

    def __init__(self, road, replacement=NEW_LINE, old=OLD):
        self.road = road
        self.dir = tempfile.mkdtemp(prefix="koslan2-figures.")
        os.chmod(self.dir, 0o755)
        self.target = os.path.join(self.dir, "t.txt")
        with open(os.path.join(self.dir, "KOSLAN.CFG"), "wb") as settings:
            settings.write(replacement.encode() + b"\r\nt.txt\r\n")
        with open(self.target, "wb") as target:
            target.write(old)
        self.old = old
        self.new = fresh(replacement)
        self.user = None
        if road == "hard link":
            os.link(self.target, os.path.join(self.dir, "other.txt"))
        else:
            nobody = pwd.getpwnam("nobody")
            os.chown(self.target, nobody.pw_uid, nobody.pw_gid)
            os.chmod(self.dir, 0o555)
            self.user = nobody

    def outcome(self):
        try:
            with open(self.target, "rb") as target:
                now = target.read()
        except FileNotFoundError:
            return "missing"
        if now == self.old:
            return "old"
        if now == self.new:
            return "new"
        return "mixed inside the write" if inside_the_write(now, self.old, self.new) else "mixed"

    def leftovers(self):
        return sorted(set(os.listdir(self.dir)) - KNOWN)

    def spawn(self, argv, directory=None, gun=None):
        """Starts argv in the scene (or `directory`) in a session of its own, as the scene's user,
        input and output on /dev/null; with `gun`, a pipe (read end, write end), only once every
        write end is closed. Returns the pid."""
        pid = os.fork()
        if pid != 0:
            return pid
        try:
            if gun is not None:
                os.close(gun[1])
                os.read(gun[0], 1)
                os.close(gun[0])
            os.setsid()
            if self.user is not None:
                os.setgroups([])
                os.setgid(self.user.pw_gid)
                os.setuid(self.user.pw_uid)
            os.chdir(directory or self.dir)
            null = os.open("/dev/null", os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)

    def remove(self):
        os.chmod(self.dir, 0o755)
        shutil.rmtree(self.dir, ignore_errors=True)


def wait(pid):
    """The exit status of a child, or minus the signal that ended it."""
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status)


def run(scene, binary):
    return wait(scene.spawn([binary]))


def strace_user(scene):
    return ["-u", scene.user.pw_name] if scene.user else []


# --- every system call fails in turn ---

CALL = re.compile(r"^([a-z_0-9]+)\(")


def calls_of_a_clean_run(road, binary, log_dir):
    """The names of the system calls a clean run makes, in order, and how often each is made."""
    scene = Scene(road)
    log = os.path.join(log_dir, "clean")
    # strace runs as root and starts the run as nobody itself, so that nothing else is traced.
    status = subprocess.run(["strace", "-o", log] + strace_user(scene) + [binary], cwd=scene.dir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    outcome = scene.outcome()
    scene.remove()
    if status != 0 or outcome != "new":
        sys.exit("a clean run on the %s did not succeed (%d, %s)" % (road, status, outcome))
    counts = collections.Counter()
    with open(log) as trace:
        for line in trace:
            found = CALL.match(line)
            if found:
                counts[found.group(1)] += 1
    return counts


def faults(road, binary, errors, log_dir):
    counts = calls_of_a_clean_run(road, binary, log_dir)
    tally = collections.Counter()
    statuses = collections.Counter()
    bad = []
    signalled = set()  # calls whose failure ended the run by a signal
    for name in sorted(counts):
        for when in range(1, counts[name] + 1):
            for error in errors:
                scene = Scene(road)
                status = subprocess.run(
                    ["strace", "-o", "/dev/null", "-e", "trace=" + name, "-e",
                     "inject=%s:error=%s:when=%d" % (name, error, when)] + strace_user(scene) +
                    [binary], cwd=scene.dir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, timeout=60).returncode
                outcome = scene.outcome()
                left = scene.leftovers()
                scene.remove()
                tally[outcome] += 1
                tally["runs"] += 1
                statuses[status] += 1
                if left:
                    tally["leftovers"] += 1
                if outcome not in ("old", "new") or left or (status == 0 and outcome != "new"):
                    bad.append("%s call %d %s: status %d, %s, left %s" %
                               (name, when, error, status, outcome, left))
                if status < 0:
                    signalled.add("%s %d %s" % (name, when, signal.Signals(-status).name))
    return {"calls": sum(counts.values()), "names": len(counts), "tally": tally,
            "statuses": statuses, "bad": bad, "signalled": signalled}


# --- kills ---

def run_duration(road, binary):
    durations = []
    for _ in range(21):
        scene = Scene(road)
        start = time.perf_counter()
        run(scene, binary)
        durations.append(time.perf_counter() - start)
        scene.remove()
    return statistics.median(durations)


def kills(road, binary, count):
    whole = run_duration(road, binary)
    tally = collections.Counter()
    bad = []
    for i in range(count):
        scene = Scene(road, replacement=NEW_LINE + str(i))
        delay = random.uniform(0, whole * 1.5)
        start = time.perf_counter()
        child = scene.spawn([binary])
        while time.perf_counter() - start < delay:
            pass
        os.kill(child, signal.SIGKILL)
        status = wait(child)
        outcome = scene.outcome()
        left = scene.leftovers()
        tally["runs"] += 1
        tally[outcome] += 1
        tally["completed" if status == 0 else "killed"] += 1
        if left:
            tally["leftovers"] += 1
        if outcome not in ("old", "new", "mixed inside the write") or left or (
                status == 0 and outcome != "new"):
            bad.append("kill %d after %.0f us: status %d, %s, left %s" %
                       (i, delay * 1e6, status, outcome, left))
        scene.remove()
    return {"median_run_us": whole * 1e6, "tally": tally, "bad": bad}


# --- many at once ---

def at_once(road, binary, rounds, runs=16):
    tally = collections.Counter()
    statuses = collections.Counter()
    bad = []
    for round_number in range(rounds):
        scenes = []
        if road == "hard link":
            # One target, reached through a link in each run's own directory.
            first = Scene(road, replacement="r0")
            scenes.append(first)
            results = [first.new]
            for i in range(1, runs):
                replacement = chr(ord("a") + i) * (1 + 173 * i)
                scene = Scene(road, replacement=replacement)
                os.unlink(scene.target)
                os.link(first.target, scene.target)
                scenes.append(scene)
                results.append(fresh(replacement))
            directories = [scene.dir for scene in scenes]
        else:
            replacement = "round %d" % round_number
            first = Scene(road, replacement=replacement)
            scenes.append(first)
            results = [first.new]
            directories = [first.dir] * runs
        gun = os.pipe()
        children = [first.spawn([binary], directory, gun) for directory in directories]
        os.close(gun[0])
        os.close(gun[1])  # all start now
        for child in children:
            statuses[wait(child)] += 1
        try:
            with open(first.target, "rb") as target:
                now = target.read()
            outcome = "old" if now == first.old else "new" if now in results else "mixed"
        except FileNotFoundError:
            outcome = "missing"
        tally["rounds"] += 1
        tally[outcome] += 1
        left = [name for scene in scenes for name in scene.leftovers()]
        if left:
            tally["leftovers"] += 1
        if outcome != "new" or left:
            bad.append("round %d: %s, left %s" % (round_number, outcome, left))
        for scene in scenes:
            scene.remove()
    return {"tally": tally, "statuses": statuses, "bad": bad}


def show(title, figures):
    tally = figures["tally"]
    keys = [k for k in ("runs", "rounds", "old", "new", "mixed inside the write", "mixed",
                        "missing", "leftovers", "completed", "killed")
            if k in tally or k in ("mixed", "missing", "leftovers")]
    print("  %-9s %s" % (title, ", ".join("%s %d" % (k, tally[k]) for k in keys)))
    if "statuses" in figures:
        print("  %-9s exit statuses: %s" % ("", ", ".join(
            "%s x%d" % (s, n) for s, n in sorted(figures["statuses"].items()))))
    if figures.get("signalled"):
        print("  %-9s ended by a signal when these failed: %s" %
              ("", ", ".join(sorted(figures["signalled"]))))
    for line in figures["bad"][:20]:
        print("  %-9s ! %s" % ("", line))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(REPO, "build", "koslan2"))
    parser.add_argument("--kills", type=int, default=1000)
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--errors", default="EIO,ENOSPC,EINTR,EACCES,EROFS")
    parser.add_argument("--quick", action="store_true", help="20 kills, 3 rounds, EIO only")
    options = parser.parse_args()
    if options.quick:
        options.kills, options.rounds, options.errors = 20, 3, "EIO"
    if os.geteuid() != 0:
        sys.exit("needs root: the 0555 road runs as nobody")
    if shutil.which("strace") is None:
        sys.exit("needs strace")
    binary = os.path.abspath(options.binary)
    errors = options.errors.split(",")
    log_dir = tempfile.mkdtemp(prefix="koslan2-figures-logs.")
    print("koslan2 in place: %s" % binary)
    for road in ROADS:
        print("%s:" % road)
        figures = faults(road, binary, errors, log_dir)
        show("faults", figures)
        print("  %-9s (%d calls of %d kinds, each failed with %s)" %
              ("", figures["calls"], figures["names"], ", ".join(errors)))
        figures = kills(road, binary, options.kills)
        show("kills", figures)
        print("  %-9s (a run takes %.0f us; kills spread over 0 to %.0f us)" %
              ("", figures["median_run_us"], figures["median_run_us"] * 1.5))
        show("at once", at_once(road, binary, options.rounds))
    shutil.rmtree(log_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
