"""pxl: read and write images of many formats through the registered handler libraries.

    import pxl
    img = pxl.open("photo.jpg")          # a path, bytes, or a binary file object
    arr = img.to_numpy()                 # top-down rows, R,G,B(,A)
    pxl.from_numpy(arr).save("photo.png")

The handlers are those registered in the user profile ($USER_INI, else
${XDG_CONFIG_HOME:-~/.config}/pxl/user.ini.db), read when the package is imported; pxl.setup()
registers the handler libraries installed with the library. Every call into the library runs
without the GIL, so threads load and save in parallel. Failures raise pxl.Error subclasses.
"""

import os as _os
from dataclasses import dataclass as _dataclass

from . import _options
from ._errors import (  # noqa: F401  (the public exceptions)
    BadParameter,
    Corrupt,
    Error,
    FileExists,
    FileNotFound,
    IOFailure,
    NoHandlers,
    NoMemory,
    RegistryError,
    TooLarge,
    Truncated,
    UnknownFormat,
    Unsupported,
    error_class,
)
from . import _pxl

__all__ = [
    "Image", "Info", "Handler", "Library", "open", "info", "from_numpy", "handlers", "libraries",
    "install", "remove", "setup", "handler_dir", "saver_for", "save_options", "Error",
    "UnknownFormat", "NoHandlers", "Corrupt", "Truncated", "Unsupported", "BadParameter",
    "NoMemory", "IOFailure", "TooLarge", "FileNotFound", "FileExists", "RegistryError",
]

# Load requests by mode: the bit count asked of the handler.
_BITS = {None: 0, "RGB": 24, "RGBA": 32, "RGB16": 48, "RGBA16": 64}


Image = _pxl.Image


class _ImageMethods:
    """A decoded image (one frame of its file).

    width, height, bits (1, 4, 8, 24, 32, 48, 64), mode ("P", "RGB", "RGBA", "RGB16",
    "RGBA16"), palette ((r, g, b) tuples of "P" images, else None), n_frames, handler (the
    name of the handler that loaded it), index (its frame), metadata (a dict of the blobs the
    file carried: "icc", "exif", "xmp" and "comment" as bytes, "orientation" 1..8, "frame" a
    dict of delay_ms, disposal and loop_count).

    to_numpy(copy=False, order="RGB"): the pels as an array of rows top-down: (h, w) indices
    for "P", (h, w, 3|4) uint8 for RGB/RGBA, uint16 for the 16-bit modes. Without a copy where
    the stored layout allows (RGB, RGB16 and 8-bit "P", and every mode with order="BGR"): the
    array is then a read-only view of the image's own pels (negative strides) that keeps the
    image alive. RGBA and RGBA16 in R,G,B,A order, 1- and 4-bit images and copy=True give a
    new C-contiguous array. The buffer protocol (memoryview(img), numpy.asarray(img)) shows the
    same as to_numpy().
    """

    def frame(self, index):
        """Frame ``index`` (0 the first) of the same file, in the same mode."""
        return self._frame(index)

    def convert(self, mode):
        """A new image with the picture in ``mode`` ("RGB", "RGBA", "RGB16", "RGBA16")."""
        if mode not in _BITS or mode is None:
            raise ValueError(f"mode is one of {', '.join(m for m in _BITS if m)}")
        return self._convert(_BITS[mode])

    def set_metadata(self, name, value):
        """Attaches a blob that a save writes where the format carries it ("icc", "exif",
        "xmp", "comment"; "orientation" takes 1..8); None or b"" removes it."""
        if name == "orientation" and isinstance(value, int):
            value = bytes([value])
        self._set_meta(name, bytes(value or b""))

    def save(self, target, format=None, quality=None, **options):
        """Saves to a path or a binary file object through the handler of ``format`` (an
        extension such as "png" or "jpg") or of the path's extension. ``quality`` goes to
        formats that take one; other options are the handler's save options by name (see
        pxl.save_options), e.g. progressive=True. A path is written whole or not at all (a
        temporary file beside it, renamed into place), replacing an existing file."""
        is_path = isinstance(target, (str, bytes, _os.PathLike))
        path = _os.fsdecode(target) if is_path else getattr(target, "name", "")
        ext = format or _os.path.splitext(path if isinstance(path, str) else "")[1].lstrip(".")
        if not ext:
            raise ValueError("no format: give format= or a name with an extension")
        saver = saver_for(ext)
        if saver is None:
            raise UnknownFormat(0xFF07, _pxl._error_text(0xFF07), f"no registered handler saves .{ext} files")
        p1, p2, _ = _options.encode(_pxl._save_options(saver.id), options, quality)
        if is_path:
            self._save_file(path, saver.id, p1, p2, True)
        else:
            target.write(self._save_bytes(saver.id, p1, p2, path if isinstance(path, str) else ""))

    def to_pil(self):
        """A Pillow image of the picture ("P" with its palette, "RGB", "RGBA"; the 16-bit
        modes are rounded to 8 bits first). Needs Pillow."""
        from PIL import Image as PILImage

        img = self
        if self.bits == 48:
            img = self.convert("RGB")
        elif self.bits == 64:
            img = self.convert("RGBA")
        stored = img._stored()
        stride = stored.shape[1]
        raw = {1: ("P", "P;1"), 4: ("P", "P;4"), 8: ("P", "P"), 24: ("RGB", "BGR"), 32: ("RGBA", "BGRA")}
        mode, rawmode = raw[img.bits]
        # Rows are stored bottom-up: orientation -1.
        out = PILImage.frombuffer(mode, (img.width, img.height), stored, "raw", rawmode, stride, -1)
        if mode == "P":
            out.putpalette([c for rgb in img.palette for c in rgb])
        return out.copy()

    def __repr__(self):
        return f"<pxl.Image {self.width}x{self.height} {self.mode} bits={self.bits} handler={self.handler}>"


