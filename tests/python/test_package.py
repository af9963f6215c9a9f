"""The Python package over libvclone.so: the same samples as the C library and
the command line, voices both ways, streaming and stopping it, errors."""
import logging
import os
import shutil
import subprocess
import sys
import threading
import wave

import numpy as np
import pytest

import vclone
from fixtures import PYTHON, SOURCE_DIR, parse_wav, run_cli, write_reference

TEXT = "The quick brown fox jumps over the lazy dog."
FAST = {"max_codes": 8}


def as_pcm16(samples):
    """Samples as the C writers store them."""
    return (np.clip(samples, -1, 1) * np.float32(32767)).astype(np.int16)


def test_seeded_speak_equals_the_command_line(model, model_files, voice, tmp_path):
    voice_path = tmp_path / "v.vcv"
    voice.save(voice_path)
    samples = model.speak(TEXT, voice, seed=9, **FAST)
    assert samples.dtype == np.float32 and samples.ndim == 1 and samples.size > 0
    assert np.all(np.isfinite(samples))

    out = tmp_path / "cli.wav"
    run_cli("say", "--model", model_files[0], "--vocab", model_files[1], "--voice", voice_path,
            "--seed", "9", "--max-codes", "8", "--quiet", "--out", out, TEXT)
    np.testing.assert_array_equal(parse_wav(out.read_bytes()), as_pcm16(samples))

    again = model.speak(TEXT, voice, seed=9, **FAST)
    other = model.speak(TEXT, voice, seed=10, **FAST)
    np.testing.assert_array_equal(again, samples)
    assert not np.array_equal(other[:min(other.size, samples.size)],
                              samples[:min(other.size, samples.size)])


def test_words_are_the_command_lines_and_change_no_sample(model, model_files, voice, tmp_path):
    import json
    text = "Pay $5.50 at noon, ok?"
    samples, words = model.speak(text, voice, words=True, seed=9, **FAST)
    np.testing.assert_array_equal(samples, model.speak(text, voice, seed=9, **FAST))
    assert [w.word for w in words] == ["Pay", "$5.50", "at", "noon", "ok"]
    assert all(a.end <= b.start for a, b in zip(words, words[1:]))
    assert words[-1].end_sample <= samples.size
    voice_path = tmp_path / "v.vcv"
    voice.save(voice_path)
    out, timings = tmp_path / "cli.wav", tmp_path / "words.json"
    run_cli("say", "--model", model_files[0], "--vocab", model_files[1], "--voice", voice_path,
            "--seed", "9", "--max-codes", "8", "--quiet", "--out", out, "--words", timings, text)
    cli_words = json.loads(timings.read_text())
    assert [(w["word"], w["text_begin"], w["text_end"]) for w in cli_words] == \
        [(w.word, w.text_begin, w.text_end) for w in words]
    for mine, its in zip(words, cli_words):  # the command line rounds to the millisecond
        assert abs(mine.start - its["start"]) <= 5e-4 + 1e-9
        assert abs(mine.end - its["end"]) <= 5e-4 + 1e-9


def test_voices_travel_between_python_and_the_command_line(model, model_files, reference,
                                                           voice, tmp_path):
    from_python = tmp_path / "python.vcv"
    voice.save(from_python)
    assert run_cli("inspect", from_python).returncode == 0
    from_cli = tmp_path / "cli.vcv"
    run_cli("voice", "--model", model_files[0], "--vocab", model_files[1], "--ref", reference,
            "--out", from_cli, "--quiet")
    expected = model.speak(TEXT, voice, seed=4, **FAST)
    for path in (from_python, from_cli):
        with vclone.Voice.load(path) as loaded:
            np.testing.assert_array_equal(model.speak(TEXT, loaded, seed=4, **FAST), expected)


@pytest.fixture(scope="module")
def other_voice(model, tmp_path_factory):
    reference = write_reference(tmp_path_factory.mktemp("other") / "other.wav", seconds=2.5,
                                rate=16000)
    with model.voice(reference) as made:
        yield made


