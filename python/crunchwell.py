"""Compress images in memory with libcrunchwell.

A thin binding over the library's C interface, using only ctypes::

    import crunchwell

    settings = crunchwell.Settings(["--effort", "max"])
    result = settings.compress(open("logo.png", "rb").read())
    print(result.status, result.method, len(result.data))

The library is found as ``libcrunchwell.so.1`` on the loader's path, or at
the path in the environment variable ``CRUNCHWELL_LIBRARY``.
"""

import ctypes
import ctypes.util
import os

__all__ = ["Error", "OptionsError", "Result", "Settings", "compress", "convert", "version"]

_OK, _ERROR_ARGUMENT, _ERROR_OPTIONS, _ERROR_MEMORY, _ERROR_FILE = range(5)


def _load():
    path = os.environ.get("CRUNCHWELL_LIBRARY") or ctypes.util.find_library("crunchwell")
    lib = ctypes.CDLL(path or "libcrunchwell.so.1")
    c_settings_p = ctypes.c_void_p
    c_result_p = ctypes.c_void_p
    signatures = {
        "cw_version": (ctypes.c_char_p, []),
        "cw_last_error": (ctypes.c_char_p, []),
        "cw_settings_new": (ctypes.c_int, [ctypes.POINTER(ctypes.c_char_p), ctypes.c_size_t,
                                           ctypes.POINTER(c_settings_p)]),
        "cw_settings_free": (None, [c_settings_p]),
        "cw_compress": (ctypes.c_int, [c_settings_p, ctypes.c_char_p, ctypes.c_size_t,
                                       ctypes.POINTER(c_result_p)]),
        "cw_convert": (ctypes.c_int, [c_settings_p, ctypes.c_char_p, ctypes.c_char_p,
                                      ctypes.c_size_t, ctypes.POINTER(c_result_p)]),
        "cw_result_data": (ctypes.POINTER(ctypes.c_ubyte),
                           [c_result_p, ctypes.POINTER(ctypes.c_size_t)]),
        "cw_result_status": (ctypes.c_char_p, [c_result_p]),
        "cw_result_method": (ctypes.c_char_p, [c_result_p]),
        "cw_result_message": (ctypes.c_char_p, [c_result_p]),
        "cw_result_kind": (ctypes.c_char_p, [c_result_p]),
        "cw_result_free": (None, [c_result_p]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


_lib = _load()


def _text(value):
    return value.decode("utf-8", "replace") if value is not None else ""


class Error(Exception):
    """An image could not be compressed or converted, or the call was wrong."""


class OptionsError(Error, ValueError):
    """The options were refused, for the reason in the message."""


class Result:
    """What became of one image.

    ``status`` is ``"compressed"``, ``"converted"``, ``"already_optimal"`` or
    ``"skipped"``; ``data`` holds the bytes to keep (the input itself when
    nothing smaller was found); ``method`` names the encoding written;
    ``message`` says why an image was left as it is; ``kind`` is the detected
    format of the input (``"png"``, ``"jpeg"``, ...).
    """

    __slots__ = ("status", "method", "message", "kind", "data")

    def __init__(self, status, method, message, kind, data):
        self.status = status
        self.method = method
        self.message = message
        self.kind = kind
        self.data = data

    @property
    def changed(self):
        """True when ``data`` differs from the input: compressed or converted."""
        return self.status in ("compressed", "converted")

    def __repr__(self):
        return "Result(status=%r, method=%r, kind=%r, %d bytes)" % (
            self.status, self.method, self.kind, len(self.data))


def _finish(code, handle):
    try:
        if code == _ERROR_FILE:
            raise Error(_text(_lib.cw_result_message(handle)))
        if code != _OK:
            raise Error(_text(_lib.cw_last_error()))
        size = ctypes.c_size_t()
        pointer = _lib.cw_result_data(handle, ctypes.byref(size))
        data = ctypes.string_at(pointer, size.value) if size.value else b""
        return Result(_text(_lib.cw_result_status(handle)), _text(_lib.cw_result_method(handle)),
                      _text(_lib.cw_result_message(handle)), _text(_lib.cw_result_kind(handle)),
                      data)
    finally:
        if handle:
            _lib.cw_result_free(handle)


class Settings:
    """Options as the command line takes them, checked the same way.

    ``Settings(["--lossy", "--jpeg-quality", "70"])``. Only options about what
    becomes of an image's bytes are taken; paths and options about files,
    folders and reports raise :class:`OptionsError`. A Settings object may be
    used by several threads at once.
    """

    def __init__(self, options=()):
        encoded = [os.fsencode(option) for option in options]
        array = (ctypes.c_char_p * max(len(encoded), 1))(*encoded)
        handle = ctypes.c_void_p()
        code = _lib.cw_settings_new(array, len(encoded), ctypes.byref(handle))
        if code != _OK:
            raise OptionsError(_text(_lib.cw_last_error()))
        self._handle = handle

    def close(self):
        """Releases the settings; they cannot be used afterwards."""
        if self._handle:
            _lib.cw_settings_free(self._handle)
            self._handle = None

    def __del__(self):
        self.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _check(self):
        if not self._handle:
            raise Error("the settings were closed")
        return self._handle

    def compress(self, data):
        """Compresses the image in ``data`` (bytes); returns a :class:`Result`.

        Raises :class:`Error` when the image cannot be compressed (damaged,
        unsupported); the message says why.
        """
        data = bytes(data)
        handle = ctypes.c_void_p()
        code = _lib.cw_compress(self._check(), data, len(data), ctypes.byref(handle))
        return _finish(code, handle)

    def convert(self, data, format):
        """Converts the image in ``data`` to ``format`` ("png", "webp", ...)."""
        data = bytes(data)
        handle = ctypes.c_void_p()
        code = _lib.cw_convert(self._check(), format.encode("utf-8"), data, len(data),
                               ctypes.byref(handle))
        return _finish(code, handle)


def compress(data, options=()):
    """Compresses one image with the given options; see :meth:`Settings.compress`."""
    with Settings(options) as settings:
        return settings.compress(data)


def convert(data, format, options=()):
    """Converts one image to ``format``; see :meth:`Settings.convert`."""
    with Settings(options) as settings:
        return settings.convert(data, format)


def version():
    """The library's version, e.g. "1.4.0"."""
    return _text(_lib.cw_version())