# The native class carries the methods written here, so every image the native calls make is
# a pxl.Image as it is.
for _name, _value in vars(_ImageMethods).items():
    if _name == "__doc__":
        Image.__doc__ = _value
    elif not _name.startswith("__") or _name == "__repr__":
        setattr(Image, _name, _value)
del _name, _value


def _source(source):
    """(kind, value, name) of what open() and info() take."""
    if isinstance(source, (str, _os.PathLike)):
        return "path", _os.fspath(source), ""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return "bytes", bytes(source), ""
    if hasattr(source, "read"):
        data = source.read()
        if not isinstance(data, bytes):
            raise TypeError("the file must be opened in binary mode")
        name = getattr(source, "name", "")
        return "bytes", data, name if isinstance(name, str) else ""
    raise TypeError("a path, bytes or a binary file object")


def open(source, index=0, mode=None):  # noqa: A001  (the package's name for it, like Pillow's)
    """Decodes frame ``index`` of a path, bytes or binary file object (read whole). ``mode``
    None gives the file's natural format (its palette kept; 8 bits a sample); "RGB", "RGBA",
    "RGB16" or "RGBA16" ask for that one."""
    if mode not in _BITS:
        raise ValueError(f"mode is one of {', '.join(m for m in _BITS if m)}")
    kind, value, name = _source(source)
    if kind == "path":
        return _pxl._open_path(value, index, _BITS[mode])
    return _pxl._open_bytes(value, name, index, _BITS[mode])


@_dataclass(frozen=True)
class Info:
    """What pxl.info() reads without decoding pels. ``file`` is a dict of what the file stores
    where the handler reports it, else None: bits_per_sample, samples (alpha included),
    color_space ("grey", "rgb", "palette", "cmyk", "ycbcr", "unknown"), sample_format ("uint",
    "int", "float"), alpha, images and compression (a word such as "deflate" or "lzw")."""

    width: int
    height: int
    bits: int
    mode: str
    handler: str
    n_frames: int
    file: dict


# The words of IFHFILEINFO's colour spaces and sample formats.
_COLOR_SPACES = {0: "unknown", 1: "grey", 2: "rgb", 3: "palette", 4: "cmyk", 5: "ycbcr"}
_SAMPLE_FORMATS = {0: "uint", 1: "int", 2: "float"}


def info(source, index=0):
    """Size, bits and mode of frame ``index`` as a load would give them, without decoding."""
    kind, value, name = _source(source)
    if kind == "path":
        d = _pxl._info_path(value, index)
    else:
        d = _pxl._info_bytes(value, name, index)
    file = d["file"]
    if file is not None:
        file = dict(file, color_space=_COLOR_SPACES.get(file["color_space"], "unknown"),
                    sample_format=_SAMPLE_FORMATS.get(file["sample_format"], "unknown"))
    return Info(d["width"], d["height"], d["bits"], d["mode"], d["handler"], d["n_frames"], file)


def from_numpy(array, mode=None, palette=None):
    """An image from an array of rows top-down: uint8 (h, w, 3) "RGB" or (h, w, 4) "RGBA";
    uint16 (h, w, 3) "RGB16" or (h, w, 4) "RGBA16"; uint8 (h, w) "P" indices into
    ``palette`` ((r, g, b) tuples, at most 256; a grey ramp when None). The pels are copied."""
    import numpy as np

    a = np.ascontiguousarray(array)
    if a.ndim == 2:
        shape_mode = "P"
    elif a.ndim == 3 and a.shape[2] in (3, 4):
        shape_mode = ("RGB", "RGBA")[a.shape[2] - 3]
        if a.dtype == np.uint16:
            shape_mode += "16"
    else:
        raise ValueError("the array is (h, w), (h, w, 3) or (h, w, 4)")
    want_dtype = np.uint16 if shape_mode.endswith("16") else np.uint8
    if a.dtype != want_dtype:
        raise ValueError(f"{shape_mode} arrays are {np.dtype(want_dtype).name}, not {a.dtype}")
    if mode is not None and mode != shape_mode:
        raise ValueError(f"an array of this shape and type is {shape_mode}, not {mode}")
    bits = {"P": 8, "RGB": 24, "RGBA": 32, "RGB16": 48, "RGBA16": 64}[shape_mode]
    table = b""
    if palette is not None:
        if shape_mode != "P":
            raise ValueError("a palette goes with (h, w) index arrays")
        palette = list(palette)
        if not 1 <= len(palette) <= 256:
            raise ValueError("a palette has 1 to 256 colours")
        table = bytes(c for rgb in palette for c in rgb)
        if a.size and int(a.max()) >= len(palette):
            raise ValueError("an index is beyond the palette")
    return _pxl._from_pixels(a, bits, True, table)


