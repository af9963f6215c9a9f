"""The command-line program: main paths on the tiny random model, and
usage errors refused before the model is loaded."""
import json
import re
import subprocess

import numpy as np
import pytest

from fixtures import parse_wav, run_cli, write_reference

# Few codes keep each synthesis short; the random model never stops early.
FAST = ["--max-codes", "8"]
TEXT = "The quick brown fox jumps over the lazy dog."


def model_args(model_files):
    model, vocab = model_files
    return ["--model", model, "--vocab", vocab]


@pytest.fixture(scope="module")
def voice_file(model_files, reference, tmp_path_factory):
    path = tmp_path_factory.mktemp("voice") / "voice.vcv"
    run_cli("voice", *model_args(model_files), "--ref", reference, "--out", path, "--quiet")
    return path


def test_saved_voice_speaks_as_its_reference(model_files, reference, voice_file, tmp_path):
    from_ref, from_voice = tmp_path / "ref.wav", tmp_path / "voice.wav"
    loud = run_cli("say", *model_args(model_files), "--ref", reference, "--out", from_ref,
                   "--seed", "11", *FAST, TEXT)
    quiet = run_cli("say", *model_args(model_files), "--voice", voice_file, "--out", from_voice,
                    "--seed", "11", "--quiet", *FAST, TEXT)
    samples = parse_wav(from_ref.read_bytes())
    assert samples.size > 0 and np.abs(samples).max() > 0
    assert from_voice.read_bytes() == from_ref.read_bytes()
    # Without --quiet the library's lines and the program's own show; with it, none.
    assert b"Loading" in loud.stderr and b"wrote" in loud.stderr
    assert quiet.stderr == b""
    # A saved voice needs no reference work.
    assert b"[mel]" not in quiet.stderr


def test_seeds_repeat_and_differ(model_files, voice_file, tmp_path):
    outputs = {}
    for name, seed in (("a", "3"), ("b", "3"), ("c", "4")):
        outputs[name] = tmp_path / f"{name}.wav"
        run_cli("say", *model_args(model_files), "--voice", voice_file, "--out", outputs[name],
                "--seed", seed, "--quiet", *FAST, TEXT)
    assert outputs["a"].read_bytes() == outputs["b"].read_bytes()
    assert outputs["a"].read_bytes() != outputs["c"].read_bytes()


def test_stream_to_stdout_matches_the_file(model_files, voice_file, tmp_path):
    whole = tmp_path / "whole.wav"
    options = ["--voice", voice_file, "--seed", "5", "--quiet", "--max-codes", "40"]
    run_cli("say", *model_args(model_files), *options, "--out", whole, TEXT)
    streamed = run_cli("say", *model_args(model_files), *options, "--out", "-", TEXT)
    stream_samples = parse_wav(streamed.stdout, streamed=True).astype(np.int32)
    file_samples = parse_wav(whole.read_bytes()).astype(np.int32)
    assert stream_samples.size == file_samples.size
    # The chunked vocoder matches the whole call up to float rounding, which
    # may tip a sample across a 16-bit step, never more.
    assert np.abs(stream_samples - file_samples).max() <= 1
    assert streamed.stderr == b""


def ffmpeg_samples(path):
    """The file's audio as ffmpeg decodes it: 16-bit mono at 24 kHz."""
    result = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", str(path), "-f", "s16le",
                             "-ac", "1", "-ar", "24000", "-"], capture_output=True, check=True)
    return np.frombuffer(result.stdout, dtype="<i2").astype(np.int32)


def test_formats_by_extension_and_on_standard_output(model_files, voice_file, tmp_path):
    options = ["--voice", voice_file, "--seed", "5", "--quiet", "--max-codes", "20"]
    run_cli("say", *model_args(model_files), *options, "--out", tmp_path / "a.wav", TEXT)
    wav = parse_wav((tmp_path / "a.wav").read_bytes()).astype(np.int32)
    for name in ("a.flac", "a.mp3"):
        run_cli("say", *model_args(model_files), *options, "--out", tmp_path / name, TEXT)
        decoded = ffmpeg_samples(tmp_path / name)
        # MP3 files carry their encoder delay and padding, so both decode to the length.
        assert decoded.size == wav.size, name
        if name.endswith(".flac"):
            assert np.array_equal(decoded, wav)
    streamed = run_cli("say", *model_args(model_files), *options, "--format", "opus", "--out", "-", TEXT)
    assert streamed.stdout[:4] == b"OggS"
    (tmp_path / "s.opus").write_bytes(streamed.stdout)
    assert ffmpeg_samples(tmp_path / "s.opus").size == wav.size  # the last Ogg page is there


