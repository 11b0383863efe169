#!/usr/bin/python3
"""Speed of the Python module against the Python peers researchers use, and against
the same restoration inside lumora-cli.

    PYTHONPATH=build/python /usr/bin/python3 bench/bench_python.py [--runs N] [--build build]

On test photographs of 4.2, 8.2 and 12.2 megapixels (the last one the 8.2-megapixel
photograph enlarged to 4288 × 2848), in one run:

- restoration: lumora.restore against numpy's FFT applying the same filter
  W = H / (H² + K/10) (numpy.fft.rfft2 / irfft2, float64, one channel after the
  other, the filter computed once per picture), and against scikit-image's
  restoration.wiener given the same transfer function H and a regularisation of 1
  with balance K/10, which makes its filter the same W. Both peers' results are
  compared with lumora's (largest difference in grey levels), to show they compute
  the same picture;
- enhancement: lumora.clahe against skimage.exposure.equalize_adapthist on the same
  picture (its colour path: CLAHE of the HSV value, 8 × 8 tiles as ours, contrast
  limit 2/256, which is our 2.0 on its normalised scale);
- binding: lumora.restore from Python against the restoration inside lumora-cli,
  timed by bench_restore_call (the tool's parameter and memory checks and its
  process(), after reading), on the same pixels with the same threads. The two
  alternate, and the best of each is compared, so that a burst of load on a shared
  machine does not fall on one side only;
- threads: two Python threads restoring two pictures (one restoration thread each)
  against the same two restorations one after the other, beside a control that
  needs no interpreter lock (SHA-256 of large buffers): a ratio near the control's
  says the module lets go of the lock while it works.

Each figure is the median of --runs runs (the peers, much slower, run fewer times).
"""

import argparse
import hashlib
import math
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
from PIL import Image

import lumora

HERE = os.path.dirname(os.path.abspath(__file__))
FUNDUS = os.path.normpath(os.path.join(HERE, "..", "..", "shared", "testdata", "fundus"))
P, Q, K = 0.34, 0.6, 0.07