def test_mixed_voices_speak_as_the_command_line_mixes_them(model, model_files, voice,
                                                           other_voice, tmp_path):
    a, b = tmp_path / "a.vcv", tmp_path / "b.vcv"
    voice.save(a)
    other_voice.save(b)
    with vclone.Voice.mix([(voice, 2), (other_voice, np.float32(1))], model=model) as mixed:
        samples = model.speak(TEXT, mixed, seed=8, **FAST)
        mixed.save(tmp_path / "mixed.vcv")
    out = tmp_path / "cli.wav"
    run_cli("say", "--model", model_files[0], "--vocab", model_files[1], "--voice", f"{a}:2",
            "--voice", f"{b}:1", "--seed", "8", "--max-codes", "8", "--quiet", "--out", out, TEXT)
    np.testing.assert_array_equal(parse_wav(out.read_bytes()), as_pcm16(samples))
    with vclone.Voice.load(tmp_path / "mixed.vcv") as loaded:
        np.testing.assert_array_equal(model.speak(TEXT, loaded, seed=8, **FAST), samples)
    # Bare voices weigh 1, and a voice mixed with itself is that voice.
    with vclone.Voice.mix([voice, other_voice]) as even:
        assert not np.array_equal(model.speak(TEXT, even, seed=8, **FAST), samples)
    with vclone.Voice.mix([(voice, 0.25), voice]) as same:
        np.testing.assert_array_equal(model.speak(TEXT, same, seed=8, **FAST),
                                      model.speak(TEXT, voice, seed=8, **FAST))
    assert not voice.closed and not other_voice.closed


@pytest.mark.parametrize("items, model_given, error, message", [
    (lambda v: [], None, ValueError, "no voices"),
    (lambda v: iter(()), None, ValueError, "no voices"),
    (lambda v: [(v, 2), (v, 0)], None, ValueError, "weight 1 is 0"),
    (lambda v: [(v, -1)], None, ValueError, "weight 0 is -1"),
    (lambda v: [(v, float("nan"))], None, ValueError, "weight 0 is nan"),
    (lambda v: [(v, float("inf"))], None, ValueError, "weight 0 is inf"),
    (lambda v: [(v, 1e-50)], None, ValueError, "above zero"),  # zero as a float32
    (lambda v: [(v, 1e39)], None, ValueError, "above zero"),  # infinite as a float32
    (lambda v: [(v, True)], None, TypeError, "weight 0"),
    (lambda v: [(v, "2")], None, TypeError, "weight 0"),
    (lambda v: [v, "a.vcv"], None, TypeError, "item 1"),
    (lambda v: [(v,)], None, TypeError, "item 0"),
    (lambda v: [("a.vcv", 1)], None, TypeError, "item 0"),
    (lambda v: [v], "not a model", TypeError, "model"),
])
def test_mixing_refuses_what_the_library_would(voice, items, model_given, error, message):
    with pytest.raises(error, match=message):
        vclone.Voice.mix(items(voice), model=model_given)


def test_stream_concatenates_to_the_whole_call(model, voice):
    options = dict(seed=2, max_codes=40, stream_first_codes=8, stream_chunk_codes=16)
    whole = model.speak(TEXT, voice, **options)
    chunks = list(model.stream(TEXT, voice, **options))
    assert len(chunks) >= 2 and all(c.dtype == np.float32 and c.size for c in chunks)
    joined = np.concatenate(chunks)
    assert joined.size == whole.size
    # Each chunk is vocoded with enough neighbouring frames that its seams
    # match the whole call up to float rounding (about 3e-7 here); 1e-4 is
    # far below anything audible and far above rounding.
    assert np.abs(joined - whole).max() < 1e-4


def test_breaking_out_of_a_stream_stops_it(model, voice, caplog):
    caplog.set_level(logging.DEBUG, logger="vclone")
    chunks = dict(stream_first_codes=4, stream_chunk_codes=4)
    # The decoder logs its progress every 50 codes: a stream read to 60 codes shows it ...
    assert sum(c.size for c in model.stream(TEXT, voice, max_codes=60, **chunks)) > 0
    assert any("Generated 50/" in r.getMessage() for r in caplog.records)
    caplog.clear()
    # ... one left after its first chunk of 606 codes stops long before.
    for chunk in model.stream(TEXT, voice, max_codes=606, **chunks):
        break
    stopped_lines = [r.getMessage() for r in caplog.records]
    assert chunk.size > 0
    assert not any("Generated 50/" in line for line in stopped_lines), stopped_lines
    # The stream let go of the model: the same thread may call it at once.
    assert model.speak(TEXT, voice, **FAST).size > 0


