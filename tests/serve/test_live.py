"""The live route of `vclone serve` (GET /v1/audio/speech/live, a WebSocket)
on the tiny random model: text appended as it is written, audio back as each
sentence is spoken, cancel, bad frames, who may connect, and what a client
that leaves, idles or meets a draining server costs."""
import asyncio
import base64
import json
import os
import signal
import socket
import struct
import time

import pytest
import websockets

import server_harness

KEY = "live-key-3"
AUTH = {"Authorization": "Bearer " + KEY}
ALLOWED_ORIGIN = "https://app.example"
ROUTE = "/v1/audio/speech/live"
# The random model never stops early: each piece of text costs exactly
# max_codes codes, so a small budget keeps every sentence short.
SHORT = "voice=ref&seed=7&max_codes=16"
TWO_SENTENCES = "Hello there, my friend. How are you today?"
# Many sentences at a large budget: far more speech than any wait of these
# tests, on one place, which only a cancel ends in time (within the 64 KiB a
# session holds).
LONG = " ".join(["This sentence is one of many that keep the model busy."] * 1000)
# One sentence longer than a piece, then more: the first is spoken in three
# pieces, so it is still in progress when a drain begins at its first audio.
LONG_FIRST = " ".join(["and on"] * 120) + " it goes. " + LONG
BOUND = 120  # seconds for anything a test waits on


def start(paths, folder, *args):
    """A server with the voice "ref", one place for syntheses (so that a
    session that was not stopped would hold up the next request) and a key."""
    key_file = folder / "key"
    key_file.write_text(KEY + "\n")
    server = server_harness.Server(
        "serve", paths, str(folder / "voices"),
        ["--api-key-file", str(key_file), "--parallel", "1", "--cors-origin", ALLOWED_ORIGIN,
         *args])
    try:
        other = folder / "other.wav"
        server_harness.write_reference(str(other), seconds=2.0, rate=16000)
        for name, path in (("ref", paths["reference"]), ("alto", str(other))):
            with open(path, "rb") as f:
                status, _, _ = server.request("POST", f"/v1/voices?name={name}", body=f.read(),
                                              headers=dict(AUTH, **{"Content-Type": "audio/wav"}))
            assert status == 201
    except BaseException:
        server.stop()
        raise
    return server


@pytest.fixture(scope="module")
def server(paths, tmp_path_factory):
    running = start(paths, tmp_path_factory.mktemp("live"))
    yield running
    assert running.stop() == 0, "\n".join(running.log)


def no_live_sessions(server):
    """True once /metrics counts no live session (the server ends a session
    just after its client has seen it close)."""
    deadline = time.monotonic() + 30
    while server.metric("vclone_live_sessions") != 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    return server.metric("vclone_live_sessions") == 0


def url(server, query=SHORT):
    return f"ws://127.0.0.1:{server.port}{ROUTE}" + (f"?{query}" if query else "")


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, BOUND))


def connect(server, query=SHORT, headers=AUTH, **options):
    return websockets.connect(url(server, query), extra_headers=headers, max_size=None,
                              open_timeout=30, **options)


async def send(ws, type_, **fields):
    await ws.send(json.dumps({"type": type_, **fields}))


async def until_done(ws):
    """Every message up to and including speech.done: ("audio", bytes) or the
    JSON of a text message."""
    messages = []
    while True:
        message = await ws.recv()
        messages.append(("audio", message) if isinstance(message, bytes) else json.loads(message))
        if isinstance(message, str) and messages[-1].get("type") == "speech.done":
            return messages


def kinds(messages):
    return ["audio" if isinstance(m, tuple) else m["type"] for m in messages]


def audio_of(messages):
    return b"".join(m[1] for m in messages if isinstance(m, tuple))


async def speak(server, pieces, query=SHORT):
    async with connect(server, query) as ws:
        for piece in pieces:
            await send(ws, "input_text.append", text=piece)
        await send(ws, "input_text.finish")
        return await until_done(ws)


async def first_audio(ws):
    """Reads up to the first audio frame; returns the messages before it."""
    before = []
    while True:
        message = await ws.recv()
        if isinstance(message, bytes):
            return before
        before.append(json.loads(message))