def test_long_text_from_stdin_is_spoken_whole(model_files, voice_file, tmp_path):
    sentence = "This sentence is one of many that make a text too long for a single piece. "
    text = sentence * 12  # about 900 characters: several pieces
    out = tmp_path / "long.wav"
    run_cli("say", *model_args(model_files), "--voice", voice_file, "--out", out, "--quiet",
            "--max-codes", "4", "--pause", "1", "--seed", "1", input=text)
    # Each piece makes at most 4 codes (well under a second); only the pauses
    # of at least two pieces make more than a second.
    assert parse_wav(out.read_bytes()).size > 24000

    unsplit = run_cli("say", *model_args(model_files), "--voice", voice_file, "--out", out,
                      "--quiet", "--no-split", *FAST, input=text * 3, check=False)
    assert unsplit.returncode == 1
    assert b"too long" in unsplit.stderr.lower()


def live_say(model_files, voice_file, out, pieces, delay=0.0):
    """`vclone say --live` with standard input written in pieces, a pause
    after each, as a language model writes; returns the finished process."""
    import time
    from fixtures import CLI
    process = subprocess.Popen(
        [CLI, "say", "--live", *map(str, model_args(model_files)), "--voice", str(voice_file),
         "--seed", "7", "--quiet", "--max-codes", "12", "--out", str(out)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    for piece in pieces:
        process.stdin.write(piece)
        process.stdin.flush()
        time.sleep(delay)
    process.stdin.close()
    stdout, stderr = process.stdout.read(), process.stderr.read()
    process.wait(timeout=600)
    assert process.returncode == 0, stderr.decode(errors="replace")
    return stdout


def test_live_speech_does_not_depend_on_how_the_text_arrives(model_files, voice_file, tmp_path):
    text = "First sentence here. And the second one! Then a third, unfinished".encode()
    whole = live_say(model_files, voice_file, "-", [text])
    words = text.split(b" ")
    by_word = live_say(model_files, voice_file, "-",
                       [word + b" " for word in words[:-1]] + [words[-1]], delay=0.02)
    samples = parse_wav(whole, streamed=True)
    # Three sentences of at most 12 codes each, joined by two pauses of 0.2 s.
    assert samples.size > 2 * 0.2 * 24000
    assert by_word == whole
    # --out FILE holds the same audio as the stream.
    live_say(model_files, voice_file, tmp_path / "live.wav", [text])
    assert np.array_equal(parse_wav((tmp_path / "live.wav").read_bytes()), samples)


def test_words_and_captions_from_every_kind_of_say(model_files, voice_file, tmp_path):
    """--words and --captions: the same words for a file, a stream and a live
    session, each the text's own bytes, in order and inside the audio; the
    captions as WebVTT and, for .srt, SubRip."""
    import json
    text = "Pay $5.50 at noon. Then we go home."
    options = [*model_args(model_files), "--voice", voice_file, "--seed", "9", "--quiet",
               "--max-codes", "12"]
    file_words, stream_words = tmp_path / "file.json", tmp_path / "stream.json"
    vtt, srt = tmp_path / "c.vtt", tmp_path / "c.srt"
    run_cli("say", *options, "--out", tmp_path / "a.wav", "--words", file_words,
            "--captions", vtt, text)
    run_cli("say", *options, "--out", "-", "--words", stream_words, "--captions", srt, text)
    words = json.loads(file_words.read_text())
    assert [w["word"] for w in words] == ["Pay", "$5.50", "at", "noon", "Then", "we", "go", "home"]
    seconds = parse_wav((tmp_path / "a.wav").read_bytes()).size / 24000
    encoded = text.encode()
    end = 0.0
    for w in words:
        assert encoded[w["text_begin"]:w["text_end"]].decode() == w["word"]
        assert end <= w["start"] <= w["end"] <= seconds + 1e-3
        end = w["end"]
    assert json.loads(stream_words.read_text()) == words
    assert vtt.read_text().startswith("WEBVTT\n\n00:00:")
    cues = srt.read_text().strip().split("\n\n")
    assert cues[0].startswith("1\n00:00:") and " --> " in cues[0]
    assert " ".join(c.split("\n", 2)[2] for c in cues) == " ".join(w["word"] for w in words)
    # A live session's words are the same: one sentence at a time.
    live_words = tmp_path / "live.json"
    process = subprocess.run(
        [__import__("fixtures").CLI, "say", "--live", *map(str, options), "--out",
         str(tmp_path / "live.wav"), "--words", str(live_words)],
        input=encoded, capture_output=True, timeout=600)
    assert process.returncode == 0, process.stderr.decode(errors="replace")
    assert [w["word"] for w in json.loads(live_words.read_text())] == [w["word"] for w in words]


def test_voices_mix_by_the_weights_after_their_names(model_files, reference, voice_file,
                                                    tmp_path):
    other = tmp_path / "other.vcv"
    run_cli("voice", *model_args(model_files), "--ref",
            write_reference(tmp_path / "other.wav", seconds=2.5, rate=16000), "--out", other,
            "--quiet")
    # A ':' inside a file name is part of the name unless a number follows the last one.
    odd = tmp_path / "take:2.vcv"
    odd.write_bytes(voice_file.read_bytes())

    def say(*voices):
        out = tmp_path / "out.wav"
        run_cli("say", *model_args(model_files), *[a for v in voices for a in ("--voice", v)],
                "--out", out, "--seed", "6", "--quiet", *FAST, TEXT)
        return out.read_bytes()

    two_to_one = say(f"{voice_file}:2", f"{other}:1")
    assert two_to_one == say(f"{odd}:4", f"{other}:2"), "only the weights' ratio counts"
    assert two_to_one != say(voice_file, other), "a missing weight is 1"
    assert two_to_one != say(f"{voice_file}:1", f"{other}:2")
    assert say(odd) == say(voice_file)

    # `vclone voice` writes the same mix as a file.
    mixed = tmp_path / "mixed.vcv"
    run_cli("voice", *model_args(model_files), "--voice", f"{voice_file}:2", "--voice",
            f"{other}:1", "--out", mixed, "--quiet")
    assert say(mixed) == two_to_one


def test_languages_lists_the_vocabulary_codes(model_files):
    result = run_cli("languages", "--vocab", model_files[1])
    codes = result.stdout.decode().split()
    assert "en" in codes and len(codes) == len(set(codes))


def test_inspect_counts_lists_tensors_and_prints_a_models_shape(model_files, voice_file):
    for archive, is_model in ((model_files[0], True), (voice_file, False)):
        summary = run_cli("inspect", archive).stdout.decode().splitlines()
        n = int(re.search(r": (\d+) tensors", summary[0]).group(1))
        lines = summary[1:]
        shape = dict(line.split(": ") for line in lines)
        heads = json.loads(shape.pop("alignment_heads", "[]"))
        shape = {name: int(value) for name, value in shape.items()}
        listed = run_cli("inspect", archive, "--list").stdout.decode().splitlines()
        assert n > 0 and len(listed) == 1 + len(lines) + n
        tensors = listed[1 + len(lines):]
        assert all(re.fullmatch(r"\S+ \[[\d, ]*\]", line) for line in tensors), tensors[:3]
        if not is_model:
            assert shape == {}  # a voice file has no model shape
            continue
        # The sizes agree with the tensors that fix them.
        sizes = {line.split(" [")[0]: line.split(" [")[1].rstrip("]") for line in tensors}
        layers = sum(1 for name in sizes if re.fullmatch(r"gpt\.gpt\.h\.\d+\.ln_1\.weight", name))
        assert shape["layers"] == layers
        assert sizes["gpt.text_embedding.weight"] == f"{shape['text_vocab']}, {shape['width']}"
        assert shape["width"] % shape["heads"] == 0
        assert (shape["text_start"], shape["text_stop"]) == (261, 0)
        # Without a list in the record: every head of the last four layers.
        first = max(0, layers - 4)
        assert heads == [[layer, head] for layer in range(first, layers)
                         for head in range(shape["heads"])]
    assert run_cli("inspect", model_files[1], check=False).returncode == 1  # JSON is no archive


def test_version_and_help(model_files):
    version = run_cli("--version").stdout.decode().strip()
    assert re.fullmatch(r"\d+\.\d+\.\d+", version)
    for command in ([], ["say"], ["voice"], ["languages"], ["inspect"], ["serve"]):
        result = run_cli(*command, "--help")
        assert b"--help" in result.stdout and result.stderr == b""
    say_help = run_cli("say", "--help").stdout
    assert b"--max-codes" in say_help
    # Ranges and defaults are the library's.
    assert b"[0.25, 4]; 1" in say_help and b"(0, 10]; 0.75" in say_help


def usage_cases(model, vocab, reference, voice, tmp):
    say = ["say", "--model", model, "--vocab", vocab, "--out", tmp / "out.wav"]
    with_ref = say + ["--ref", reference]
    a_file = tmp / "a_file"
    a_file.write_text("x")
    return [
        # (arguments, standard input, words the message must name)
        (with_ref + ["--seed", "-1", TEXT], None, "--seed"),
        (with_ref + ["--seed", "abc", TEXT], None, "--seed"),
        (with_ref + ["--seed", "18446744073709551615", TEXT], None, "--seed"),
        (with_ref + ["--threads", "999", TEXT], None, "--threads"),
        (with_ref + ["--threads", "1.5", TEXT], None, "--threads"),
        (with_ref + ["--temperature", "inf", TEXT], None, "--temperature"),
        (with_ref + ["--temperature", "nan", TEXT], None, "--temperature"),
        (with_ref + ["--temperature", "0", TEXT], None, "--temperature"),
        (with_ref + ["--top-k", "1027", TEXT], None, "--top-k"),
        (with_ref + ["--top-p", "1.01", TEXT], None, "--top-p"),
        (with_ref + ["--repetition-penalty", "0.5", TEXT], None, "--repetition-penalty"),
        (with_ref + ["--speed", "5", TEXT], None, "--speed"),
        (with_ref + ["--max-codes", "3", TEXT], None, "--max-codes"),
        (with_ref + ["--max-codes", "607", TEXT], None, "--max-codes"),
        (with_ref + ["--pause", "-0.1", TEXT], None, "--pause"),
        (with_ref + ["--live", TEXT], None, "--live"),
        (with_ref + ["--precision", "f16", TEXT], None, "--precision"),
        (with_ref + ["--language", "xx", TEXT], None, "xx"),
        (with_ref + ["--language", "en-US", TEXT], None, "en-US"),
        (with_ref + ["   \n"], None, "empty"),
        (with_ref, "", "empty"),
        (with_ref + ["--tempature", "0.5", TEXT], None, "--tempature"),
        (say + ["--ref", tmp / "missing.wav", TEXT], None, "missing.wav"),
        (say + ["--voice", tmp / "missing.vcv", TEXT], None, "missing.vcv"),
        (say + ["--ref", reference, "--voice", voice, TEXT], None, "--voice"),
        # Weights of a mix: a number after the last ':', above zero and within a float's range.
        (say + ["--voice", f"{voice}:2", "--voice", f"{voice}:0", TEXT], None, "above zero"),
        (say + ["--voice", f"{voice}:-1", TEXT], None, "above zero"),
        (say + ["--voice", f"{voice}:1e-50", "--voice", voice, TEXT], None, "above zero"),
        (say + ["--voice", f"{voice}:1e39", "--voice", voice, TEXT], None, "above zero"),
        (say + ["--voice", f"{voice}:2", "--voice", f"{tmp}/missing.vcv:1", TEXT], None,
         "missing.vcv"),
        (say + ["--voice", f"{voice}:two", TEXT], None, f"{voice}:two"),
        (["voice", "--model", model, "--vocab", vocab, "--out", tmp / "v.vcv"], None, "--ref"),
        (["voice", "--model", model, "--vocab", vocab, "--ref", reference, "--voice", voice,
          "--out", tmp / "v.vcv"], None, "--voice"),
        (["voice", "--model", model, "--vocab", vocab, "--voice", f"{voice}:0", "--voice", voice,
          "--out", tmp / "v.vcv"], None, "above zero"),
        (say + [TEXT], None, "--ref"),
        (["say", "--model", tmp / "missing.pt", "--vocab", vocab, "--ref", reference,
          "--out", tmp / "o.wav", TEXT], None, "missing.pt"),
        (["say", "--model", model, "--vocab", tmp / "missing.json", "--ref", reference,
          "--out", tmp / "o.wav", TEXT], None, "missing.json"),
        (["say", "--model", model, "--vocab", vocab, "--ref", reference,
          "--out", tmp / "no_such_folder" / "o.wav", TEXT], None, "no_such_folder"),
        (["say", "--model", model, "--vocab", vocab, "--ref", reference,
          "--out", a_file / "o.wav", TEXT], None, "not a folder"),
        (["say", "--model", model, "--vocab", vocab, "--ref", reference, "--out", tmp, TEXT],
         None, "--out"),
        (["say", "--vocab", vocab, "--ref", reference, "--out", tmp / "o.wav", TEXT], None, "--model"),
        (["say", "--model", model, "--vocab", vocab, "--ref", reference, "--out", tmp / "o.mp4", TEXT],
         None, "o.mp4"),
        (with_ref + ["--format", "ogg", TEXT], None, "--format"),
        (["voice", "--model", model, "--vocab", vocab, "--ref", reference, "--out",
          tmp / "no_such_folder" / "v.vcv"], None, "no_such_folder"),
        (["voice", "--model", model, "--vocab", vocab, "--ref", reference, "--threads", "-2",
          "--out", tmp / "v.vcv"], None, "--threads"),
        (["prepare", "--model", model, "--out", tmp / "m.vcm"], None, "--vocab"),
        (["prepare", "--model", model, "--vocab", vocab, "--precision", "f16", "--out",
          tmp / "m.vcm"], None, "--precision"),
        (["prepare", "--model", model, "--vocab", vocab, "--out", tmp / "no_such_folder" / "m.vcm"],
         None, "no_such_folder"),
        (["prepare", "--verify", tmp / "missing.vcm"], None, "missing.vcm"),
        (["prepare", "--verify", voice, "--out", tmp / "m.vcm"], None, "--verify"),
        # Only a prepared model may go without --vocab.
        (["say", "--model", model, "--ref", reference, "--out", tmp / "o.wav", TEXT], None, "--vocab"),
        (["sya", "--model", model], None, "sya"),
        ([], None, "subcommand"),
    ]


def test_usage_errors_are_refused_before_loading(model_files, reference, voice_file, tmp_path):
    failures = []
    for arguments, stdin, named in usage_cases(*model_files, reference, voice_file, tmp_path):
        result = run_cli(*arguments, input=stdin, check=False)
        error = result.stderr.decode(errors="replace")
        if result.returncode != 2 or named not in error or "Loading" in error or result.stdout:
            failures.append(f"{[str(a) for a in arguments]} -> {result.returncode}: {error!r}")
    assert not failures, "\n".join(failures)


def test_failures_after_the_checks_name_the_cause(model_files, reference, tmp_path):
    not_a_wav = tmp_path / "not_a.wav"
    not_a_wav.write_bytes(b"this is no recording")
    result = run_cli("say", *model_args(model_files), "--ref", not_a_wav, "--out",
                     tmp_path / "o.wav", *FAST, TEXT, check=False)
    assert result.returncode == 1 and b"not_a.wav" in result.stderr
    assert not (tmp_path / "o.wav").exists()

    # Verification names a file that is not a prepared model, without reading it whole.
    result = run_cli("prepare", "--verify", model_files[0], check=False)
    assert result.returncode == 1 and b"not a prepared model" in result.stderr

    # A weight archive is not a voice: refused without loading the model.
    result = run_cli("say", *model_args(model_files), "--voice", model_files[0], "--out",
                     tmp_path / "o.wav", TEXT, check=False)
    assert result.returncode == 1 and b"voice" in result.stderr and b"Loading" not in result.stderr
