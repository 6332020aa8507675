"""The data files of a multi-node bulletin-board installation."""

from collections.abc import Callable, Iterator, MutableMapping
from types import TracebackType
from typing import Literal, Optional, Union

FieldValue = Union[int, str, frozenset[int], bytes]
Text = Union[str, bytes]

class Error(Exception):
    """A failure of the library or of the installation's files; the
    operation had no effect, and the process goes on."""

class Busy(Error):
    """Another program kept what a call waited for past the retry policy's
    wait; nothing was changed."""

    pid: int
    """The holder's process, 0 when the system cannot tell."""
    program: str
    """The holder's program name, "" when unknown."""
    def __init__(self, message: str, pid: int = 0, program: str = "") -> None: ...

class WaitEvent:
    """What the wait notice is told of a wait (set_wait_notice)."""

    kind: Literal["begin", "end", "give_up"]
    is_range: bool
    path: str
    description: str
    pid: int
    program: str
    waited_ms: int

class RetryPolicy:
    """The retry policy in force: a wait lasts at most attempts x delay_ms ms."""

    attempts: int
    delay_ms: int
    retry_records_without_end: bool

def retry_policy() -> RetryPolicy:
    """The retry policy in force."""

def set_retry_policy(attempts: int, delay_ms: int,
                     retry_records_without_end: bool = True) -> None:
    """Sets how long waits for other programs last."""

def set_wait_seconds(seconds: float) -> None:
    """Bounds every wait to seconds (0: try once), as KOVRA_WAIT_SECONDS does."""

def set_wait_notice(notice: Optional[Callable[[WaitEvent], object]]) -> None:
    """Calls notice(event) when a wait for another program begins, ends or
    gives up; None says nothing."""

def cp437_decode(data: bytes) -> str:
    """Bytes of code page 437 as text."""

def cp437_encode(text: str) -> bytes:
    """Text in code page 437; ValueError for a character it lacks."""

class Record(MutableMapping[str, FieldValue]):
    """One record of an installation's file, as a mapping of its fields by
    the names kovra-dump shows."""

    def __init__(self, file: str) -> None:
        """A new record of file's format with the format's defaults."""
    @property
    def format(self) -> str:
        """The format's name, as kovra-dump --format takes it."""
    @property
    def file(self) -> str:
        """The file as named when read."""
    @property
    def number(self) -> int:
        """The record's number, from 1 (0 for a new record)."""
    @property
    def data(self) -> bytes:
        """The whole record's bytes."""
    @data.setter
    def data(self, value: bytes) -> None: ...
    def __getitem__(self, field: str) -> FieldValue: ...
    def __setitem__(self, field: str, value: FieldValue) -> None: ...
    def __delitem__(self, field: str) -> None: ...
    def __iter__(self) -> Iterator[str]: ...
    def __len__(self) -> int: ...
    def __contains__(self, field: object) -> bool: ...
    def __bytes__(self) -> bytes: ...
    def __eq__(self, other: object) -> bool: ...
    def keys(self) -> list[str]:  # type: ignore[override]
        """The field names, in the format's order."""
    def values(self) -> list[FieldValue]:  # type: ignore[override]
        """The values, in the format's order."""
    def items(self) -> list[tuple[str, FieldValue]]:  # type: ignore[override]
        """(name, value) pairs, in the format's order."""
    def get(self, field: str, default: object = None) -> object:  # type: ignore[override]
        """The field's value, or default for a name the format lacks."""
    def update(self, values: dict[str, FieldValue]) -> None:  # type: ignore[override]
        """Sets several fields: all of them, or none when one is refused."""
    def to_dict(self) -> dict[str, FieldValue]:
        """The fields as a dict."""
    def raw(self, field: str) -> bytes:
        """The field's bytes, its whole width, as stored."""
    def set_raw(self, field: str, data: bytes) -> None:
        """Sets the field's bytes exactly."""
    def fields(self) -> list[tuple[str, int, int, str]]:
        """(name, offset, width, type) of every field."""
    def copy(self) -> Record:
        """A copy of the record."""

