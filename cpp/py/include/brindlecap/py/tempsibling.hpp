#pragma once
// Temporary files beside a file about to be replaced, shared by every writer
// that replaces files by rename (the toolkit's atomic_write, the bundle
// store), so that what a killed writer leaves behind is cleared by the next.

#include <string>

#include "brindlecap/py/toolkit.hpp"

namespace brindlecap::py {

// A new temporary sibling of `target` (".<name>.<pid>.<n>.tmp" in the same
// directory), created with O_EXCL and `mode` and locked (flock) for as long as
// `fd` stays open. Before creating it, the temporary siblings of the same
// target whose lock can be taken are removed: their writer was killed before
// it could rename or remove them, where a live writer still holds its lock.
// A writer therefore renames its file before closing it. Plain system calls:
// call it with or without the interpreter lock. On failure `fd` is -1 and
// `err` holds the errno, with `path` the name it failed on.
struct TempSibling {
    int fd = -1;
    int err = 0;
    std::string path;
};
BRINDLECAP_PY_API TempSibling open_temp_sibling(const std::string& target, int mode);

}  // namespace brindlecap::py
