"""dadeze.Converter: the extension's converter, with the line-end swap that the tool spells
"CP1047,swaplfnl" (NL, byte 0x15 of the EBCDIC tables, read as "\\n"; "\\n" written as 0x15)."""

from . import _dadeze
from ._codecs import swap_line_ends, swaps_line_ends, take_swap_suffix


class Converter(_dadeze.Converter):
    __doc__ = _dadeze.Converter.__doc__

    def __init__(self, name, *args, **kwargs):
        base, swap = take_swap_suffix(name) if isinstance(name, str) else (name, False)
        super().__init__(base, *args, **kwargs)
        # Checked on the table the name opens, so that every spelling of it is judged alike.
        if swap and not swaps_line_ends(self.table):
            raise ValueError(f"dadeze: ,swaplfnl applies to tables that map 0x15 to U+0085 and 0x25 to U+000A "
                             f"both ways, and {self.table} does not")
        self._swap = swap

    @property
    def swaps_line_ends(self):
        """True for a name with ",swaplfnl": U+000A and U+0085 exchanged on the Unicode side."""
        return self._swap

    def encode(self, text, errors="strict", final=True):
        if not self._swap:
            return super().encode(text, errors, final)
        try:
            return super().encode(swap_line_ends(text), errors, final)
        except UnicodeEncodeError as e:
            # The error shows the caller's text; the positions are the same.
            raise UnicodeEncodeError(e.encoding, text, e.start, e.end, e.reason) from None

    def decode(self, data, errors="strict", final=True):
        text = super().decode(data, errors, final)
        return swap_line_ends(text) if self._swap else text
