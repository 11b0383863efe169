"""lumora.read and lumora.write: the pixels against independent readers and writers,
the reasons of failures against lumora-cli's own for the same files."""

import os
import pathlib
import shutil

import numpy as np
import pytest
import tifffile
from PIL import Image

import lumora
from conftest import cli_reason, fundus, read_pil, read_pnm, read_tiff, run_cli, write_tiff


@pytest.mark.parametrize("name, reference, shape, dtype", [
    ("chasedb1_08L.png", read_pil, (960, 999, 3), np.uint8),
    ("hrf_microaneurysms_102_grey.png", read_pil, None, np.uint8),
    ("fives_37_A_hazy_700x605.tif", read_pil, (605, 700, 3), np.uint8),
    ("retina_565x584_rgb16.tif", read_tiff, (584, 565, 3), np.uint16),
])
def test_read_gives_the_stored_samples_in_bgr_order(name, reference, shape, dtype):
    image = lumora.read(fundus(name))
    expected = reference(fundus(name))
    assert image.dtype == dtype
    if shape is not None:
        assert image.shape == shape
    assert np.array_equal(image, expected)


def test_read_grey_stays_grey_and_alpha_is_dropped(tmp_path, photo_bgr8):
    rgba = np.dstack([photo_bgr8[..., ::-1], np.full(photo_bgr8.shape[:2], 77, np.uint8)])
    Image.fromarray(rgba, "RGBA").save(tmp_path / "alpha.png")
    Image.fromarray(photo_bgr8[..., 0]).save(tmp_path / "grey.png")
    assert np.array_equal(lumora.read(tmp_path / "alpha.png"), photo_bgr8)
    grey = lumora.read(tmp_path / "grey.png")
    assert grey.shape == photo_bgr8.shape[:2]
    assert np.array_equal(grey, photo_bgr8[..., 0])


def test_read_floating_tiff(tmp_path, photo_bgr16):
    image = (photo_bgr16 / np.float32(65535)).astype(np.float32)
    write_tiff(tmp_path / "f.tif", image)
    assert np.array_equal(lumora.read(tmp_path / "f.tif").view(np.uint32), image.view(np.uint32))


@pytest.mark.parametrize("kind", ["str", "pathlib", "bytes", "non-ascii"])
def test_read_takes_the_paths_python_has(tmp_path, kind):
    name = "ñandú ümlaut.png" if kind == "non-ascii" else "photo.png"
    shutil.copyfile(fundus("chasedb1_08L.png"), tmp_path / name)
    path = {"str": str(tmp_path / name), "pathlib": tmp_path / name, "bytes": os.fsencode(tmp_path / name),
            "non-ascii": str(tmp_path / name)}[kind]
    assert np.array_equal(lumora.read(path), read_pil(fundus("chasedb1_08L.png")))


