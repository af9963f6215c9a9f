"""One harness for the tests of both servers: the tiny random model (made
once per build folder), reference recordings, voice files with the samples
the library itself gives, and a `vclone serve` or `vclone wyoming` process on
a free 127.0.0.1 port, started and waited for the same way.

Run as a program (`server_harness.py prepare DIR`) it makes the model and the
recording and prints their paths as JSON, for the browser test.
"""
import fcntl
import http.client
import json
import math
import os
import random
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import wave

SOURCE_DIR = os.environ.get("VCLONE_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
VCLONE_BIN = os.environ.get("VCLONE_BIN", os.path.join(SOURCE_DIR, "build", "tools", "vclone"))
HOST = "127.0.0.1"

# The Wyoming server's code budget and seed in these tests: a random model
# never emits its stop code, so each piece of text costs exactly MAX_CODES
# codes (about 1 s of audio), and every synthesis is seeded.
MAX_CODES = 24
SEED = 7


def work_dir(kind):
    """Where a kind of server's tests keep their files: the test folder ctest
    gives (VCLONE_TEST_DIR), or build/tests/<kind>."""
    folder = os.environ.get("VCLONE_TEST_DIR",
                            os.path.join(SOURCE_DIR, "build", "tests", kind))
    os.makedirs(folder, exist_ok=True)
    return folder


def prepare(folder=None):
    """The model, vocabulary and reference recording, made on first use in
    folder (default: the HTTP server tests')."""
    folder = folder or work_dir("serve")
    # The tiny model ctest made for every test program, if it did.
    model_dir = os.environ.get("VCLONE_TEST_MODEL") or os.path.join(folder, "model")
    os.makedirs(model_dir, exist_ok=True)
    paths = {"model": os.path.join(model_dir, "model.pt"),
             "vocab": os.path.join(model_dir, "vocab.json"),
             "reference": os.path.join(folder, "reference.wav")}
    # Test programs may run side by side; the first makes what the others use.
    with open(os.path.join(folder, ".prepare.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (os.path.exists(paths["model"]) and os.path.exists(paths["vocab"])):
            subprocess.run([sys.executable, os.path.join(SOURCE_DIR, "tools", "make_random_model.py"),
                            model_dir, "--tiny"], check=True, stdout=subprocess.DEVNULL)
        if not os.path.exists(paths["reference"]):
            write_reference(paths["reference"])
    return paths


def write_reference(path, seconds=3.0, rate=22050):
    """A voice-like test signal: a gliding tone with noise, as 16-bit mono."""
    rng = random.Random(5)
    frames = bytearray()
    for i in range(int(seconds * rate)):
        t = i / rate
        pitch = 140 + 40 * math.sin(2 * math.pi * 0.7 * t)
        value = 0.4 * math.sin(2 * math.pi * pitch * t) + 0.05 * rng.uniform(-1, 1)
        frames += struct.pack("<h", int(value * 32767))
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(bytes(frames))


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def pcm16(samples):
    """Float samples as the server sends them: clamped, scaled by 32767 and
    truncated to 16-bit little-endian."""
    import numpy as np

    scaled = np.clip(np.nan_to_num(samples.astype(np.float32)), -1, 1) * np.float32(32767)
    return scaled.astype("<i2")


def make_voices(paths, voices_dir, texts, live_texts=()):
    """Writes ref.vcv (the reference recording) and alto.vcv (another one)
    to voices_dir, and returns {text: 16-bit samples of vclone_speak in
    `ref`} for each text, and {("live", text): those of a live session} for
    each of live_texts, with the Wyoming server's seed and code budget."""
    import numpy as np
    import vclone

    os.makedirs(voices_dir, exist_ok=True)
    other = os.path.join(os.path.dirname(os.path.abspath(voices_dir)), "other_reference.wav")
    write_reference(other, seconds=2.0, rate=16000)
    expected = {}
    with vclone.Model(paths["model"], paths["vocab"], threads=2) as model:
        voice = model.voice(paths["reference"])
        voice.save(os.path.join(voices_dir, "ref.vcv"))
        model.voice(other).save(os.path.join(voices_dir, "alto.vcv"))
        for text in texts:
            expected[text] = pcm16(model.speak(text, voice, seed=SEED, max_codes=MAX_CODES))
        for text in live_texts:
            with model.session(voice, seed=SEED, max_codes=MAX_CODES) as live:
                live.push(text)
                live.finish()
                expected[("live", text)] = pcm16(np.concatenate(list(live.audio())))
    return expected


class Server:
    """`vclone serve` (kind "serve") or `vclone wyoming` (kind "wyoming") on a
    free port; its standard error is kept in `log`, its standard output in
    `out`. A serve process is ready when /healthz answers 200, a Wyoming one
    when it logs that its model is loaded. With `port`, the server is not
    expected to print where it listens (a --log-level above info hides that
    line)."""

    LISTENING = {"serve": r"listening on http://[0-9.]+:(\d+)",
                 "wyoming": r"listening on tcp://[0-9.]+:(\d+)"}

    def __init__(self, kind, paths, voices_dir, extra_args=(), ready_timeout=180, port=None):
        command = [VCLONE_BIN, kind, "--model", paths["model"], "--vocab", paths["vocab"],
                   "--voices", voices_dir, "--host", HOST, "--port", str(port or 0),
                   "--threads", "2"]
        if kind == "wyoming":
            command += ["--max-codes", str(MAX_CODES), "--seed", str(SEED)]
        self.kind = kind
        self.process = subprocess.Popen([*command, *extra_args], stderr=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, errors="replace")
        self.log = []
        self.out = []
        self.port = port
        listening, loaded = threading.Event(), threading.Event()
        if port:
            listening.set()

        def read_log():
            for line in self.process.stderr:
                self.log.append(line.rstrip("\n"))
                found = re.search(self.LISTENING[kind], line)
                if found and not self.port:
                    self.port = int(found.group(1))
                    listening.set()
                if "model loaded, ready" in line:
                    loaded.set()

        def read_out():
            for line in self.process.stdout:
                self.out.append(line.rstrip("\n"))

        self.reader = threading.Thread(target=read_log, daemon=True)
        self.reader.start()
        self.out_reader = threading.Thread(target=read_out, daemon=True)
        self.out_reader.start()
        deadline = time.monotonic() + ready_timeout
        while not self._ready(listening, loaded):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"vclone {kind} did not become ready:\n" + "\n".join(self.log))
            time.sleep(0.2)

    def _ready(self, listening, loaded):
        if not listening.is_set():
            return False
        if self.kind == "wyoming":
            return loaded.is_set()
        try:
            return self.request("GET", "/healthz", timeout=5)[0] == 200
        except (OSError, http.client.HTTPException):
            return False

    def connection(self, timeout=120):
        return http.client.HTTPConnection(HOST, self.port, timeout=timeout)

    def request(self, method, path, body=None, headers=None, timeout=120):
        """(status, headers, body bytes) of one HTTP request on a fresh connection."""
        connection = self.connection(timeout)
        try:
            if isinstance(body, (dict, list)):
                body = json.dumps(body)
                headers = dict(headers or {}, **{"Content-Type": "application/json"})
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def metric(self, name, headers=None):
        """The value of one series of GET /metrics (0 when absent)."""
        text = self.request("GET", "/metrics", headers=headers)[2].decode()
        for line in text.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[-1])
        return 0.0

    def wait_for_log(self, pattern, timeout=60):
        """True once a line of the log matches `pattern`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(re.search(pattern, line) for line in list(self.log)):
                return True
            time.sleep(0.05)
        return False

    def stop(self, timeout=60):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.reader.join(5)
        self.out_reader.join(5)
        return self.process.returncode


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "prepare":
        sys.exit("usage: server_harness.py prepare WORK_DIR")
    print(json.dumps(prepare(sys.argv[2])))
