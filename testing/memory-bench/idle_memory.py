#!/usr/bin/env python3
"""Idle memory of the desktop program: proportional set size (PSS) of the program and of the
WebKit processes it starts, summed.

Run inside a private desktop session (testing/gui/run-in-session.sh); run.sh does that. Each run
starts the program with a fresh profile (HOME and XDG folders of its own), leaves it SETTLE seconds
to start and show its page, reads the memory of the program and of every process below it, and
stops it. PSS shares each shared page among the processes that map it, so the sum counts the
libraries that the processes share once. Plain PSS (/proc/PID/smaps_rollup) also shares them with
whatever else runs on the machine at the time (other WebKit programs, compilers), and moves with
it; "session" PSS shares each page only among the processes of the private session: the program,
its X server and session bus (from /proc/PID/pagemap, as root), which is what PSS reads where
nothing else runs, holds still from run to run, and is the measure of the goal. The anonymous part
(heap, stacks, shared memory, relocated library data) is printed too.

With --xwindow (testing/gui's nv-xwindow), each run also times how long the main window stays
blank: from the moment it is mapped to the first picture of it that shows the page (more than a
few colours: a window that WebKit has not drawn yet is one flat colour). Pictures are taken about
ten times a second during the settle time, so the figure is good to a tenth of a second or two.

    idle_memory.py PROGRAM [--runs N] [--settle SECONDS] [--xwindow NV_XWINDOW]
"""
import argparse
import array
import collections
import math
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

PAGE = os.sysconf("SC_PAGE_SIZE")
PRESENT = 1 << 63
PFN_MASK = (1 << 55) - 1
KINDS = (
    ("WebKitWebProces", "web content"),  # /proc/PID/comm is cut at 15 characters
    ("WebKitNetworkPr", "network"),
    ("WebKitGPUProces", "GPU"),
)


def pss_kib(pid):
    """(PSS, the part of it that is not file-backed: heap, stacks and shared memory) in KiB."""
    fields = {}
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                name, _, rest = line.partition(":")
                if name in ("Pss", "Pss_Anon", "Pss_Shmem"):
                    fields[name] = int(rest.split()[0])
    except OSError:
        pass
    return fields.get("Pss", 0), fields.get("Pss_Anon", 0) + fields.get("Pss_Shmem", 0)


