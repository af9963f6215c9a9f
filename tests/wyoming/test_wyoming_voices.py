"""The voices of `vclone wyoming`: kept loaded between requests, read again
when their file changes, and mixes of them named as "ref(2)+alto(1)". One
server with a voices folder of its own."""
import os
import shutil

import numpy as np
import pytest

import server_harness
from wyoming_client import Client

TEXT = "Hello there."


@pytest.fixture(scope="module")
def server(paths, tmp_path_factory):
    voices = str(tmp_path_factory.mktemp("voices"))
    server_harness.make_voices(paths, voices, [])
    shutil.copy(os.path.join(voices, "ref.vcv"), os.path.join(voices, "spare.vcv"))
    running = server_harness.Server("wyoming", paths, voices, ["--default-voice", "ref"])
    running.voices_dir = voices
    yield running
    assert running.stop() == 0


def speak(server, name=None):
    with Client(server.port) as client:
        return client.synthesize(TEXT, None if name is None else {"name": name})[2]


def loads(server, key):
    return sum(1 for line in list(server.log) if line.endswith(f"voice {key} loaded"))


def test_a_voice_is_read_once_for_many_requests(server):
    first = speak(server, "ref")
    assert speak(server, "ref") == first
    assert speak(server) == first  # the default voice
    assert loads(server, "ref") == 1


def test_a_changed_voice_file_is_read_again(server):
    ref, alto = speak(server, "ref"), speak(server, "alto")
    assert speak(server, "spare") == ref
    # Replaced (as `vclone voice --out` or a copy would) by another voice.
    path = os.path.join(server.voices_dir, "spare.vcv")
    shutil.copy(os.path.join(server.voices_dir, "alto.vcv"), path + ".new")
    os.replace(path + ".new", path)
    assert speak(server, "spare") == alto
    assert server.wait_for_log("voice spare reloaded", timeout=10)


def test_a_mix_is_spoken_and_kept_under_its_normalised_name(server):
    ref, alto = speak(server, "ref"), speak(server, "alto")
    mixed = speak(server, "ref(2)+alto(1)")
    assert len(mixed) == len(ref) and mixed not in (ref, alto)
    assert np.count_nonzero(np.frombuffer(mixed, dtype="<i2")) > len(mixed) // 4
    assert speak(server, "alto(0.5) + ref(1)") == mixed
    assert loads(server, "alto(0.333333)+ref(0.666667)") == 1


@pytest.mark.parametrize("name,code", [
    ("ref(0)+alto", "bad-voice"),
    ("ref(x)+alto", "bad-voice"),
    ("ref+ref", "bad-voice"),
    ("+".join(f"v{i}" for i in range(9)), "bad-voice"),
    ("ref+nobody", "unknown-voice"),
])
def test_bad_mixes_are_refused_and_the_connection_stays(server, name, code):
    with Client(server.port) as client:
        client.send("synthesize", {"text": TEXT, "voice": {"name": name}})
        event = client.read()
        assert (event.type, event.data["code"]) == ("error", code), event.data
        client.send("describe")
        assert client.read().type == "info"
