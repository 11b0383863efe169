"""Results of lumora.restore and lumora.clahe against lumora-cli on the same pixels.

The input goes to a TIFF file through tifffile and the tool's output (PGM/PPM for
integer samples, uncompressed TIFF for floating ones) comes back through readers of
the tests' own, so the comparison shares nothing with the module but the library
both are meant to call. Floating results are compared bit for bit."""

import numpy as np
import pytest

import lumora
from conftest import cli_output_name, fundus, read_cli_output, read_pil, run_cli, write_tiff


def bits(image):
    return image.view(np.uint32) if image.dtype == np.float32 else image


@pytest.fixture(scope="session")
def images(photo_bgr8, photo_bgr16):
    green8 = np.ascontiguousarray(photo_bgr8[..., 1])
    green16 = np.ascontiguousarray(photo_bgr16[..., 1])
    return {
        "uint8 colour": photo_bgr8,
        "uint8 grey": green8,
        "uint16 colour": photo_bgr16,
        "uint16 grey": green16,
        "float32 colour 0..1": (photo_bgr16 / np.float32(65535)).astype(np.float32),
        "float32 grey 0..1": (green16 / np.float32(65535)).astype(np.float32),
        # Beyond 1, so the result is clipped to the input's own largest sample.
        "float32 colour 0..255": photo_bgr8.astype(np.float32),
        "float32 grey 0..255": green8.astype(np.float32),
    }


KINDS = [
    "uint8 colour", "uint8 grey", "uint16 colour", "uint16 grey",
    "float32 colour 0..1", "float32 grey 0..1", "float32 colour 0..255", "float32 grey 0..255",
]

# Literals given alike to both sides, so both parse the same doubles.
RESTORE_PARAMS = [("0.34", "0.6", "0.07"), ("0.8", "0.3", "0.01"), ("1.5", "0.9", "0.4")]


@pytest.mark.parametrize("p, q, k", RESTORE_PARAMS)
@pytest.mark.parametrize("kind", KINDS)
def test_restore_equals_cli(tmp_path, images, kind, p, q, k):
    image = images[kind]
    before = image.copy()
    write_tiff(tmp_path / "in.tif", image)
    out = tmp_path / cli_output_name(image)
    status, err = run_cli("restore", tmp_path / "in.tif", out, "--p", p, "--q", q, "--k", k)
    assert status == 0, err
    expected = read_cli_output(out)

    result = lumora.restore(image, p=float(p), q=float(q), k=float(k))

    assert result.dtype == image.dtype and result.shape == image.shape
    assert np.array_equal(bits(result), bits(expected))
    assert np.array_equal(bits(image), bits(before)), "the input was changed"


@pytest.mark.parametrize("kind", ["uint8 colour", "uint16 grey", "float32 colour 0..1"])
def test_field_aware_restore_equals_cli(tmp_path, images, kind):
    image = images[kind]
    write_tiff(tmp_path / "in.tif", image)
    out = tmp_path / cli_output_name(image)
    status, err = run_cli("restore", tmp_path / "in.tif", out, "--field", "--p", "0.4", "--q", "0.3")
    assert status == 0, err
    expected = read_cli_output(out)

    result = lumora.restore(image, p=0.4, q=0.3, field=True)

    assert result.dtype == image.dtype and result.shape == image.shape
    assert np.array_equal(bits(result), bits(expected))
    assert not np.array_equal(bits(result), bits(lumora.restore(image, p=0.4, q=0.3)))


def test_restore_defaults_and_single_channel_shape(tmp_path, images):
    """Keyword defaults are the tool's; height × width × 1 keeps its shape."""
    grey = images["uint16 grey"]
    write_tiff(tmp_path / "in.tif", grey)
    status, err = run_cli("restore", tmp_path / "in.tif", tmp_path / "out.pgm")
    assert status == 0, err
    expected = read_cli_output(tmp_path / "out.pgm")

    assert np.array_equal(lumora.restore(grey), expected)
    column = lumora.restore(grey[..., np.newaxis])
    assert column.shape == grey.shape + (1,)
    assert np.array_equal(column[..., 0], expected)


def test_restore_whole_photograph_equals_cli(tmp_path):
    """A whole photograph, of even width and odd height."""
    image = read_pil(fundus("fives_37_A_hazy_700x605.tif"))
    write_tiff(tmp_path / "in.tif", image)
    status, err = run_cli("restore", tmp_path / "in.tif", tmp_path / "out.ppm")
    assert status == 0, err
    assert np.array_equal(lumora.restore(image), read_cli_output(tmp_path / "out.ppm"))


@pytest.mark.parametrize("clip", ["2.0", "0.7", "3.5"])
@pytest.mark.parametrize("kind", ["uint8 colour", "uint8 grey", "uint16 colour", "uint16 grey",
                                  "float32 colour 0..1", "float32 grey 0..255"])
def test_clahe_equals_cli(tmp_path, images, kind, clip):
    image = images[kind]
    before = image.copy()
    write_tiff(tmp_path / "in.tif", image)
    status, err = run_cli("clahe", tmp_path / "in.tif", tmp_path / "out.ppm", "--clip", clip)
    assert status == 0, err
    expected = read_cli_output(tmp_path / "out.ppm")

    result = lumora.clahe(image, clip=float(clip))

    assert result.dtype == np.uint8 and result.shape == image.shape[:2] + (3,)
    assert np.array_equal(result, expected)
    assert np.array_equal(bits(image), bits(before)), "the input was changed"


def test_clahe_default_clip_is_the_tools(tmp_path, images):
    image = images["uint8 colour"]
    write_tiff(tmp_path / "in.tif", image)
    status, err = run_cli("clahe", tmp_path / "in.tif", tmp_path / "out.ppm")
    assert status == 0, err
    assert np.array_equal(lumora.clahe(image), read_cli_output(tmp_path / "out.ppm"))


@pytest.mark.parametrize("make", [
    lambda a: a[:, ::-1],            # reversed columns
    lambda a: a[1::2, ::3],          # every other row, every third column
    lambda a: np.asfortranarray(a),  # column-major
], ids=["reversed", "strided", "fortran"])
def test_views_give_the_result_of_their_contiguous_copy(images, make):
    view = make(images["uint16 colour"])
    assert not view.flags["C_CONTIGUOUS"]
    copy = np.ascontiguousarray(view)
    assert np.array_equal(lumora.restore(view), lumora.restore(copy))
    assert np.array_equal(lumora.clahe(view), lumora.clahe(copy))


def test_results_own_their_pixels(images):
    image = images["uint8 colour"]
    result = lumora.restore(image)
    assert not np.shares_memory(result, image)
    assert result.flags["C_CONTIGUOUS"] and result.flags["WRITEABLE"]
    kept = result.copy()
    del image
    result[0, 0, 0] ^= 1  # writable, and alive after its input is gone
    assert result[0, 0, 0] != kept[0, 0, 0]
