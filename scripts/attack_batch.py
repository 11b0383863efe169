#!/usr/bin/python3
"""Tries lumora-cli as a hostile user would and counts what went wrong.

    /usr/bin/python3 scripts/attack_batch.py [BUILD_DIR] [FUNDUS_DIR] [--seed N] [--scale F] [--only KIND]

Five kinds of case, each judged from the outside (exit status, standard error, the
files left, the manifest read with Python's csv module, every output decoded again
by lumora-cli itself):

  mutated   damaged copies of small pictures of every format (cut short, bytes
            flipped, inserted, zeroed, repeated) through `restore`, and in batches;
  killed    a batch killed (SIGKILL) at a random moment, then run again to the end;
  together  two or three batches started at once on one output folder;
  vanishing the output folder (moved away, then deleted) or the manifest removed at a
            random moment of a run (the run held with SIGSTOP once it has recorded
            a random number of images, so that the removal lands mid-run however
            fast the machine; the attack fails when fewer than half do);
  full      a batch onto a small tmpfs (mounted here as root, always unmounted) that
            fills up part way.

A case is clean when the tool did what it says: a refusal or failure is exit status
1 with one line per failure and nothing half-written; a success writes outputs that
decode; every image ends with exactly one "done" row once its runs are over; a run
that cannot keep its record says so with exit status 1. Crashed or hung: a signal,
or no end within a generous bound. Lost or wrong: anything else (an image done
twice or never, an output that does not decode, a row that lies, a folder made
again after its removal, success reported for a failure).

Needs the normal build (lumora-cli and fuzz/lumora_fuzz_seeds). Without root the
"full" cases are left out. --scale multiplies the number of cases (default 1: about
three hundred, a quarter of an hour on two cores); --only runs one kind.
"""

import csv
import io
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HANG = 120  # seconds: only a hang takes this long
# What a folder gives a batch (the window's extensions, as `lumora-cli --help` lists them).
WINDOW_EXTENSIONS = {".jpg", ".jpeg", ".jpe", ".jfif", ".png", ".bmp", ".dib", ".tif", ".tiff", ".webp", ".pbm",
                     ".pgm", ".ppm", ".sr", ".ras", ".jp2", ".hdr", ".pic", ".exr"}


def parse_args():
    args = [a for a in sys.argv[1:]]
    seed, scale, only = 14, 1.0, None
    rest = []
    i = 0
    while i < len(args):
        if args[i] == "--seed":
            seed = int(args[i + 1])
            i += 2
        elif args[i] == "--scale":
            scale = float(args[i + 1])
            i += 2
        elif args[i] == "--only":
            only = args[i + 1]
            i += 2
        else:
            rest.append(args[i])
            i += 1
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = rest[0] if len(rest) > 0 else os.path.join(root, "build")
    fundus = rest[1] if len(rest) > 1 else os.path.join(root, "..", "shared", "testdata", "fundus")
    return os.path.abspath(build), os.path.abspath(fundus), seed, scale, only


BUILD, FUNDUS, SEED, SCALE, ONLY = parse_args()
CLI = os.path.join(BUILD, "lumora-cli")
ENV = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
rng = random.Random(SEED)
TEMP = None  # the runs' temporary folder, set in main()
counts = {"tried": 0, "clean": 0, "crashed or hung": 0, "lost or wrong": 0}
problems = []
shortfalls = []  # what the attack failed to try as it says it does


def run(args, timeout=HANG, env=None):
    """(exit status or None when hung, stderr); a signal gives -N."""
    try:
        p = subprocess.run([CLI] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE, timeout=timeout, env=env or ENV)
        return p.returncode, p.stderr.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        return None, "hung"


def start(args):
    return subprocess.Popen([CLI] + args, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=ENV)


def finish(p):
    try:
        _, err = p.communicate(timeout=HANG)
        return p.returncode, err.decode("utf-8", "replace")
    except subprocess.TimeoutExpired:
        p.kill()
        p.communicate()
        return None, "hung"


def decodes(path, scratch):
    """True when lumora-cli reads the file back (its checked decoding)."""
    out = os.path.join(scratch, "check.png")
    code, _ = run(["clahe", path, out])
    if os.path.exists(out):
        os.remove(out)
    return code == 0


