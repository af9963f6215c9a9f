#!/usr/bin/python3
"""Writes a weight archive with random weights, and a small vocabulary.

usage: make_random_model.py OUT_DIR [--seed N] [--weight-norm] [--shared-record]
                            [--vocab-only] [--tiny] [--layers N] [--width N]
                            [--heads N]

OUT_DIR receives model.pt (every archive key the engine binds, scaled so that
activations stay finite through the whole chain) and vocab.json (special
tokens, characters and a few hundred merges learned from a short text).
Random weights make noise, not speech: the archive exists to exercise the
engine end to end. --weight-norm stores the vocoder's convolutions as
weight-norm factor pairs, as trained checkpoints often do.

Without options the model has the full size (1.9 GB). --tiny makes one of
3.7 MB in about two seconds: 2 gpt layers of width 64, 4 heads, 512 text
rows, and every other network scaled down to match (see Shape.tiny).
--layers, --width and --heads then set the gpt's sizes by hand, on top of
either; a width the heads cannot split evenly is refused. Every archive has a
"model.json" record with the sizes its tensor shapes do not tell (attention
heads, text start and stop tokens). For a given seed the full-size weights
are the same draws as they always were.
"""
import argparse
import json
import os
import sys
from dataclasses import dataclass, field

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vclone_archive import write_archive  # noqa: E402

# Mel bins of the conditioning encoder's input (and of mel_stats), and of the
# speaker encoder's spectrogram.
CONDITIONING_MELS = 80
SPEAKER_MELS = 64


@dataclass
class Shape:
    """Every size of the model; the defaults are the full-size model."""
    gpt_layers: int = 30
    width: int = 1024
    heads: int = 16
    inner: int = 4096
    text_vocab: int = 6681
    audio_vocab: int = 1026
    text_positions: int = 404
    audio_positions: int = 608
    cond_latents: int = 32
    cond_blocks: int = 6
    cond_heads: int = 16
    perceiver_depth: int = 2
    perceiver_heads: int = 8
    perceiver_head_width: int = 64
    speaker_channels: list = field(default_factory=lambda: [32, 64, 128, 256])
    speaker_blocks: list = field(default_factory=lambda: [3, 4, 6, 3])
    speaker_attention: int = 128
    speaker_embedding: int = 512
    hifigan_channels: int = 512
    text_start: int = 261
    text_stop: int = 0

    @classmethod
    def tiny(cls):
        """A model small enough to write in a second and run in a test."""
        return cls(gpt_layers=2, width=64, heads=4, inner=256, text_vocab=512,
                   cond_blocks=2, cond_heads=4,
                   perceiver_depth=2, perceiver_heads=2, perceiver_head_width=16,
                   speaker_channels=[8, 16, 32, 64], speaker_blocks=[1, 1, 1, 1],
                   speaker_attention=16, speaker_embedding=64, hifigan_channels=64)

    def model_record(self):
        """The sizes an archive's tensor shapes do not tell."""
        return {"kind": "vclone-model", "format_version": 1, "heads": self.heads,
                "text_start": self.text_start, "text_stop": self.text_stop,
                "conditioning_heads": self.cond_heads,
                "perceiver_heads": self.perceiver_heads}


def normal(shape, std):
    return torch.randn(shape) * std


def fan_in_normal(shape, gain=1.0):
    """Keeps the variance of a linear or convolution output near its input's."""
    fan_in = 1
    for size in shape[1:]:
        fan_in *= size
    return normal(shape, gain / fan_in ** 0.5)


def norm_layer(prefix, size, tensors):
    tensors[prefix + ".weight"] = torch.ones(size)
    tensors[prefix + ".bias"] = torch.zeros(size)


def batch_norm(prefix, size, tensors):
    norm_layer(prefix, size, tensors)
    tensors[prefix + ".running_mean"] = torch.zeros(size)
    tensors[prefix + ".running_var"] = torch.ones(size)
    tensors[prefix + ".num_batches_tracked"] = torch.tensor(1000.0)


def conv(prefix, out_ch, in_ch, kernel, tensors, gain=1.0, bias=True):
    tensors[prefix + ".weight"] = fan_in_normal([out_ch, in_ch] + list(kernel), gain)
    if bias:
        tensors[prefix + ".bias"] = torch.zeros(out_ch)


