#!/usr/bin/python3
"""Writes the hand-made seed inputs of the fuzz targets to tests/fuzz/corpus/.

usage: make_corpus.py [PREPARED_MODEL]

PREPARED_MODEL: a prepared model of the tiny random model (vclone prepare);
the prepared_model seeds are cut from it (its shape and a few small tensors,
a few KB), and left alone without it.

Each file is small and shows one feature of its format, so the fuzzer starts
from every branch that a well-formed input reaches. The files are committed;
rerun this only to change the seeds.

The wav target's seeds in other formats (24-bit, float and EXTENSIBLE WAV,
FLAC, Ogg Vorbis and Opus, MP3, AIFF: the files with an extension) were
written once with libsndfile, 300 to 1152 frames of a sine at 8 kHz; this
script leaves them alone.
"""
import json
import math
import os
import shutil
import struct
import sys

import torch

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))
from vclone_archive import write_archive  # noqa: E402

CORPUS = os.path.join(HERE, "corpus")


def put(target, name, data):
    os.makedirs(os.path.join(CORPUS, target), exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(CORPUS, target, name), "wb") as f:
        f.write(data)


def chunk(chunk_id, body, pad=True):
    data = chunk_id + struct.pack("<I", len(body)) + body
    return data + b"\0" if pad and len(body) % 2 else data


def fmt(channels=1, rate=22050, bits=16, tag=1, extra=b""):
    align = channels * bits // 8
    body = struct.pack("<HHIIHH", tag, channels, rate, rate * align, align, bits) + extra
    return chunk(b"fmt ", body)


def riff(*chunks):
    body = b"WAVE" + b"".join(chunks)
    return b"RIFF" + struct.pack("<I", len(body)) + body


def samples(*values):
    return struct.pack("<%dh" % len(values), *values)


def wav_seeds():
    put("wav", "mono", riff(fmt(), chunk(b"data", samples(0, 16384, -32768, 32767))))
    put("wav", "stereo_48k", riff(fmt(2, 48000), chunk(b"data", samples(1, -1, 2, -2))))
    put("wav", "list_before_data",
        riff(fmt(), chunk(b"LIST", b"INFOISFT\x05\0\0\0test\0"), chunk(b"data", samples(7, 8))))
    put("wav", "fmt_extension", riff(fmt(extra=b"\0\0"), chunk(b"data", samples(3))))
    put("wav", "odd_chunk_padded",
        riff(fmt(), chunk(b"junk", b"abc"), chunk(b"data", samples(1, 2, 3))))
    put("wav", "odd_chunk_unpadded",
        riff(fmt(), chunk(b"junk", b"abc", pad=False), chunk(b"data", samples(1, 2))))
    put("wav", "float_format", riff(fmt(bits=32, tag=3), chunk(b"data", b"\0\0\x80\x3f")))
    put("wav", "two_data_chunks",
        riff(fmt(), chunk(b"data", samples(1)), chunk(b"data", samples(5, 6))))
    put("wav", "huge_data_size", riff(fmt()) + b"data\xff\xff\xff\x7f" + samples(1, 2))


def archive_seeds(scratch):
    def archive(name, tensors, **options):
        path = os.path.join(scratch, name)
        write_archive(path, tensors, **options)
        with open(path, "rb") as f:
            put("archive", name, f.read())

    archive("two_records", {"mel_stats": torch.arange(4.0), "w": torch.ones(2, 3)})
    archive("shared_record", {"a": torch.arange(3.0), "b": torch.tensor(2.0)},
            shared_record=True)
    path = os.path.join(scratch, "no_manifest")
    writer = torch._C.PyTorchFileWriter(path)
    writer.write_record("data/0", b"\0" * 8, 8)
    writer.write_end_of_file()
    with open(path, "rb") as f:
        put("archive", "no_manifest", f.read())


