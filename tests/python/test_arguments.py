"""What the module refuses, and how: a Python exception with the reason, never a crash."""

import numpy as np
import pytest

import lumora
from conftest import cli_reason, fundus, run_cli, write_tiff

GOOD = np.zeros((16, 24, 3), np.uint8)
NAN = np.full((16, 24), np.nan, np.float32)
INF = np.zeros((16, 24, 3), np.float32)
INF[3, 4, 1] = np.inf


REFUSED = [
    ([[1, 2], [3, 4]], TypeError, "must be a numpy array"),
    (np.zeros((8, 8), np.float64), TypeError, "uint8, uint16 or float32"),
    (np.zeros((8, 8), np.int32), TypeError, "uint8, uint16 or float32"),
    (np.zeros((8, 8), np.bool_), TypeError, "uint8, uint16 or float32"),
    (np.zeros((8, 8), ">u2"), TypeError, "byte order"),
    (np.zeros(8, np.uint8), ValueError, "got shape (8,)"),
    (np.zeros((8, 8, 2), np.uint8), ValueError, "got shape (8, 8, 2)"),
    (np.zeros((8, 8, 4), np.uint8), ValueError, "drop the alpha channel"),
    (np.zeros((2, 8, 8, 3), np.uint8), ValueError, "got shape (2, 8, 8, 3)"),
    (np.zeros((0, 8), np.uint8), ValueError, "empty"),
    (np.zeros((8, 0, 3), np.uint16), ValueError, "empty"),
]
# The work refuses them as reading a file does; writing stores them as they are.
NOT_FINITE = [
    (NAN, ValueError, "not finite numbers (NaN or infinity)"),
    (INF, ValueError, "not finite numbers (NaN or infinity)"),
]


@pytest.mark.parametrize("function, image, error, words",
                         [(f, *case) for f in ("restore", "clahe", "write") for case in REFUSED]
                         + [(f, *case) for f in ("restore", "clahe") for case in NOT_FINITE])
def test_images_refused(tmp_path, function, image, error, words):
    call = {"restore": lambda: lumora.restore(image), "clahe": lambda: lumora.clahe(image),
            "write": lambda: lumora.write(tmp_path / "out.tif", image)}[function]
    with pytest.raises(error) as raised:
        call()
    assert words in str(raised.value)
    assert not (tmp_path / "out.tif").exists()


@pytest.mark.parametrize("kwargs, words", [
    ({"p": 0.0}, "p must be a finite number greater than 0, got 0.0"),
    ({"p": -0.34}, "p must be a finite number greater than 0, got -0.34"),
    ({"q": float("nan")}, "q must be a finite number greater than 0, got nan"),
    ({"k": float("inf")}, "k must be a finite number greater than 0, got inf"),
    ({"k": -1}, "k must be a finite number greater than 0, got -1.0"),
])
def test_restore_parameters_outside_their_domain(kwargs, words):
    with pytest.raises(ValueError) as raised:
        lumora.restore(GOOD, **kwargs)
    assert str(raised.value) == words


@pytest.mark.parametrize("clip", [0.0, -2.0, float("nan"), float("inf")])
def test_clahe_clip_outside_its_domain(clip):
    with pytest.raises(ValueError, match="clip must be a finite number greater than 0"):
        lumora.clahe(GOOD, clip=clip)


def test_parameters_of_the_wrong_type():
    with pytest.raises(TypeError):
        lumora.restore(GOOD, p="0.3")
    with pytest.raises(TypeError):
        lumora.clahe(GOOD, clip=None)
    with pytest.raises(TypeError):
        lumora.read(3.5)


@pytest.mark.parametrize("p, q, k", [
    ("0.34", "1e-200", "0.07"),  # the scale of the transfer function overflows
    ("0.001", "0.6", "0.07"),    # so does Γ(1/p)
    ("300", "0.01", "0.07"),     # (A/2)^p overflows
    ("300", "1", "0.07"),        # (u² + v²)^p overflows at this size
    ("2", "0.6", "4e-324"),      # K/10 rounds to 0 where H does
])
def test_filter_not_finite_refused_with_the_tools_reason(tmp_path, p, q, k):
    image = np.full((33, 48), 100, np.uint8)
    write_tiff(tmp_path / "in.tif", image)
    status, err = run_cli("restore", tmp_path / "in.tif", tmp_path / "out.pgm", "--p", p, "--q", q, "--k", k)
    assert status == 2
    with pytest.raises(ValueError) as raised:
        lumora.restore(image, p=float(p), q=float(q), k=float(k))
    assert str(raised.value) == cli_reason(err)


@pytest.mark.parametrize("function", ["restore", "clahe"])
def test_work_larger_than_the_memory_available(monkeypatch, photo_bgr8, function):
    monkeypatch.setenv("LUMORA_MEMORY_LIMIT", "100000")
    with pytest.raises(MemoryError) as raised:
        getattr(lumora, function)(photo_bgr8)
    assert "the work needs" in str(raised.value) and "98 KB available" in str(raised.value)
    monkeypatch.setenv("LUMORA_MEMORY_LIMIT", str(4 << 30))
    assert getattr(lumora, function)(photo_bgr8).shape[:2] == photo_bgr8.shape[:2]


def test_reading_a_picture_larger_than_the_memory_available(monkeypatch, tmp_path):
    monkeypatch.setenv("LUMORA_MEMORY_LIMIT", "1000000")
    status, err = run_cli("restore", fundus("hrf_06_dr.jpg"), tmp_path / "out.png", env={"LUMORA_MEMORY_LIMIT": "1000000"})
    assert status == 1
    with pytest.raises(MemoryError) as raised:
        lumora.read(fundus("hrf_06_dr.jpg"))
    assert str(raised.value) == cli_reason(err)


@pytest.mark.parametrize("count, error", [(-1, ValueError), ("2", TypeError)])
def test_thread_count_refused(count, error):
    with pytest.raises(error):
        lumora.set_num_threads(count)
