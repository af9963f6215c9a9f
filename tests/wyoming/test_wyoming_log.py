"""What `vclone wyoming` prints (JSON lines with a line per synthesis) and
how its drain ends: syntheses still running when --drain-seconds are up are
stopped, and the server exits 0."""
import json
import signal

import pytest

import server_harness
from wyoming_client import Client

VERY_LONG_TEXT = " ".join(["This sentence is one of many that keep the model busy."] * 400)


@pytest.fixture(scope="module")
def voices(paths, tmp_path_factory):
    folder = str(tmp_path_factory.mktemp("voices"))
    server_harness.make_voices(paths, folder, [])
    return folder


def test_json_makes_every_line_an_object_and_a_synthesis_one_line(paths, voices):
    server = server_harness.Server("wyoming", paths, voices, ["--log-format", "json"])
    try:
        with Client(server.port) as client:
            client.send("synthesize", {"text": "Hello there.", "voice": {"name": "ref"}})
            assert client.read_until("audio-stop")
            client.send("synthesize", {"text": "Hello.", "voice": {"name": "nobody\nforged"}})
            assert client.read().type == "error"
    finally:
        assert server.stop() == 0, server.log
    objects = [json.loads(line) for line in server.log + server.out]
    assert all({"time", "level", "msg"} <= o.keys() for o in objects), objects
    messages = [o["msg"] for o in objects]
    for expected in ("listening on tcp://", "model loaded, ready", "SIGTERM", "stopped"):
        assert any(expected in m for m in messages), messages
    spoken = [o for o in objects if o.get("method") == "synthesize"]
    assert len(spoken) == 1, objects
    line = spoken[0]
    assert (line["level"], line["voice"], line["chars"]) == ("info", "ref", len("Hello there."))
    assert line["audio_s"] > 0 and 0 < line["first_byte_s"] <= line["total_s"]


def test_syntheses_left_when_the_drain_time_is_up_are_stopped(paths, voices):
    server = server_harness.Server("wyoming", paths, voices, ["--drain-seconds", "1", "--max-text-chars", "30000"])
    try:
        with Client(server.port, timeout=120) as client:
            client.send("synthesize", {"text": VERY_LONG_TEXT})
            assert client.read().type == "audio-start"
            server.process.send_signal(signal.SIGTERM)
            events = []
            while (event := client.read()) is not None:
                events.append(event.type)
            assert "audio-stop" not in events, "the synthesis ran to its end: make the text longer"
        assert server.process.wait(120) == 0
    finally:
        server.stop()
    assert any("still speaking after 1 s; stopping them" in line for line in server.log), server.log
    assert any("stopped, the server is stopping" in line for line in server.log), server.log