def conditioning_encoder(tensors, shape):
    p = "gpt.conditioning_encoder."
    width = shape.width
    conv(p + "init", width, CONDITIONING_MELS, [1], tensors)
    for i in range(shape.cond_blocks):
        norm_layer(p + "attn.%d.norm" % i, width, tensors)
        conv(p + "attn.%d.qkv" % i, 3 * width, width, [1], tensors)
        conv(p + "attn.%d.proj_out" % i, width, width, [1], tensors, gain=0.5)


def perceiver(tensors, shape):
    p = "gpt.conditioning_perceiver."
    width = shape.width
    attention = shape.perceiver_heads * shape.perceiver_head_width
    tensors[p + "latents"] = normal([shape.cond_latents, width], 1.0)
    ff = int(width * 4 * 2 / 3)
    for i in range(shape.perceiver_depth):
        q = p + "layers.%d." % i
        tensors[q + "0.to_q.weight"] = fan_in_normal([attention, width])
        tensors[q + "0.to_kv.weight"] = fan_in_normal([2 * attention, width])
        tensors[q + "0.to_out.weight"] = fan_in_normal([width, attention], 0.5)
        tensors[q + "1.0.weight"] = fan_in_normal([2 * ff, width])
        tensors[q + "1.0.bias"] = torch.zeros(2 * ff)
        tensors[q + "1.2.weight"] = fan_in_normal([width, ff], 0.5)
        tensors[q + "1.2.bias"] = torch.zeros(width)
    tensors[p + "norm.gamma"] = torch.ones(width)


def gpt(tensors, shape):
    p = "gpt."
    width, inner = shape.width, shape.inner
    tensors[p + "text_embedding.weight"] = normal([shape.text_vocab, width], 0.02)
    tensors[p + "mel_embedding.weight"] = normal([shape.audio_vocab, width], 0.02)
    tensors[p + "text_pos_embedding.emb.weight"] = normal([shape.text_positions, width], 0.02)
    tensors[p + "mel_pos_embedding.emb.weight"] = normal([shape.audio_positions, width], 0.02)
    for layer in range(shape.gpt_layers):
        h = p + "gpt.h.%d." % layer
        norm_layer(h + "ln_1", width, tensors)
        norm_layer(h + "ln_2", width, tensors)
        # The four layer matrices are stored [in, out].
        tensors[h + "attn.c_attn.weight"] = normal([width, 3 * width], 0.02)
        tensors[h + "attn.c_attn.bias"] = torch.zeros(3 * width)
        tensors[h + "attn.c_proj.weight"] = normal([width, width], 0.02)
        tensors[h + "attn.c_proj.bias"] = torch.zeros(width)
        tensors[h + "mlp.c_fc.weight"] = normal([width, inner], 0.02)
        tensors[h + "mlp.c_fc.bias"] = torch.zeros(inner)
        tensors[h + "mlp.c_proj.weight"] = normal([inner, width], 0.02)
        tensors[h + "mlp.c_proj.bias"] = torch.zeros(width)
    norm_layer(p + "gpt.ln_f", width, tensors)
    norm_layer(p + "final_norm", width, tensors)
    tensors[p + "text_head.weight"] = normal([shape.text_vocab, width], 0.02)
    tensors[p + "text_head.bias"] = torch.zeros(shape.text_vocab)
    tensors[p + "mel_head.weight"] = normal([shape.audio_vocab, width], 0.02)
    # Random logits would draw the stop code now and then; keep runs full length.
    mel_head_bias = torch.zeros(shape.audio_vocab)
    mel_head_bias[shape.audio_vocab - 1] = -30.0
    tensors[p + "mel_head.bias"] = mel_head_bias


