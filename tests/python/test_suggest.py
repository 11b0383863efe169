"""lumora.suggest gives what `lumora-cli suggest` prints for the same pixels, on the
window's slider grid, and refuses what restore() refuses."""

import csv
import io
import math
import subprocess

import numpy as np
import pytest

import lumora
from conftest import CLI, fundus, read_pil, write_tiff

COLUMNS = ["p", "q", "k", "blur_found", "blur_p", "blur_c", "noise", "compressed", "predicted_error_ratio",
           "jpeg_quality", "field_found", "mode"]


def cli_suggestion(path):
    """The row `lumora-cli suggest` prints for one file, with the module's types."""
    done = subprocess.run([CLI, "suggest", str(path)], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert len(rows) == 1, done.stdout
    row = rows[0]
    def value(name):
        if name in ("blur_found", "compressed", "field_found"):
            return row[name] == "yes"
        return row[name] if name == "mode" else float(row[name])
    return {name: value(name) for name in COLUMNS}


def blurred(image, p, q):
    """`image` blurred with the restoration's own transfer function
    H = exp(-(u² + v²)^p · (A/2)^p / 2), A = sqrt(((1 - q) / q)² · Γ(1/p) / Γ(3/p)),
    in the image's integer frequencies, per channel."""
    rows, cols = image.shape[:2]
    u = np.fft.fftfreq(rows) * rows
    v = np.fft.rfftfreq(cols) * cols
    s = u[:, None] ** 2 + v[None, :] ** 2
    a = math.sqrt(((1 - q) / q) ** 2 * math.gamma(1 / p) / math.gamma(3 / p))
    transfer = np.exp(-(s ** p) * (a / 2) ** p / 2)
    channels = image.reshape(rows, cols, -1).astype(np.float64)
    out = np.empty_like(channels)
    for c in range(channels.shape[2]):
        out[..., c] = np.fft.irfft2(np.fft.rfft2(channels[..., c]) * transfer, s=(rows, cols))
    return np.clip(np.rint(out), 0, 255).astype(np.uint8).reshape(image.shape)


def images():
    photo = np.ascontiguousarray(read_pil(fundus("hrf_06_dr.jpg"))[::4, ::4])
    return {
        "colour photograph": photo,
        "grey photograph": np.ascontiguousarray(photo[..., 1]),
        "16-bit photograph": photo.astype(np.uint16) * 257,
    }


@pytest.mark.parametrize("kind", ["colour photograph", "grey photograph", "16-bit photograph"])
def test_suggest_equals_cli(tmp_path, kind):
    image = images()[kind]
    path = tmp_path / "in.tif"
    write_tiff(path, image)
    ours = lumora.suggest(image)
    theirs = cli_suggestion(path)
    assert set(ours) == set(COLUMNS)
    for name in COLUMNS:
        if isinstance(theirs[name], bool):
            assert ours[name] is theirs[name], name
        elif isinstance(theirs[name], str):
            assert ours[name] == theirs[name], name
        else:
            # The tool prints six significant digits.
            assert ours[name] == pytest.approx(theirs[name], rel=1e-5, abs=1e-12), name


def test_suggestion_is_on_the_slider_grid():
    for image in images().values():
        s = lumora.suggest(image)
        assert 0.24 - 1e-9 <= s["p"] <= 0.44 + 1e-9 and math.isclose(round(s["p"] / 0.02) * 0.02, s["p"])
        assert 0.02 - 1e-9 <= s["q"] <= 0.94 + 1e-9 and math.isclose(round(s["q"] / 0.02) * 0.02, s["q"])
        assert any(math.isclose(s["k"], k) for k in (0.01, 0.04, 0.07, 0.09)), s["k"]


def test_a_blur_of_the_model_is_found():
    """A photograph blurred with the restoration's own transfer function: the blur is
    found and the suggestion beats the default parameters against the sharp original."""
    sharp = np.ascontiguousarray(read_pil(fundus("hrf_06_dr.jpg"))[::4, ::4])
    degraded = blurred(sharp, 0.35, 0.09)
    s = lumora.suggest(degraded)
    assert s["blur_found"]

    def error(restored):
        return np.mean((restored.astype(np.float64) - sharp) ** 2)

    assert error(lumora.restore(degraded, p=s["p"], q=s["q"], k=s["k"])) < error(lumora.restore(degraded))


@pytest.mark.parametrize("bad, error", [
    (np.zeros((0, 8), np.uint8), ValueError),
    (np.full((16, 16), np.nan, np.float32), ValueError),
    (np.zeros((16, 16), np.int32), TypeError),
    (np.zeros((16, 16, 4), np.uint8), ValueError),
    ([[1, 2], [3, 4]], TypeError),
])
def test_refused_like_restore(bad, error):
    with pytest.raises(error):
        lumora.suggest(bad)
    with pytest.raises(error):
        lumora.restore(bad)
