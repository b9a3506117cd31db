"""The installed extension modules carry symbols in the sanitizer build.

A sanitizer report names file and line only when the module it points into
keeps its symbol table and debug information; the release build strips both.
"""

import os
import struct
from pathlib import Path

import brindlecap

SANITIZE = os.environ.get("BRINDLECAP_SANITIZE") == "1"


def _section_names(path):
    """The section names of a 64-bit little-endian ELF file."""
    data = path.read_bytes()
    assert data[:4] == b"\x7fELF" and data[4] == 2 and data[5] == 1, path
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    strtab_off, strtab_size = headers[shstrndx][4], headers[shstrndx][5]
    strtab = data[strtab_off:strtab_off + strtab_size]
    return {strtab[h[0]:strtab.index(b"\0", h[0])].decode() for h in headers}


def _native_libraries():
    root = Path(brindlecap.__file__).parent
    found = sorted(root.rglob("*.so"))
    assert len(found) > 100, found
    return found


def test_modules_keep_symbols_exactly_in_the_sanitizer_build():
    kept = {".symtab", ".debug_info", ".debug_line"}
    for path in _native_libraries():
        names = _section_names(path)
        if SANITIZE:
            assert kept <= names, (path, sorted(kept - names))
        else:
            assert not (kept & names), (path, sorted(kept & names))
