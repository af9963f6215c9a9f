"""tools/make_random_model.py at the tiny size and with gpt sizes given by
hand: the archive's shapes agree with one another and with the model.json
record the engine reads, and sizes the engine could not split are refused
before anything is written. (The full size is made and run by the seeded
synthesis tests, tests/engine/synthesis.)"""
import json
import os
import subprocess
import sys

import pytest

torch = pytest.importorskip("torch")

SOURCE_DIR = os.environ.get("VCLONE_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
TOOLS = os.path.join(SOURCE_DIR, "tools")
MAKER = os.path.join(TOOLS, "make_random_model.py")
sys.path.insert(0, TOOLS)
import make_random_model  # noqa: E402
from vclone_archive import read_manifest, read_record  # noqa: E402

GPT = "gpt.gpt.h.%d.attn.c_attn.weight"
VOCODER = "hifigan_decoder.waveform_decoder."
SPEAKER = "hifigan_decoder.speaker_encoder."
PERCEIVER = "gpt.conditioning_perceiver.layers.%d.0."


def make(out_dir, *options):
    return subprocess.run([sys.executable, MAKER, str(out_dir), *options],
                          capture_output=True, text=True, timeout=120)


def made(out_dir, *options):
    result = make(out_dir, *options)
    assert result.returncode == 0, result.stderr
    archive = out_dir / "model.pt"
    return archive, read_manifest(archive), json.loads(read_record(archive, "model.json"))


def shapes(manifest):
    return {name: entry["shape"] for name, entry in manifest.items()}


@pytest.mark.parametrize("options", [[], ["--shared-record"], ["--weight-norm"]],
                         ids=["records", "shared", "weight-norm"])
def test_tiny_model_shapes_agree_with_its_record(tmp_path, options):
    archive, manifest, record = made(tmp_path, "--tiny", *options)
    assert record == {"kind": "vclone-model", "format_version": 1, "heads": 4,
                      "text_start": 261, "text_stop": 0,
                      "conditioning_heads": 4, "perceiver_heads": 2}
    size = shapes(manifest)
    assert size["gpt.text_embedding.weight"] == [512, 64]
    assert size["gpt.text_head.weight"] == [512, 64]
    assert size["gpt.mel_embedding.weight"] == [1026, 64]
    assert size["gpt.text_pos_embedding.emb.weight"] == [404, 64]
    assert size["gpt.mel_pos_embedding.emb.weight"] == [608, 64]
    assert size["gpt.gpt.h.1.mlp.c_fc.weight"] == [64, 256]
    assert GPT % 1 in size and GPT % 2 not in size
    assert "gpt.conditioning_encoder.attn.1.qkv.weight" in size
    assert "gpt.conditioning_encoder.attn.2.qkv.weight" not in size
    assert size["gpt.conditioning_perceiver.latents"] == [32, 64]
    assert size[PERCEIVER % 1 + "to_q.weight"] == [32, 64]
    assert size[PERCEIVER % 1 + "to_kv.weight"] == [64, 64]
    assert size[PERCEIVER % 1 + "to_out.weight"] == [64, 32]
    # One block per stage: a second block in any stage is absent.
    assert size[SPEAKER + "layer4.0.conv1.weight"] == [64, 32, 3, 3]
    assert not any(".1.conv1" in name for name in size if name.startswith(SPEAKER))
    assert SPEAKER + "layer1.0.downsample.0.weight" not in size
    assert size[SPEAKER + "attention.0.weight"] == [16, 512, 1]
    assert size[SPEAKER + "attention.3.weight"] == [512, 16, 1]
    assert size[SPEAKER + "fc.weight"] == [64, 1024]
    assert size[VOCODER + "cond_layer.weight"] == [64, 64, 1]
    assert size[VOCODER + "conds.3.weight"] == [4, 64, 1]
    assert size[VOCODER + "resblocks.11.convs2.2.bias"] == [4]
    if "--weight-norm" in options:
        assert size[VOCODER + "conv_post.parametrizations.weight.original1"] == [1, 4, 7]
        assert size[VOCODER + "ups.0.parametrizations.weight.original1"] == [64, 32, 16]
    else:
        assert size[VOCODER + "conv_post.weight"] == [1, 4, 7]
        assert size[VOCODER + "ups.0.weight"] == [64, 32, 16]
    for entry in manifest.values():
        count = 1
        for dim in entry["shape"]:
            count *= dim
        assert entry["numel"] == count

    vocab = json.loads((tmp_path / "vocab.json").read_text())["model"]["vocab"]
    assert max(vocab.values()) < 512

    # The stop code is kept out of reach of random logits.
    reader = torch._C.PyTorchFileReader(str(archive))
    entry = manifest["gpt.mel_head.bias"]
    raw = reader.get_record("data/" + entry["storage_key"])
    bias = torch.frombuffer(bytearray(raw), dtype=torch.float32)[entry["offset"]:entry["offset"] + 1026]
    assert bias[1025] == -30.0 and not bias[:1025].any()


def test_tiny_model_is_the_same_for_a_seed(tmp_path):
    first, manifest, _ = made(tmp_path / "a", "--tiny", "--seed", "7")
    second, again, _ = made(tmp_path / "b", "--tiny", "--seed", "7")
    other, _, _ = made(tmp_path / "c", "--tiny", "--seed", "8")
    assert manifest == again
    key = "data/" + manifest[GPT % 0]["storage_key"]
    records = [torch._C.PyTorchFileReader(str(path)).get_record(key) for path in (first, second, other)]
    assert records[0] == records[1] != records[2]


@pytest.mark.parametrize("options, layers, width, heads", [
    (["--layers", "3"], 3, 64, 4),
    (["--width", "96", "--heads", "8"], 2, 96, 8),
    (["--layers", "1", "--width", "32", "--heads", "2"], 1, 32, 2),
])
def test_gpt_sizes_given_by_hand(tmp_path, options, layers, width, heads):
    _, manifest, record = made(tmp_path, "--tiny", *options)
    size = shapes(manifest)
    assert record["heads"] == heads
    assert GPT % (layers - 1) in size and GPT % layers not in size
    assert size[GPT % 0] == [width, 3 * width]
    assert size["gpt.gpt.h.0.mlp.c_proj.weight"] == [4 * width, width]
    assert size["gpt.text_embedding.weight"] == [512, width]
    assert size["gpt.conditioning_encoder.init.weight"] == [width, 80, 1]
    assert size["gpt.conditioning_perceiver.latents"] == [32, width]
    assert size[PERCEIVER % 0 + "to_q.weight"] == [32, width]
    assert size[VOCODER + "conv_pre.weight"] == [64, width, 7]
    # The rest of the tiny model keeps its sizes.
    assert size[SPEAKER + "fc.weight"] == [64, 1024]
    assert record["conditioning_heads"] == 4 and record["perceiver_heads"] == 2


@pytest.mark.parametrize("options, expected", [
    ([], {"gpt_layers": 30, "width": 1024, "heads": 16, "inner": 4096, "text_vocab": 6681,
          "cond_blocks": 6, "cond_heads": 16, "perceiver_heads": 8,
          "perceiver_head_width": 64, "speaker_channels": [32, 64, 128, 256],
          "speaker_blocks": [3, 4, 6, 3], "speaker_embedding": 512, "hifigan_channels": 512}),
    (["--layers", "4", "--heads", "8"], {"gpt_layers": 4, "width": 1024, "heads": 8,
                                        "text_vocab": 6681, "cond_heads": 16}),
    (["--width", "512"], {"gpt_layers": 30, "width": 512, "inner": 2048, "heads": 16,
                          "speaker_embedding": 512}),
])
def test_full_size_and_its_overrides(options, expected):
    # Writing 1.9 GB here would take too long; the sizes the writer draws from suffice.
    parser = make_random_model.make_parser()
    shape = make_random_model.shape_from(parser.parse_args(["unused", *options]), parser)
    for name, value in expected.items():
        assert getattr(shape, name) == value, name
    record = shape.model_record()
    assert record["kind"] == "vclone-model" and record["format_version"] == 1
    assert (record["heads"], record["conditioning_heads"], record["perceiver_heads"]) == \
        (expected["heads"], 16, 8)


@pytest.mark.parametrize("options, message", [
    (["--tiny", "--width", "66"], "not divisible by 4 heads"),
    (["--tiny", "--heads", "3"], "not divisible by 3 heads"),
    (["--heads", "7"], "not divisible by 7 heads"),
    # 66 splits into 6 gpt heads but not into the conditioning encoder's 4.
    (["--tiny", "--width", "66", "--heads", "6"], "conditioning encoder"),
    (["--tiny", "--layers", "0"], "--layers must be at least 1"),
])
def test_sizes_that_cannot_be_split_are_refused_before_writing(tmp_path, options, message):
    out_dir = tmp_path / "model"
    result = make(out_dir, *options)
    assert result.returncode == 2
    assert message in result.stderr
    assert not out_dir.exists()


def test_archive_records_beside_the_tensors(tmp_path):
    from vclone_archive import write_archive
    archive = tmp_path / "model.pt"
    write_archive(archive, {"w": torch.ones(2, 3)}, records={"model.json": b'{"heads": 2}'})
    assert read_record(archive, "model.json") == b'{"heads": 2}'
    assert read_record(archive, "absent.json") is None
    assert shapes(read_manifest(archive)) == {"w": [2, 3]}
    # A record may not stand in for one the archive itself is made of.
    for name in ("manifest.json", "data/0"):
        with pytest.raises(ValueError):
            write_archive(tmp_path / "bad.pt", {"w": torch.ones(2)}, records={name: b"{}"})
        assert not (tmp_path / "bad.pt").exists()
