#!/usr/bin/python3
"""Test helper around pydicom, the independent DICOM reader of the tests.

  dicom_tool.py to16 IN OUT             8-bit uncompressed picture -> 16-bit (x 257)
  dicom_tool.py ybr422 IN OUT_422 OUT_FULL
                                        uncompressed YBR_FULL -> YBR_FULL_422 and the
                                        YBR_FULL picture with the same shared chroma
  dicom_tool.py frames IN OUT N         N frames: the picture, then its inverse, ...
  dicom_tool.py describe IN PIXELS      attributes as JSON on stdout, pixels (as
                                        stored, interleaved) written raw to PIXELS
  dicom_tool.py to12 IN OUT             8-bit uncompressed grey -> 16 bits allocated,
                                        12 stored (x 16)
  dicom_tool.py bare_rgb IN OUT         a JPEG baseline RGB file whose stream loses
                                        its Adobe marker and names its components
                                        1, 2, 3 (nothing in it says RGB but DICOM)
"""
import json
import sys

import numpy as np
import pydicom
from pydicom.uid import ExplicitVRLittleEndian


def uncompressed(path):
    ds = pydicom.dcmread(path)
    if ds.file_meta.TransferSyntaxUID.is_compressed:
        raise SystemExit("expected an uncompressed file: " + path)
    return ds


def to16(src, dst):
    ds = uncompressed(src)
    pixels = ds.pixel_array.astype(np.uint16) * 257
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.SOPClassUID = "1.2.840.10008.5.1.4.1.1.77.1.5.2"
    ds.file_meta.MediaStorageSOPClassUID = ds.SOPClassUID
    ds.LossyImageCompression = "00"
    for keyword in ("LossyImageCompressionRatio", "LossyImageCompressionMethod"):
        if keyword in ds:
            delattr(ds, keyword)
    ds.PixelData = pixels.astype("<u2").tobytes()
    ds["PixelData"].VR = "OW"
    ds.save_as(dst)


def ybr422(src, dst_422, dst_full):
    ds = uncompressed(src)
    if ds.PhotometricInterpretation != "YBR_FULL" or ds.PlanarConfiguration != 0:
        raise SystemExit("expected interleaved YBR_FULL")
    ybr = ds.pixel_array.copy()  # rows x cols x 3, as stored
    ybr[:, 1::2, 1:] = ybr[:, 0::2, 1:]  # both pixels of a pair share the even one's chroma
    ds.PixelData = ybr.tobytes()
    ds.save_as(dst_full)
    packed = np.empty((ybr.shape[0], ybr.shape[1] // 2, 4), np.uint8)
    packed[:, :, 0] = ybr[:, 0::2, 0]
    packed[:, :, 1] = ybr[:, 1::2, 0]
    packed[:, :, 2] = ybr[:, 0::2, 1]
    packed[:, :, 3] = ybr[:, 0::2, 2]
    ds.PhotometricInterpretation = "YBR_FULL_422"
    ds.PixelData = packed.tobytes()
    ds.save_as(dst_422)


def frames(src, dst, count):
    ds = uncompressed(src)
    first = ds.pixel_array
    stack = [first if i % 2 == 0 else (np.iinfo(first.dtype).max - first) for i in range(count)]
    ds.NumberOfFrames = count
    ds.PixelData = b"".join(f.tobytes() for f in stack)
    ds.save_as(dst)


def to12(src, dst):
    ds = uncompressed(src)
    ds.PixelData = (ds.pixel_array.astype(np.uint16) * 16).astype("<u2").tobytes()
    ds["PixelData"].VR = "OW"
    ds.BitsAllocated = 16
    ds.BitsStored = 12
    ds.HighBit = 11
    ds.save_as(dst)


def bare_rgb(src, dst):
    from pydicom.encaps import encapsulate, generate_pixel_data_frame
    ds = pydicom.dcmread(src)
    frame = bytearray(next(generate_pixel_data_frame(ds.PixelData)))
    out = bytearray(frame[:2])
    pos = 2
    while frame[pos + 1] != 0xDA:
        length = int.from_bytes(frame[pos + 2:pos + 4], "big")
        segment = frame[pos:pos + 2 + length]
        if segment[1] == 0xC0:  # frame header: component identifiers 1, 2, 3
            for c in range(3):
                segment[10 + 3 * c] = c + 1
        if not (segment[1] == 0xEE and segment[4:9] == b"Adobe"):
            out += segment
        pos += 2 + length
    scan = frame[pos:]
    for c in range(3):  # the scan header names them the same way
        scan[5 + 2 * c] = c + 1
    out += scan
    ds.PixelData = encapsulate([bytes(out)])
    ds.save_as(dst)


def describe(src, pixels_path):
    ds = pydicom.dcmread(src)
    out = {}
    for keyword in ("SOPClassUID", "SOPInstanceUID", "StudyInstanceUID", "SeriesInstanceUID", "PatientName",
                    "PatientID", "ImageLaterality", "Laterality", "FrameOfReferenceUID", "SeriesDescription",
                    "DerivationDescription", "PhotometricInterpretation", "LossyImageCompression",
                    "LossyImageCompressionMethod", "LossyImageCompressionRatio", "SeriesNumber", "Modality"):
        if keyword in ds:
            out[keyword] = str(ds.data_element(keyword).value)
    out["ImageType"] = list(ds.ImageType) if "ImageType" in ds else []
    out["MediaStorageSOPInstanceUID"] = str(ds.file_meta.MediaStorageSOPInstanceUID)
    out["TransferSyntaxUID"] = str(ds.file_meta.TransferSyntaxUID)
    refs = []
    for item in ds.get("SourceImageSequence", []):
        purpose = [c.CodeValue for c in item.get("PurposeOfReferenceCodeSequence", [])]
        refs.append({"class": str(item.ReferencedSOPClassUID), "instance": str(item.ReferencedSOPInstanceUID),
                     "frame": str(item.get("ReferencedFrameNumber", "")), "purpose": purpose})
    out["SourceImageSequence"] = refs
    out["DerivationCodes"] = [c.CodeValue for c in ds.get("DerivationCodeSequence", [])]
    out["ICC"] = ds.get("ICCProfile", b"").hex()
    out["Frames"] = int(ds.get("NumberOfFrames", 1) or 1)
    try:
        pixels = ds.pixel_array
    except RuntimeError:  # a compression pydicom cannot decode on its own: attributes only
        pixels = np.zeros((0,), np.uint8)
    if out["Frames"] > 1:
        pixels = pixels[0]
    out["Shape"] = list(pixels.shape)
    out["Dtype"] = str(pixels.dtype)
    with open(pixels_path, "wb") as f:
        f.write(np.ascontiguousarray(pixels).tobytes())
    json.dump(out, sys.stdout)


def main(argv):
    command = argv[1]
    if command == "to16":
        to16(argv[2], argv[3])
    elif command == "ybr422":
        ybr422(argv[2], argv[3], argv[4])
    elif command == "frames":
        frames(argv[2], argv[3], int(argv[4]))
    elif command == "to12":
        to12(argv[2], argv[3])
    elif command == "bare_rgb":
        bare_rgb(argv[2], argv[3])
    elif command == "describe":
        describe(argv[2], argv[3])
    else:
        raise SystemExit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