def manifest_rows(path):
    """The rows as dicts, or None when a row does not have the header's fields."""
    if not os.path.exists(path):
        return []
    with open(path, newline="", encoding="utf-8", errors="replace") as f:
        rows = list(csv.reader(f))
    if not rows:
        return []
    header = rows[0]
    out = []
    for r in rows[1:]:
        if r == header:
            continue
        if len(r) != len(header):
            return None
        out.append(dict(zip(header, r)))
    return out


def verdict(kind, name, state, why=""):
    """state: 'clean', 'crash' or 'wrong'."""
    counts["tried"] += 1
    if state == "clean":
        counts["clean"] += 1
        return
    key = "crashed or hung" if state == "crash" else "lost or wrong"
    counts[key] += 1
    problems.append(f"{kind} {name}: {why}")


def crashed(code):
    return code is None or code < 0 or code not in (0, 1, 2)


# ---------------------------------------------------------------------------
# Seeds: small pictures of every format, and larger photographs for runs that last.

def make_seeds(work):
    seeds_dir = os.path.join(work, "seeds")
    os.makedirs(seeds_dir)
    maker = os.path.join(BUILD, "fuzz", "lumora_fuzz_seeds")
    subprocess.run([maker, os.path.join(FUNDUS, "hrf_01_h_1051x701.jpg"), seeds_dir], check=True)
    return [os.path.join(seeds_dir, n) for n in sorted(os.listdir(seeds_dir))]


def mutate(data):
    data = bytearray(data)
    how = rng.choice(["cut", "flip", "insert", "zero", "repeat", "header"])
    if how == "cut" and len(data) > 8:
        del data[rng.randrange(1, len(data)):]
    elif how == "flip":
        for _ in range(rng.randint(1, 20)):
            i = rng.randrange(len(data))
            data[i] ^= 1 << rng.randrange(8)
    elif how == "insert":
        i = rng.randrange(len(data))
        data[i:i] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
    elif how == "zero":
        i = rng.randrange(len(data))
        n = rng.randint(1, 256)
        data[i:i + n] = bytes(min(n, len(data) - i))
    elif how == "repeat":
        i = rng.randrange(len(data))
        data[i:i] = data[i:i + rng.randint(1, 512)]
    else:
        for _ in range(rng.randint(1, 6)):
            i = rng.randrange(min(64, len(data)))
            data[i] = rng.randrange(256)
    return how, bytes(data)


def attack_mutated(work, seeds, n_single, n_batches):
    scratch = os.path.join(work, "mutated")
    os.makedirs(scratch)
    for i in range(n_single):
        seed = rng.choice(seeds)
        how, data = mutate(open(seed, "rb").read())
        ext = os.path.splitext(seed)[1]
        src = os.path.join(scratch, f"m{i}{ext}")
        out = os.path.join(scratch, f"m{i}_out.png")
        with open(src, "wb") as f:
            f.write(data)
        code, err = run(["restore", src, out])
        name = f"{os.path.basename(seed)} {how}"
        leftovers = os.listdir(TEMP)
        if crashed(code):
            verdict("mutated", name, "crash", f"exit {code}: {err.strip()[:200]}")
        elif code == 0 and not decodes(out, scratch):
            verdict("mutated", name, "wrong", "exit 0 but the output does not decode")
        elif code == 1 and (os.path.exists(out) or err.count("\n") != 1):
            verdict("mutated", name, "wrong", f"refused but wrote something or said more: {err.strip()[:200]}")
        elif code == 2:
            verdict("mutated", name, "wrong", f"wrong usage for a damaged file: {err.strip()[:200]}")
        elif leftovers:
            verdict("mutated", name, "wrong", f"temporary files left: {leftovers[:3]}")
            for n in leftovers:
                os.remove(os.path.join(TEMP, n))
        else:
            verdict("mutated", name, "clean")
        for p in (src, out):
            if os.path.exists(p):
                os.remove(p)
    # Whole folders of damaged pictures: a row per input, failures and outputs agree.
    for b in range(n_batches):
        folder = os.path.join(scratch, f"batch{b}")
        os.makedirs(folder)
        for i in range(20):
            seed = rng.choice(seeds)
            _, data = mutate(open(seed, "rb").read())
            with open(os.path.join(folder, f"b{i}{os.path.splitext(seed)[1]}"), "wb") as f:
                f.write(data)
        out = os.path.join(scratch, f"out{b}")
        code, err = run(["batch", folder, "--out", out, "--jobs", "2", "--quiet"])
        rows = manifest_rows(os.path.join(out, "lumora-manifest.csv"))
        if crashed(code):
            verdict("mutated", f"batch {b}", "crash", f"exit {code}: {err.strip()[:200]}")
            continue
        why = ""
        if rows is None:
            why = "a manifest row is malformed"
        else:
            inputs = len([n for n in os.listdir(folder) if os.path.splitext(n)[1].lower() in WINDOW_EXTENSIONS])
            failed = [r for r in rows if r["status"] == "failed"]
            done = [r for r in rows if r["status"] == "done"]
            if len(rows) != inputs:
                why = f"{len(rows)} rows for {inputs} inputs"
            elif (code == 1) != bool(failed):
                why = f"exit {code} with {len(failed)} failures"
            elif any(os.path.exists(r["output"]) for r in failed):
                why = "a failed image has an output"
            elif not all(decodes(r["output"], scratch) for r in done):
                why = "a done output does not decode"
            elif err.count("\n") != len(failed):
                why = f"{err.count(chr(10))} error lines for {len(failed)} failures"
            elif os.listdir(TEMP):
                why = f"temporary files left: {os.listdir(TEMP)[:3]}"
                for n in os.listdir(TEMP):
                    os.remove(os.path.join(TEMP, n))
        verdict("mutated", f"batch {b}", "wrong" if why else "clean", why)
        shutil.rmtree(folder)
        shutil.rmtree(out)


