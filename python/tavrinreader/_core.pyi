# The compiled reader; the package's public interface is in recording.py.
from typing import Callable, Optional, Tuple

import numpy
import numpy.typing

__version__: str

class ParseFailure(ValueError): ...

def read(
    settings: str,
    samples: str,
    double_digits: bool,
    threads: int,
    check_signals: bool,
    progress: Optional[Callable[[int, Optional[int]], object]],
    block: Optional[Tuple[Tuple[int, int, int, int, int], int, int]] = None,
) -> Tuple[float, Tuple[float, float, float], str, str, numpy.typing.NDArray[numpy.float64]]: ...
def read_header(settings: str, samples: str) -> Tuple[float, Tuple[float, float, float], str, str]: ...
