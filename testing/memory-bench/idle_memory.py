#!/usr/bin/env python3
"""Idle memory of the desktop program: proportional set size (PSS) of the program and of the
WebKit processes it starts, summed.

Run inside a private desktop session (testing/gui/run-in-session.sh); run.sh does that. Each run
starts the program with a fresh profile (HOME and XDG folders of its own), leaves it SETTLE seconds
to start and show its page, reads /proc/PID/smaps_rollup of the program and of every process below
it, and stops it. PSS shares each shared page among the processes that map it, so the sum counts
the libraries that the processes share once; other programs on the machine that map the same
libraries (another WebKit program) lower it, which is why the anonymous part is printed too.

    idle_memory.py PROGRAM [--runs N] [--settle SECONDS]
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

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


def one_run(program, settle):
    profile = tempfile.mkdtemp(prefix="nv-idle-memory-")
    env = dict(os.environ)
    for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_DATA_HOME", "data"),
                     ("XDG_CACHE_HOME", "cache"), ("XDG_STATE_HOME", "state")):
        os.makedirs(os.path.join(profile, sub))
        env[var] = os.path.join(profile, sub)
    proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(settle)
        if proc.poll() is not None:
            sys.exit(f"idle_memory: the program ended with status {proc.returncode}")
        sizes = {"main": pss_kib(proc.pid)}
        for pid in children_of(proc.pid):
            name = comm(pid)
            kind = next((k for prefix, k in KINDS if name.startswith(prefix)), "other")
            pss, own = pss_kib(pid)
            was = sizes.get(kind, (0, 0))
            sizes[kind] = (was[0] + pss, was[1] + own)
        return sizes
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
    args = ap.parse_args()
    runs = []
    for i in range(max(1, args.runs)):
        sizes = one_run(args.program, args.settle)
        runs.append(sizes)
        parts = ", ".join(f"{k} {v[0] / 1024:.1f}" for k, v in sorted(sizes.items()))
        print(f"run {i + 1}: total {sum(v[0] for v in sizes.values()) / 1024:.1f} MB ({parts})", flush=True)
    kinds = sorted({k for r in runs for k in r})
    print(f"idle memory (MB) after {args.settle:.0f} s, {len(runs)} runs: min / median / max")
    print("  PSS is the measure of the goal; its anonymous part (heap, stacks, shared memory) does not move")
    print("  with other programs on the machine that map the same libraries, and is what settings change.")
    for k in kinds + ["total"]:
        for part, label in ((0, "PSS"), (1, "anon")):
            values = [(sum(v[part] for v in r.values()) if k == "total" else r.get(k, (0, 0))[part]) / 1024
                      for r in runs]
            goal = "   (goal <= 200)" if k == "total" and part == 0 else ""
            print(f"  {k:<12} {label:<5} {min(values):7.1f} / {statistics.median(values):7.1f} / "
                  f"{max(values):7.1f}{goal}")


if __name__ == "__main__":
    main()
