#!/usr/bin/env python3
"""One-line faults against the suite, one at a time.

Reads a list of faults (faults.toml beside this script unless another is
named), checks that each one applies to exactly one place, and then, for
each fault: changes that one place in a scratch copy of the source tree,
builds the copy incrementally in a build directory kept between faults and
between runs, runs the suite less the slow tests (ctest -LE slow), and puts
the place back. The working tree is only read. Each worker has its own copy
and build directory, so that two to four faults can run at once.

It prints one line per fault and a summary; README.md beside this script
says how to read them. The exit status is 0 when every fault applied, built
and was killed or explained, 1 when any survived unexplained, did not build
or did not apply, 2 when the list cannot be read or the unchanged tree does
not pass, and 130 when interrupted.
"""

import argparse
import difflib
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time
import tomllib
from dataclasses import dataclass, field
from pathlib import Path

SCRIPT_DIR = Path(__file__).resolve().parent
SOURCE_ROOT = SCRIPT_DIR.parent.parent

KILLED = "killed"
SURVIVED = "survived"
EXPLAINED = "explained"  # survived, and the fault says why it changes nothing
NOT_BUILT = "did not build"
NOT_FOUND = "pattern not found"
AMBIGUOUS = "pattern not unique"
NO_FILE = "no such file"
UNCHANGED = "changes nothing"
# The order of the summary.
OUTCOMES = [KILLED, SURVIVED, EXPLAINED, NOT_BUILT, NOT_FOUND, AMBIGUOUS, NO_FILE, UNCHANGED]
NOT_APPLIED = {NOT_FOUND, AMBIGUOUS, NO_FILE, UNCHANGED}

# Set on an interruption: no command starts any more, and those running
# are ended, in every slot.
STOP = threading.Event()
SLOTS = []
THREADS = []


@dataclass
class Fault:
    index: int
    name: str
    kind: str
    file: str
    line: str | None  # the whole line, less its indentation, that the fault replaces
    find: str | None  # or a text that occurs exactly once in the file
    replace: str
    why: str = ""  # where a survivor is expected: why it changes nothing
    # Worked out when the fault is applied to the source:
    at: int = 0  # the line number of the place
    original: str = ""
    mutant: str = ""
    outcome: str = ""
    detail: str = ""
    seconds: float = 0.0
    log: Path | None = None


@dataclass
class Slot:
    number: int
    tree: Path
    build: Path
    process: subprocess.Popen | None = None
    lock: threading.Lock = field(default_factory=threading.Lock)


def fail(message):
    print(f"mutate: {message}", file=sys.stderr)
    sys.exit(2)


def load_faults(path):
    try:
        with open(path, "rb") as stream:
            data = tomllib.load(stream)
    except (OSError, tomllib.TOMLDecodeError) as error:
        fail(f"{path}: {error}")
    entries = data.get("fault")
    if not isinstance(entries, list) or not entries:
        fail(f"{path}: no [[fault]] entries")
    faults, problems, names = [], [], set()
    known = {"name", "kind", "file", "line", "find", "replace", "why"}
    for number, entry in enumerate(entries, 1):
        where = f"{path}: fault {number}"
        unknown = set(entry) - known
        if unknown:
            problems.append(f"{where}: unknown keys {sorted(unknown)}")
        for key in ("name", "kind", "file"):
            if not isinstance(entry.get(key), str) or not entry[key].strip():
                problems.append(f"{where}: '{key}' must be a non-empty string")
        if ("line" in entry) == ("find" in entry):
            problems.append(f"{where}: give exactly one of 'line' and 'find'")
        if not isinstance(entry.get("replace"), str):
            problems.append(f"{where}: 'replace' must be a string (empty to remove the line or text)")
        pattern = entry.get("line", entry.get("find"))
        if pattern is not None and (not isinstance(pattern, str) or not pattern.strip()):
            problems.append(f"{where}: the line or text to find must be a non-empty string")
        name = entry.get("name")
        if name in names:
            problems.append(f"{where}: the name '{name}' is taken by an earlier fault")
        names.add(name)
        if problems:
            continue
        faults.append(Fault(number, entry["name"], entry["kind"], entry["file"], entry.get("line"),
                            entry.get("find"), entry["replace"], entry.get("why", "")))
    if problems:
        fail("\n".join(problems))
    return faults


