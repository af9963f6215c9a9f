"""What `vclone serve` prints for its operator: a line per request, every
failure with its cause, JSON lines that parse, client strings that cannot
forge a line, the level filter, and the first-byte histogram of /metrics."""
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

import server_harness

SHORT = {"max_codes": 20, "seed": 3, "language": "en"}
TEXT = "Hello there, how are you?"


@pytest.fixture(scope="module")
def alien_voice(paths, tmp_path_factory):
    """A voice file made with a model of another width: it loads, but the
    test model cannot speak with it, so the synthesis itself fails."""
    folder = tmp_path_factory.mktemp("alien")
    subprocess.run([sys.executable, os.path.join(server_harness.SOURCE_DIR, "tools",
                                                 "make_random_model.py"),
                    str(folder), "--tiny", "--width", "32", "--heads", "4"],
                   check=True, stdout=subprocess.DEVNULL)
    alien = {"model": str(folder / "model.pt"), "vocab": str(folder / "vocab.json")}
    server = server_harness.Server("serve", alien, str(folder / "voices"))
    try:
        with open(paths["reference"], "rb") as f:
            assert server.request("POST", "/v1/voices?name=alien", body=f.read())[0] == 201
    finally:
        assert server.stop() == 0
    return str(folder / "voices" / "alien.vcv")


def start(paths, tmp_path, alien_voice=None, args=(), port=None):
    voices = tmp_path / "voices"
    voices.mkdir(exist_ok=True)
    if alien_voice:
        shutil.copy(alien_voice, voices / "alien.vcv")
    server = server_harness.Server("serve", paths, str(voices), extra_args=list(args), port=port)
    with open(paths["reference"], "rb") as f:
        assert server.request("POST", "/v1/voices?name=ref", body=f.read())[0] == 201
    return server


def speak(server, voice="ref", **fields):
    body = {**SHORT, "input": TEXT, "voice": voice, **fields}
    return server.request("POST", "/v1/audio/speech", body=body, timeout=300)


def stopped_log(server):
    """Every line the server printed, once it has exited 0."""
    assert server.stop() == 0, "\n".join(server.log)
    return server.log + server.out


def test_a_failed_whole_request_leaves_an_error_line_with_its_cause(paths, tmp_path, alien_voice):
    server = start(paths, tmp_path, alien_voice)
    try:
        status, _, body = speak(server, "alien")
        assert status == 500
        cause = json.loads(body)["error"]["message"]
        assert cause
    finally:
        lines = stopped_log(server)
    failed = [line for line in lines if line.startswith("vclone serve: error: POST /v1/audio/speech 500")]
    assert len(failed) == 1, "\n".join(lines)
    assert cause in failed[0] and 'voice="alien"' in failed[0]


def test_json_makes_every_line_an_object_with_the_request_fields(paths, tmp_path):
    server = start(paths, tmp_path, args=["--log-format", "json", "--log-level", "debug"])
    try:
        assert speak(server)[0] == 200
        status, _, body = speak(server, stream=True, response_format="pcm")
        assert status == 200 and len(body) > 0
        assert speak(server, "nobody")[0] == 404
        assert server.request("GET", "/healthz")[0] == 200
    finally:
        lines = stopped_log(server)
    objects = []
    for line in lines:
        try:
            objects.append(json.loads(line))
        except ValueError:
            pytest.fail(f"not JSON: {line!r}")
        assert {"time", "level", "msg"} <= objects[-1].keys(), line
        assert objects[-1]["level"] in ("debug", "info", "warn", "error"), line
    messages = [o["msg"] for o in objects]
    for expected in ("listening on http://", "model loaded, ready", "draining", "stopped"):
        assert any(expected in m for m in messages), messages
    # The library's own lines come through the same log, at debug.
    assert any(o["msg"].startswith("[vclone]") and o["level"] == "debug" for o in objects), messages

    speech = [o for o in objects if o.get("route") == "/v1/audio/speech"]
    fields = {"route", "status", "voice", "chars", "audio_s", "first_byte_s", "total_s"}
    assert all(fields <= o.keys() for o in speech), speech
    # A streamed request's line is written once its last chunk is sent, which
    # may be after the client has already made its next request.
    served = [o for o in speech if o["status"] == 200]
    refused = [o for o in speech if o["status"] != 200]
    assert len(served) == 2 and len(refused) == 1, speech
    unknown = refused[0]
    for line in served:
        assert (line["level"], line["status"], line["voice"], line["chars"]) == ("info", 200, "ref", len(TEXT))
        assert line["audio_s"] > 0 and 0 < line["first_byte_s"] <= line["total_s"]
    assert (unknown["status"], unknown["voice"], unknown["audio_s"]) == (404, "nobody", None)
    assert 'no voice "nobody"' in unknown["msg"]
    probe = [o for o in objects if o.get("route") == "/healthz"]
    assert probe and all(o["level"] == "debug" for o in probe)


