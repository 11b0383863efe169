"""The module reads C-contiguous input in place, copies any other layout exactly once,
and lets go of the interpreter lock while it works."""

import itertools
import subprocess
import sys
import os
import threading
import time
import tracemalloc

import numpy as np
import pytest

import lumora
from conftest import fundus, read_pil


@pytest.fixture(scope="module")
def large():
    """A 2336 × 3504 colour photograph, whose enhancement, reading and writing take long
    enough to watch other threads run meanwhile."""
    return read_pil(fundus("hrf_06_dr.jpg")).copy()


@pytest.fixture(scope="module")
def medium():
    """A 1411 × 1411 colour photograph."""
    return read_pil(fundus("wikimedia_retina_1411.jpg")).copy()


def traced_peak(call):
    """The peak of numpy's (and Python's) allocations while `call` runs."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        base, _ = tracemalloc.get_traced_memory()
        call()
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    return peak - base


CALLS = {
    "restore": lambda image, folder: lumora.restore(image),
    "clahe": lambda image, folder: lumora.clahe(image),
    "write": lambda image, folder: lumora.write(folder / "out.bmp", image),
}


@pytest.mark.parametrize("function", list(CALLS))
def test_contiguous_input_is_read_in_place(tmp_path, medium, function):
    peak = traced_peak(lambda: CALLS[function](medium, tmp_path))
    assert peak < medium.nbytes // 100, f"{peak} bytes allocated for an input of {medium.nbytes}"


@pytest.mark.parametrize("function", list(CALLS))
def test_other_layouts_are_copied_once(tmp_path, medium, function):
    view = medium[:, ::-1]
    peak = traced_peak(lambda: CALLS[function](view, tmp_path))
    assert medium.nbytes <= peak < 2 * medium.nbytes, f"{peak} bytes allocated for an input of {medium.nbytes}"


def test_misaligned_samples_are_copied_and_restored_alike(photo_bgr16):
    buffer = np.empty(photo_bgr16.nbytes + 1, np.uint8)
    misaligned = buffer[1:].view(np.uint16).reshape(photo_bgr16.shape)
    misaligned[...] = photo_bgr16
    assert misaligned.flags["C_CONTIGUOUS"] and not misaligned.flags["ALIGNED"]
    assert np.array_equal(lumora.restore(misaligned), lumora.restore(photo_bgr16))


def progress_during(call):
    """Runs `call` on a worker thread while this thread keeps running Python code;
    returns which share of the call's span this thread's steps covered (0 when the
    interpreter lock was held throughout the call)."""
    started, finished = threading.Event(), threading.Event()
    span = []

    def work():
        started.set()
        span.append(time.perf_counter())
        call()
        span.append(time.perf_counter())
        finished.set()

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    steps = []
    while not finished.is_set():
        steps.append(time.perf_counter())
        finished.wait(0.001)
    worker.join()
    begin, end = span
    inside = [t for t in steps if begin < t < end]
    if len(inside) < 2:
        return 0.0
    return (inside[-1] - inside[0]) / (end - begin)


@pytest.mark.parametrize("function", ["restore", "clahe", "suggest", "read", "write"])
def test_the_lock_is_released_while_working(tmp_path, large, medium, function):
    call = {
        "restore": lambda: lumora.restore(medium),
        "clahe": lambda: lumora.clahe(large),
        "suggest": lambda: lumora.suggest(large),
        "read": lambda: lumora.read(fundus("hrf_06_dr.jpg")),
        "write": lambda: lumora.write(tmp_path / "out.png", large),
    }[function]
    # Other threads run all along the call: more than half of its span, where a held
    # lock would let them run for a few bytecodes at its very start at most.
    covered = max(progress_during(call) for _ in range(2))
    assert covered > 0.5, f"other threads ran during {covered:.0%} of the call"


def test_thread_count_setting():
    saved = lumora.get_num_threads()
    try:
        lumora.set_num_threads(3)
        assert lumora.get_num_threads() == 3
        lumora.set_num_threads(0)
        assert lumora.get_num_threads() == os.cpu_count()
    finally:
        lumora.set_num_threads(saved)


@pytest.mark.parametrize("function", ["restore", "suggest"])
def test_thread_count_changed_during_a_call(medium, function):
    """Another thread changing the count while a restoration or a suggestion runs
    changes neither its result nor its safety: each call keeps the count it sized its
    buffers by."""
    saved = lumora.get_num_threads()
    image = medium[:600, :700]
    try:
        lumora.set_num_threads(1)
        expected = getattr(lumora, function)(image)
        stop = threading.Event()

        def churn():
            counts = itertools.cycle([1, 16, 2, 64, 3, 0])
            while not stop.is_set():
                lumora.set_num_threads(next(counts))

        changer = threading.Thread(target=churn)
        changer.start()
        try:
            results = [getattr(lumora, function)(image) for _ in range(5)]
        finally:
            stop.set()
            changer.join()
        for result in results:
            if function == "restore":
                assert np.array_equal(result, expected)
            else:
                assert result == expected
    finally:
        lumora.set_num_threads(saved)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(os.environ.get("LUMORA_SANITIZED") == "1",
                    reason="AddressSanitizer keeps freed memory in quarantine, so the resident size grows anyway")
@pytest.mark.parametrize("function", ["restore", "clahe", "read"])
def test_results_are_freed(medium, function):
    """Forty results dropped one after the other leave the process's resident size
    where it was: one result kept alive by mistake would add 6 MB each time."""
    call = {"restore": lambda: lumora.restore(medium), "clahe": lambda: lumora.clahe(medium),
            "read": lambda: lumora.read(fundus("wikimedia_retina_1411.jpg"))}[function]
    for _ in range(3):
        call()
    before = resident_bytes()
    for _ in range(40):
        call()
    grown = resident_bytes() - before
    assert grown < 10 * medium.nbytes, f"resident size grew by {grown >> 20} MB"


@pytest.mark.skipif(os.environ.get("LUMORA_SANITIZED") == "1",
                    reason="AddressSanitizer reserves more address space than the limits tried")
@pytest.mark.parametrize("function", ["restore", "suggest"])
@pytest.mark.parametrize("megabytes", [700, 900, 1100])
def test_address_space_limit_gives_memory_error_not_an_abort(function, megabytes):
    """Under an address-space limit set while Python runs, a large photograph is worked
    on or refused with MemoryError; no library ends the interpreter."""
    script = (
        "import resource, sys\n"
        "import lumora\n"
        "from conftest import fundus, read_pil\n"
        "image = read_pil(fundus('hrf_06_dr.jpg')).copy()\n"
        f"resource.setrlimit(resource.RLIMIT_AS, ({megabytes} << 20, resource.RLIM_INFINITY))\n"
        "try:\n"
        f"    lumora.{function}(image)\n"
        "    print('worked')\n"
        "except MemoryError as e:\n"
        "    print('refused', e)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
                          cwd=os.path.dirname(__file__))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith(("worked", "refused")), done.stdout