def test_text_word_by_word_speaks_each_sentence_and_matches_the_text_whole(server):
    words = [word + " " for word in TWO_SENTENCES.split()]
    by_word = run(speak(server, words))
    order = kinds(by_word)
    # Each sentence announces itself before its audio; speech.done comes last.
    assert order[0] == "speech.started" and order[-1] == "speech.done"
    assert order.count("speech.started") == 2, order
    second = order.index("speech.started", 1)
    assert "audio" in order[1:second] and "audio" in order[second:-1]
    assert all(kind in ("audio", "speech.started") for kind in order[:-1]), order
    assert by_word[-1] == {"type": "speech.done"}

    whole = run(speak(server, [TWO_SENTENCES]))
    pcm = audio_of(by_word)
    assert len(pcm) > 0 and len(pcm) % 2 == 0
    assert pcm == audio_of(whole), "the samples depend on how the text arrived"
    assert kinds(whole).count("speech.started") == 2


def test_settings_from_a_message_equal_those_of_the_query(server):
    async def by_message():
        async with connect(server, query="") as ws:
            await send(ws, "session.update", voice="ref", seed=7, max_codes=16)
            await send(ws, "input_text.append", text=TWO_SENTENCES)
            await send(ws, "input_text.finish")
            return await until_done(ws)

    assert audio_of(run(by_message())) == audio_of(run(speak(server, [TWO_SENTENCES])))


def test_words_come_with_each_sentence_when_asked_for(server):
    """"timestamps": each sentence's speech.words frame after its
    speech.started, before speech.done; the words' offsets count every byte
    of the text sent, their times every sample of the session; the same
    words whether asked for in the query or by a message, none without."""
    pieces = [word + " " for word in TWO_SENTENCES.split()]
    asked = run(speak(server, pieces, query=SHORT + "&timestamps=true"))
    order = kinds(asked)
    assert order.count("speech.words") == 2, order
    assert order.index("speech.started") < order.index("speech.words") < order.index("speech.done")
    words = [w for m in asked if not isinstance(m, tuple) and m["type"] == "speech.words"
             for w in m["words"]]
    text = "".join(pieces).encode()
    expected = [w.strip(".,!?") for w in TWO_SENTENCES.split()]
    assert [w["word"] for w in words] == expected
    seconds = len(audio_of(asked)) / 2 / 24000
    end = 0
    for w in words:
        assert text[w["text_begin"]:w["text_end"]].decode() == w["word"]
        assert end <= w["start"] <= w["end"] <= seconds + 1e-3
        end = w["end"]
    assert audio_of(asked) == audio_of(run(speak(server, pieces))), "words change no sample"
    assert "speech.words" not in kinds(run(speak(server, pieces)))

    async def by_message():
        async with connect(server) as ws:
            await send(ws, "session.update", timestamps=True)
            for piece in pieces:
                await send(ws, "input_text.append", text=piece)
            await send(ws, "input_text.finish")
            return await until_done(ws)

    assert [m for m in run(by_message()) if not isinstance(m, tuple)] == \
        [m for m in asked if not isinstance(m, tuple)]


def test_a_mix_of_voices_speaks(server):
    messages = run(speak(server, ["Hi there."], query="voice=ref(2)%2Balto(1)&max_codes=8"))
    assert kinds(messages)[-1] == "speech.done" and audio_of(messages)


def test_cancel_stops_the_audio_and_frees_the_place(server):
    async def scenario():
        async with connect(server, query="voice=ref&max_codes=600") as ws:
            await send(ws, "input_text.append", text=LONG)
            await send(ws, "input_text.flush")
            await first_audio(ws)
            await send(ws, "cancel")
            while True:
                message = await ws.recv()
                if isinstance(message, str) and json.loads(message)["type"] == "speech.done":
                    assert json.loads(message) == {"type": "speech.done", "cancelled": True}
                    break
            # Frames come in order: anything between the acknowledgement and
            # the answer to a later message would be audio after the cancel.
            await ws.send("not json")
            after = await ws.recv()
            assert isinstance(after, str) and json.loads(after)["code"] == "invalid_json"
            # With one place, this waits for the cancelled speech unless the
            # cancel gave the place up.
            status, _, _ = await asyncio.get_running_loop().run_in_executor(
                None, lambda: server.request("POST", "/v1/audio/speech", headers=AUTH,
                                             body={"input": "Next.", "voice": "ref",
                                                   "max_codes": 8}, timeout=60))
            assert status == 200
            # The session takes text again.
            await send(ws, "input_text.append", text="Again.")
            await send(ws, "input_text.finish")
            again = await until_done(ws)
            assert kinds(again)[-1] == "speech.done" and audio_of(again)

    run(scenario())