def manifest_seeds():
    def entry(key, offset, shape, numel):
        return {"storage_key": key, "offset": offset, "shape": shape,
                "stride": [], "numel": numel}

    put("manifest_text", "entries", json.dumps({
        "mel_stats": entry("0", 0, [4], 4),
        "grid": entry("0", 4, [2, 3], 6),
        "scalar": entry("1", 0, [], 1),
    }))
    put("manifest_text", "bad_entries", json.dumps({
        "past_end": entry("0", 60, [8], 8),
        "wrong_numel": entry("0", 0, [2, 2], 5),
        "negative": entry("0", -4, [-1], -1),
        "huge": entry("0", 0, [1 << 40, 1 << 40], 0),
        "odd": entry("odd", 0, [1], 1),
        "empty": entry("empty", 0, [0], 0),
        "missing": entry("nowhere", 0, [1], 1),
    }))
    put("manifest_text", "fields_in_any_order",
        '{"x": {"numel": 2, "shape": [2], "offset": 1, "storage_key": "0"}}')
    put("manifest_text", "bad_number", '{"x": {"storage_key": "0", "offset": -, "numel": 1}}')
    put("manifest_text", "nested", '{"outer": {"inner": {"storage_key": "0"}, "numel": 1}')


def vocabulary_seeds():
    vocab = {"[STOP]": 0, "[UNK]": 1, "[SPACE]": 2, "[en]": 3, "[zh-cn]": 4,
             "h": 5, "e": 6, "l": 7, "o": 8, "he": 9, "ll": 10, "hell": 11, "hello": 12,
             "\u00fc": 13, "\u4e16": 14}
    merges = ["h e", "l l", "he ll", "hell o"]
    put("vocabulary", "small", json.dumps(
        {"version": "1.0", "model": {"type": "BPE", "vocab": vocab, "merges": merges}},
        ensure_ascii=False, indent=1))
    put("vocabulary", "pair_merges", json.dumps(
        {"model": {"vocab": {"a": 1, "b": 2}, "merges": [["a", "b"], "a  b"]}}))
    put("vocabulary", "escapes_and_nesting",
        '{"model": {"vocab": {"\\"q": 5, "x": {"y": 1}, "z": -3}, "merges": []}}')
    put("vocabulary", "bad_id", '{"model": {"vocab": {"a": 99999999999}, "merges": []}}')


