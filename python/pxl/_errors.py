"""The exceptions of the package: one pxl.Error subclass per kind of failure, each carrying the
library's code and its text."""


class Error(Exception):
    """A failure the library reports: ``code`` (an int, e.g. 0xFF07), ``text`` (the library's
    short English text for it) and ``context`` (what was being done, often a path)."""

    def __init__(self, code, text, context=""):
        self.code = code
        self.text = text
        self.context = context
        where = f"{context}: " if context else ""
        digits = 8 if code > 0xFFFF else 4
        super().__init__(f"{where}0x{code:0{digits}X} {text}")


class UnknownFormat(Error):
    """No handler accepted the data (0xFF07)."""


class NoHandlers(Error):
    """No handler is registered (0xFF05)."""


class Corrupt(Error):
    """The data breaks its format (0xFE01)."""


class Truncated(Error):
    """The data ends before the image does (0xFE02; 38, the end of the data met)."""


class Unsupported(Error):
    """A valid variant that the handler does not serve (0xFE03)."""


class BadParameter(Error):
    """A parameter is invalid, e.g. a frame index beyond the count (0xFE04, 87)."""


class NoMemory(Error):
    """Memory cannot be allocated (0xFE05, 0xFF13, 8)."""


class IOFailure(Error):
    """The file cannot be read or written (0xFE06, 29, 112)."""


class TooLarge(Error):
    """The image exceeds the engine's cap or a handler's limit (0xFE07)."""


class FileNotFound(Error):
    """The file or library does not exist (2, 3, 0xFF0F)."""


class FileExists(Error):
    """The output exists and is not replaced without force (80)."""


class RegistryError(Error):
    """The profile cannot be read or written, or a library or handler number is invalid."""


_CLASSES = {
    0xFF07: UnknownFormat,
    0xFF05: NoHandlers,
    0xFE01: Corrupt,
    0xFE02: Truncated,
    38: Truncated,
    0xFE03: Unsupported,
    0xFE04: BadParameter,
    87: BadParameter,
    0xFE05: NoMemory,
    0xFF13: NoMemory,
    8: NoMemory,
    0xFE06: IOFailure,
    29: IOFailure,
    112: IOFailure,
    0xFE07: TooLarge,
    2: FileNotFound,
    3: FileNotFound,
    0xFF0F: FileNotFound,
    80: FileExists,
    0xFF11: RegistryError,
    0xFF12: RegistryError,
    0xFF14: RegistryError,
}


def error_class(code):
    """The pxl.Error subclass for a code (pxl.Error itself for codes of no listed kind)."""
    return _CLASSES.get(code, Error)


def from_code(code, text, context=""):
    """The exception for a code, as the native calls raise it."""
    return error_class(code)(code, text, context)
