"""The channel: single requests and verified batches, each a call of the library's C interface."""
from __future__ import annotations

import ctypes
import os
import weakref
from types import TracebackType
from typing import Callable, List, Mapping, Optional, Set, Tuple, Type, Union

from ._library import HANDLE, PROGRESS, encode, encode_path, library
from .batch import BatchResult, Failure, Job, Progress
from .errors import WebChannelError

# The names of webchannel_codes.h for the codes and parameter ids used here.
_ALREADY_PRESENT = 3001
_INVALID_ARGUMENT = -3000
_CANCELLED = -3055
_PARAM_ERROR_DETAIL = 3023
_PARAM_FILE_ORDER = 3024
_PARAM_ADAPTIVE = 3025

PathLike = Union[str, "os.PathLike[str]"]
ProgressCallback = Callable[[Progress], object]


def result_text(code: int) -> str:
    """A result code in the library's words."""
    return library().webchannel_result_text(code).decode("utf-8", "replace")


def _release(lib: ctypes.CDLL, handle: HANDLE) -> None:
    lib.webchannel_close(handle)
    lib.webchannel_destroy(handle)


def _filled(call: Callable[[Optional[ctypes.Array], int, object], int]) -> Tuple[int, bytes]:
    """Result and text of a C function that fills a caller's buffer: asked once for the length, then for the text."""
    length = ctypes.c_size_t(0)
    call(None, 0, ctypes.byref(length))
    size = length.value + 1
    buffer = ctypes.create_string_buffer(size)
    result = call(buffer, size, ctypes.byref(length))
    return result, buffer.raw[: min(length.value, size - 1)]


