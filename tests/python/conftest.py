"""What the tests of the Python module share: the built lumora-cli, the test
photographs, and an independent way (tifffile, Pillow) to put pixels into files and
take them out again, so that neither side of a comparison goes through the module."""

import os
import subprocess

import numpy as np
import pytest
import tifffile
from PIL import Image

CLI = os.environ["LUMORA_CLI"]
FUNDUS = os.environ["LUMORA_FUNDUS_DIR"]


def fundus(name):
    return os.path.join(FUNDUS, name)


def run_cli(*args, env=None):
    """Runs lumora-cli to its end; returns (exit status, standard error)."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    done = subprocess.run([CLI, *map(str, args)], capture_output=True, text=True, env=full_env, timeout=600)
    return done.returncode, done.stderr


def cli_reason(stderr):
    """The message of lumora-cli's one error line, without the program's name."""
    lines = stderr.strip().splitlines()
    assert len(lines) == 1, stderr
    prefix = "lumora-cli: "
    assert lines[0].startswith(prefix), stderr
    return lines[0][len(prefix):]


def write_tiff(path, bgr):
    """Stores a BGR (or grey) array losslessly as TIFF, in the RGB order the file holds."""
    if bgr.ndim == 3 and bgr.shape[2] == 3:
        tifffile.imwrite(str(path), bgr[..., ::-1], photometric="rgb")
    else:
        tifffile.imwrite(str(path), bgr, photometric="minisblack")


def read_tiff(path):
    """A TIFF's samples as BGR (or grey), as OpenCV's Python module would give them."""
    rgb = tifffile.imread(str(path))
    return rgb[..., ::-1] if rgb.ndim == 3 and rgb.shape[2] == 3 else rgb


def read_pnm(path):
    """A binary PGM or PPM (8 or 16 bits) as grey or BGR; an independent reader for
    the integer outputs of lumora-cli, which OpenCV writes as compressed TIFF."""
    data = open(path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    pos += 1  # the single whitespace after the largest value
    magic, width, height, largest = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    channels = {b"P5": 1, b"P6": 3}[magic]
    dtype = np.dtype(">u2") if largest > 255 else np.dtype(np.uint8)
    samples = np.frombuffer(data, dtype, height * width * channels, pos).astype(dtype.newbyteorder("="))
    if channels == 1:
        return samples.reshape(height, width)
    return samples.reshape(height, width, 3)[..., ::-1]


def cli_output_name(image):
    """An output format of lumora-cli that holds the result losslessly and that the
    tests read without the module: PGM/PPM for integer samples, TIFF for floating."""
    if image.dtype == np.float32:
        return "out.tif"
    return "out.pgm" if image.ndim == 2 or image.shape[2] == 1 else "out.ppm"


def read_cli_output(path):
    return read_tiff(path) if str(path).endswith(".tif") else read_pnm(path)


def read_pil(path):
    rgb = np.asarray(Image.open(path))
    return rgb[..., ::-1] if rgb.ndim == 3 else rgb


@pytest.fixture(scope="session")
def photo_bgr8():
    """A 8-bit colour crop of a real photograph, odd in both sides."""
    return np.ascontiguousarray(read_pil(fundus("chasedb1_08L.png"))[300:401, 350:513])


@pytest.fixture(scope="session")
def photo_bgr16():
    """A 16-bit colour crop of a real photograph."""
    return np.ascontiguousarray(read_tiff(fundus("retina_565x584_rgb16.tif"))[200:297, 180:331])