def resident_frames(pid, files_only=False):
    """Physical frames of the resident pages of `pid` (from /proc/PID/pagemap; needs root), or of
    its file-backed pages only (the only ones another program can share)."""
    ranges, frames = [], []
    try:
        with open(f"/proc/{pid}/smaps") as f:
            start = end = None
            for line in f:
                fields = line.split()
                if not fields[0].endswith(":"):
                    start, end = (int(x, 16) for x in fields[0].split("-"))
                    named_file = len(fields) > 5 and fields[5].startswith("/")
                    wanted = named_file or not files_only
                elif fields[0] == "Rss:" and wanted and int(fields[1]) > 0:
                    ranges.append((start, end))
        with open(f"/proc/{pid}/pagemap", "rb") as f:
            for start, end in ranges:
                for chunk in range(start, end, PAGE * 65536):
                    f.seek(chunk // PAGE * 8)
                    entries = array.array("Q")
                    entries.frombytes(f.read((min(end, chunk + PAGE * 65536) - chunk) // PAGE * 8))
                    frames.extend(e & PFN_MASK for e in entries if e & PRESENT)
    except OSError:
        return []
    return frames


def session_processes():
    """The processes of this private desktop session (run-in-session.sh): its X server, session
    bus and keyring, which carry the session's folder in their environment."""
    session = os.environ.get("NORVANE_SESSION_DIR", "").encode()
    found = []
    if not session:
        return found
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if b"NORVANE_SESSION_DIR=" + session in f.read().split(b"\0"):
                    found.append(int(name))
        except OSError:
            continue
    return found


def session_kib(pids):
    """PSS of each process of `pids` with each resident page shared only among the mappings of
    this session's processes (the program's, the X server's, the bus's): what PSS reads where
    nothing else runs. Plain PSS also splits pages with whatever else maps the same libraries at
    the time (other WebKit programs, compilers), and moves with them. None where frame numbers
    are hidden (not root)."""
    ours = {pid: resident_frames(pid) for pid in pids}
    if not any(any(frames) for frames in ours.values()):
        return None
    holders = collections.Counter()
    for frames in ours.values():
        holders.update(frames)
    for pid in session_processes():
        if pid not in ours and pid != os.getpid():
            holders.update(resident_frames(pid, files_only=True))
    return {pid: sum(PAGE / 1024 / holders[f] for f in frames) for pid, frames in ours.items()}


def children_of(root):
    """Every process below `root`, by walking the parent links of /proc."""
    parent = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # the command name may hold spaces and parentheses: the fields follow the last ')'
        fields = stat[stat.rindex(")") + 2:].split()
        parent[int(name)] = int(fields[1])
    below, frontier = [], [root]
    while frontier:
        p = frontier.pop()
        for pid, ppid in parent.items():
            if ppid == p:
                below.append(pid)
                frontier.append(pid)
    return below


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


MAIN_WINDOW_TITLE = "Norvane Desktop"
# A drawn page has text (anti-aliased: dozens of shades); a blank window has one colour.
DRAWN_MIN_COLOURS = 16


def colours_in_window(xwindow, picture):
    """Distinct colours in a picture of the main window (sampled), or None without a picture."""
    if subprocess.run([xwindow, "shot", MAIN_WINDOW_TITLE, picture], stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        return None
    ppm = subprocess.run(["convert", picture, "ppm:-"], capture_output=True).stdout
    # P6 header: magic, width, height, maximum value, each followed by one whitespace byte
    fields, pos = [], 0
    while len(fields) < 4 and pos < len(ppm):
        while pos < len(ppm) and ppm[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while pos < len(ppm) and not ppm[pos:pos + 1].isspace():
            pos += 1
        fields.append(ppm[start:pos])
    if len(fields) < 4 or fields[0] != b"P6":
        return None
    pixels = ppm[pos + 1:]
    return len({pixels[i:i + 3] for i in range(0, len(pixels) - 2, 3 * 7)})


def watch_first_paint(xwindow, deadline, scratch):
    """Seconds from the main window's mapping to the first picture of the page, or None."""
    picture = os.path.join(scratch, "window.png")
    mapped_at = None
    while time.monotonic() < deadline:
        if mapped_at is None:
            state = subprocess.run([xwindow, "state", MAIN_WINDOW_TITLE], capture_output=True, text=True).stdout
            if state.strip() == "mapped":
                mapped_at = time.monotonic()
        if mapped_at is not None:
            colours = colours_in_window(xwindow, picture)
            if colours is not None and colours > DRAWN_MIN_COLOURS:
                return time.monotonic() - mapped_at
        time.sleep(0.1)
    return None


def one_run(program, settle, xwindow):
    profile = tempfile.mkdtemp(prefix="nv-idle-memory-")
    env = dict(os.environ)
    for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")):
        os.makedirs(os.path.join(profile, sub))
        env[var] = os.path.join(profile, sub)
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + settle
    try:
        first_paint = watch_first_paint(xwindow, deadline, profile) if xwindow else None
        time.sleep(max(0.0, deadline - time.monotonic()))
        if proc.poll() is not None:
            sys.exit(f"idle_memory: the program ended with status {proc.returncode}")
        pids = [proc.pid] + children_of(proc.pid)
        session = session_kib(pids)
        sizes = {}
        for pid in pids:
            name = comm(pid)
            kind = "main" if pid == proc.pid else next((k for prefix, k in KINDS if name.startswith(prefix)), "other")
            pss, own = pss_kib(pid)
            was = sizes.get(kind, (0, 0, 0))
            sizes[kind] = (was[0] + pss, was[1] + own, was[2] + (session[pid] if session else math.nan))
        return sizes, first_paint
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=20.0)
    ap.add_argument("--xwindow", help="nv-xwindow, to time the main window's first paint")
    args = ap.parse_args()
    runs, paints = [], []
    for i in range(max(1, args.runs)):
        sizes, first_paint = one_run(args.program, args.settle, args.xwindow)
        runs.append(sizes)
        parts = ", ".join(f"{k} {v[0] / 1024:.1f}" for k, v in sorted(sizes.items()))
        paint = ""
        if args.xwindow:
            paints.append(first_paint)
            paint = f"; page drawn {first_paint:.2f} s after the window" if first_paint is not None else \
                f"; page not drawn within {args.settle:.0f} s"
        session = sum(v[2] for v in sizes.values()) / 1024
        print(f"run {i + 1}: total {sum(v[0] for v in sizes.values()) / 1024:.1f} MB, session {session:.1f} MB "
              f"({parts}){paint}", flush=True)
    kinds = sorted({k for r in runs for k in r})
    print(f"idle memory (MB) after {args.settle:.0f} s, {len(runs)} runs: min / median / max")
    print("  session PSS (pages shared only within the private session) is the measure of the goal; plain")
    print("  PSS moves with what else runs on the machine.")
    for k in kinds + ["total"]:
        for part, label in ((0, "PSS"), (2, "session"), (1, "anon")):
            values = [(sum(v[part] for v in r.values()) if k == "total" else r.get(k, (0, 0, 0))[part]) / 1024
                      for r in runs]
            if any(math.isnan(v) for v in values):
                continue  # session PSS needs the frame numbers of /proc/PID/pagemap (root)
            goal = "   (goal <= 200)" if k == "total" and part == 2 else ""
            print(f"  {k:<12} {label:<7} {min(values):7.1f} / {statistics.median(values):7.1f} / "
                  f"{max(values):7.1f}{goal}")
    if args.xwindow:
        drawn = [p for p in paints if p is not None]
        missed = len(paints) - len(drawn)
        summary = (f"{min(drawn):.2f} / {statistics.median(drawn):.2f} / {max(drawn):.2f}" if drawn else "never")
        print(f"page drawn after the main window (s), min / median / max: {summary}   (goal <= 1)"
              + (f"; {missed} run(s) not drawn within {args.settle:.0f} s" if missed else ""))


if __name__ == "__main__":
    main()
