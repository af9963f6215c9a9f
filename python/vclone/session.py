"""A live session: text pushed as a language model writes it, each sentence
spoken as soon as it is complete, audio read as it is made."""
from __future__ import annotations

import ctypes
import queue
import threading
from typing import TYPE_CHECKING, Any, Dict, Iterator, Optional

import numpy as np

from . import _native
from ._native import VcloneError, lib

if TYPE_CHECKING:
    from .model import Model
    from .voice import Voice


class Session:
    """Made by ``Model.session``; use it as a context manager::

        with model.session(voice, language="en", seed=7) as live:
            for token in llm_tokens():
                live.push(token)
            live.finish()
            for chunk in live.audio():
                play(chunk)

    ``push`` returns at once; each sentence (the library's rules) starts
    speaking when its end is confirmed by the next character, or at ``flush``
    or ``finish``. ``audio()`` yields float32 chunks in order, from any
    thread, and ends once ``finish`` has delivered everything (or the session
    is closed). ``cancel`` stops what is speaking within a decode step and
    drops the text and the audio not yet read; the session takes text again
    afterwards. The model and voice stay in use until the session is closed.
    """

    def __init__(self, model: "Model", voice: "Voice", language: str,
                 options: Dict[str, Any]) -> None:
        request = model._request("", voice, language, options)
        self._model, self._voice = model, voice
        self._chunks: "queue.Queue[Any]" = queue.Queue()
        self._end = object()
        self._guard = threading.Lock()
        # Kept for as long as the library may call it.
        self._callback = _native.AUDIO_CALLBACK(self._on_audio)
        model_handle = model._acquire()
        try:
            voice_handle = voice._acquire()
        except BaseException:
            model._release()
            raise
        handle = lib.vclone_session_open(model_handle, voice_handle, request["language"],
                                         ctypes.byref(request["options"]), self._callback, None)
        if not handle:
            error = _native.last_error("cannot open a session")
            voice._release()
            model._release()
            raise error
        self._handle: Optional[int] = handle

    def _on_audio(self, samples, count, _user_data) -> int:
        try:
            self._chunks.put(np.ctypeslib.as_array(samples, shape=(count,)).copy())
            return 0
        except BaseException:  # never unwind through C
            return 1

    def _live(self) -> int:
        if self._handle is None:
            raise VcloneError("the session is closed")
        return self._handle

    def push(self, text: str) -> None:
        """Appends text (any cut: mid-word, mid-tag); raises VcloneError and
        keeps what was held for a text the library refuses."""
        if lib.vclone_session_push(self._live(), _native.text_bytes("text", text)) != 0:
            raise _native.last_error("cannot push the text")

    def flush(self) -> None:
        """Speaks what is held now, complete sentence or not."""
        if lib.vclone_session_flush(self._live()) != 0:
            raise _native.last_error("cannot flush the session")

    def finish(self) -> bool:
        """Flushes and waits until every sample is delivered; then ``audio()``
        ends after the last chunk. False when a cancel cut it short."""
        status = lib.vclone_session_finish(self._live())
        if status < 0:
            error = _native.last_error("the session failed")
            self._chunks.put(self._end)
            raise error
        self._chunks.put(self._end)
        return status == 0

    def cancel(self) -> None:
        """Stops the sentence being spoken within a decode step and drops the
        text and audio not yet read. No chunk of it follows."""
        lib.vclone_session_cancel(self._live())
        while True:
            try:
                item = self._chunks.get_nowait()
            except queue.Empty:
                return
            if item is self._end:  # a finish that ended: keep its end
                self._chunks.put(item)
                return

    @property
    def speaking(self) -> bool:
        """True from the moment a sentence is cut until its last sample is
        delivered; text still waiting for its sentence's end is not speech."""
        return lib.vclone_session_speaking(self._live()) == 1

    def audio(self) -> Iterator[np.ndarray]:
        """The session's audio as it is made, until ``finish`` or ``close``."""
        while True:
            item = self._chunks.get()
            if item is self._end:
                self._chunks.put(item)  # later readers end too
                return
            yield item

    def close(self) -> None:
        """Cancels what is still speaking and releases the session."""
        with self._guard:
            handle, self._handle = self._handle, None
        if handle is None:
            return
        lib.vclone_session_free(handle)
        self._chunks.put(self._end)
        self._voice._release()
        self._model._release()

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()
