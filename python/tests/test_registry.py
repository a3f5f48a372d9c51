"""The registry from Python: listing, install, removal and setup, each in an interpreter of its
own over a profile of its own (the library reads the profile when it is loaded)."""

import json
import os

import pxl
from conftest import run_python


def test_handlers_list_the_bundled_formats():
    names = {h.name for h in pxl.handlers()}
    assert {"PNG", "JPEG", "GIF", "Bitmap", "TIFF Intel", "WebP"} <= names
    png = next(h for h in pxl.handlers() if h.name == "PNG")
    assert "PNG" in png.extensions and {"load", "save"} <= png.caps
    assert png.signature == b"\x89PNG\r\n\x1a\n" and png.mime == "image/png"
    ids = [h.id for h in pxl.handlers()]
    assert ids == sorted(ids, reverse=True)  # detection order
    assert pxl.saver_for("JPG").name == "JPEG" and pxl.saver_for(".tif").name.startswith("TIFF")
    assert pxl.saver_for("nosuch") is None
    libs = pxl.libraries()
    assert sum(lib.handler_count for lib in libs) == len(pxl.handlers())
    assert all(not lib.missing for lib in libs)


def test_empty_profile_has_no_handlers(empty_profile, tmp_path):
    src = tmp_path / "x.png"
    pxl.from_numpy(__import__("numpy").zeros((2, 2, 3), "uint8")).save(src)
    out = run_python(f"""
import json, pxl
r = {{"handlers": len(pxl.handlers()), "libraries": len(pxl.libraries())}}
try:
    pxl.open({str(src)!r})
except pxl.Error as e:
    r["error"] = [type(e).__name__, e.code]
print(json.dumps(r))
""", empty_profile)
    assert json.loads(out) == {"handlers": 0, "libraries": 0, "error": ["UnknownFormat", 0xFF07]}


def test_install_remove_and_setup(empty_profile):
    png = os.path.join(pxl.handler_dir(), "pxlpng.dll")
    assert os.path.isfile(png)
    out = run_python(f"""
import json, numpy as np, pxl
steps = []
pxl.install({png!r})
steps.append(sorted(h.name for h in pxl.handlers()))
key = pxl.libraries()[0].path
img = pxl.from_numpy(np.zeros((3, 3, 3), np.uint8))
steps.append(len(img._save_bytes(pxl.saver_for("png").id, 0, 0, "")) > 8)
pxl.remove({png!r})            # by the file's path
steps.append(len(pxl.handlers()))
added = pxl.setup()
steps.append(len(added) == len(pxl.libraries()) and len(added) >= 6)
steps.append(pxl.setup())      # nothing left to add
pxl.remove(key)                # by key
steps.append(any(l.path == key for l in pxl.libraries()))
pxl.remove(pxl.libraries()[0].number)   # by number
steps.append(len(pxl.libraries()) == len(added) - 2)
try:
    pxl.install("/no/such/library.dll")
except pxl.Error as e:
    steps.append(type(e).__name__)
try:
    pxl.remove("/no/such/library.dll")
except pxl.Error as e:
    steps.append(str(e).startswith("/no/such/library.dll: not registered: 0x"))
print(json.dumps(steps))
""", empty_profile)
    assert json.loads(out) == [["PNG"], True, 0, True, [], False, True, "FileNotFound", True]


def test_install_into_copies_the_library(empty_profile, tmp_path):
    into = tmp_path / "libs"
    into.mkdir()
    gif = os.path.join(pxl.handler_dir(), "pxlgif.dll")
    out = run_python(f"""
import json, pxl
pxl.install({gif!r}, into={str(into)!r})
print(json.dumps([l.path for l in pxl.libraries()]))
""", empty_profile)
    assert (into / "pxlgif.dll").is_file()
    [key] = json.loads(out)
    assert key.upper().endswith("\\PXLGIF.DLL") and key.upper().startswith(str(into).upper())


def test_a_second_process_sees_the_changes(empty_profile):
    bmp = os.path.join(pxl.handler_dir(), "pxlbmp.dll")
    run_python(f"import pxl; pxl.install({bmp!r})", empty_profile)
    out = run_python("import pxl; print(','.join(sorted(h.name for h in pxl.handlers())))", empty_profile)
    assert out.strip() == "Bitmap,Bitmap Array,OS/2 Colour Icon,OS/2 Colour Pointer,OS/2 Icon,OS/2 Pointer"


def test_the_package_works_without_numpy(empty_profile, tmp_path):
    # numpy is needed for arrays only: a child in which it cannot be imported still converts.
    src = tmp_path / "n.png"
    pxl.from_numpy(__import__("numpy").zeros((3, 5, 3), "uint8")).save(src)
    out = run_python(f"""
import sys
sys.modules["numpy"] = None          # any import of numpy fails
import pxl
pxl.setup()
img = pxl.open({str(src)!r})
img.save({str(tmp_path / "n.bmp")!r})
print(img.width, img.height, pxl.open({str(tmp_path / "n.bmp")!r}).handler)
try:
    img.to_numpy()
except ImportError:
    print("no arrays")
""", empty_profile)
    assert out.split("\n")[:2] == ["5 3 Bitmap", "no arrays"]