BAD_FRAMES = [
    ("not JSON", "{'type': 'cancel'}", "invalid_json"),
    ("not an object", '["cancel"]', "invalid_message"),
    ("no type", '{"text": "Hi"}', "invalid_message"),
    ("unknown type", '{"type": "speak", "text": "Hi"}', "unknown_type"),
    ("text not a string", '{"type": "input_text.append", "text": 5}', "invalid_value"),
    ("speed out of range", '{"type": "session.update", "speed": 99}', "invalid_value"),
    ("max_codes not whole", '{"type": "session.update", "max_codes": 2.5}', "invalid_value"),
    ("unknown language", '{"type": "session.update", "language": "xx"}', "invalid_value"),
    ("wav", '{"type": "session.update", "response_format": "wav"}',
     "unsupported_response_format"),
    ("unknown voice", '{"type": "session.update", "voice": "nobody"}', None),
    ("binary", b"\x00\x01", "invalid_message"),
]


def test_bad_frames_get_an_error_and_the_connection_stays_usable(server):
    async def scenario():
        async with connect(server) as ws:
            for name, frame, code in BAD_FRAMES:
                await ws.send(frame)
                if code is None:  # a voice is found when the text comes
                    await send(ws, "input_text.append", text="Hi.")
                    code = "voice_not_found"
                reply = json.loads(await ws.recv())
                assert reply["type"] == "error" and reply["code"] == code, name
                assert reply["message"], name
            # None of the refused settings took: the query's still speak.
            await send(ws, "session.update", voice="ref")
            await send(ws, "input_text.append", text=TWO_SENTENCES)
            await send(ws, "input_text.finish")
            return await until_done(ws)

    messages = run(scenario())
    assert audio_of(messages) == audio_of(run(speak(server, [TWO_SENTENCES])))


def test_settings_do_not_change_while_an_utterance_is_open(server):
    async def scenario():
        async with connect(server) as ws:
            await send(ws, "input_text.append", text="Half a")
            await send(ws, "session.update", speed=1.5)
            reply = json.loads(await ws.recv())
            assert reply["code"] == "session_active"
            await send(ws, "input_text.append", text=" sentence.")
            await send(ws, "input_text.finish")
            assert kinds(await until_done(ws))[-1] == "speech.done"

    run(scenario())


@pytest.mark.parametrize("query, code", [
    ("response_format=wav", "unsupported_response_format"),
    ("speed=fast", "invalid_value"),
    ("language=%A5", "invalid_value"),  # not UTF-8 once decoded
])
def test_bad_query_settings_are_refused_and_the_defaults_kept(server, query, code):
    async def scenario():
        async with connect(server, query="voice=ref&max_codes=8&" + query) as ws:
            reply = json.loads(await ws.recv())
            assert reply["type"] == "error" and reply["code"] == code
            await send(ws, "session.update", voice="ref", max_codes=8)
            await send(ws, "input_text.append", text="Hi.")
            await send(ws, "input_text.finish")
            messages = await until_done(ws)
            assert audio_of(messages) and not audio_of(messages).startswith(b"RIFF")

    run(scenario())


@pytest.mark.parametrize("query, headers, origin, status", [
    (SHORT, {}, None, 401),
    (SHORT, {"Authorization": "Bearer wrong"}, None, 401),
    (SHORT + "&api_key=wrong", {}, None, 401),
    (SHORT, AUTH, "https://evil.example", 403),
    (SHORT + "&api_key=" + KEY, {}, "https://evil.example", 403),
    (SHORT + "&api_key=" + KEY, {}, None, 101),
    (SHORT + "&api_key=" + KEY, {}, ALLOWED_ORIGIN, 101),
    (SHORT, AUTH, None, 101),
], ids=["no key", "wrong key", "wrong key in the query", "foreign origin",
        "foreign origin with the key", "key in the query", "allowed origin", "no origin"])