# ---------------------------------------------------------------------------
# Runs that last: copies of a photograph, restored in about a second each pair.

def photo_folder(work, name, count):
    folder = os.path.join(work, name)
    os.makedirs(folder)
    src = os.path.join(FUNDUS, "hrf_01_h_1051x701.jpg")
    for i in range(count):
        shutil.copy(src, os.path.join(folder, f"p{i:02d}.jpg"))
    return folder


def final_state(inputs_folder, out, scratch, runs_rows=None):
    """Why the output folder is not 'every image done exactly once, every output
    whole', or ''."""
    rows = manifest_rows(os.path.join(out, "lumora-manifest.csv"))
    if rows is None:
        return "a manifest row is malformed"
    done = {}
    for r in rows:
        if r["status"] == "done":
            key = os.path.basename(r["input"])
            done[key] = done.get(key, 0) + 1
        elif r["status"] == "failed":
            return f"failed row: {r['input']}: {r['message']}"
    inputs = sorted(os.listdir(inputs_folder))
    never = [n for n in inputs if n not in done]
    twice = [n for n, c in done.items() if c > 1]
    if never:
        return f"never done: {never[:3]}"
    if twice:
        return f"done twice: {twice[:3]}"
    extra = [n for n in os.listdir(out) if n not in ("lumora-manifest.csv", ".lumora-claims")
             and not n.endswith("_p_0.34_q_0.6_k_0.07.jpg")]
    if extra:
        return f"left behind: {extra[:3]}"
    for n in os.listdir(out):
        if n.endswith(".jpg") and not decodes(os.path.join(out, n), scratch):
            return f"output does not decode: {n}"
    return ""


def attack_killed(work, n):
    inputs = photo_folder(work, "killed_in", 8)
    scratch = os.path.join(work, "killed_scratch")
    os.makedirs(scratch)
    for i in range(n):
        out = os.path.join(work, f"killed_out{i}")
        args = ["batch", inputs, "--out", out, "--jobs", "2", "--quiet"]
        p = start(args)
        time.sleep(rng.uniform(0.0, 2.0))
        p.send_signal(signal.SIGKILL)
        p.wait()
        code, err = run(args)
        if crashed(code):
            verdict("killed", str(i), "crash", f"exit {code}: {err.strip()[:200]}")
        elif code != 0:
            verdict("killed", str(i), "wrong", f"the run after the kill: exit {code}: {err.strip()[:200]}")
        else:
            why = final_state(inputs, out, scratch)
            verdict("killed", str(i), "wrong" if why else "clean", why)
        shutil.rmtree(out)