FORGED = "vclone serve: error: forged"


@pytest.mark.parametrize("log_format", ["text", "json"])
def test_a_client_string_cannot_forge_a_line(paths, tmp_path, log_format):
    server = start(paths, tmp_path, args=["--log-format", log_format])
    forgery = json.dumps({"time": "2000-01-01T00:00:00Z", "level": "error", "msg": "forged"})
    voice = "nobody\n" + (FORGED if log_format == "text" else forgery) + "\r\u2028\x1b[2J"
    try:
        assert speak(server, voice)[0] == 404
        assert server.request("GET", "/v1/voices/x%0A" + FORGED.replace(" ", "%20"))[0] in (400, 404)
    finally:
        lines = stopped_log(server)
    if log_format == "json":
        objects = [json.loads(line) for line in lines]
        assert not any(o["msg"] == "forged" for o in objects)
        assert any(o.get("voice") == voice for o in objects)  # the name, intact inside its line
    assert not any(line.startswith(FORGED) for line in lines), lines
    assert not any("\x1b" in line or "\u2028" in line for line in lines)
    assert sum("nobody" in line for line in lines) == 1, lines


# What each level keeps of a probe (debug), a request served (info) and a
# request failed in the library (error).
@pytest.mark.parametrize("level, kept", [
    ("debug", {"GET /healthz 200", "POST /v1/audio/speech 200", "POST /v1/audio/speech 500"}),
    ("info", {"POST /v1/audio/speech 200", "POST /v1/audio/speech 500"}),
    ("warn", {"POST /v1/audio/speech 500"}),
    ("error", {"POST /v1/audio/speech 500"}),
])
def test_log_level_keeps_the_lines_at_or_above_it(paths, tmp_path, alien_voice, level, kept):
    server = start(paths, tmp_path, alien_voice, args=["--log-level", level],
                   port=server_harness.free_port())
    try:
        assert server.request("GET", "/healthz")[0] == 200
        assert speak(server)[0] == 200
        assert speak(server, "alien")[0] == 500
    finally:
        lines = stopped_log(server)
    events = {"GET /healthz 200", "POST /v1/audio/speech 200", "POST /v1/audio/speech 500"}
    seen = {event for event in events if any(event in line for line in lines)}
    assert seen == kept, lines
    assert any("listening on" in line for line in lines) == (level in ("debug", "info"))


def histogram(server, name, mode):
    """(count, sum) of one histogram series of /metrics."""
    labels = f'{{mode="{mode}"}}' if mode else ""
    return (server.metric(f"{name}_count{labels}"), server.metric(f"{name}_sum{labels}"))


def test_first_byte_histogram_counts_the_wait_in_the_queue(paths, tmp_path):
    server = start(paths, tmp_path, args=["--parallel", "1"])
    try:
        answers = {}
        long_text = " ".join(["This sentence keeps the only place of the model busy for a while."] * 40)
        first = threading.Thread(target=lambda: answers.update(
            first=speak(server, input=long_text, max_codes=600)))
        first.start()
        deadline = time.monotonic() + 60
        while server.metric("vclone_synthesis_active") != 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        second = threading.Thread(target=lambda: answers.update(
            second=speak(server, stream=True, response_format="pcm")))
        second.start()
        while server.metric("vclone_queue_depth") != 1 and time.monotonic() < deadline:
            time.sleep(0.02)
        assert server.metric("vclone_queue_depth") == 1
        # Still waiting a second later: its first byte is at least that late.
        time.sleep(1)
        assert server.metric("vclone_queue_depth") == 1, "the first request ended too soon"
        first.join(300)
        second.join(300)
        assert answers["first"][0] == 200 and answers["second"][0] == 200
        stream_count, stream_sum = histogram(server, "vclone_first_byte_seconds", "stream")
        whole_count, _ = histogram(server, "vclone_first_byte_seconds", "whole")
        _, from_turn = histogram(server, "vclone_time_to_first_audio_seconds", None)
        assert (stream_count, whole_count) == (1, 1)
        assert stream_sum >= from_turn + 1
    finally:
        assert server.stop() == 0, "\n".join(server.log)