# ---- Registry -------------------------------------------------------------------------------


@_dataclass(frozen=True)
class Handler:
    """A registered handler: ``id`` (its HandlerId), ``name``, ``extensions`` (upper case),
    ``flavors`` (the key=value pairs), ``caps`` (the words of caps=), ``signature``, and
    ``library_missing`` when its library file is gone."""

    id: int
    name: str
    extensions: tuple
    flavors: dict
    caps: frozenset
    signature: bytes
    library_missing: bool

    @property
    def mime(self):
        return self.flavors.get("mime")

    @property
    def description(self):
        return self.flavors.get("desc")


@_dataclass(frozen=True)
class Library:
    """A registered handler library: ``number`` (what remove() takes), ``path`` (its key),
    the handlers it holds and whether its file is ``missing``."""

    number: int
    path: str
    first_handler_id: int
    handler_count: int
    missing: bool


def _handler(d):
    flavors = {}
    for pair in d["flavors"].split(";"):
        key, eq, value = pair.partition("=")
        if eq:
            flavors[key.strip()] = value
    caps = frozenset(w for w in flavors.get("caps", "").split(",") if w)
    return Handler(d["id"], d["name"], tuple(d["extensions"].split()), flavors, caps, d["signature"],
                   d["library_missing"])


def handlers():
    """The registered handlers, in the order the detection tries them."""
    return [_handler(d) for d in _pxl._handlers()]


def libraries():
    """The registered handler libraries."""
    return [Library(**d) for d in _pxl._libraries()]


def saver_for(ext, handler_list=None):
    """The handler that saves files of extension ``ext`` (any case, without the dot), or None:
    the first in detection order that names it and saves."""
    want = ext.lstrip(".").upper()
    for h in handlers() if handler_list is None else handler_list:
        if want in h.extensions and "save" in h.caps:
            return h
    return None


def save_options(ext_or_handler):
    """The save options of a handler (or of the saver of an extension), by name."""
    h = ext_or_handler if isinstance(ext_or_handler, Handler) else saver_for(ext_or_handler)
    if h is None:
        raise UnknownFormat(0xFF07, _pxl._error_text(0xFF07), f"no registered handler saves .{ext_or_handler} files")
    return _options.parse(_pxl._save_options(h.id))


def install(path, into=None):
    """Registers a handler library: where it is (the key the directory scan forms), or copied
    into the directory ``into`` first."""
    path = _os.fspath(path)
    if into is None:
        _pxl._install(path, _os.path.dirname(_os.path.abspath(path)))
    else:
        _pxl._install(path, _os.fspath(into))


def _key_matches(key, path):
    """Whether a library key (the directory, a backslash and the file name, upper-cased as
    the library stores keys) names the library file at ``path``."""
    directory, _, name = key.rpartition("\\")
    if not directory or name.upper() != _os.path.basename(path).upper():
        return False
    here = _os.path.dirname(_os.path.abspath(path))
    if _os.path.realpath(here).upper() == directory.upper() or here.upper() == directory.upper():
        return True
    try:
        return _os.path.samefile(directory, here)
    except OSError:
        return False


def remove(library):
    """Removes a registration: by number (Library.number), by key (Library.path) or by the
    library file's path."""
    if isinstance(library, int):
        _pxl._remove_number(library)
        return
    library = _os.fspath(library)
    for lib in libraries():
        if lib.path == library or _key_matches(lib.path, library):
            _pxl._remove_key(lib.path)
            return
    try:
        _pxl._remove_key(library)  # a key of a library that holds no handler is not listed
    except Error as e:
        raise type(e)(e.code, e.text, f"{library}: not registered") from None


def handler_dir():
    """The folder of the handler libraries installed with the library (lib/pxl/handlers)."""
    return _pxl._handler_dir()


def setup(directory=None):
    """Registers every handler library of ``directory`` (the installed ones by default) that
    is not registered yet; returns the keys it registered."""
    directory = _os.fspath(directory) if directory is not None else handler_dir()
    known = [lib.path for lib in libraries()]
    added = []
    for name in sorted(_os.listdir(directory)):
        path = _os.path.join(directory, name)
        if not name.lower().endswith(".dll") or not _os.path.isfile(path):
            continue
        if any(_key_matches(k, path) for k in known):
            continue
        install(path)
        added.extend(lib.path for lib in libraries() if _key_matches(lib.path, path))
    return added
