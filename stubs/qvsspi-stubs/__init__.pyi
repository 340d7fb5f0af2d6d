"""A bit-banged SPI master over GPIO pins, addressed by physical header number."""
from typing import List, Optional, Tuple, Union

class Qvsspi:
    """QVS spi

    An SPI master on a clock pin, a MOSI pin, an optional MISO pin and any
    number of chip-select pins, with clock polarity ``cpol`` (the idle level
    of the clock) and clock phase ``cpha``.  Each bit takes two 100 µs half
    periods; the interpreter lock is released while bits are clocked.
    """

    @property
    def cpol(self) -> int:
        """polarity"""
    @property
    def cpha(self) -> int:
        """phase"""
    @property
    def clk(self) -> int:
        """clock pin"""
    @property
    def mosi(self) -> int:
        """mosi pin"""
    @property
    def miso(self) -> int:
        """miso pin: -1 when there is none"""
    @property
    def cs_sz(self) -> int:
        """chip selection pins number"""
    def __init__(
        self,
        clk: int,
        mosi: int,
        miso: Optional[int] = None,
        cs: Union[None, int, Tuple[int, ...]] = None,
        cpol: bool = False,
        cpha: bool = False,
    ) -> None:
        """Configures the pins and drives them to their idle levels (see reset)."""
    def reset(self) -> None:
        """Sets clock, MOSI and chip selects as outputs at their idle levels
        (clock at ``cpol``, MOSI low, chip selects high) and MISO as an input
        without pull resistor.  OSError (with ``errno``) names the first pin
        the GPIO backend could not configure, and the pins from it on are
        left alone."""
    def set_cs(self, cs: int, output: bool) -> None:
        """Drives chip-select pin ``cs`` high (True) or low (False); a pin
        that is not one of the chip selects is left alone.  OSError when the
        GPIO backend could not drive it."""
    def send_byte_transmit(self, data: bytes) -> None:
        """Clocks out ``data``, most significant bit first.

        A signal handler that raises (KeyboardInterrupt for Ctrl-C) stops the
        transfer within about a tenth of a second, after the byte in
        progress, with the clock at its idle level; its exception is raised.
        The chip selects stay as they are."""
    def send_byte_exchange(self, data: bytes) -> List[int]:
        """Clocks out ``data`` and returns the byte read from MISO for each
        byte sent.  RuntimeError without a MISO pin.

        A signal handler that raises stops the transfer as for
        ``send_byte_transmit``, and its exception is raised: the bytes already
        exchanged are lost with it."""
