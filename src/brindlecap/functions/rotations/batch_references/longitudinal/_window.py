"""What the longitudinal whole-array references share: the input as rows, and
the trailing windows of every row as blocks of a bounded size.

A reference recomputes each row's window from the data itself. Doing that one
row (or one cell) at a time in the interpreter costs tens of milliseconds per
row at a few thousand instruments, so the windows of many rows are laid out
side by side and reduced with numpy at once. The blocks are cut so that their
temporaries stay a few megabytes whatever T, N and the window are.
"""

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

# Cells of one block of rows (rows x instruments): a few hundred kilobytes per
# float64 temporary, so that a handful of them stay in the processor's caches
# while every window position is added in. A block taken as whole windows
# holds `width` times more, and is cut to a couple of megabytes instead.
_BLOCK_CELLS = 1 << 15
_VIEW_CELLS = 1 << 18


def rows(data):
    """The data as a new (T, N) float64 array, infinities made missing (as the
    call protocol makes them before an operator sees a row); a 1-D input is one
    instrument."""
    x = np.array(data, dtype=np.float64, copy=True)
    if x.ndim == 1:
        x = x[:, None]
    x[~np.isfinite(x)] = np.nan
    return x


def span(window, t_len):
    """The number of rows a window can reach: a window longer than the data
    sees every row, never more (so no allocation follows a huge window)."""
    return max(1, min(int(window), max(t_len, 1)))


class Block:
    """The trailing windows of the rows start..stop-1 of a matrix.

    `lag(k)` is the (rows, N) array of the values k rows before each of these
    rows (NaN where that is before the first row): a window is the lags 0
    to `width` - 1, so a statistic over windows is `width` whole-array steps.
    `view()` is the same as one (rows, N, width) array, oldest first along the
    last axis, for statistics that need a window's values together (order,
    position)."""

    def __init__(self, padded, start, stop, width):
        self.start, self.stop, self.width = start, stop, width
        self._padded = padded[start:stop + width - 1]

    def lag(self, k):
        first = self.width - 1 - k
        return self._padded[first:first + self.stop - self.start]

    def view(self):
        return sliding_window_view(self._padded, self.width, axis=0)


def blocks(x, window, together=False):
    """Yields the Blocks of `x`'s rows for a window of `window` rows, each a
    bounded number of cells; `together` when the caller takes whole windows
    with `view()`, which holds `width` times as many cells as a lag."""
    t_len, n = x.shape
    width = span(window, t_len)
    if t_len == 0:
        return
    padded = np.concatenate([np.full((width - 1, n), np.nan), x]) if width > 1 else x
    if together:
        step = max(1, _VIEW_CELLS // max(1, n * width))
    else:
        step = max(1, _BLOCK_CELLS // max(1, n))
    for start in range(0, t_len, step):
        yield Block(padded, start, min(t_len, start + step), width)


class Sums:
    """Sums over the valid values of the windows of a Block, in two passes:
    the count, sum and sum of squares, then (on demand) the centred powers
    about each window's own mean. Each sum adds the window's values oldest
    first, as a plain sum down the window's rows does."""

    def __init__(self, block):
        self._block = block
        self.size = np.zeros(block.lag(0).shape)
        total = np.zeros(self.size.shape)
        squares = np.zeros(self.size.shape)
        for k in reversed(range(block.width)):
            v = block.lag(k)
            valid = ~np.isnan(v)
            v = np.where(valid, v, 0.0)
            self.size += valid
            total += v
            squares += v * v
        self.total = total
        with np.errstate(all="ignore"):
            self.mean = total / self.size
            self._mean_square = squares / self.size
        self._centred_sums = {}

    def _centred(self, orders):
        sums = {k: np.zeros(self.size.shape) for k in orders}
        for lag in reversed(range(self._block.width)):
            v = self._block.lag(lag)
            dev = np.where(np.isnan(v), 0.0, v - self.mean)
            power = dev
            for k in range(1, max(orders) + 1):
                if k > 1:
                    power = power * dev
                if k in sums:
                    sums[k] += power
        self._centred_sums.update(sums)

    def centred_sum(self, k, *more):
        """The sum of the k-th powers of the deviations from the mean (the
        other orders in `more` are summed in the same pass)."""
        missing = [o for o in (k, *more) if o not in self._centred_sums]
        if missing:
            self._centred(missing)
        return self._centred_sums[k]

    def central(self, k, *more):
        """The k-th central moment (population)."""
        with np.errstate(all="ignore"):
            return self.centred_sum(k, *more) / self.size

    def mean_square(self):
        return self._mean_square
