"""Many large uploads at once: `vclone serve` writes each recording to its
temporary file as it arrives, so what it holds grows with the number of
uploads by a piece each, not by each upload's size. 32 uploads of 50 MB
valid WAV files at once must leave the server's peak memory within 300 MB of
its memory at rest. Prints the figures."""
import json
import threading

import numpy as np
import pytest

import server_harness

UPLOADS = 32
UPLOAD_BYTES = 50 << 20
BOUND_BYTES = 300 << 20


def proc_status_kb(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def large_wav(size):
    """A valid 48 kHz stereo 16-bit WAV of `size` bytes (about 270 s): a
    tone with noise, a few seconds of it repeated."""
    rate, channels = 48000, 2
    frames = (size - 44) // (2 * channels)
    t = np.arange(rate * 3) / rate
    rng = np.random.default_rng(5)
    tone = (0.3 * np.sin(2 * np.pi * 150 * t) + 0.05 * rng.uniform(-1, 1, t.size)) * 32767
    block = np.repeat(tone.astype("<i2"), channels)
    samples = np.resize(block, frames * channels).tobytes()
    header = (b"RIFF" + (36 + len(samples)).to_bytes(4, "little") + b"WAVEfmt " +
              (16).to_bytes(4, "little") + (1).to_bytes(2, "little") + channels.to_bytes(2, "little") +
              rate.to_bytes(4, "little") + (rate * channels * 2).to_bytes(4, "little") +
              (channels * 2).to_bytes(2, "little") + (16).to_bytes(2, "little") + b"data" +
              len(samples).to_bytes(4, "little"))
    return header + samples


@pytest.fixture(scope="module")
def server(paths, tmp_path_factory):
    voices = tmp_path_factory.mktemp("upload_memory") / "voices"
    # Every upload is admitted, so each one is also read by the library, and
    # has the time 32 uploads at once take on a machine shared with others.
    running = server_harness.Server("serve", paths, str(voices), ["--max-queue", str(UPLOADS),
                                                        "--request-timeout", "600"])
    yield running
    assert running.stop() == 0, "\n".join(running.log)


def test_many_large_uploads_at_once_stay_within_a_bound(server, paths):
    pid = server.process.pid
    with open(paths["reference"], "rb") as f:
        # One upload first, so that what the first voice allocates for good
        # counts as the memory at rest.
        status, _, body = server.request("POST", "/v1/voices?name=warm", body=f.read(),
                                         headers={"Content-Type": "audio/wav"})
    assert status == 201, body
    data = large_wav(UPLOAD_BYTES)
    assert len(data) == UPLOAD_BYTES
    rest_kb = proc_status_kb(pid, "VmRSS")
    # Resets VmHWM to the memory in use now (Linux: "5" to clear_refs).
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")

    results = [None] * UPLOADS

    def upload(i):
        # A burst of connections can overflow the listening socket's queue,
        # which resets one now and then before the server sees it; that is
        # not what this test measures, so such an upload is sent again.
        for _ in range(3):
            try:
                results[i] = server.request("POST", f"/v1/voices?name=big{i}", body=data,
                                            headers={"Content-Type": "audio/wav"}, timeout=600)[:3:2]
                return
            except OSError as e:
                results[i] = (None, str(e).encode())

    threads = [threading.Thread(target=upload, args=(i,)) for i in range(UPLOADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(900)
    peak_kb = proc_status_kb(pid, "VmHWM")
    print(f"\nat rest {rest_kb / 1024:.0f} MB, peak during {UPLOADS} uploads of "
          f"{UPLOAD_BYTES >> 20} MB {peak_kb / 1024:.0f} MB, growth {(peak_kb - rest_kb) / 1024:.0f} MB")
    assert [status for status, _ in results] == [201] * UPLOADS, \
        ([(status, body[:200]) for status, body in results if status != 201], server.log[-20:])
    assert all(json.loads(body)["id"] == f"big{i}" for i, (_, body) in enumerate(results))
    assert (peak_kb - rest_kb) * 1024 < BOUND_BYTES
