"""Word timings: when each written word of a text is heard."""
from __future__ import annotations

from dataclasses import dataclass
from typing import Any, List


@dataclass(frozen=True)
class Word:
    """One written word of the text and when it is heard. ``text_begin`` and
    ``text_end`` are byte offsets into the text's UTF-8 (an SSML document's
    included); ``start`` and ``end`` are seconds of the output, the samples
    the same at the model's rate."""
    word: str
    start: float
    end: float
    text_begin: int
    text_end: int
    start_sample: int
    end_sample: int


def words_of(text: bytes, timed: Any, count: int, sample_rate: int) -> List[Word]:
    """The library's vclone_word array as Words of the UTF-8 ``text``."""
    words = []
    for i in range(count):
        w = timed[i]
        words.append(Word(text[w.text_begin:w.text_end].decode("utf-8", errors="replace"),
                          w.start_sample / sample_rate, w.end_sample / sample_rate,
                          w.text_begin, w.text_end, w.start_sample, w.end_sample))
    return words
