"""Images: opening from paths, bytes and files, arrays in and out, saving, Pillow, errors."""

import gc
import glob
import io
import os

import numpy as np
import pytest
from PIL import Image as PILImage

import pxl
from pxl import _options
from conftest import corpus, picture


# ---- Round trips through the lossless formats ------------------------------------------------

@pytest.mark.parametrize("ext,channels", [
    ("png", 3), ("png", 4), ("bmp", 3), ("bmp", 4), ("tif", 3), ("tif", 4), ("webp", 3), ("webp", 4),
])
def test_lossless_round_trip(tmp_path, ext, channels):
    a = picture(23, 37, channels)
    # WebP: the lossless flag; BMP: alpha needs the 124-byte header; TIFF in each scheme.
    options = {"webp": {"lossless": True}, "bmp": {"header": "win5" if channels == 4 else "win3"},
               "tif": {"scheme": "packbits" if channels == 4 else "deflate"}}.get(ext, {})
    path = tmp_path / f"a.{ext}"
    pxl.from_numpy(a).save(path, **options)
    img = pxl.open(path, mode=None if channels == 3 else "RGBA")
    assert (img.width, img.height) == (37, 23)
    assert img.mode == ("RGB", "RGBA")[channels - 3]
    out = img.to_numpy()
    assert out.shape == a.shape and out.dtype == np.uint8
    assert np.array_equal(out, a)


def test_palette_round_trip(tmp_path):
    palette = [(255, 0, 0), (0, 128, 0), (0, 0, 255), (10, 20, 30), (250, 240, 230)]
    idx = (np.arange(19 * 11).reshape(19, 11) % len(palette)).astype(np.uint8)
    src = pxl.from_numpy(idx, palette=palette)
    assert src.mode == "P" and src.palette[:5] == palette
    for ext in ("png", "bmp", "gif"):
        src.save(tmp_path / f"p.{ext}")
        img = pxl.open(tmp_path / f"p.{ext}")
        assert img.mode == "P", ext
        got = np.array(img.palette)[img.to_numpy()]
        assert np.array_equal(got, np.array(palette)[idx]), ext
        assert np.array_equal(pxl.open(tmp_path / f"p.{ext}", mode="RGB").to_numpy(), got), ext


@pytest.mark.parametrize("name,bits", [("pal1.bmp", 1), ("pal4.bmp", 4), ("pal8.bmp", 8)])
def test_palette_bits_unpack_to_indices(name, bits):
    path = corpus("bmpsuite", "g", name)
    img = pxl.open(path)
    assert img.bits == bits and img.mode == "P"
    idx = img.to_numpy()
    assert idx.dtype == np.uint8 and idx.shape == (img.height, img.width)
    expect = np.asarray(PILImage.open(path).convert("RGB"))
    assert np.array_equal(np.array(img.palette)[idx], expect)
    assert np.array_equal(np.asarray(img.to_pil().convert("RGB")), expect)


# ---- Decoding against Pillow -----------------------------------------------------------------

def _pngsuite_files():
    folder = corpus("pngsuite")
    return sorted(f for f in glob.glob(os.path.join(folder, "*.png")) if not os.path.basename(f).startswith("x"))


def test_pngsuite_matches_pillow():
    files = _pngsuite_files()
    assert len(files) > 100
    for f in files:
        pil = PILImage.open(f)
        if pil.mode.startswith("I"):
            continue  # 16-bit grey: Pillow keeps it as integers, not as a picture to compare
        ours = pxl.open(f, mode="RGBA").to_numpy().astype(int)
        theirs = np.asarray(pil.convert("RGBA")).astype(int)
        assert ours.shape == theirs.shape, f
        if pil.mode in ("L", "RGB", "1"):
            # Pillow's conversion leaves out the transparent colour of grey and RGB files.
            ours, theirs = ours[..., :3], theirs[..., :3]
        # Pillow takes the high byte of 16-bit samples; the engine rounds.
        tolerance = 1 if "16" in os.path.basename(f) else 0
        assert np.abs(ours - theirs).max() <= tolerance, f