def speaker_encoder(tensors, shape):
    p = "hifigan_decoder.speaker_encoder."
    channels = shape.speaker_channels
    conv(p + "conv1", channels[0], 1, [3, 3], tensors, gain=2 ** 0.5)
    batch_norm(p + "bn1", channels[0], tensors)
    # The first stage keeps the resolution, each later one halves it on entry.
    plan, previous = {}, channels[0]
    for stage, (cout, count) in enumerate(zip(channels, shape.speaker_blocks)):
        stride = 1 if stage == 0 else 2
        plan[stage + 1] = [(previous, cout, stride)] + [(cout, cout, 1)] * (count - 1)
        previous = cout
    for layer, blocks in plan.items():
        for index, (cin, cout, stride) in enumerate(blocks):
            b = p + "layer%d.%d." % (layer, index)
            conv(b + "conv1", cout, cin, [3, 3], tensors, gain=2 ** 0.5)
            batch_norm(b + "bn1", cout, tensors)
            conv(b + "conv2", cout, cout, [3, 3], tensors, gain=0.5)
            batch_norm(b + "bn2", cout, tensors)
            r = max(cout // 8, 1)
            tensors[b + "se.fc.0.weight"] = fan_in_normal([r, cout])
            tensors[b + "se.fc.0.bias"] = torch.zeros(r)
            tensors[b + "se.fc.1.weight"] = fan_in_normal([cout, r])
            tensors[b + "se.fc.1.bias"] = torch.zeros(cout)
            if cin != cout or stride != 1:
                conv(b + "downsample.0", cout, cin, [1, 1], tensors)
                batch_norm(b + "downsample.1", cout, tensors)
    # The last stage's channels times the mel bins left after three halvings.
    features = channels[-1] * (SPEAKER_MELS // 2 ** (len(channels) - 1))
    attention = shape.speaker_attention
    conv(p + "attention.0", attention, features, [1], tensors)
    batch_norm(p + "attention.2", attention, tensors)
    conv(p + "attention.3", features, attention, [1], tensors)
    tensors[p + "fc.weight"] = fan_in_normal([shape.speaker_embedding, 2 * features])
    tensors[p + "fc.bias"] = torch.zeros(shape.speaker_embedding)


def store_conv(tensors, prefix, weight, weight_norm):
    if not weight_norm:
        tensors[prefix + ".weight"] = weight
        return
    dims = list(range(1, weight.dim()))
    magnitude = weight.norm(p=2, dim=dims, keepdim=True)
    tensors[prefix + ".parametrizations.weight.original0"] = magnitude
    tensors[prefix + ".parametrizations.weight.original1"] = weight * 3.0  # direction only


def hifigan(tensors, shape, weight_norm):
    p = "hifigan_decoder.waveform_decoder."
    # The channel count halves at every upsampling stage.
    channels = [shape.hifigan_channels >> i for i in range(5)]
    embedding = shape.speaker_embedding
    store_conv(tensors, p + "conv_pre", fan_in_normal([channels[0], shape.width, 7]), weight_norm)
    tensors[p + "conv_pre.bias"] = torch.zeros(channels[0])
    conv(p + "cond_layer", channels[0], embedding, [1], tensors, gain=0.1)
    for i, kernel in enumerate([16, 16, 4, 4]):
        cin, cout = channels[i], channels[i + 1]
        # ConvTranspose1d keeps [in, out, k]; each output sees in * k / stride inputs.
        stride = [8, 8, 2, 2][i]
        up = normal([cin, cout, kernel], (stride / (cin * kernel)) ** 0.5)
        store_conv(tensors, p + "ups.%d" % i, up, weight_norm)
        tensors[p + "ups.%d.bias" % i] = torch.zeros(cout)
        conv(p + "conds.%d" % i, cout, embedding, [1], tensors, gain=0.1)
        for j, k in enumerate([3, 7, 11]):
            r = p + "resblocks.%d." % (3 * i + j)
            for m in range(3):
                for name in ("convs1", "convs2"):
                    store_conv(tensors, r + "%s.%d" % (name, m),
                               fan_in_normal([cout, cout, k], 0.3), weight_norm)
                    tensors[r + "%s.%d.bias" % (name, m)] = torch.zeros(cout)
    store_conv(tensors, p + "conv_post", fan_in_normal([1, channels[-1], 7]), weight_norm)


SPECIAL_TOKENS = ["[STOP]", "[UNK]", "[SPACE]", "[en]", "[de]", "[fr]", "[es]", "[it]",
                  "[pt]", "[pl]", "[tr]", "[ru]", "[nl]", "[cs]", "[ar]", "[zh-cn]",
                  "[ja]", "[hu]", "[ko]", "[hi]"]

CORPUS = """the quick brown fox jumps over the lazy dog. she sells sea shells by the
sea shore. a journey of a thousand miles begins with a single step. speak the
words in the voice of the reference recording, clearly and at an even pace.
hello world, this is a test of the voice cloning engine. numbers like 1, 2, 3
and punctuation marks: commas, full stops! question marks? all pass through.
every morning the sun rises in the east and sets in the west in the evening."""


def vocabulary(merge_count=300):
    """Special tokens, single characters, and merges learned from CORPUS."""
    vocab = {token: index for index, token in enumerate(SPECIAL_TOKENS)}
    words = [list(word) for word in CORPUS.lower().split()]
    for ch in sorted(set("".join(CORPUS.lower().split())) | set("abcdefghijklmnopqrstuvwxyz0123456789.,!?'-:;")):
        vocab.setdefault(ch, len(vocab))
    merges = []
    while len(merges) < merge_count:
        counts = {}
        for word in words:
            for left, right in zip(word, word[1:]):
                counts[(left, right)] = counts.get((left, right), 0) + 1
        if not counts:
            break
        best = max(counts, key=lambda pair: (counts[pair], pair))
        merges.append("%s %s" % best)
        vocab.setdefault(best[0] + best[1], len(vocab))
        merged_words = []
        for word in words:
            out, i = [], 0
            while i < len(word):
                if i + 1 < len(word) and (word[i], word[i + 1]) == best:
                    out.append(word[i] + word[i + 1])
                    i += 2
                else:
                    out.append(word[i])
                    i += 1
            merged_words.append(out)
        words = merged_words
    return {"version": "1.0", "model": {"type": "BPE", "vocab": vocab, "merges": merges}}


def shape_from(args, parser):
    """The full-size or tiny shape with the gpt sizes given by hand applied;
    sizes the engine could not split are refused (exit 2)."""
    shape = Shape.tiny() if args.tiny else Shape()
    for option in ("layers", "width", "heads"):
        value = getattr(args, option)
        if value is not None and value < 1:
            parser.error("--%s must be at least 1, not %d" % (option, value))
    if args.layers is not None:
        shape.gpt_layers = args.layers
    if args.width is not None:
        shape.width = args.width
        shape.inner = 4 * args.width
    if args.heads is not None:
        shape.heads = args.heads
    if shape.width % shape.heads:
        parser.error("width %d is not divisible by %d heads" % (shape.width, shape.heads))
    if shape.width % shape.cond_heads:
        parser.error("width %d is not divisible by the conditioning encoder's %d heads"
                     % (shape.width, shape.cond_heads))
    return shape


def make_parser():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out_dir")
    parser.add_argument("--seed", type=int, default=1234)
    parser.add_argument("--weight-norm", action="store_true",
                        help="store vocoder convolutions as weight-norm pairs")
    parser.add_argument("--shared-record", action="store_true",
                        help="store all tensors in one data record")
    parser.add_argument("--vocab-only", action="store_true")
    parser.add_argument("--tiny", action="store_true",
                        help="a small model (width 64, 2 layers) for quick tests")
    parser.add_argument("--layers", type=int, help="number of gpt layers")
    parser.add_argument("--width", type=int, help="gpt width (inner width is 4x)")
    parser.add_argument("--heads", type=int, help="gpt attention heads")
    return parser


def main():
    parser = make_parser()
    args = parser.parse_args()
    shape = shape_from(args, parser)

    vocab = vocabulary()
    top = max(max(vocab["model"]["vocab"].values()), shape.text_start, shape.text_stop)
    if top >= shape.text_vocab:
        parser.error("text id %d does not fit %d text embedding rows" % (top, shape.text_vocab))

    os.makedirs(args.out_dir, exist_ok=True)
    with open(os.path.join(args.out_dir, "vocab.json"), "w") as out:
        json.dump(vocab, out, ensure_ascii=False, indent=1)
    if args.vocab_only:
        return

    torch.manual_seed(args.seed)
    tensors = {"mel_stats": 2.0 + torch.rand(CONDITIONING_MELS)}
    conditioning_encoder(tensors, shape)
    perceiver(tensors, shape)
    gpt(tensors, shape)
    speaker_encoder(tensors, shape)
    hifigan(tensors, shape, args.weight_norm)
    record = json.dumps(shape.model_record(), indent=1).encode()
    count = write_archive(os.path.join(args.out_dir, "model.pt"), tensors,
                          shared_record=args.shared_record, records={"model.json": record})
    print("wrote %d tensors to %s" % (count, os.path.join(args.out_dir, "model.pt")))


if __name__ == "__main__":
    main()