def damaged_files(folder):
    """Files lumora-cli refuses to read, each with why it is refused."""
    jpeg = open(fundus("hrf_01_h_1051x701.jpg"), "rb").read()
    png = open(fundus("chasedb1_08L.png"), "rb").read()
    tiff = open(fundus("retina_565x584_rgb16.tif"), "rb").read()
    made = {
        "truncated.jpg": jpeg[: len(jpeg) // 2],
        "truncated.png": png[: len(png) // 2],
        "corrupt.png": png[:2000] + bytes(b ^ 0x5A for b in png[2000:4000]) + png[4000:],
        "truncated.tif": tiff[: len(tiff) // 3],
        "empty.png": b"",
        "text.png": b"not a picture at all\n" * 10,
    }
    for name, data in made.items():
        (folder / name).write_bytes(data)
    (folder / "folder.png").mkdir()
    return list(made) + ["folder.png", "missing.png"]


@pytest.mark.parametrize("name", ["truncated.jpg", "truncated.png", "corrupt.png", "truncated.tif", "empty.png",
                                  "text.png", "folder.png", "missing.png"])
def test_read_refuses_what_the_tool_refuses_with_its_reason(tmp_path, name):
    assert name in damaged_files(tmp_path)
    path = str(tmp_path / name)
    status, err = run_cli("restore", path, tmp_path / "out.png")
    assert status == 1
    with pytest.raises(OSError) as raised:
        lumora.read(path)
    assert str(raised.value) == cli_reason(err)
    assert not (tmp_path / "out.png").exists()


WRITE_CASES = [
    # dtype, channels, extension, reader of the written file
    (np.uint8, 3, ".png", read_pil),
    (np.uint8, 1, ".png", read_pil),
    (np.uint16, 3, ".ppm", read_pnm),
    (np.uint16, 1, ".pgm", read_pnm),
    (np.uint8, 3, ".bmp", read_pil),
    (np.float32, 3, ".tif", read_tiff),
    (np.float32, 1, ".tif", read_tiff),
]


@pytest.mark.parametrize("dtype, channels, ext, reader", WRITE_CASES)
def test_write_stores_the_samples(tmp_path, photo_bgr16, dtype, channels, ext, reader):
    image = photo_bgr16 if dtype == np.uint16 else (photo_bgr16 >> 8).astype(np.uint8)
    if dtype == np.float32:
        image = (photo_bgr16 / np.float32(65535)).astype(np.float32)
    if channels == 1:
        image = np.ascontiguousarray(image[..., 2])
    lumora.write(tmp_path / ("out" + ext), image)
    stored = reader(tmp_path / ("out" + ext))
    assert stored.dtype == image.dtype
    assert np.array_equal(np.ascontiguousarray(stored).view(np.uint8), image.view(np.uint8))
    assert os.listdir(tmp_path) == ["out" + ext], "a temporary file was left behind"


@pytest.mark.parametrize("ext", [".png", ".tif", ".jpg"])
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.float32])
def test_write_gives_the_tools_file(tmp_path, photo_bgr16, dtype, ext):
    """The samples of the file lumora-cli writes for the same result, 8-bit scaling and
    JPEG quality included. Not its bytes: the tool's file also records how it was made,
    which an array handed to the module does not tell."""
    image = {np.uint8: (photo_bgr16 >> 8).astype(np.uint8), np.uint16: photo_bgr16,
             np.float32: (photo_bgr16 / np.float32(65535)).astype(np.float32)}[dtype]
    write_tiff(tmp_path / "in.tif", image)
    status, err = run_cli("restore", tmp_path / "in.tif", tmp_path / ("cli" + ext))
    assert status == 0, err
    lumora.write(tmp_path / ("module" + ext), lumora.restore(image))
    module, cli = lumora.read(tmp_path / ("module" + ext)), lumora.read(tmp_path / ("cli" + ext))
    assert module.dtype == cli.dtype
    assert np.array_equal(module, cli)


def test_write_without_extension_appends_png(tmp_path, photo_bgr8):
    lumora.write(tmp_path / "plain", photo_bgr8)
    assert np.array_equal(read_pil(tmp_path / "plain.png"), photo_bgr8)


def test_write_replaces_an_existing_file(tmp_path, photo_bgr8):
    target = tmp_path / "out.png"
    target.write_bytes(b"old contents")
    lumora.write(target, photo_bgr8)
    assert np.array_equal(read_pil(target), photo_bgr8)


@pytest.mark.parametrize("target, error, words", [
    ("missing/out.png", OSError, "does not exist"),
    ("out.nosuchformat", OSError, "no image format"),
    ("afolder", OSError, "is a folder"),
    ("/proc/self/out.png", OSError, "cannot write '/proc/self/out.png': "),  # no file can be made there
    ("out.pgm", ValueError, "cannot hold"),
])
def test_write_failures(tmp_path, photo_bgr8, target, error, words):
    (tmp_path / "afolder").mkdir()
    with pytest.raises(error) as raised:
        lumora.write(tmp_path / target, photo_bgr8)
    assert words in str(raised.value)
    assert not (tmp_path / target).is_file()


@pytest.mark.parametrize("name", [b"eye_\xff.png", b"eye_\xfe.png", "eye_\udcff.png"])
def test_undecodable_names_are_refused_as_the_tool_refuses_them(tmp_path, photo_bgr8, name):
    """Two names that differ in bytes that are not UTF-8 never land on one file: each
    is refused, by writing and by reading, with lumora-cli's reason."""
    folder = os.fsencode(tmp_path) + b"/"
    target = folder + os.fsencode(name)
    with pytest.raises(OSError) as raised:
        lumora.write(target, photo_bgr8)
    assert "not valid UTF-8" in str(raised.value)
    assert os.listdir(tmp_path) == []
    open(target, "wb").close()  # a file of that name, made by Python itself
    with pytest.raises(OSError) as raised:
        lumora.read(target)
    status, stderr = run_cli("suggest", os.fsdecode(target))
    assert status == 1
    assert str(raised.value) == cli_reason(stderr)


@pytest.mark.parametrize("name", ["nul.png\0.jpg", b"nul.png\0.jpg", "\0"])
def test_names_with_a_nul_byte_are_refused(tmp_path, photo_bgr8, name):
    """A NUL would cut the name short (nul.png written for nul.png\\0.jpg)."""
    target = os.fsencode(tmp_path) + b"/" + os.fsencode(name)
    with pytest.raises(ValueError, match="null byte"):
        lumora.write(target, photo_bgr8)
    with pytest.raises(ValueError, match="null byte"):
        lumora.read(target)
    assert os.listdir(tmp_path) == []