def test_jpeg_matches_pillow(tmp_path):
    a = picture(64, 80)
    path = tmp_path / "j.jpg"
    PILImage.fromarray(a).save(path, quality=90)
    ours = pxl.open(path).to_numpy().astype(int)
    theirs = np.asarray(PILImage.open(path)).astype(int)
    # Both decode with libjpeg-turbo; their IDCT choices may differ by a step.
    assert np.abs(ours - theirs).max() <= 2
    assert np.mean(ours == theirs) > 0.9


# ---- Arrays ----------------------------------------------------------------------------------

def test_rgb_array_is_a_view_that_keeps_the_image(tmp_path):
    a = picture(17, 29)
    pxl.from_numpy(a).save(tmp_path / "v.png")
    img = pxl.open(tmp_path / "v.png")
    view = img.to_numpy()
    assert not view.flags.writeable and not view.flags.owndata
    assert np.shares_memory(view, img.to_numpy())  # the same pels, not copies
    copy = img.to_numpy(copy=True)
    assert copy.flags.writeable and copy.flags.c_contiguous and not np.shares_memory(copy, view)
    bgr = img.to_numpy(order="BGR")
    assert np.array_equal(bgr, a[..., ::-1])
    del img
    gc.collect()
    assert np.array_equal(view, a)  # the view still holds the image
    with pytest.raises(ValueError):
        view[0, 0, 0] = 1


def test_rgba_copies_in_rgba_order_and_views_in_stored_order(tmp_path):
    a = picture(8, 6, 4)
    img = pxl.from_numpy(a)
    rgba = img.to_numpy()
    assert rgba.flags.owndata and np.array_equal(rgba, a)
    bgra = img.to_numpy(order="BGR")
    assert not bgra.flags.owndata
    assert np.array_equal(bgra, a[..., [2, 1, 0, 3]])


def test_buffer_protocol_shows_to_numpy():
    for channels in (3, 4):
        img = pxl.from_numpy(picture(5, 7, channels, seed=channels))
        m = memoryview(img)
        assert m.readonly and m.shape == (5, 7, channels) and m.format == "B"
        assert np.array_equal(np.asarray(img), img.to_numpy())
        assert np.array_equal(np.asarray(m), img.to_numpy())


@pytest.mark.parametrize("array,error", [
    (np.zeros((4, 4, 2), np.uint8), "shape"),
    (np.zeros((4, 4, 3), np.float32), "float32"),
    (np.zeros((4,), np.uint8), "shape"),
    (np.zeros((0, 4, 3), np.uint8), "empty"),
])
def test_from_numpy_refuses(array, error):
    with pytest.raises(ValueError):
        pxl.from_numpy(array)


def test_from_numpy_takes_strided_arrays():
    a = picture(20, 30)
    img = pxl.from_numpy(a[::2, ::3, ::-1])
    assert np.array_equal(img.to_numpy(), a[::2, ::3, ::-1])


def test_from_numpy_palette_checks():
    with pytest.raises(ValueError):
        pxl.from_numpy(np.full((2, 2), 3, np.uint8), palette=[(0, 0, 0)])
    grey = pxl.from_numpy(np.arange(256, dtype=np.uint8).reshape(16, 16))
    assert grey.palette[200] == (200, 200, 200)


# ---- Deep pels -------------------------------------------------------------------------------