def encode_text_seeds():
    put("encode_text", "hello", "  Hello   HELLO ")
    put("encode_text", "brackets", "[en] [SPACE]]] [unknown [ [")
    put("encode_text", "utf8", "Gr\u00fc\u00dfe \u4e16\u754c \U0001f3b5 \u00fcb")
    put("encode_text", "broken_utf8", b"\xff\xfe\xc3 x \xe2\x82 \x80\xf0\x9f")
    put("encode_text", "language_prefix", b"zh\0hello world")
    put("encode_text", "runs", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\t\r\n aaaa")


# The normaliser's and SSML reader's first byte picks the language, in the
# order of the language tables, then a language without rules.
LANGUAGES = ["en", "es", "fr", "de", "it", "pt", "pl", "tr", "ru", "nl", "cs", "ar", "zh-cn",
             "ja", "hu", "ko", "hi", "xx"]


def in_language(language, text):
    return bytes([LANGUAGES.index(language)]) + text.encode()


def normalizer_seeds():
    put("normalizer", "english_kinds", in_language(
        "en", "On 3/4/2021 at 10:30 pm Dr. Smith paid $1,234.50 for 12 kg, call 555-0134, "
              "Henry VIII, the 21st, 3.5%, 1990s."))
    put("normalizer", "german_genders", in_language(
        "de", "Am 3. Oktober 1990 kostete es 5,50 € und 1.234.567 Einwohner, 2 km."))
    put("normalizer", "russian_cases", in_language(
        "ru", "В 2021 году 21 рубль, 3-го мая, 5 кг и 1 000 000 человек."))
    put("normalizer", "french_ordinals", in_language("fr", "Le 1er mai, la 2e fois, 75,5 %."))
    put("normalizer", "chinese", in_language("zh-cn", "2023年5月3日 下午3:15 花了 ¥12.50"))
    put("normalizer", "japanese", in_language("ja", "2023年5月3日 15時30分 1234円"))
    put("normalizer", "arabic_digits", in_language("ar", "في عام ٢٠٢١ دفع 15 دولارا"))
    put("normalizer", "long_numbers", in_language(
        "pl", "123456789012345678901234567890 -0.000001 1e10 99.999.999,99 zł"))
    put("normalizer", "no_rules", in_language("xx", "Keep 12 as written."))
    put("normalizer", "broken_utf8", bytes([3]) + b"12 \xff\xfe 3,5 \xe2\x82 \xc3")


def ssml_seeds():
    put("ssml", "every_element", in_language(
        "en", '<speak>Pay $5 now.<break time="750ms"/><prosody rate="slow">Slowly '
              '<say-as interpret-as="characters">AB</say-as>.</prosody>'
              '<lang xml:lang="de-DE">Am 3. Mai.</lang><sub alias="World Wide Web">WWW</sub>'
              '<p>One.</p><s>Two <emphasis>words</emphasis>.</s>'
              '<break strength="strong"/></speak>'))
    put("ssml", "say_as_kinds", in_language(
        "de", '<speak><say-as interpret-as="date" format="dmy">03.05.2021</say-as> '
              '<say-as interpret-as="ordinal">3</say-as> <say-as interpret-as="time">10:30'
              '</say-as> <say-as interpret-as="telephone">+49 30 123456</say-as> '
              '<say-as interpret-as="digits">2024</say-as> <say-as interpret-as="cardinal">'
              '-12</say-as></speak>'))
    put("ssml", "rates_and_nesting", in_language(
        "fr", '<speak><prosody rate="80%"><prosody rate="+25%"><prosody rate="x-fast">'
              '<lang xml:lang="ja">3時</lang></prosody></prosody></prosody>'
              '<break time="2s"/><break time="30s"/></speak>'))
    put("ssml", "entity", in_language(
        "en", '<!DOCTYPE speak [<!ENTITY x SYSTEM "file:///etc/passwd"><!ENTITY y "why">]>'
              '<speak>&x; &y; &amp;</speak>'))
    put("ssml", "malformed", in_language("ru", "<speak>Привет <s>мир</speak><break"))
    put("ssml", "wrong_root", in_language("en", "<voice>Hi</voice>"))


def fnv1a(data, value=0xcbf29ce484222325):
    for byte in data:
        value = ((value ^ byte) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return value


def voice_seeds(scratch):
    def voice(name, tensors, marker):
        path = os.path.join(scratch, name)
        write_archive(path, tensors, records={"voice.json": json.dumps(marker).encode()})
        with open(path, "rb") as f:
            put("voice_file", name, f.read())

    latents = torch.linspace(-1, 1, 4 * 3).reshape(1, 4, 3)
    speaker = torch.linspace(0, 1, 5).reshape(1, 5, 1)
    digest = fnv1a(struct.pack("<3q", *latents.shape) + latents.numpy().tobytes())
    tensors = {"cond_latents": latents, "speaker_embedding": speaker}
    marker = {"kind": "vclone-voice", "format_version": 1}
    voice("with_digest", tensors, dict(marker, digest="%016x" % digest))
    voice("without_digest", tensors, marker)
    voice("wrong_digest", tensors, dict(marker, digest="0123456789abcdef"))
    voice("later_format", tensors, dict(marker, format_version=2))
    voice("not_finite", {"cond_latents": torch.full((1, 2, 2), math.nan),
                         "speaker_embedding": speaker}, marker)
    voice("wrong_shape", {"cond_latents": torch.ones(4, 3), "speaker_embedding": speaker}, marker)


# The prepared file's header: magic, format version, precision, tensor count,
# reserved, then the table's, vocabulary's and data's places, the file's
# size and the checksum.
HEADER = struct.Struct("<8sIIII7Q")
ALIGNMENT = 64


def read_prepared(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = HEADER.unpack_from(data)
    precision, count, table_offset, table_bytes, vocab_offset, vocab_bytes = (
        fields[2], fields[3], fields[5], fields[6], fields[7], fields[8])
    entries, at = [], table_offset
    for _ in range(count):
        (length,) = struct.unpack_from("<H", data, at)
        name = data[at + 2:at + 2 + length].decode()
        at += 2 + length
        kind, dims = struct.unpack_from("<BB", data, at)
        at += 2
        shape = list(struct.unpack_from("<%dq" % dims, data, at))
        at += 8 * dims
        offset, size, _ = struct.unpack_from("<3Q", data, at)
        at += 24
        entries.append((name, kind, shape, data[offset:offset + size]))
    return precision, entries, data[vocab_offset:vocab_offset + vocab_bytes]


def fnv1a_words(data):
    value, whole = 0xcbf29ce484222325, len(data) // 8 * 8
    for (word,) in struct.iter_unpack("<Q", data[:whole]):
        value = ((value ^ word) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return fnv1a(data[whole:], value)


def write_prepared(precision, entries, vocabulary):
    def round_up(value):
        return (value + ALIGNMENT - 1) // ALIGNMENT * ALIGNMENT

    def table(offsets):
        out = b""
        for (name, kind, shape, data), offset in zip(entries, offsets):
            out += struct.pack("<H", len(name)) + name.encode() + struct.pack("<BB", kind, len(shape))
            out += struct.pack("<%dq" % len(shape), *shape)
            out += struct.pack("<3Q", offset, len(data), fnv1a_words(data))
        return out

    table_bytes = len(table([0] * len(entries)))
    vocab_offset = HEADER.size + table_bytes
    data_offset = round_up(vocab_offset + len(vocabulary))
    offsets, position = [], data_offset
    for entry in entries:
        offsets.append(position)
        position = round_up(position + len(entry[3]))
    encoded = table(offsets)
    header = HEADER.pack(b"VCLONEPM", 1, precision, len(entries), 0, HEADER.size, table_bytes,
                         vocab_offset, len(vocabulary), data_offset, position, 0)
    checksum = fnv1a(header[:HEADER.size - 8] + encoded + vocabulary)
    out = bytearray(header[:HEADER.size - 8] + struct.pack("<Q", checksum) + encoded + vocabulary)
    out += bytes(data_offset - len(out))
    for (_, _, _, data), offset in zip(entries, offsets):
        out += bytes(offset - len(out)) + data
    out += bytes(position - len(out))
    return bytes(out)


def prepared_seeds(path):
    precision, entries, _ = read_prepared(path)
    named = {entry[0]: entry for entry in entries}
    vocabulary = json.dumps({"model": {"vocab": {"[STOP]": 0, "[UNK]": 1, "[SPACE]": 2,
                                                 "[en]": 3, "a": 4, "b": 5},
                                       "merges": ["a b"]}}).encode()
    # The shape and the statistics: the file reads, the modules are built at
    # its shape, and binding names what is missing.
    put("prepared_model", "shape_and_stats",
        write_prepared(precision, [named["model_shape"], named["mel_stats"]], vocabulary))
    # Small tensors of every stored type the file has, beside the shape.
    smallest = {}
    for entry in entries:
        if entry[1] not in smallest or len(entry[3]) < len(smallest[entry[1]][3]):
            smallest[entry[1]] = entry
    chosen = [named["model_shape"]] + [e for e in smallest.values() if e[0] != "model_shape"]
    put("prepared_model", "each_type", write_prepared(precision, chosen, vocabulary))
    # No shape: a file of the trained model's sizes, which this one cannot fill.
    put("prepared_model", "without_shape", write_prepared(precision, [named["mel_stats"]], b"{}"))


def main():
    scratch = os.path.join(CORPUS, ".scratch")
    os.makedirs(scratch, exist_ok=True)
    try:
        wav_seeds()
        archive_seeds(scratch)
        manifest_seeds()
        vocabulary_seeds()
        encode_text_seeds()
        normalizer_seeds()
        ssml_seeds()
        voice_seeds(scratch)
        if len(sys.argv) > 1:
            prepared_seeds(sys.argv[1])
    finally:
        shutil.rmtree(scratch)


if __name__ == "__main__":
    main()