class Channel:
    """The library's channel, for single requests and verified batches.

    Use it as a context manager, which releases the channel at the end::

        with Channel(workers=8) as channel:
            channel.add("https://example.org/big.iso", "big.iso", sha256="9f86d0...")
            result = channel.run()

    The library keeps one channel per process, so one Channel is open at a
    time (one collected unclosed is released then). A Channel asks the
    library to say what failed and why (parameter 3023), to fetch large files
    in file order (3024) and to let idle workers take work from busy ones
    (3025), as webget does; a failure raises WebChannelError with the
    library's code and message. Parameter ids are those of the README.
    """

    _open: Optional["weakref.ReferenceType[Channel]"] = None

    def __init__(self, workers: int = 8, *, log: Optional[PathLike] = None) -> None:
        """Makes the channel with `workers` threads for batches (0: 8, at most 64).

        `log` names a file the library appends its log to.
        """
        self._handle: Optional[HANDLE] = None
        if Channel._open is not None and Channel._open() is not None:
            raise RuntimeError("another Channel is open: the library keeps one channel per process")
        self._lib = library()
        handle = self._lib.webchannel_create()
        if not handle:
            raise WebChannelError(_INVALID_ARGUMENT, "no channel could be made")
        self._handle = handle
        self._finalizer = weakref.finalize(self, _release, self._lib, handle)
        Channel._open = weakref.ref(self)
        self._jobs: List[Job] = []  # in the library's order: its job indexes
        self._handed: Set[str] = set()  # URLs of the jobs handed out as verified
        self._up_to_date: List[Job] = []  # since the last run
        try:
            if log is not None:
                self._lib.webchannel_set_log(handle, encode_path(log))
            self._check(self._lib.webchannel_init(handle, workers))
            for param in (_PARAM_ERROR_DETAIL, _PARAM_FILE_ORDER, _PARAM_ADAPTIVE):
                self.set_param(param)
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> "Channel":
        return self

    def __exit__(
        self, kind: Optional[Type[BaseException]], error: Optional[BaseException], trace: Optional[TracebackType]
    ) -> None:
        self.close()

    def close(self) -> None:
        """Drops the batch and every connection and releases the channel; a second close does nothing."""
        if self._handle is None:
            return
        self._handle = None
        self._finalizer()
        Channel._open = None

    # ---- configuration ----

    def set_param(self, param_id: int, value: Optional[str] = "", *, job: bool = False) -> None:
        """Sets a parameter; `value` None removes a channel parameter.

        With `job` true the parameter belongs to the job added last.
        """
        self._check(self._lib.webchannel_set_param(self._live(), param_id, encode(value), 0 if job else 1))

    def get_param(self, param_id: int, *, job: bool = False) -> Optional[str]:
        """A parameter's value, None when it is not set."""
        handle, where = self._live(), 0 if job else 1
        found, value = _filled(lambda b, s, n: self._lib.webchannel_get_param(handle, param_id, where, b, s, n))
        return value.decode("utf-8", "replace") if found == 1 else None

    def set_proxy(self, http: Optional[str] = None, https: Optional[str] = None) -> None:
        """Proxies for plain and TLS targets as URLs (``http://user:password@host:port``); None: direct."""
        self._check(self._lib.webchannel_set_proxy(self._live(), encode(http), encode(https)))

    def resolve_proxy(self, url: str) -> str:
        """The proxy the channel would use for `url`; empty for a direct connection."""
        handle = self._live()
        result, proxy = _filled(lambda b, s, n: self._lib.webchannel_resolve_proxy(handle, encode(url), b, s, n))
        self._check(result)
        return proxy.decode("utf-8", "replace")

    def set_log(self, path: Optional[PathLike]) -> None:
        """Appends the library's log to `path`; None: to standard output."""
        self._lib.webchannel_set_log(self._live(), None if path is None else encode_path(path))

    def last_error(self) -> Tuple[int, str]:
        """The library's last error: its code (0: none) and its message."""
        handle = self._live()
        code, message = _filled(lambda b, s, n: self._lib.webchannel_error(handle, b, s, n))
        return code, message.decode("utf-8", "replace")

    # ---- single requests ----

    def get(self, url: str) -> bytes:
        """GETs `url` into memory and returns the body.

        Meant for small answers: the library keeps what its first read brings
        (about 4 KiB). Use `download` for files.
        """
        self._check(self._lib.webchannel_get(self._live(), encode(url)))
        kept = self._response()
        # The library hands the body out behind the blank line that ended the head.
        return kept[4:] if kept.startswith(b"\r\n\r\n") else kept

    def download(self, url: str, path: PathLike) -> None:
        """GETs `url` into the file `path`."""
        self._check(self._lib.webchannel_get_file(self._live(), encode(url), encode_path(path)))

    def post(
        self,
        url: str,
        body: Union[str, bytes] = b"",
        headers: Optional[Mapping[str, str]] = None,
        *,
        reconnect: bool = False,
    ) -> bytes:
        """POSTs the text `body` with extra `headers` and returns the whole answer, head included.

        The library reads the answer until the server closes the connection
        or stays silent for the transfer time-out (parameter 3016); a
        ``Connection: close`` header makes it return as soon as the answer is
        complete. `reconnect` asks for a fresh connection.
        """
        data = body.encode("utf-8") if isinstance(body, str) else bytes(body)
        if b"\0" in data:
            raise ValueError("the body is text for the library: it cannot hold NUL bytes")
        lines = None
        if headers:
            if any(c in text for item in headers.items() for text in item for c in "\r\n\0"):
                raise ValueError("a header name or value holds a line break or NUL")
            lines = "".join(f"{name}: {value}\r\n" for name, value in headers.items())
        self._check(self._lib.webchannel_post(self._live(), encode(url), encode(lines), data, 1 if reconnect else 0))
        return self._response()

    def _response(self) -> bytes:
        handle = self._live()
        return _filled(lambda b, s, n: self._lib.webchannel_response(handle, b, s, n, None))[1]

    # ---- the batch ----

    @property
    def jobs(self) -> Tuple[Job, ...]:
        """The jobs of the batch, in the order they were added."""
        return tuple(self._jobs)

    def add(self, url: str, path: PathLike, size: Optional[int] = None, sha256: Optional[str] = None) -> Job:
        """Adds the file at `url` to the batch, to be written to `path`.

        Without `size` the library asks the server for it. With `sha256` (hex)
        the file is verified by its digest, and a target that already holds
        it is not fetched again (the job comes back with `up_to_date` set);
        without, by its size. Raises WebChannelError when the library refuses
        the job, ValueError when `url` is in the batch already.
        """
        if any(job.url == url for job in self._jobs):
            raise ValueError(f"{url} is in the batch already")
        handle = self._live()
        result = self._lib.webchannel_add_job(
            handle, encode(url), encode_path(path), size or 0, encode(sha256), b"sha256" if sha256 else None
        )
        if result < 0:
            error = self._failure(result)
            # A target it cannot write leaves the job listed: out again, so
            # that the list stays the jobs that were accepted.
            self._lib.webchannel_remove_job(handle, encode(url))
            raise error
        if size is None and result != _ALREADY_PRESENT:
            announced = ctypes.c_longlong(0)  # the size the library's probe found
            self._lib.webchannel_response(handle, None, 0, None, ctypes.byref(announced))
            size = announced.value if announced.value > 0 else None
        job = Job(url, os.fspath(path), size, sha256, result == _ALREADY_PRESENT)
        (self._up_to_date if job.up_to_date else self._jobs).append(job)
        return job

    def remove(self, url: str) -> None:
        """Takes the job of `url` out of the batch."""
        self._lib.webchannel_remove_job(self._live(), encode(url))
        self._jobs = [job for job in self._jobs if job.url != url]
        self._handed.discard(url)

    def is_valid(self, path: PathLike, sha256: str) -> bool:
        """True when the file at `path` has the SHA-256 digest `sha256` (lower-case hex)."""
        return self._lib.webchannel_is_valid(self._live(), encode_path(path), encode(sha256), b"sha256") == 1

    def run(self, progress: Optional[ProgressCallback] = None) -> BatchResult:
        """Downloads the batch on the worker threads, verifies every file, and gives an account.

        `progress` is called with a Progress from the worker threads (one at
        a time, under the interpreter's lock), at least every 256 KiB and once
        at the end. When it raises, the batch is cancelled: the workers stop,
        and the exception is raised here once the batch has ended.

        Returns what was downloaded and what failed; raises WebChannelError
        when the batch could not run at all.
        """
        handle, jobs = self._live(), list(self._jobs)
        raised: List[BaseException] = []
        blamed: Set[int] = set()

        def relay(finished: int, done: int, total: int, job: int, user: Optional[int]) -> int:
            if raised:
                return 1  # cancelled already; other workers are still to notice
            failed = jobs[job] if 0 <= job < len(jobs) else None
            if failed is not None:
                blamed.add(job)
            if progress is None:
                return 0
            try:
                progress(Progress(finished, done, total, failed))
            except BaseException as error:  # must not unwind into the library: raised after the batch
                raised.append(error)
                return 1
            return 0

        callback = PROGRESS(relay)  # referenced until the batch has ended
        self._lib.webchannel_set_progress(handle, callback, None)
        try:
            pending = self._lib.webchannel_run_batch(handle, 1)
        finally:
            self._lib.webchannel_set_progress(handle, PROGRESS(), None)  # a null function: none
        result = self._account(jobs, blamed)
        if raised:
            raise raised[0]
        if pending < 0:
            raise self._failure(pending)
        return result

    def _account(self, jobs: List[Job], blamed: Set[int]) -> BatchResult:
        downloaded: List[int] = []
        for _ in jobs:  # each file is handed out once
            index = self._lib.webchannel_next_downloaded(self._live())
            if index < 0:
                break
            if index < len(jobs):
                downloaded.append(index)
                self._handed.add(jobs[index].url)
        code, message = self.last_error()
        undone = [i for i, job in enumerate(jobs) if job.url not in self._handed]
        if undone and code == 0:
            code, message = _INVALID_ARGUMENT, "no cause reported by the library"
        # The library's message ends with the target of the job it concerns.
        named = next((i for i in undone if message.endswith(": " + jobs[i].path)), None)
        failed = []
        for i in undone:
            if i == named:
                failed.append(Failure(jobs[i], code, message))
            elif i in blamed:
                failed.append(Failure(jobs[i], _INVALID_ARGUMENT, "failed (the library tells the first failure only)"))
            else:
                failed.append(Failure(jobs[i], _CANCELLED, "not completed"))
        up_to_date, self._up_to_date = self._up_to_date, []
        return BatchResult([jobs[i] for i in sorted(downloaded)], up_to_date, failed)

    # ---- failures ----

    def _live(self) -> HANDLE:
        if self._handle is None:
            raise ValueError("the channel is closed")
        return self._handle

    def _failure(self, result: int) -> WebChannelError:
        code, message = self.last_error()
        if code == 0:
            code = result
        return WebChannelError(code, message or result_text(code))

    def _check(self, result: int) -> int:
        if result < 0:
            raise self._failure(result)
        return result
