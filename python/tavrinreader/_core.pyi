# The compiled reader; the package's public interface is in recording.py.
from typing import Any, List, Optional, Protocol, Tuple

import numpy
import numpy.typing

__version__: str

class ParseFailure(ValueError): ...

class Request(Protocol):
    @property
    def double_digits(self) -> bool: ...
    @property
    def threads(self) -> int: ...
    @property
    def check_signals(self) -> bool: ...
    @property
    def progress(self) -> Any: ...
    @property
    def block(
        self,
    ) -> Optional[Tuple[Tuple[int, int, int, int, int], Tuple[int, int, int, int, int], int, int]]: ...
    @property
    def columns(self) -> Optional[List[int]]: ...

def read(
    settings: str, samples: str, request: Request
) -> Tuple[float, Tuple[float, float, float], str, str, numpy.typing.NDArray[numpy.float64]]: ...
def read_header(settings: str, samples: str) -> Tuple[float, Tuple[float, float, float], str, str]: ...
def arrow_schema(
    names: List[str], pandas_metadata: str, recordings: Optional[List[str]] = None
) -> object: ...
def arrow_array(
    table: numpy.typing.NDArray[numpy.float64], names: List[str], pandas_metadata: str,
    requested_schema: object,
) -> Tuple[object, object]: ...
def arrow_stream(
    table: numpy.typing.NDArray[numpy.float64], names: List[str], pandas_metadata: str,
    requested_schema: object,
) -> object: ...
def study_stream(
    blocks: List[Any], names: List[str], recordings: List[str], pandas_metadata: str,
    requested_schema: object,
) -> object: ...
def find_window(
    samples: str, double_digits: bool, scale: float, low: float, high: float
) -> Tuple[int, int, int, int]: ...
def first_fields(
    samples: str, double_digits: bool
) -> Tuple[numpy.typing.NDArray[numpy.float64], numpy.typing.NDArray[numpy.uint64]]: ...
