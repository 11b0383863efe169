#!/usr/bin/python3
"""Mutated DICOM files through `lumora-cli clahe`, counted as the batch attack counts.

    JOBS=2 /usr/bin/python3 scripts/attack_dicom.py build/lumora-cli SEED.dcm... N

Each seed gives N mutants (cut short, bytes flipped, inserted, zeroed or repeated, a
16-bit value planted among the first elements, where the header's numbers are). A
case is clean when the tool refuses it with exit status 1, one line of its own,
printable, and no output, or reads it with exit status 0, an output written and no
line but its notes; crashed is a signal (an abort among them); hung no end within a
minute; anything else is lost or wrong. The pictures read are not judged here (the
tests compare them with what DCMTK and GDCM decode).
"""
import concurrent.futures as cf
import os
import random
import shutil
import subprocess
import sys
import tempfile

CLI, SEEDS, N = sys.argv[1], sys.argv[2:-1], int(sys.argv[-1])
rng = random.Random(26)
def mutate(data):
    b = bytearray(data)
    kind = rng.choice(["cut", "flip", "insert", "zero", "repeat", "tag16"])
    n = len(b)
    if kind == "cut":
        del b[rng.randrange(132, n):]
    elif kind == "flip":
        for _ in range(rng.randint(1, 16)):
            p = rng.randrange(132, n); b[p] = rng.randrange(256)
    elif kind == "insert":
        p = rng.randrange(132, n); b[p:p] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 64)))
    elif kind == "zero":
        p = rng.randrange(132, n); k = rng.randint(1, 256); b[p:p + k] = bytes(min(k, n - p))
    elif kind == "repeat":
        p = rng.randrange(132, n); k = rng.randint(1, 512); b[p:p] = b[p:p + k]
    else:  # a 16-bit value near a header field, as the attack's shape-aware mutants
        p = rng.randrange(132, min(n - 2, 2000)); v = rng.choice([0, 1, 7, 8, 12, 16, 255, 0xFFFF])
        b[p:p + 2] = v.to_bytes(2, "little")
    return bytes(b), kind
work = tempfile.mkdtemp(prefix="i26-mut-")
cases = []
for s in SEEDS:
    data = open(s, "rb").read()
    for i in range(N):
        m, kind = mutate(data)
        path = os.path.join(work, f"{os.path.basename(s)}.{i}.dcm")
        open(path, "wb").write(m)
        cases.append(path)
def judge(path):
    out = path + ".png"
    try:
        p = subprocess.run([CLI, "clahe", path, out], capture_output=True, timeout=60)
    except subprocess.TimeoutExpired:
        return "hung", path
    err = p.stderr.decode("utf-8", "replace")
    lines = [l for l in err.splitlines() if l]
    if p.returncode < 0 or p.returncode >= 128:
        return "crashed", f"{path}: rc {p.returncode}: {err[-200:]}"
    if p.returncode == 0:
        ok = os.path.exists(out) and os.path.getsize(out) > 0 and all(l.startswith("lumora-cli: note:") for l in lines)
        return ("clean" if ok else "wrong"), f"{path}: {err[-200:]}"
    ok = p.returncode == 1 and len(lines) == 1 and lines[0].startswith("lumora-cli: ") and not os.path.exists(out) \
        and all(0x20 <= ord(c) < 0x7f for c in lines[0])
    return ("clean" if ok else "wrong"), f"{path}: rc {p.returncode}: {err[-300:]!r}"
counts = {"clean": 0, "crashed": 0, "hung": 0, "wrong": 0}
bad = []
with cf.ThreadPoolExecutor(int(os.environ.get("JOBS", "3"))) as ex:
    for verdict, what in ex.map(judge, cases):
        counts[verdict] += 1
        if verdict != "clean":
            bad.append(f"{verdict}: {what}")
shutil.rmtree(work, ignore_errors=True)
for b in bad[:20]:
    print(b)
print(f"dicom mutants: {len(cases)} tried, {counts['clean']} clean, {counts['crashed']} crashed, "
      f"{counts['hung']} hung, {counts['wrong']} lost or wrong")
sys.exit(0 if counts["clean"] == len(cases) else 1)
