"""Voices: what a reference recording contributes, kept apart from its model."""
from __future__ import annotations

import contextlib
import ctypes
import math
import numbers
import os
from typing import Iterable, Tuple, Union

from . import _native
from ._native import Handle, lib

PathLike = Union[str, bytes, "os.PathLike[str]"]


class Voice(Handle):
    """The conditioning of a reference recording, reusable for any number of
    calls and with any model of the same dimensions.

    Make one with ``Model.voice(path_to_wav)``, ``Voice.load(path)`` or
    ``Voice.mix([(a, 2), (b, 1)])``, keep it with ``save``. ``close`` (or leaving a ``with`` block) releases it; so does
    garbage collection. A closed voice raises VcloneError when used.
    """

    _what = "voice"

    def __init__(self, handle: int) -> None:
        """Wraps a library handle; use Model.voice or Voice.load instead."""
        super().__init__(handle, lib.vclone_voice_free)

    @classmethod
    def load(cls, path: PathLike) -> "Voice":
        """Reads a voice file written by ``save`` or ``vclone voice``.

        Raises VcloneError with the library's reason when the file is not a
        valid voice.
        """
        handle = lib.vclone_voice_load(_native.path_bytes("path", path))
        if not handle:
            raise _native.last_error(f"cannot read the voice {os.fsdecode(path)}")
        return cls(handle)

    def save(self, path: PathLike) -> None:
        """Writes the voice file (a small archive) that ``Voice.load`` and
        ``vclone say --voice`` read."""
        encoded = _native.path_bytes("path", path)
        with self._use() as handle:
            if lib.vclone_voice_save(handle, encoded) != 0:
                raise _native.last_error(f"cannot save the voice to {os.fsdecode(path)}")

    @classmethod
    def mix(cls, voices: Iterable[Union["Voice", Tuple["Voice", float]]],
            model=None) -> "Voice":
        """A new voice between others: the weighted mean of their conditioning.

        ``voices`` holds (voice, weight) pairs, or bare voices of weight 1;
        weights are finite numbers above zero, in any scale (``[(a, 3), (b,
        1)]`` is three quarters a). With ``model`` the voices are checked
        against it; without, against each other. The voices mixed stay open
        and unchanged.

        Raises ValueError for no voices or a weight that is zero, negative or
        not finite, TypeError for an item that is no voice or a weight that is
        no number, and VcloneError for voices of other dimensions.
        """
        chosen, weights = [], []
        for index, item in enumerate(voices):
            voice, weight = (item, 1) if isinstance(item, Voice) else _pair(index, item)
            weights.append(_weight(index, weight))
            chosen.append(voice)
        if not chosen:
            raise ValueError("no voices to mix")
        if model is not None:
            from .model import Model  # the model module imports this one
            if not isinstance(model, Model):
                raise TypeError(f"model must be a Model, not {type(model).__name__}")
        with contextlib.ExitStack() as uses:
            model_handle = uses.enter_context(model._use()) if model is not None else None
            handles = [uses.enter_context(voice._use()) for voice in chosen]
            count = len(handles)
            handle = lib.vclone_voice_mix(model_handle, (ctypes.c_void_p * count)(*handles),
                                          (ctypes.c_float * count)(*weights), count)
            if not handle:
                raise _native.last_error("cannot mix the voices")
        return cls(handle)


def _pair(index: int, item) -> Tuple[Voice, object]:
    try:
        voice, weight = item
    except (TypeError, ValueError):
        raise TypeError(f"item {index} must be a Voice or a (Voice, weight) pair, "
                        f"not {type(item).__name__}") from None
    if not isinstance(voice, Voice):
        raise TypeError(f"item {index} must hold a Voice, not {type(voice).__name__}")
    return voice, weight


def _weight(index: int, weight) -> float:
    if isinstance(weight, bool) or not isinstance(weight, numbers.Real):
        raise TypeError(f"weight {index} must be a number, not {type(weight).__name__}")
    # As the library holds it: a weight a float32 rounds to zero or infinity is refused.
    narrowed = ctypes.c_float(float(weight)).value
    if not math.isfinite(narrowed) or not narrowed > 0:
        raise ValueError(f"weight {index} is {weight}; weights must be finite and above zero")
    return narrowed
