"""The veil step from Python: lumora.remove_veil, restore(veil=True) and lumora.clarity
give what `lumora-cli restore --veil` writes and `lumora-cli suggest` prints for the
same pixels, and the veil made here is lifted."""

import csv
import io
import subprocess

import numpy as np
import pytest

import lumora
from conftest import CLI, fundus, read_pil, read_pnm, run_cli, write_tiff


def sharp_photo():
    return np.ascontiguousarray(read_pil(fundus("hrf_06_dr.jpg"))[::8, ::8])


def veiled(sharp, t=0.6):
    """I = t·J + (1 − t)·L inside the field (the photograph's bright part), L bluish-white."""
    light = np.array([245.0, 235.0, 220.0])  # B G R
    out = t * sharp.astype(np.float64) + (1 - t) * light
    inside = sharp.max(axis=2) > 20
    out[~inside] = sharp[~inside]
    return np.clip(np.rint(out), 0, 255).astype(np.uint8)


def test_remove_veil_lifts_a_veil_and_leaves_a_clear_photograph():
    sharp = sharp_photo()
    hazy = veiled(sharp)
    inside = sharp.max(axis=2) > 40
    lifted = lumora.remove_veil(hazy)
    assert lifted.dtype == hazy.dtype and lifted.shape == hazy.shape

    def error(image):
        return np.mean(np.abs(image.astype(np.float64) - sharp)[inside])

    assert error(lifted) < error(hazy) / 2
    clear = lumora.remove_veil(sharp)
    assert np.array_equal(clear, sharp)
    assert clear is not sharp


def test_restore_with_veil_equals_cli(tmp_path):
    hazy = veiled(sharp_photo())
    write_tiff(tmp_path / "in.tif", hazy)
    out = tmp_path / "out.ppm"
    status, err = run_cli("restore", tmp_path / "in.tif", out, "--veil")
    assert status == 0, err
    ours = lumora.restore(hazy, veil=True)
    assert np.array_equal(ours, read_pnm(out))
    assert not np.array_equal(ours, lumora.restore(hazy))


@pytest.mark.parametrize("kind", ["clear", "hazy"])
def test_clarity_equals_suggest_columns(tmp_path, kind):
    image = sharp_photo() if kind == "clear" else veiled(sharp_photo())
    write_tiff(tmp_path / "in.tif", image)
    done = subprocess.run([CLI, "suggest", str(tmp_path / "in.tif")], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    row = list(csv.DictReader(io.StringIO(done.stdout)))[0]
    ours = lumora.clarity(image)
    assert ours["haze"] == pytest.approx(float(row["haze"]), rel=1e-5, abs=1e-9)
    assert ours["clarity"] == pytest.approx(float(row["clarity"]), rel=1e-5, abs=1e-9)
    assert ours["grade"] == row["grade"]
    assert ours["veil_found"] is (kind == "hazy")