def attack_together(work, n):
    inputs = photo_folder(work, "together_in", 8)
    scratch = os.path.join(work, "together_scratch")
    os.makedirs(scratch)
    for i in range(n):
        out = os.path.join(work, f"together_out{i}")
        runs = rng.choice([2, 2, 3])
        procs = [start(["batch", inputs, "--out", out, "--jobs", str(rng.choice([1, 2])), "--quiet"])
                 for _ in range(runs)]
        results = [finish(p) for p in procs]
        if any(crashed(c) for c, _ in results):
            verdict("together", str(i), "crash", "; ".join(f"exit {c}" for c, _ in results))
        elif any(c != 0 for c, _ in results):
            verdict("together", str(i), "wrong", "; ".join(e.strip()[:120] for _, e in results))
        else:
            why = final_state(inputs, out, scratch)
            verdict("together", str(i), "wrong" if why else "clean", why)
        shutil.rmtree(out)


def attack_vanishing(work, n):
    inputs = photo_folder(work, "vanishing_in", 8)
    removed_mid_run = 0
    for i in range(n):
        out = os.path.join(work, f"vanishing_out{i}")
        what = rng.choice(["folder", "manifest"])
        p = start(["batch", inputs, "--out", out, "--jobs", "1"])
        gone = os.path.join(out, "lumora-manifest.csv") if what == "manifest" else out
        # The run is held (SIGSTOP) once it has recorded a random number of its eight
        # images, so that the removal lands while it is under way however fast the
        # machine, and let go (SIGCONT) right after the removal.
        held = hold_after_rows(p, os.path.join(out, "lumora-manifest.csv"), rng.randint(0, 6))
        running = p.poll() is None
        # Not made yet (a slow start): nothing is removed, and the run must simply work.
        existed = os.path.exists(gone)
        if existed and what == "folder":
            # Moved away first, so that the path leads nowhere at once: deleting the
            # files in place races the run's new outputs, and a folder left non-empty
            # by that race was never removed at all.
            os.rename(out, out + ".removed")
            shutil.rmtree(out + ".removed", ignore_errors=True)
        elif existed:
            os.remove(gone)
        removed_mid_run += existed and running
        left_at_removal = existed and os.path.exists(gone)
        if held:
            os.kill(p.pid, signal.SIGCONT)
        code, err = finish(p)
        name = f"{what} {i}"
        if crashed(code):
            verdict("vanishing", name, "crash", f"exit {code}: {err.strip()[:200]}")
        elif not running or not existed:
            ok = code == 0 and "8 done" in err
            verdict("vanishing", name, "clean" if ok else "wrong", f"nothing removed: exit {code}: {err.strip()[-200:]}")
        elif os.path.exists(gone):
            verdict("vanishing", name, "wrong", f"made again after its removal (still there right after it: "
                    f"{left_at_removal}; exit {code}: {err.strip()[-200:]}")
        elif code != 1 or not any(m in err for m in ("was removed or replaced during the run",
                                                     "cannot write the manifest", "cannot open the output folder")):
            # The run may have finished its last image while the removal happened.
            finished_anyway = code == 0 and "8 done" in err
            verdict("vanishing", name, "clean" if finished_anyway else "wrong",
                    f"exit {code}: {err.strip()[-200:]}")
        else:
            verdict("vanishing", name, "clean")
        shutil.rmtree(out, ignore_errors=True)
        shutil.rmtree(out + ".removed", ignore_errors=True)
    print(f"vanishing: {removed_mid_run} of {n} removals while the run was under way", flush=True)
    if 2 * removed_mid_run < n:
        # The attack did not test what it says it tests.
        shortfalls.append(f"vanishing: only {removed_mid_run} of {n} removals landed while the run was under way")


def hold_after_rows(p, manifest, rows):
    """Stops the run once `manifest` holds `rows` rows after its header (at once
    when it exists and `rows` is 0); False when the run ended first."""
    deadline = time.time() + HANG
    while p.poll() is None and time.time() < deadline:
        try:
            with open(manifest, "rb") as f:
                recorded = f.read().count(b"\n") - 1
        except OSError:
            recorded = -1
        if recorded >= rows:
            os.kill(p.pid, signal.SIGSTOP)
            return True
        time.sleep(0.005)
    return False


