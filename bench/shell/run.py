#!/usr/bin/env python3
"""Shell benchmarks: kestrix's sh against dash and bash in one run.

Each benchmark is a script run by every shell in turn, alternating the order
round by round (seven rounds by default).  Before timing, every shell runs
the script once and its output and status are compared with dash's: a shell
that differs is reported and left out of that benchmark's timing.

Figures per shell: the median wall time, the median CPU time (user + system
of the shell and the children it waited for) and the peak resident memory
of the shell itself, with kestrix's ratios to dash and to bash.  The load on
a shared machine moves the wall times; the CPU times move less.

Usage: bench/shell/run.py [--rounds N] [--only NAME,...] [KESTRIX]
       (KESTRIX defaults to build/release/kestrix)"""
import argparse
import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
ENV = {"PATH": "/usr/bin:/bin", "LC_ALL": "C", "HOME": "/tmp"}
STARTS = 1000

# Appended to every script: the shell reports its own peak resident set
# (VmHWM) on descriptor 3 with builtins only, so no child's memory counts.
PEAK_EPILOGUE = """
while read -r key value unit; do
    case $key in VmHWM:) echo "$value" >&3 ;; esac
done </proc/$$/status
"""


def heredoc_script(path):
    """The head script, then a 5 MB quoted here-document of varied lines
    (spaces, tabs, backslashes and dollars that must arrive untouched)."""
    pieces = [(HERE / "heredoc_head.sh").read_text()]
    size, n = 0, 0
    while size < 5 * 1000 * 1000:
        width = 20 + (n * 37) % 100
        line = (f"{n:07d}\t$HOME \\n 'q' \"d\" " + "abcdefghij" * 12)[:width]
        if n % 5 == 0:
            line = "  " + line
        pieces.append(line + "\n")
        size += len(line) + 1
        n += 1
    pieces.append('END\necho "$lines $bytes"\n')
    path.write_text("".join(pieces))


BENCHMARKS = [
    ("startup", f"sh -c : ({STARTS} starts)", None),
    ("loop", "while loop, 200,000 passes of arithmetic", "loop.sh"),
    ("functions", "100,000 function calls", "functions.sh"),
    ("trims", "20,000 appends with ${s%x} trims", "trims.sh"),
    ("programs", "1000 runs of /bin/true", "programs.sh"),
    ("substitutions", "2000 command substitutions", "substitutions.sh"),
    ("heredoc", "5 MB here-document through read", heredoc_script),
]


def spawn(argv, stdout_path, peak_path=None):
    """Runs argv to completion, its standard error beside its output in
    stdout_path + ".err": (wall s, cpu s, status)."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, "/dev/null", os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                0o644),
               (os.POSIX_SPAWN_OPEN, 2, stdout_path + ".err",
                os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    if peak_path:
        actions.append((os.POSIX_SPAWN_OPEN, 3, peak_path,
                        os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, ENV, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    return wall, usage.ru_utime + usage.ru_stime, os.waitstatus_to_exitcode(status)


def run_startup(shell, work):
    """STARTS runs of `sh -c :`.  A spawned child's rusage carries the
    spawner's high-water mark across exec, so the peak is taken apart: one
    more start that reports its own through the epilogue."""
    wall = cpu = 0.0
    failures = 0
    for _ in range(STARTS):
        w, c, status = spawn([shell, "-c", ":"], str(work / "out"))
        wall, cpu = wall + w, cpu + c
        failures += status != 0
    output = (work / "out").read_bytes() + (work / "out.err").read_bytes()
    spawn([shell, "-c", PEAK_EPILOGUE], str(work / "out"), str(work / "peak"))
    return wall, cpu, read_peak(work / "peak"), f"{failures} failed starts, output {output!r}"


def read_peak(path):
    text = path.read_text().strip()
    return int(text) if text.isdigit() else 0


def run_script(shell, script, work):
    out, peak_file = work / "out", work / "peak"
    wall, cpu, status = spawn([shell, str(script)], str(out), str(peak_file))
    output = out.read_bytes()[:200] + b" | stderr " + (work / "out.err").read_bytes()[:200]
    return wall, cpu, read_peak(peak_file), f"status {status}, output {output!r}"


def prepare(name, source, work):
    if source is None:
        return None
    script = work / f"{name}.sh"
    if callable(source):
        source(script)
    else:
        shutil.copyfile(HERE / source, script)
    with script.open("a") as f:
        f.write(PEAK_EPILOGUE)
    return script


def measure(shell, script, work):
    return run_startup(shell, work) if script is None else run_script(shell, script, work)


def ratio(a, b):
    return f"{a / b:5.2f}" if a and b else "   - "


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--only", default="", help="comma-separated benchmark names")
    ap.add_argument("kestrix", nargs="?", default=str(ROOT / "build" / "release" / "kestrix"))
    args = ap.parse_args()
    only = set(filter(None, args.only.split(",")))
    with tempfile.TemporaryDirectory(prefix="kx-shell-bench-") as tmp:
        work = pathlib.Path(tmp)
        (work / "bin").mkdir()
        kestrix_sh = work / "bin" / "sh"
        kestrix_sh.symlink_to(pathlib.Path(args.kestrix).resolve())
        shells = [("kestrix", str(kestrix_sh)), ("dash", shutil.which("dash")),
                  ("bash", shutil.which("bash"))]
        missing = [label for label, path in shells if not path or not os.access(path, os.X_OK)]
        if missing:
            sys.exit(f"not found: {', '.join(missing)} (tools/deps.sh bench; tools/build.sh release)")
        rows = []
        for name, title, source in BENCHMARKS:
            if only and name not in only:
                continue
            script = prepare(name, source, work)
            rows.append((name, title, bench_one(shells, script, work, args.rounds)))
        print_table(rows)


def bench_one(shells, script, work, rounds):
    """Checks every shell's output against dash's, then times those that agree."""
    reference = {label: measure(path, script, work)[3] for label, path in shells}
    timed = []
    for label, path in shells:
        if reference[label] != reference["dash"]:
            print(f"  {label} differs from dash: {reference[label]} "
                  f"(dash: {reference['dash']}); not timed", file=sys.stderr)
        else:
            timed.append((label, path))
    walls = {label: [] for label, _ in timed}
    cpus = {label: [] for label, _ in timed}
    peaks = {label: [] for label, _ in timed}
    for r in range(rounds):
        for label, path in (timed if r % 2 == 0 else timed[::-1]):
            wall, cpu, peak, result = measure(path, script, work)
            if result != reference["dash"]:
                sys.exit(f"{label}: output changed between runs: {result}")
            walls[label].append(wall)
            cpus[label].append(cpu)
            peaks[label].append(peak)
    return {label: (statistics.median(walls[label]), statistics.median(cpus[label]),
                    max(peaks[label])) for label in walls}


def print_table(rows):
    print(f"{'benchmark':14s} {'shell':8s} {'wall s':>8s} {'cpu s':>8s} {'peak KiB':>9s}"
          f"   kestrix/dash wall cpu   kestrix/bash wall cpu")
    for name, title, figures in rows:
        print(f"== {title}")
        for label, (wall, cpu, peak) in figures.items():
            print(f"{name:14s} {label:8s} {wall:8.3f} {cpu:8.3f} {peak:9d}")
        k, d, b = (figures.get(x, (0, 0, 0)) for x in ("kestrix", "dash", "bash"))
        print(f"{name:14s} ratios{'':38s} {ratio(k[0], d[0])} {ratio(k[1], d[1])}"
              f"              {ratio(k[0], b[0])} {ratio(k[1], b[1])}")


if __name__ == "__main__":
    main()