def test_who_may_connect(server, query, headers, origin, status):
    async def attempt():
        try:
            async with connect(server, query, headers=headers, origin=origin) as ws:
                await send(ws, "input_text.finish")
                assert json.loads(await ws.recv()) == {"type": "speech.done"}
                return 101
        except websockets.exceptions.InvalidStatusCode as refused:
            return refused.status_code

    assert run(attempt()) == status


def test_a_plain_get_is_told_to_upgrade(server):
    status, headers, body = server.request("GET", ROUTE + "?" + SHORT, headers=AUTH)
    assert status == 426 and headers.get("Upgrade") == "websocket"
    assert json.loads(body)["error"]["message"]


def test_a_client_that_leaves_mid_sentence_stops_its_speech(server):
    async def scenario():
        ws = await connect(server, query="voice=ref&max_codes=600")
        await send(ws, "input_text.append", text=LONG)
        await send(ws, "input_text.flush")
        await first_audio(ws)
        assert server.metric("vclone_live_sessions") == 1
        ws.transport.abort()  # gone without a close frame

    run(scenario())
    # With one place, the next request waits for the speech unless it stopped.
    status, _, _ = server.request("POST", "/v1/audio/speech", headers=AUTH, timeout=60,
                                  body={"input": "Next.", "voice": "ref", "max_codes": 8})
    assert status == 200
    assert no_live_sessions(server)
    assert server.wait_for_log(r"GET /v1/audio/speech/live 101: the client left", timeout=10)
    assert server.request("GET", "/healthz")[0] == 200


def client_frame(text):
    """A masked WebSocket text frame, as a client sends it."""
    payload = text.encode()
    mask = os.urandom(4)
    length = len(payload)
    if length < 126:
        head = bytes([0x81, 0x80 | length])
    elif length < 1 << 16:
        head = bytes([0x81, 0x80 | 126]) + struct.pack(">H", length)
    else:
        head = bytes([0x81, 0x80 | 127]) + struct.pack(">Q", length)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


# What the server may hold for a client that does not read: its queue of
# audio (1 MiB, then the library's thread waits), one frame past it (64
# codes), and what the kernel buffers on the way (the server's send buffer,
# at most twice its 256 KiB, and the client's small window).
QUEUED_AUDIO_BOUND_S = ((1 << 20) + 64 * 1200 * 2 + (512 << 10) + (64 << 10)) / (2 * 24000)
# Long enough for the tiny model to fill the queue before the stalled write
# is given up (so that the bound, not the end of the text, stops the speech),
# short enough for a quick test.
STALL_WRITE_TIMEOUT = "5"


def test_a_client_that_stops_reading_is_dropped_and_its_place_freed(paths, tmp_path):
    server = start(paths, tmp_path, "--write-timeout", STALL_WRITE_TIMEOUT,
                   "--max-live-sessions", "1")
    try:
        audio_before = server.metric("vclone_audio_seconds_total")
        cancelled = 'vclone_syntheses_total{outcome="cancelled"}'
        cancelled_before = server.metric(cancelled)
        client = socket.socket()
        # A small window, so that what the client leaves unread stays on the
        # server's side.
        client.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        client.settimeout(BOUND)
        client.connect(("127.0.0.1", server.port))
        key = base64.b64encode(os.urandom(16))
        client.sendall(b"GET " + ROUTE.encode() + b"?voice=ref&seed=7&max_codes=600 HTTP/1.1\r\n"
                       b"Host: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       b"Sec-WebSocket-Key: " + key + b"\r\nSec-WebSocket-Version: 13\r\n"
                       b"Authorization: Bearer " + KEY.encode() + b"\r\n\r\n")
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 8192:
            byte = client.recv(1)
            assert byte, head
            head += byte
        assert head.startswith(b"HTTP/1.1 101"), head
        client.sendall(client_frame(json.dumps({"type": "input_text.append", "text": LONG})) +
                       client_frame(json.dumps({"type": "input_text.flush"})))
        # From here on the client reads nothing: the server queues audio up
        # to its bound, waits the write timeout, and drops the connection.
        deadline = time.monotonic() + BOUND
        while server.metric("vclone_live_sessions") != 0 and time.monotonic() < deadline:
            time.sleep(0.1)
        assert server.metric("vclone_live_sessions") == 0
        assert server.wait_for_log(
            r"GET /v1/audio/speech/live 101: the client did not read its audio within "
            + STALL_WRITE_TIMEOUT + " s", timeout=10)
        assert server.metric(cancelled) == cancelled_before + 1
        made = server.metric("vclone_audio_seconds_total") - audio_before
        assert 0 < made <= QUEUED_AUDIO_BOUND_S, made
        # Gone on the client's side too: what the kernel held, then the end.
        for _ in range(10000):
            try:
                if not client.recv(65536):
                    break
            except ConnectionResetError:
                break
        else:
            pytest.fail("the connection stayed open")
        client.close()

        # The one session place is free again.
        messages = run(speak(server, [TWO_SENTENCES]))
        assert kinds(messages)[-1] == "speech.done" and audio_of(messages)
    finally:
        assert server.stop() == 0