class Hold:
    """One record held exclusively from its read to its write."""

    def __enter__(self) -> Record: ...
    def __exit__(self, type: Optional[type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> bool: ...

class NameIndex:
    """One of the name indexes, MWORK\\USERS.IDX or MWORK\\ALIAS.IDX."""

    def lookup(self, name: Text) -> Optional[int]:
        """The slot holding name, or None."""
    def user_of(self, name: Text) -> Optional[int]:
        """The user number stored with name, or None."""
    def __contains__(self, name: Text) -> bool: ...
    def insert(self, name: Text, user_number: int) -> int:
        """Stores name with user_number; returns the slot written."""
    def rename(self, old_name: Text, new_name: Text) -> int:
        """Gives the user under old_name the name new_name; returns the slot."""

class NodeQueue:
    """A node's character queue in MWORK\\WHOSON.DAT."""

    @property
    def node(self) -> int:
        """The node the queue belongs to."""
    def put(self, char: Union[int, str, bytes]) -> bool:
        """Queues one character; False when the queue is full."""
    def put_string(self, text: Text) -> int:
        """Queues all of text or nothing; returns the characters queued."""
    def get(self) -> Optional[int]:
        """Takes the next character, or None when none is waiting."""
    def waiting(self) -> bool:
        """Whether characters are waiting."""

class _Lines:
    def __iter__(self) -> _Lines: ...
    def __next__(self) -> Union[str, bytes]: ...

class _Chars:
    def __iter__(self) -> _Chars: ...
    def __next__(self) -> Union[str, int]: ...

class TextReader:
    """A text file read in chunks, each under one lock."""

    def __iter__(self) -> TextReader: ...
    def __next__(self) -> str: ...
    def lines(self, raw: bool = False) -> _Lines:
        """An iterator of the lines: str, or bytes with raw."""
    def chars(self, raw: bool = False) -> _Chars:
        """An iterator of the characters: str of one, or ints with raw."""
    def close(self) -> None:
        """Closes the file."""
    def __enter__(self) -> TextReader: ...
    def __exit__(self, type: Optional[type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> bool: ...

class Installation:
    """The installation of a node directory; one per process at a time."""

    def __init__(self, path_to_node: str) -> None: ...
    @property
    def node_dir(self) -> str:
        """The node directory as the library keeps it."""
    @property
    def system_dir(self) -> str:
        """The system directory as SYSDAT2.DAT stores it."""
    @property
    def nodes(self) -> list[str]:
        """The installation's node directories (host paths)."""
    @property
    def closed(self) -> bool:
        """Whether the installation has been closed."""
    @property
    def names(self) -> NameIndex:
        """The users' names index, MWORK\\USERS.IDX."""
    @property
    def aliases(self) -> NameIndex:
        """The aliases index, MWORK\\ALIAS.IDX."""
    def read(self, file: str, record: int, node: Optional[str] = None) -> Record:
        """Record record (from 1) of file, read under a shared lock."""
    def write(self, file: str, record: int, rec: Record,
              node: Optional[str] = None) -> list[str]:
        """Writes rec as record record of file; returns the fields changed."""
    def hold(self, file: str, record: int, node: Optional[str] = None) -> Hold:
        """The record held from its read to its write, as a context manager."""
    def count(self, file: str, node: Optional[str] = None) -> int:
        """The number of whole records in file."""
    def find_user(self, name: Text) -> Optional[int]:
        """The user number of name, from either index, or None."""
    def raise_counters(self, first_name: Text, second_name: Text,
                       conference: int) -> tuple[bool, bool]:
        """Raises first_name's user counter and second_name's conference counter."""
    def add_conference_counter(self, name: Text, conference: int, amount: int) -> bool:
        """Adds amount to name's counter in conference."""
    def add_conference_counter_to_all(self, conference: int, amount: int) -> int:
        """Adds amount to every user's counter in conference."""
    def find_header(self, conference: int, key: int) -> Optional[int]:
        """The header record the binary search meets at key, or None."""
    def find_header_at_or_after(self, conference: int, key: int) -> Optional[int]:
        """The first header record with a key at least key, or None."""
    def find_header_with_tag(self, conference: int, tag: int, key: int) -> Optional[int]:
        """The first header record with tag and a key at least key, or None."""
    def queue(self, node: int) -> NodeQueue:
        """The character queue of node."""
    def open_text(self, path: str) -> TextReader:
        """A TextReader of the text file at path."""
    def close(self) -> None:
        """Closes every file of the library."""
    def __enter__(self) -> Installation: ...
    def __exit__(self, type: Optional[type[BaseException]],
                 value: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> bool: ...
