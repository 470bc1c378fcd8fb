#!/usr/bin/python3
"""Greedy tokens of a GGUF model: llama.cpp (node-llama-cpp) against a naive
F32 reference forward over the weights as this project's library dequantises
them (gguf_tool dequantize). Prints one JSON line and exits 0 when both
decodes agree token for token, 1 when they differ.

    compare_greedy.py --gguf-tool build/tools/gguf_writer/gguf_tool MODEL.gguf \
        [--prompt 1,100,200] [--steps 8] [--candidates 32]

Two independent forwards round differently, so a step whose two best
logits are nearly equal may go either way. Without --prompt the script
therefore tries a fixed series of prompts and compares on the one whose
reference decode is the most decisive (the largest smallest gap between
the best and second-best logit); the gap is printed beside the tokens.

Architectures are reference forwards registered in FORWARDS; later models add
theirs beside llama's.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

# One thread: the model is tiny and idle workers only spin.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def load_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    n = int.from_bytes(data[:8], "little")
    header = json.loads(data[8:8 + n])
    body = memoryview(data)[8 + n:]
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        assert info["dtype"] == "F32", name
        begin, end = info["data_offsets"]
        a = np.frombuffer(body[begin:end], dtype=np.float32).reshape(info["shape"])
        out[name] = torch.from_numpy(a.copy())
    return out


def rms_norm(x, w, eps):
    return x * torch.rsqrt((x * x).mean(-1, keepdim=True) + eps) * w


def rope_adjacent_pairs(x, positions, base, dims):
    # x [T, heads, head_dim]: pairs (2i, 2i + 1) rotate by pos * base^(-2i/dims).
    half = dims // 2
    inv = base ** (-torch.arange(0, half, dtype=torch.float64) * 2 / dims)
    ang = positions[:, None].double() * inv[None, :]
    cos, sin = ang.cos().float()[:, None, :], ang.sin().float()[:, None, :]
    x0, x1 = x[..., 0:dims:2], x[..., 1:dims:2]
    out = x.clone()
    out[..., 0:dims:2] = x0 * cos - x1 * sin
    out[..., 1:dims:2] = x0 * sin + x1 * cos
    return out


def llama_logits(w, meta, tokens):
    a = meta["general.architecture"]
    n_layer = meta[f"{a}.block_count"]
    n_head = meta[f"{a}.attention.head_count"]
    n_kv = meta.get(f"{a}.attention.head_count_kv", n_head)
    eps = meta[f"{a}.attention.layer_norm_rms_epsilon"]
    base = meta.get(f"{a}.rope.freq_base", 10000.0)
    emb = w["token_embd.weight"]
    d = emb.shape[1]
    hd = d // n_head
    rot = meta.get(f"{a}.rope.dimension_count", hd)
    t = len(tokens)
    pos = torch.arange(t)
    x = emb[torch.tensor(tokens)]
    mask = torch.full((t, t), float("-inf")).triu(1)
    for l in range(n_layer):
        p = f"blk.{l}."
        h = rms_norm(x, w[p + "attn_norm.weight"], eps)
        q = (h @ w[p + "attn_q.weight"].T).view(t, n_head, hd)
        k = (h @ w[p + "attn_k.weight"].T).view(t, n_kv, hd)
        v = (h @ w[p + "attn_v.weight"].T).view(t, n_kv, hd)
        q, k = rope_adjacent_pairs(q, pos, base, rot), rope_adjacent_pairs(k, pos, base, rot)
        rep = n_head // n_kv
        k, v = k.repeat_interleave(rep, 1), v.repeat_interleave(rep, 1)
        att = torch.einsum("qhd,khd->hqk", q, k) / hd ** 0.5 + mask
        o = torch.einsum("hqk,khd->qhd", att.softmax(-1), v).reshape(t, d)
        x = x + o @ w[p + "attn_output.weight"].T
        h = rms_norm(x, w[p + "ffn_norm.weight"], eps)
        g = h @ w[p + "ffn_gate.weight"].T
        u = h @ w[p + "ffn_up.weight"].T
        x = x + (torch.nn.functional.silu(g) * u) @ w[p + "ffn_down.weight"].T
    x = rms_norm(x, w["output_norm.weight"], eps)
    head = w.get("output.weight", emb)
    return x[-1] @ head.T


FORWARDS = {"llama": llama_logits}


def reference_greedy(weights, meta, prompt, steps):
    forward = FORWARDS[meta["general.architecture"]]
    tokens, out, margins = list(prompt), [], []
    with torch.no_grad():
        for _ in range(steps):
            logits = forward(weights, meta, tokens)
            top = torch.topk(logits, 2)
            out.append(int(top.indices[0]))
            margins.append(float(top.values[0] - top.values[1]))
            tokens.append(out[-1])
    return out, margins


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("model")
    ap.add_argument("--gguf-tool", required=True)
    ap.add_argument("--prompt")
    ap.add_argument("--steps", type=int, default=8)
    ap.add_argument("--candidates", type=int, default=32)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        subprocess.run([args.gguf_tool, "dequantize", args.model, tmp], check=True)
        weights = load_safetensors(os.path.join(tmp, "weights.safetensors"))
        with open(os.path.join(tmp, "metadata.json")) as f:
            meta = json.load(f)
    torch.set_num_threads(1)
    if args.prompt:
        prompts = [[int(x) for x in args.prompt.split(",")]]
    else:
        vocab = len(meta["tokenizer.ggml.tokens"])
        state, prompts = 12345, []
        for _ in range(args.candidates):
            p = []
            for _ in range(4):
                state = (state * 6364136223846793005 + 1442695040888963407) % 2 ** 64
                p.append(3 + (state >> 33) % (vocab - 3))
            prompts.append(p)
    # A decode stuck on one token proves little: prefer varied ones.
    best = None
    for p in prompts:
        ours, margins = reference_greedy(weights, meta, p, args.steps)
        key = (len(set(ours)) >= min(4, args.steps), min(margins))
        if best is None or key > best[0]:
            best = (key, p, ours, margins)
    _, prompt, ours, margins = best
    prompt_text = ",".join(str(t) for t in prompt)
    run = subprocess.run(["node", os.path.join(HERE, "llama_greedy.mjs"), args.model, prompt_text, str(args.steps)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(json.dumps({"error": "llama.cpp failed", "stderr": run.stderr[-2000:]}))
        return 2
    theirs = json.loads(run.stdout.strip().splitlines()[-1])["tokens"]
    agree = ours == theirs
    first = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), None)
    print(json.dumps({"agree": agree, "prompt": prompt, "reference": ours, "llama_cpp": theirs, "first_difference": first,
                      "smallest_margin": min(margins)}))
    return 0 if agree else 1


if __name__ == "__main__":
    sys.exit(main())