def test_an_unfinished_stream_blocks_only_its_own_thread(model, voice):
    stream = model.stream(TEXT, voice, **FAST, stream_first_codes=4, stream_chunk_codes=4)
    next(stream)
    with pytest.raises(vclone.VcloneError, match="unfinished stream"):
        model.speak(TEXT, voice, **FAST)
    stream.close()
    results = []
    worker = threading.Thread(target=lambda: results.append(model.speak(TEXT, voice, **FAST)))
    worker.start()
    worker.join(timeout=300)
    assert results and results[0].size > 0


def test_errors_carry_the_library_message(model, model_files, voice, tmp_path):
    with pytest.raises(vclone.VcloneError, match="'xx'.* en "):
        model.speak(TEXT, voice, language="xx")
    with pytest.raises(vclone.VcloneError, match="temperature"):
        model.speak(TEXT, voice, temperature=0.0)
    with pytest.raises(vclone.VcloneError, match="top_p"):
        list(model.stream(TEXT, voice, top_p=float("nan")))
    with pytest.raises(vclone.VcloneError):
        model.speak("   ", voice)
    not_a_voice = tmp_path / "not_a.vcv"
    not_a_voice.write_bytes(b"PK\x03\x04 not really an archive")
    with pytest.raises(vclone.VcloneError, match="not_a.vcv"):
        vclone.Voice.load(not_a_voice)
    with pytest.raises(vclone.VcloneError, match="voice"):
        vclone.Voice.load(model_files[0])  # a weight archive is no voice
    with pytest.raises(vclone.VcloneError, match="missing.pt"):
        vclone.Model(tmp_path / "missing.pt", model_files[1])
    with pytest.raises(ValueError, match="precision"):
        vclone.Model(*model_files, precision="f16")


@pytest.mark.parametrize("options, error", [
    ({"temprature": 0.5}, TypeError),
    ({"reserved": 0}, TypeError),
    ({"top_k": 2.5}, TypeError),
    ({"top_k": 2**40}, ValueError),
    ({"seed": -1}, ValueError),
    ({"seed": "7"}, TypeError),
    ({"speed": "fast"}, TypeError),
])
def test_options_are_checked_by_name_and_type(model, voice, options, error):
    with pytest.raises(error):
        model.speak(TEXT, voice, **options)
    with pytest.raises(error):
        model.stream(TEXT, voice, **options)  # refused when called, not at the first chunk


def test_closed_objects_raise_instead_of_crashing(model_files, reference):
    model = vclone.Model(*model_files)
    voice = model.voice(reference)
    running = model.stream(TEXT, voice, max_codes=606, stream_first_codes=4, stream_chunk_codes=4)
    next(running)
    model.close()  # stops the stream; the model is released when it ends
    with pytest.raises(vclone.VcloneError, match="closed"):
        for _ in running:
            pass
    for use in (lambda: model.speak(TEXT, voice), lambda: model.voice(reference),
                lambda: model.stream(TEXT, voice), lambda: model.languages):
        with pytest.raises(vclone.VcloneError, match="model is closed"):
            use()
    model.close()
    voice.close()
    with pytest.raises(vclone.VcloneError, match="voice is closed"):
        voice.save(os.devnull)
    with pytest.raises(vclone.VcloneError, match="voice is closed"):
        vclone.Voice.mix([voice])


def test_log_lines_reach_the_vclone_logger(model, reference, caplog):
    caplog.set_level(logging.DEBUG, logger="vclone")
    with model.voice(reference):
        pass
    assert any(r.name == "vclone" and "[mel]" in r.getMessage() for r in caplog.records)