def test_deep_arrays_round_trip_and_round_to_8_bits():
    for channels in (3, 4):
        a = picture(6, 9, channels, dtype=np.uint16, seed=7)
        img = pxl.from_numpy(a)
        assert img.mode == ("RGB16", "RGBA16")[channels - 3] and img.bits == 48 + 16 * (channels - 3)
        out = img.to_numpy()
        assert out.dtype == np.uint16 and np.array_equal(out, a)
        small = img.convert(("RGB", "RGBA")[channels - 3]).to_numpy()
        assert np.array_equal(small, ((a.astype(np.int64) * 255 + 32767) // 65535).astype(np.uint8))


def test_sixteen_bit_png_loads_deep():
    f = corpus("pngsuite", "basn2c16.png")
    deep = pxl.open(f, mode="RGB16").to_numpy()
    assert deep.dtype == np.uint16 and deep.shape == (32, 32, 3)
    assert np.array_equal((deep >> 8).astype(np.uint8), np.asarray(PILImage.open(f).convert("RGB")))
    assert pxl.open(f).mode == "RGB"  # the natural format is never deep


def test_eight_bit_file_loads_deep_by_replication(tmp_path):
    a = picture(5, 5)
    pxl.from_numpy(a).save(tmp_path / "e.png")
    deep = pxl.open(tmp_path / "e.png", mode="RGB16").to_numpy()
    assert np.array_equal(deep, a.astype(np.uint16) * 257)


# ---- Sources ---------------------------------------------------------------------------------

def test_bytes_and_file_objects_give_what_paths_give(tmp_path):
    a = picture(12, 10)
    path = tmp_path / "s.png"
    pxl.from_numpy(a).save(path)
    data = path.read_bytes()
    for source in (str(path), path, data, bytearray(data), memoryview(data), io.BytesIO(data), open(path, "rb")):
        img = pxl.open(source)
        assert img.handler == "PNG"
        assert np.array_equal(img.to_numpy(), a)
    with pytest.raises(TypeError):
        pxl.open(io.StringIO("text"))
    with pytest.raises(TypeError):
        pxl.open(12)


def test_frames_of_a_gif(tmp_path):
    colours = [(200, 10, 10), (10, 200, 10), (10, 10, 200)]
    frames = [PILImage.new("RGB", (8, 6), c) for c in colours]
    path = tmp_path / "anim.gif"
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=120, loop=0)
    img = pxl.open(path)
    assert img.n_frames == 3 and img.index == 0
    for k, c in enumerate(colours):
        f = img.frame(k)
        assert f.index == k
        rgb = f.to_numpy() if f.mode != "P" else np.array(f.palette)[f.to_numpy()]
        assert np.all(rgb[..., :3] == c)
    with pytest.raises(pxl.Error):
        img.frame(3)
    assert pxl.info(path).n_frames == 3
    assert pxl.open(path.read_bytes()).frame(2).n_frames == 3


def test_info_reads_without_decoding(tmp_path):
    pxl.from_numpy(picture(40, 50, 4)).save(tmp_path / "i.png")
    pxl.from_numpy(picture(40, 50)).save(tmp_path / "i.jpg")
    i = pxl.info(tmp_path / "i.png")
    assert (i.width, i.height, i.bits, i.mode, i.handler, i.n_frames) == (50, 40, 32, "RGBA", "PNG", 1)
    j = pxl.info((tmp_path / "i.jpg").read_bytes())
    assert (j.width, j.height, j.mode, j.handler) == (50, 40, "RGB", "JPEG")
    deep = pxl.info(corpus("pngsuite", "basn6a16.png"))
    assert deep.bits == 32  # the natural load is 8 bits a sample; the file says what it stores
    assert deep.file == {"bits_per_sample": 16, "samples": 4, "color_space": "rgb", "sample_format": "uint",
                         "alpha": True, "images": 1, "compression": "deflate"}


# ---- Saving ----------------------------------------------------------------------------------

def test_save_to_file_objects_needs_a_format(tmp_path):
    img = pxl.from_numpy(picture(9, 9))
    buf = io.BytesIO()
    img.save(buf, format="png")
    assert buf.getvalue().startswith(b"\x89PNG")
    assert np.array_equal(pxl.open(buf.getvalue()).to_numpy(), img.to_numpy())
    with pytest.raises(ValueError):
        img.save(io.BytesIO())
    with open(tmp_path / "named.bmp", "wb") as f:  # the file's name gives the format
        img.save(f)
    assert (tmp_path / "named.bmp").read_bytes()[:2] == b"BM"


def test_quality_and_named_options_reach_the_saver():
    img = pxl.from_numpy(picture(64, 64, seed=5))
    sizes = {}
    for q in (5, 95):
        buf = io.BytesIO()
        img.save(buf, format="jpg", quality=q)
        sizes[q] = len(buf.getvalue())
    assert sizes[5] * 2 < sizes[95]
    buf = io.BytesIO()
    img.save(buf, format="jpg", progressive=True)
    assert pxl.info(buf.getvalue()).file["compression"] == "progressive"
    assert {o.name for o in pxl.save_options("jpg")} >= {"quality", "progressive"}
    buf = io.BytesIO()
    img.save(buf, format="png", quality=50)  # PNG takes no quality: left out, as pxl convert does
    assert np.array_equal(pxl.open(buf.getvalue()).to_numpy(), img.to_numpy())


def test_save_replaces_a_path_whole(tmp_path):
    path = tmp_path / "r.png"
    path.write_bytes(b"old")
    pxl.from_numpy(picture(4, 4)).save(path)
    assert path.read_bytes().startswith(b"\x89PNG")
    assert sorted(os.listdir(tmp_path)) == ["r.png"]  # no temporary file left


def test_save_errors(tmp_path):
    img = pxl.from_numpy(picture(4, 4))
    with pytest.raises(pxl.UnknownFormat):
        img.save(tmp_path / "a.nosuchformat")
    with pytest.raises(ValueError, match="unknown save option"):
        img.save(tmp_path / "a.png", sparkle=True)
    with pytest.raises(pxl.FileNotFound) as e:
        img.save(tmp_path / "no" / "such" / "dir.png")
    assert e.value.code == 3 and "dir.png" in str(e.value)


def test_pil_interoperability(tmp_path):
    for channels in (3, 4):
        a = picture(11, 13, channels)
        pil = pxl.from_numpy(a).to_pil()
        assert pil.mode == ("RGB", "RGBA")[channels - 3]
        assert np.array_equal(np.asarray(pil), a)
    deep = pxl.from_numpy(picture(3, 3, 3, np.uint16)).to_pil()
    assert deep.mode == "RGB"


# ---- Errors ----------------------------------------------------------------------------------

def _truncated_png(tmp_path):
    path = tmp_path / "t.png"
    pxl.from_numpy(picture(64, 64)).save(path)
    return path.read_bytes()[:300]


@pytest.mark.parametrize("make,kind,code", [
    (lambda d: b"certainly not an image, just words" * 4, pxl.UnknownFormat, 0xFF07),
    (lambda d: b"", pxl.Truncated, 38),
    (_truncated_png, (pxl.Truncated, pxl.Corrupt), None),
    (lambda d: b"\x89PNG\r\n\x1a\n" + b"\xff" * 64, (pxl.Corrupt, pxl.Truncated), None),
])
def test_bad_input_raises_its_kind(tmp_path, make, kind, code):
    with pytest.raises(kind) as e:
        pxl.open(make(tmp_path))
    err = e.value
    assert isinstance(err, pxl.Error)
    assert err.text and err.text in str(err)
    if code is not None:
        assert err.code == code
    assert err.code == getattr(err, "code")


def test_missing_file_and_bad_frame(tmp_path):
    with pytest.raises(pxl.FileNotFound) as e:
        pxl.open(tmp_path / "absent.png")
    assert e.value.code == 2 and str(tmp_path / "absent.png") in str(e.value)
    pxl.from_numpy(picture(4, 4)).save(tmp_path / "one.png")
    with pytest.raises(pxl.Error):
        pxl.open(tmp_path / "one.png", index=5)
    with pytest.raises(ValueError):
        pxl.open(tmp_path / "one.png", mode="CMYK")


def test_error_classes_by_code():
    assert pxl.error_class(0xFE01) is pxl.Corrupt
    assert pxl.error_class(0xFE02) is pxl.Truncated
    assert pxl.error_class(0x1234) is pxl.Error
    e = pxl.error_class(0xFE07)(0xFE07, "too large", "big.png")
    assert str(e) == "big.png: 0xFE07 too large"


# ---- Save options by name --------------------------------------------------------------------

GRAMMAR = ("quality:p1:int=1-100:quality, 90 when not given;progressive:p2:flag=0x0001:progressive scans;"
           "scheme:p1:enum=none/1,lzw/2:compression;lossless:p2:flag=0x0002:exact pels")


@pytest.mark.parametrize("text,values,quality,expect", [
    (GRAMMAR, {}, None, (0, 0, [])),
    (GRAMMAR, {"progressive": True}, 80, (80, 1, [])),
    (GRAMMAR, {"scheme": "lzw", "lossless": 1, "progressive": True}, None, (2, 3, [])),
    (GRAMMAR, {"param2": 0x10, "progressive": False}, None, (0, 0x10, [])),
    ("saveParam1=quality: 0 default (90), 1-100;saveParam2=1 progressive", {}, 70, (70, 0, [])),
    ("saveParam1=zlib level: 0 default (6)", {"param1": 9}, 50, (9, 0, ["quality"])),
])
def test_save_options_encode(text, values, quality, expect):
    assert _options.encode(text, values, quality) == expect


@pytest.mark.parametrize("values", [
    {"quality": 0}, {"quality": 101}, {"quality": True}, {"scheme": "zip"}, {"nope": 1},
    {"quality": 5, "scheme": "lzw"}, {"param1": 70000},
])
def test_save_options_refuse(values):
    with pytest.raises(ValueError):
        _options.encode(GRAMMAR, values)


def test_save_options_parse_skips_what_is_not_grammar():
    options = _options.parse(GRAMMAR + ";free text here;bad:p3:int=1-2:x;n:p1:int=a-b:x")
    assert [o.name for o in options] == ["quality", "progressive", "scheme", "lossless"]
    assert options[2].choices == {"none": 1, "lzw": 2}
    assert options[1].bits == 1


# ---- Metadata ----------------------------------------------------------------------------------

def _exif_with_orientation(orientation, prefix=True):
    """An EXIF block as Pillow writes it into a JPEG ("Exif\\0\\0" first), or without that
    prefix as bitmaps carry it."""
    exif = PILImage.Exif()
    exif[0x0112] = orientation
    exif[0x010F] = "pxl tests"
    block = exif.tobytes()
    assert block.startswith(b"Exif\0\0")
    return block if prefix else block[6:]


def test_metadata_of_a_jpeg(tmp_path):
    icc = bytes(range(256)) * 3  # the handler keeps the bytes as stored; no parse of them here
    path = tmp_path / "m.jpg"
    PILImage.fromarray(picture(16, 16)).save(path, exif=_exif_with_orientation(6), icc_profile=icc)
    meta = pxl.open(path).metadata
    assert meta["icc"] == icc
    assert meta["exif"][:4] in (b"II*\0", b"MM\0*")  # from its TIFF header, no Exif prefix
    assert meta["orientation"] == 6
    assert pxl.open(path).to_numpy().shape == (16, 16, 3)  # the pels are not turned


def test_metadata_travels_through_saves(tmp_path):
    img = pxl.from_numpy(picture(8, 8))
    assert img.metadata == {}
    img.set_metadata("comment", b"made by the tests")
    img.set_metadata("xmp", b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>")
    img.set_metadata("orientation", 3)
    assert img.metadata == {"comment": b"made by the tests", "xmp": b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>",
                            "orientation": 3}
    img.save(tmp_path / "m.png")
    again = pxl.open(tmp_path / "m.png").metadata
    assert again["comment"] == b"made by the tests"
    assert again["xmp"] == b"<x:xmpmeta xmlns:x='adobe:ns:meta/'/>"
    img.set_metadata("comment", None)
    assert "comment" not in img.metadata
    with pytest.raises(pxl.Error):
        img.set_metadata("Bad Name!", b"x")


def test_orientation_is_saved_in_the_exif_block(tmp_path):
    img = pxl.from_numpy(picture(6, 6))
    img.set_metadata("exif", _exif_with_orientation(1, prefix=False))
    img.set_metadata("orientation", 8)
    for ext in ("png", "jpg", "tif", "webp"):
        img.save(tmp_path / f"o.{ext}")
        meta = pxl.open(tmp_path / f"o.{ext}").metadata
        assert meta["orientation"] == 8, ext
        assert PILImage.open(tmp_path / f"o.{ext}").getexif()[0x0112] == 8, ext


def test_frame_timing_of_an_animation(tmp_path):
    frames = [PILImage.new("RGB", (4, 4), c) for c in ((255, 0, 0), (0, 255, 0))]
    path = tmp_path / "t.gif"
    frames[0].save(path, save_all=True, append_images=frames[1:], duration=[120, 250], loop=3)
    img = pxl.open(path)
    assert img.metadata["frame"]["delay_ms"] == 120
    assert img.frame(1).metadata["frame"]["delay_ms"] == 250
    assert img.metadata["frame"]["loop_count"] == 4  # three repeats: four plays