def timed(call, runs):
    """Median seconds of `runs` calls, and the last result."""
    times = []
    result = None
    for _ in range(runs):
        start = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def transfer_function(rows, cols):
    """H on the real transform's half spectrum (rows × (cols // 2 + 1)), zero frequency
    at [0, 0]: exp(-(u² + v²)^p · (A/2)^p / 2)."""
    ratio = (1.0 - Q) / Q
    scale = math.sqrt(ratio * ratio * math.gamma(1.0 / P) / math.gamma(3.0 / P))
    coefficient = (scale / 2.0) ** P / 2.0
    v = np.fft.fftfreq(rows) * rows
    u = np.arange(cols // 2 + 1, dtype=np.float64)
    return np.exp(-((u[np.newaxis, :] ** 2 + v[:, np.newaxis] ** 2) ** P) * coefficient)


def finish(restored, image):
    """Clipped to 0 … the type's largest value and truncated, as the program stores samples."""
    top = np.iinfo(image.dtype).max
    return np.clip(restored, 0, top).astype(np.float32).astype(image.dtype)


def numpy_restore(image):
    h = transfer_function(*image.shape[:2])
    w = h / (h * h + K / 10.0)
    out = np.empty(image.shape, np.float64)
    for c in range(image.shape[2]):
        out[..., c] = np.fft.irfft2(np.fft.rfft2(image[..., c].astype(np.float64)) * w, s=image.shape[:2])
    return finish(out, image)


def skimage_restore(image):
    from skimage.restoration import wiener

    h = transfer_function(*image.shape[:2])
    ones = np.ones_like(h, dtype=np.complex128)  # complex: taken as a transfer function, not a kernel
    out = np.empty(image.shape, np.float64)
    for c in range(image.shape[2]):
        out[..., c] = wiener(image[..., c].astype(np.float64), h, K / 10.0, reg=ones, is_real=True, clip=False)
    return finish(out, image)


def skimage_clahe(image):
    from skimage.exposure import equalize_adapthist

    # An RGB image takes its colour path (the HSV value) by itself.
    return equalize_adapthist(image[..., ::-1], clip_limit=2.0 / 256)


def pictures(folder):
    """(name, BGR array, path of a lossless copy) of each test picture."""
    found = []
    for name in ["fives_37_A_hazy.png", "hrf_06_dr.jpg"]:
        image = lumora.read(os.path.join(FUNDUS, name))
        path = os.path.join(folder, os.path.splitext(name)[0] + ".png")
        lumora.write(path, image)
        found.append((name, image, path))
    rgb = np.asarray(Image.open(os.path.join(FUNDUS, "hrf_06_dr.jpg")).resize((4288, 2848), Image.LANCZOS))
    enlarged = np.ascontiguousarray(rgb[..., ::-1])
    path = os.path.join(folder, "hrf_06_dr_4288x2848.png")
    lumora.write(path, enlarged)
    found.append(("hrf_06_dr.jpg enlarged to 4288 x 2848", enlarged, path))
    return found


def cli_restoration_times(tool, path, runs):
    done = subprocess.run([tool, path, str(runs)], capture_output=True, text=True, check=True)
    return [float(line) for line in done.stdout.split()]


def serial_and_parallel(job, inputs):
    """Seconds for job(input) on each input one after the other, then on one thread each."""
    t0 = time.perf_counter()
    for item in inputs:
        job(item)
    serial = time.perf_counter() - t0
    threads = [threading.Thread(target=job, args=(item,)) for item in inputs]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return serial, time.perf_counter() - t0


def two_threads(runs):
    """Two Python threads restoring two pictures, one restoration thread each, against the
    same restorations one after the other; SHA-256 of large buffers (hashed without the
    interpreter lock) is the control that shows whether two cores were free."""
    rng = np.random.default_rng(7)
    images = [rng.integers(0, 256, (1024, 1536, 3), np.uint8) for _ in range(2)]
    buffers = [rng.bytes(64 << 20) for _ in range(2)]
    saved = lumora.get_num_threads()
    lumora.set_num_threads(1)
    try:
        for _ in range(runs):
            serial, parallel = serial_and_parallel(lambda b: hashlib.sha256(b).digest(), buffers)
            control = parallel / serial
            serial, parallel = serial_and_parallel(lambda image: lumora.restore(image), images)
            print(f"  two threads / one after the other: restoration {parallel / serial:.2f}"
                  f"   (control {control:.2f}; 0.5 is two cores side by side, 1 one at a time)")
    finally:
        lumora.set_num_threads(saved)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=5, help="runs of each lumora measurement (default 5)")
    parser.add_argument("--peer-runs", type=int, default=2, help="runs of each peer (default 2)")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"), help="the build folder")
    args = parser.parse_args()
    tool = os.path.join(args.build, "bench", "bench_restore_call")

    print(f"lumora {lumora.__version__}, numpy {np.__version__}, {lumora.get_num_threads()} restoration threads, "
          f"load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory() as folder:
        for name, image, path in pictures(folder):
            megapixels = image.shape[0] * image.shape[1] / 1e6
            print(f"\n{name}: {image.shape[1]} x {image.shape[0]} ({megapixels:.1f} MP), {image.dtype}")

            ours, restored = timed(lambda: lumora.restore(image, p=P, q=Q, k=K), args.runs)
            peer, by_numpy = timed(lambda: numpy_restore(image), args.peer_runs)
            print(f"  restore   lumora {ours:8.3f} s   numpy FFT {peer:8.3f} s   {peer / ours:6.1f}x faster"
                  f"   (largest difference {np.abs(by_numpy.astype(int) - restored).max()} levels)")
            peer, by_skimage = timed(lambda: skimage_restore(image), args.peer_runs)
            print(f"            lumora {ours:8.3f} s   skimage wiener {peer:8.3f} s   {peer / ours:6.1f}x faster"
                  f"   (largest difference {np.abs(by_skimage.astype(int) - restored).max()} levels)")

            ours, _ = timed(lambda: lumora.clahe(image, clip=2.0), args.runs)
            peer, _ = timed(lambda: skimage_clahe(image), args.peer_runs)
            print(f"  clahe     lumora {ours:8.3f} s   skimage equalize_adapthist {peer:8.3f} s   "
                  f"{peer / ours:6.1f}x faster")

            python_best, cli_best = [], []
            for _ in range(3):
                cli_best.append(min(cli_restoration_times(tool, path, args.runs)))
                python_best.append(timed(lambda: lumora.restore(image), 1)[0])
                for _ in range(args.runs - 1):
                    python_best[-1] = min(python_best[-1], timed(lambda: lumora.restore(image), 1)[0])
            py, cli = min(python_best), min(cli_best)
            print(f"  binding   lumora.restore {py:8.4f} s   inside lumora-cli {cli:8.4f} s   "
                  f"overhead {100 * (py - cli) / cli:+5.1f} %   (best of {3 * args.runs} each)")
    print("\nthreads")
    two_threads(args.runs)
    print(f"\nload average at the end {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    sys.exit(main())