def attack_full(work, n):
    if os.geteuid() != 0:
        print("full: left out (mounting a tmpfs needs root)")
        return
    inputs = photo_folder(work, "full_in", 8)
    scratch = os.path.join(work, "full_scratch")
    os.makedirs(scratch)
    mount = os.path.join(work, "full_mount")
    os.makedirs(mount)
    for i in range(n):
        size_kb = rng.randint(40, 1400)
        subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size_kb}k", "tmpfs", mount], check=True)
        try:
            out = os.path.join(mount, "out")
            fmt = rng.choice(["png", "jpg", "tif"])
            code, err = run(["batch", inputs, "--out", out, "--format", fmt, "--jobs", "2", "--quiet"])
            name = f"{size_kb} KB {fmt}"
            why = ""
            if crashed(code):
                verdict("full", name, "crash", f"exit {code}: {err.strip()[:200]}")
                continue
            rows = manifest_rows(os.path.join(out, "lumora-manifest.csv")) if os.path.isdir(out) else []
            manifest_failed = "cannot write the manifest" in err or "cannot create" in err or "cannot open" in err
            if rows is None:
                rows = []
                if not manifest_failed:
                    why = "a manifest row is malformed and the run did not say so"
            done = [r for r in rows if r["status"] == "done"]
            failed = [r for r in rows if r["status"] == "failed"]
            if not why and code == 0 and (failed or len(done) + len(
                    [r for r in rows if r["status"] == "skipped"]) != 8):
                why = f"exit 0 with {len(failed)} failures, {len(rows)} rows"
            if not why and code == 1 and not failed and not manifest_failed:
                why = f"exit 1 without a failure: {err.strip()[:200]}"
            for r in done:
                if not why and not decodes(r["output"], scratch):
                    why = f"done but does not decode: {r['output']}"
            if not why and os.path.isdir(out):
                recorded = {os.path.basename(r["output"]) for r in done}
                for n_ in os.listdir(out):
                    if n_ in ("lumora-manifest.csv", ".lumora-claims"):
                        continue
                    if not n_.endswith("_p_0.34_q_0.6_k_0.07." + fmt):
                        why = f"left behind: {n_}"
                    elif n_ not in recorded and not manifest_failed:
                        why = f"an output without its row, and the run did not say so: {n_}"
                    elif not decodes(os.path.join(out, n_), scratch):
                        why = f"an output that does not decode: {n_}"
            verdict("full", name, "wrong" if why else "clean", why)
        finally:
            subprocess.run(["umount", mount], check=True)


def main():
    global TEMP
    if not os.access(CLI, os.X_OK):
        sys.exit(f"no lumora-cli in {BUILD}; build first")
    work = tempfile.mkdtemp(prefix="lumora-attack-")
    # The temporary folder of every run, OpenCV's included: what is left there is
    # left by the tool.
    TEMP = os.path.join(work, "temp")
    os.makedirs(TEMP)
    ENV["TMPDIR"] = TEMP
    ENV["OPENCV_TEMP_PATH"] = TEMP
    try:
        seeds = make_seeds(work)
        s = lambda n: max(1, int(round(n * SCALE)))
        steps = [
            ("mutated", lambda: attack_mutated(work, seeds, s(190), s(10))),
            ("killed", lambda: attack_killed(work, s(30))),
            ("together", lambda: attack_together(work, s(15))),
            ("vanishing", lambda: attack_vanishing(work, s(20))),
            ("full", lambda: attack_full(work, s(30))),
        ]
        for name, step in steps:
            if ONLY and name != ONLY:
                continue
            before = dict(counts)
            t0 = time.time()
            step()
            print(f"{name}: {counts['tried'] - before['tried']} tried, {counts['clean'] - before['clean']} clean, "
                  f"{counts['crashed or hung'] - before['crashed or hung']} crashed or hung, "
                  f"{counts['lost or wrong'] - before['lost or wrong']} lost or wrong "
                  f"({time.time() - t0:.0f} s)", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for p in problems:
        print("  " + p)
    for shortfall in shortfalls:
        print("  " + shortfall)
    print(f"total: {counts['tried']} tried, {counts['clean']} clean, {counts['crashed or hung']} crashed or hung, "
          f"{counts['lost or wrong']} lost or wrong")
    return 0 if counts["clean"] == counts["tried"] and not shortfalls else 1


if __name__ == "__main__":
    sys.exit(main())