def test_write_wav_matches_the_c_writers(tmp_path):
    samples = np.array([0.0, 0.5, -0.5, 1.0, -1.0, 2.0, -3.0, np.nan, 1e-5, 0.99999], np.float32)
    path = tmp_path / "w.wav"
    vclone.write_wav(path, samples, 24000)
    with wave.open(str(path)) as written:
        assert (written.getnchannels(), written.getsampwidth(), written.getframerate()) == (1, 2, 24000)
        pcm = np.frombuffer(written.readframes(written.getnframes()), "<i2")
    assert pcm.tolist() == [0, 16383, -16383, 32767, -32767, 32767, -32767, 0, 0, 32766]
    with pytest.raises(ValueError):
        vclone.write_wav(path, np.zeros((2, 3), np.float32), 24000)


def test_module_say_writes_what_the_cli_writes(model_files, reference, tmp_path):
    common = ["--model", str(model_files[0]), "--vocab", str(model_files[1]), "--ref", str(reference),
              "--seed", "6", "--max-codes", "8", "--quiet"]
    run_cli("say", *common, "--out", tmp_path / "cli.wav", TEXT)
    subprocess.run([sys.executable, "-m", "vclone", "say", *common, "--out", str(tmp_path / "py.wav")],
                   input=TEXT.encode(), check=True, timeout=600)
    assert (tmp_path / "py.wav").read_bytes() == (tmp_path / "cli.wav").read_bytes()


def test_package_installs_offline_and_needs_numpy(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(SOURCE_DIR / "python", source, ignore=shutil.ignore_patterns("build", "*.egg-info"))
    target = tmp_path / "site"
    subprocess.run([PYTHON, "-m", "pip", "install", "-q", "--no-index", "--no-build-isolation",
                    "--no-deps", "--target", str(target), str(source)],
                   check=True, timeout=300, env={**os.environ, "PIP_ROOT_USER_ACTION": "ignore"})
    probe = "import vclone, sys; print(vclone.version(), vclone.__file__)"
    environment = {**os.environ, "PYTHONPATH": str(target)}
    installed = subprocess.run([PYTHON, "-c", probe], env=environment, check=True,
                               stdout=subprocess.PIPE, timeout=60).stdout.decode()
    assert installed.startswith(vclone.version()) and str(target) in installed
    blocked = "import sys; sys.modules['numpy'] = None; import vclone"
    result = subprocess.run([PYTHON, "-c", blocked], env=environment, stderr=subprocess.PIPE,
                            timeout=60)
    assert result.returncode != 0 and b"numpy" in result.stderr


def live_samples(model, voice, pieces, **options):
    """A seeded session fed the pieces, finished, its audio joined."""
    with model.session(voice, seed=21, max_codes=10, **options) as live:
        for piece in pieces:
            live.push(piece)
        assert live.finish() is True
        return np.concatenate(list(live.audio()))


def test_live_session_audio_does_not_depend_on_how_text_arrives(model, voice):
    text = "Good morning to you. Is it raining again? Not yet"
    whole = live_samples(model, voice, [text])
    assert whole.dtype == np.float32 and whole.size > 0
    words = text.split(" ")
    by_word = live_samples(model, voice, [w + " " for w in words[:-1]] + [words[-1]])
    by_char = live_samples(model, voice, list(text))
    np.testing.assert_array_equal(by_word, whole)
    np.testing.assert_array_equal(by_char, whole)


def test_live_session_reads_audio_on_another_thread_and_cancels(model, voice):
    import time
    with model.session(voice, seed=3, max_codes=600, stream_first_codes=4) as live:
        got = []

        def read():
            for chunk in live.audio():
                got.append(chunk)

        reader = threading.Thread(target=read)
        reader.start()
        live.push("A sentence long enough to be cut off while it speaks. ")
        # Barge-in: stop it once audio flows, then speak something else.
        deadline = time.monotonic() + 120
        while not got and time.monotonic() < deadline:
            time.sleep(0.01)
        assert got, "no audio within two minutes"
        assert live.speaking  # between its chunks
        live.cancel()
        assert not live.speaking
        live.push("Short. ")
        assert live.finish() is True
        assert not live.speaking
        reader.join(timeout=120)
        assert not reader.is_alive() and got
    with pytest.raises(vclone.VcloneError, match="closed"):
        live.push("After close.")
    with model.session(voice) as live, pytest.raises(ValueError, match="NUL"):
        live.push("a\0b")
    with pytest.raises(vclone.VcloneError, match="top_p"):
        model.session(voice, top_p=0)