def test_idle_sessions_close_and_their_count_is_bounded(paths, tmp_path):
    server = start(paths, tmp_path, "--live-idle-timeout", "1", "--max-live-sessions", "1")
    try:
        async def scenario():
            async with connect(server) as first:
                with pytest.raises(websockets.exceptions.InvalidStatusCode) as refused:
                    async with connect(server):
                        pass
                assert refused.value.status_code == 503
                # Silent, and nothing to speak: closed after the idle time.
                reply = json.loads(await first.recv())
                assert reply["code"] == "idle_timeout"
                with pytest.raises(websockets.exceptions.ConnectionClosed):
                    await first.recv()
            assert no_live_sessions(server)

        run(scenario())
    finally:
        assert server.stop() == 0


def test_speaking_is_not_idling_however_far_apart_the_chunks(paths, tmp_path):
    """The client sends nothing while two sentences are spoken whose later
    chunks come up to 150 codes apart, longer than the idle time; text left
    without its sentence's end is idle all the same."""
    server = start(paths, tmp_path, "--live-idle-timeout", "0.1")
    query = "voice=ref&max_codes=606&stream_first_codes=4&stream_chunk_codes=606"
    try:
        async def scenario():
            async with connect(server, query=query) as ws:
                await send(ws, "input_text.append", text=TWO_SENTENCES)
                await send(ws, "input_text.flush")
                started = 0
                while started < 2:
                    message = await ws.recv()
                    if isinstance(message, str):
                        assert json.loads(message)["type"] == "speech.started", message
                        started += 1
                await send(ws, "input_text.finish")
                messages = await until_done(ws)
                assert kinds(messages)[-1] == "speech.done"
                assert "error" not in kinds(messages)
            async with connect(server, query=query) as ws:
                await send(ws, "input_text.append", text="A sentence without its end")
                reply = json.loads(await ws.recv())
                assert reply["code"] == "idle_timeout"

        run(scenario())
    finally:
        assert server.stop() == 0


def test_a_draining_server_ends_the_sentence_in_progress_and_closes(paths, tmp_path):
    server = start(paths, tmp_path, "--drain-seconds", "60")
    try:
        async def scenario():
            async with connect(server, query="voice=ref&max_codes=300") as ws:
                await send(ws, "input_text.append", text=LONG_FIRST)
                await send(ws, "input_text.flush")
                before = await first_audio(ws)
                server.process.send_signal(signal.SIGTERM)
                messages = []
                with pytest.raises(websockets.exceptions.ConnectionClosed) as closed:
                    while True:
                        message = await ws.recv()
                        messages.append(("audio", message) if isinstance(message, bytes)
                                        else json.loads(message))
                assert closed.value.rcvd is not None and closed.value.rcvd.code == 1001
                return before, messages

        before, messages = run(scenario())
        assert [m["type"] for m in before] == ["speech.started"]
        # The first sentence ran to its end; none after it began.
        assert "speech.started" not in kinds(messages)
        assert messages[-1] == {"type": "speech.done", "cancelled": True}
        assert server.process.wait(BOUND) == 0
    finally:
        server.stop()
