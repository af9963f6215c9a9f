"""SIGTERM while requests are in flight: the server drains. It keeps
listening, answers /healthz 503 (so a balancer stops sending), refuses new
speech with 503 and answers /metrics, lets the requests in flight finish
within --drain-seconds, and exits 0."""
import http.client
import json
import signal
import threading
import time

import pytest

import server_harness


def server_with_voice(paths, tmp_path, *args):
    """A server with the voice "ref" made from the reference recording."""
    server = server_harness.Server("serve", paths, str(tmp_path / "voices"), extra_args=list(args))
    try:
        with open(paths["reference"], "rb") as f:
            assert server.request("POST", "/v1/voices?name=ref", body=f.read())[0] == 201
    except BaseException:
        server.stop()
        raise
    return server


def drain(server, deadline):
    """SIGTERM, and wait until the server says it is draining."""
    server.process.send_signal(signal.SIGTERM)
    while not any("draining" in line for line in server.log) and time.monotonic() < deadline:
        time.sleep(0.02)


# With one place the second request waits in the queue; with two it decodes
# beside the first. Either way it is in flight and must be answered.
@pytest.mark.parametrize("places, waiting_metric, waiting", [
    (1, "vclone_queue_depth", 1),
    (2, "vclone_synthesis_active", 2),
], ids=["queued", "side by side"])
def test_sigterm_finishes_the_requests_in_flight(paths, tmp_path, places, waiting_metric, waiting):
    server = server_with_voice(paths, tmp_path, "--parallel", str(places))
    try:
        answers = {}

        def client(name, **fields):
            body = dict(input="Hello there, how are you?", voice="ref", seed=2, **fields)
            answers[name] = server.request("POST", "/v1/audio/speech", body=body, timeout=300)

        running = threading.Thread(target=client, args=("whole",), kwargs={"max_codes": 150})
        running.start()
        deadline = time.monotonic() + 60
        while server.metric("vclone_synthesis_active") != 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert server.metric("vclone_synthesis_active") == 1
        queued = threading.Thread(target=client, args=("stream",), kwargs={"max_codes": 30, "stream": True})
        queued.start()
        while server.metric(waiting_metric) != waiting and time.monotonic() < deadline:
            time.sleep(0.05)
        assert server.metric(waiting_metric) == waiting

        drain(server, deadline)
        status, _, body = server.request("GET", "/healthz")
        assert (status, json.loads(body)["status"]) == (503, "stopping")
        status, _, body = server.request("POST", "/v1/audio/speech", timeout=30, body=dict(
            input="Too late.", voice="ref", max_codes=10))
        assert status == 503 and "shutting down" in json.loads(body)["error"]["message"]
        status, _, body = server.request("GET", "/metrics")
        assert status == 200 and f"\n{waiting_metric} {waiting}\n".encode() in body
        assert running.is_alive()  # all of that while the first request was still running

        running.join(300)
        queued.join(300)
        status, headers, body = answers["whole"]
        assert status == 200 and headers["Content-Type"] == "audio/wav" and len(body) > 44
        status, headers, body = answers["stream"]
        assert status == 200 and body[:4] == b"RIFF" and len(body) > 44
        assert server.process.wait(60) == 0
        assert any("SIGTERM" in line for line in server.log)
    finally:
        server.stop()


def test_what_is_left_when_the_drain_time_is_up_is_stopped(paths, tmp_path):
    server = server_with_voice(paths, tmp_path, "--parallel", "1", "--drain-seconds", "1")
    try:
        text = " ".join(["This sentence is one of many that keep the model busy."] * 20)
        body = json.dumps(dict(input=text, voice="ref", seed=2, max_codes=300, stream=True,
                               response_format="pcm"))
        connection = server.connection(timeout=300)
        connection.request("POST", "/v1/audio/speech", body=body,
                           headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        assert response.status == 200
        received = len(response.read(2))  # the synthesis is under way

        server.process.send_signal(signal.SIGTERM)
        try:
            while chunk := response.read(65536):
                received += len(chunk)
            complete = True
        except http.client.IncompleteRead:
            complete = False
        connection.close()
        assert server.process.wait(120) == 0
        assert not complete, "the stream ran to its end: make its text longer"
        assert any("stopping them" in line for line in server.log), server.log
        assert any("POST /v1/audio/speech 200: the server stopped" in line for line in server.log)
        assert received > 2
    finally:
        server.stop()


def test_behind_a_balancer_new_speech_is_served_until_its_checks_saw_the_drain(paths, tmp_path):
    # With --drain-probes, a balancer may still send requests until its
    # checks have failed that often, with nowhere else to retry a refusal
    # when the other replicas are busy: they are served, and refused after.
    server = server_with_voice(paths, tmp_path, "--drain-probes", "2", "--drain-seconds", "120")
    try:
        deadline = time.monotonic() + 60
        drain(server, deadline)
        speech = dict(input="Still here.", voice="ref", max_codes=8, seed=1)
        assert server.request("POST", "/v1/audio/speech", body=speech)[0] == 200
        # A long one keeps the server draining while the checks come.
        answers = {}
        long = threading.Thread(target=lambda: answers.setdefault("long", server.request(
            "POST", "/v1/audio/speech", body=dict(speech, max_codes=600), timeout=300)))
        long.start()
        while server.metric("vclone_synthesis_active") != 1 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert server.metric("vclone_synthesis_active") == 1
        for _ in range(2):
            assert server.request("GET", "/healthz")[0] == 503
        status, _, body = server.request("POST", "/v1/audio/speech", body=speech)
        assert status == 503 and "shutting down" in json.loads(body)["error"]["message"]
        long.join(300)
        assert answers["long"][0] == 200
        assert server.process.wait(60) == 0
    finally:
        server.stop()