def apply_to(fault, text):
    """Works out the fault's mutant of text, or why it does not apply."""
    if fault.line is not None:
        wanted = fault.line.strip()
        lines = text.splitlines(keepends=True)
        places = [i for i, line in enumerate(lines) if line.strip() == wanted]
        if len(places) != 1:
            return (NOT_FOUND if not places else AMBIGUOUS), f"line matched {len(places)} times", 0, ""
        i = places[0]
        line = lines[i]
        indent = line[: len(line) - len(line.lstrip())]
        ending = line[len(line.rstrip("\r\n")):]
        replacement = fault.replace if fault.replace[:1].isspace() else indent + fault.replace
        # A line removed stays as an empty one, so that line numbers hold.
        lines[i] = (replacement if fault.replace else "") + ending
        return "", "", i + 1, "".join(lines)
    count = text.count(fault.find)
    if count != 1:
        return (NOT_FOUND if count == 0 else AMBIGUOUS), f"text matched {count} times", 0, ""
    start = text.index(fault.find)
    return "", "", text.count("\n", 0, start) + 1, text.replace(fault.find, fault.replace, 1)


def prepare(faults, source):
    for fault in faults:
        path = source / fault.file
        try:
            fault.original = path.read_text()
        except OSError as error:
            fault.outcome, fault.detail = NO_FILE, str(error)
            continue
        fault.outcome, fault.detail, fault.at, fault.mutant = apply_to(fault, fault.original)
        if not fault.outcome and fault.mutant == fault.original:
            fault.outcome, fault.detail = UNCHANGED, "the replacement is the text itself"


def source_files(source):
    listed = subprocess.run(["git", "-C", str(source), "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                            capture_output=True, check=True).stdout.decode().split("\0")
    return sorted(name for name in listed if name and (source / name).is_file())


def sync_tree(source, names, tree):
    """Makes tree a copy of the named files of source. Only files whose bytes
    differ are written, so that the build after it is incremental; they are
    written anew, with the time of now, never the source's."""
    wanted = set(names)
    for name in names:
        target = tree / name
        data = (source / name).read_bytes()
        if not target.is_file() or target.read_bytes() != data:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)
        shutil.copymode(source / name, target)
    for path in sorted(tree.rglob("*"), reverse=True):
        name = path.relative_to(tree).as_posix()
        if path.is_file() and name not in wanted:
            path.unlink()
        elif path.is_dir() and not any(path.iterdir()):
            path.rmdir()


def write_newer(path, text):
    """Writes text to path with a time later than the file's last one, so
    that the build sees the change even within the filesystem's clock step."""
    before = path.stat().st_mtime_ns
    path.write_text(text)
    stamp = max(time.time_ns(), before + 1_000_000_000)
    os.utime(path, ns=(stamp, stamp))


def run_logged(slot, command, log, timeout):
    """Runs command in the slot's build directory, its output appended to
    log; answers the exit status, or None when it timed out."""
    with open(log, "ab") as out:
        out.write(("$ " + " ".join(command) + "\n").encode())
        out.flush()
        with slot.lock:
            if STOP.is_set():
                return None
            slot.process = subprocess.Popen(command, cwd=slot.build, stdout=out, stderr=subprocess.STDOUT,
                                            stdin=subprocess.DEVNULL, start_new_session=True)
        try:
            return slot.process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            os.killpg(slot.process.pid, signal.SIGKILL)
            slot.process.wait()
            return None
        except KeyboardInterrupt:
            os.killpg(slot.process.pid, signal.SIGKILL)
            slot.process.wait()
            raise
        finally:
            with slot.lock:
                slot.process = None


def build(slot, options, log):
    if not (slot.build / "build.ninja").exists():
        status = run_logged(slot, ["cmake", "-S", str(slot.tree), "-B", str(slot.build), "-G", "Ninja",
                                   f"-DCMAKE_BUILD_TYPE={options.build_type}", "-DVESKOR_WERROR=OFF"],
                            log, options.build_timeout)
        if status != 0:
            return False
    return run_logged(slot, ["cmake", "--build", str(slot.build), "-j", str(options.build_jobs)], log,
                      options.build_timeout) == 0


def test(slot, options, log, timeout):
    return run_logged(slot, ["ctest", "--test-dir", str(slot.build), "-LE", "slow", "-j", str(options.test_jobs),
                             "--no-tests=error", "--stop-on-failure", "--output-on-failure"], log, timeout)


def failed_tests(log):
    """The tests that the last ctest run in log names as failed."""
    text = log.read_text(errors="replace")
    tail = text[text.rfind("The following tests FAILED:"):] if "The following tests FAILED:" in text else ""
    return re.findall(r"^\s*\d+ - (\S+) \(", tail, re.MULTILINE)


def slug(name):
    return re.sub(r"[^A-Za-z0-9]+", "-", name).strip("-")[:60]


def describe(fault):
    place = f"{fault.file}:{fault.at}" if fault.at else fault.file
    text = f"{fault.outcome:<18} {fault.name} ({fault.kind}) {place}"
    if fault.detail:
        text += f": {fault.detail}"
    return text


class Runner:
    def __init__(self, faults, options):
        self.options = options
        self.queue = [f for f in faults if not f.outcome]
        self.total = len(faults)
        self.done = sum(1 for f in faults if f.outcome)
        self.lock = threading.Lock()

    def report(self, fault):
        with self.lock:
            self.done += 1
            print(f"[{self.done:>3}/{self.total}] {describe(fault)}  ({fault.seconds:.0f} s)", flush=True)

    def next_fault(self):
        with self.lock:
            return None if STOP.is_set() or not self.queue else self.queue.pop(0)

    def work(self, slot):
        while (fault := self.next_fault()) is not None:
            self.run_one(slot, fault)

    def run_one(self, slot, fault):
        started = time.monotonic()
        fault.log = self.options.work / "logs" / f"{fault.index:03}-{slug(fault.name)}.log"
        change = difflib.unified_diff(fault.original.splitlines(keepends=True), fault.mutant.splitlines(keepends=True),
                                      f"a/{fault.file}", f"b/{fault.file}", n=1)
        fault.log.write_text(f"fault {fault.index}: {fault.name} ({fault.kind})\n\n{''.join(change)}\n")
        path = slot.tree / fault.file
        try:
            write_newer(path, fault.mutant)
            if not build(slot, self.options, fault.log):
                fault.outcome, fault.detail = NOT_BUILT, f"see {fault.log}"
            else:
                status = test(slot, self.options, fault.log, self.options.timeout)
                if status == 0:
                    fault.outcome = EXPLAINED if fault.why else SURVIVED
                else:
                    fault.outcome = KILLED
                    names = failed_tests(fault.log)
                    if status is None:
                        fault.detail = f"the suite ran past {self.options.timeout:.0f} s"
                    elif names:
                        fault.detail = "by " + ", ".join(names[:3]) + (" ..." if len(names) > 3 else "")
                    else:
                        fault.detail = f"ctest ended with status {status}"
                    if fault.why:
                        fault.detail += "; its why, that it changes nothing, is wrong"
        finally:
            # The copy is the slot's own; the next build compiles the place
            # again as it was.
            write_newer(path, fault.original)
        fault.seconds = time.monotonic() - started
        if STOP.is_set():
            # What an interruption ended says nothing of the fault.
            fault.outcome, fault.detail = "", ""
            return
        self.report(fault)


def stop_all():
    STOP.set()
    for slot in SLOTS:
        with slot.lock:
            if slot.process is not None:
                os.killpg(slot.process.pid, signal.SIGKILL)


def start(target, args):
    thread = threading.Thread(target=target, args=args)
    THREADS.append(thread)
    thread.start()
    return thread


def join(threads):
    # With a timeout, so that an interruption reaches the main thread.
    for thread in threads:
        while thread.is_alive():
            thread.join(0.5)


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main():
    # An ending signal is an interruption too: the commands running go.
    signal.signal(signal.SIGTERM, interrupted)
    try:
        return run()
    except KeyboardInterrupt:
        stop_all()
        for thread in THREADS:
            thread.join()
        print("mutate: interrupted; the working tree was never changed", file=sys.stderr)
        return 130


def run():
    parser = argparse.ArgumentParser(description="Runs the suite against one-line faults, one at a time.")
    parser.add_argument("faults", nargs="?", type=Path, default=SCRIPT_DIR / "faults.toml",
                        help="the list of faults (default: faults.toml beside this script)")
    parser.add_argument("-j", "--jobs", type=int, default=2, help="faults run at once, each in its own copy (default 2)")
    parser.add_argument("--test-jobs", type=int, default=4, help="ctest -j for each fault (default 4)")
    parser.add_argument("--build-jobs", type=int, default=4, help="build jobs for each copy (default 4)")
    parser.add_argument("--timeout", type=float, default=0,
                        help="seconds the suite may take on one fault (default: three times the unchanged run's, "
                             "at least 120)")
    parser.add_argument("--build-timeout", type=float, default=900, help="seconds one build may take (default 900)")
    parser.add_argument("--build-type", default="RelWithDebInfo", help="CMAKE_BUILD_TYPE of the copies")
    parser.add_argument("--work", type=Path, default=SOURCE_ROOT / "build" / "mutation",
                        help="where the copies, their builds and the logs are kept (default build/mutation)")
    parser.add_argument("--only", action="append", default=[], metavar="NAME",
                        help="run only the fault of this name (may be repeated)")
    parser.add_argument("--check", action="store_true", help="only check that every fault applies to exactly one place")
    options = parser.parse_args()
    if options.jobs < 1:
        fail("--jobs must be at least 1")

    faults = load_faults(options.faults)
    if options.only:
        unknown = set(options.only) - {f.name for f in faults}
        if unknown:
            fail(f"no fault named {', '.join(sorted(unknown))}")
        faults = [f for f in faults if f.name in options.only]
    prepare(faults, SOURCE_ROOT)
    for fault in faults:
        if fault.outcome:
            print(f"[  -/{len(faults)}] {describe(fault)}", flush=True)
    if options.check:
        bad = sum(1 for f in faults if f.outcome)
        print(f"{len(faults)} faults: {len(faults) - bad} apply, {bad} do not")
        return 1 if bad else 0

    options.work = options.work.resolve()
    (options.work / "logs").mkdir(parents=True, exist_ok=True)
    for old in (options.work / "logs").glob("*.log"):
        old.unlink()
    names = source_files(SOURCE_ROOT)
    runnable = sum(1 for f in faults if not f.outcome)
    SLOTS[:] = [Slot(k, options.work / f"slot{k}" / "tree", options.work / f"slot{k}" / "build")
             for k in range(max(1, min(options.jobs, runnable)))]
    slots = SLOTS

    # Every copy is brought up to the working tree and built unchanged, and
    # the suite must pass there once: a fault is killed only by what it
    # changes.
    print(f"copying and building the unchanged tree in {len(slots)} cop{'y' if len(slots) == 1 else 'ies'} "
          f"under {options.work}", flush=True)
    built = {}

    def set_up(slot):
        slot.tree.mkdir(parents=True, exist_ok=True)
        slot.build.mkdir(parents=True, exist_ok=True)
        sync_tree(SOURCE_ROOT, names, slot.tree)
        built[slot.number] = build(slot, options, options.work / "logs" / f"baseline-slot{slot.number}.log")

    join([start(set_up, (slot,)) for slot in slots])
    for slot in slots:
        if not built.get(slot.number):
            fail(f"the unchanged tree does not build: see {options.work / 'logs' / f'baseline-slot{slot.number}.log'}")
    baseline_log = options.work / "logs" / "baseline-test.log"
    started = time.monotonic()
    status = test(slots[0], options, baseline_log, max(options.timeout, 1800))
    seconds = time.monotonic() - started
    if status != 0:
        fail(f"the unchanged tree does not pass the suite: see {baseline_log}")
    if options.timeout <= 0:
        options.timeout = max(120.0, 3 * seconds)
    print(f"the unchanged tree passes in {seconds:.0f} s; each fault may take {options.timeout:.0f} s", flush=True)

    runner = Runner(faults, options)
    join([start(runner.work, (slot,)) for slot in slots])

    counts = {outcome: sum(1 for f in faults if f.outcome == outcome) for outcome in OUTCOMES}
    print()
    print(f"{len(faults)} faults: " + ", ".join(f"{counts[o]} {o}" for o in OUTCOMES if counts[o] or o in
                                                 (KILLED, SURVIVED)))
    for outcome in (SURVIVED, EXPLAINED, NOT_BUILT, *sorted(NOT_APPLIED)):
        chosen = [f for f in faults if f.outcome == outcome]
        if chosen:
            print(f"{outcome}:")
            for fault in chosen:
                print(f"  {fault.name} ({fault.kind}) {fault.file}:{fault.at}" +
                      (f": {fault.why}" if outcome == EXPLAINED else ""))
    print(f"logs: {options.work / 'logs'}")
    return 0 if counts[KILLED] + counts[EXPLAINED] == len(faults) else 1


if __name__ == "__main__":
    sys.exit(main())
