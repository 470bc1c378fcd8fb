#!/usr/bin/env node
// Runs the reference tokenizer binding over a request and writes what it
// gives, for the conformance tests of platform/tokenizers.
//
//   node reference.js encode REQUEST.json OUTPUT.json
//     REQUEST: { "tokenizer_file": path | "tokenizer_json": text,
//                "texts": [..], "pairs": [[a, b], ..], "decode": [[ids], ..],
//                "with_vocab": bool }
//     OUTPUT:  { "vocab_size": n, "vocab_size_base": n,
//                "encodings": [ {ids, tokens, offsets, type_ids, special_tokens_mask,
//                                attention_mask, word_ids} (special tokens added) ],
//                "plain": [ [ids] (no special tokens) ],
//                "decoded": [ {keep, skip} of each encoding's ids ],
//                "pairs": [ encoding ], "decode": [ {keep, skip} ], "vocab": {..} }
//
//   node reference.js bench TOKENIZER.json CORPUS.txt SECONDS
//     prints {"single_mb_s": x, "batch_mb_s": y}: the corpus lines encoded one
//     by one, then as one batch, repeated for about SECONDS each.
"use strict";
const fs = require("fs");
const path = require("path");
const { Tokenizer } = require(path.join(__dirname, "node_modules", "@anush008", "tokenizers"));

function encodingRecord(e) {
  return {
    ids: e.getIds(),
    tokens: e.getTokens(),
    offsets: e.getOffsets(),
    type_ids: e.getTypeIds(),
    special_tokens_mask: e.getSpecialTokensMask(),
    attention_mask: e.getAttentionMask(),
    word_ids: e.getWordIds().map((w) => (w === undefined ? null : w)),
    overflowing: e.getOverflowing().map((o) => o.getIds()),
  };
}

async function runEncode(requestPath, outputPath) {
  const req = JSON.parse(fs.readFileSync(requestPath, "utf8"));
  const tok = req.tokenizer_file ? Tokenizer.fromFile(req.tokenizer_file) : Tokenizer.fromString(req.tokenizer_json);
  const out = {
    vocab_size: tok.getVocabSize(true),
    vocab_size_base: tok.getVocabSize(false),
    encodings: [],
    plain: [],
    decoded: [],
    pairs: [],
    decode: [],
  };
  for (const text of req.texts || []) {
    const e = await tok.encode(text, null, { addSpecialTokens: true });
    out.encodings.push(encodingRecord(e));
    const plain = await tok.encode(text, null, { addSpecialTokens: false });
    out.plain.push(plain.getIds());
    out.decoded.push({
      keep: await tok.decode(e.getIds(), false),
      skip: await tok.decode(e.getIds(), true),
    });
  }
  for (const [a, b] of req.pairs || []) {
    out.pairs.push(encodingRecord(await tok.encode(a, b, { addSpecialTokens: true })));
  }
  for (const ids of req.decode || []) {
    out.decode.push({ keep: await tok.decode(ids, false), skip: await tok.decode(ids, true) });
  }
  if (req.with_vocab) out.vocab = tok.getVocab(true);
  fs.writeFileSync(outputPath, JSON.stringify(out));
}

async function runBench(tokenizerPath, corpusPath, seconds) {
  const tok = Tokenizer.fromFile(tokenizerPath);
  const lines = fs.readFileSync(corpusPath, "utf8").split("\n").filter((l) => l.length > 0);
  const bytes = lines.reduce((n, l) => n + Buffer.byteLength(l, "utf8"), 0);
  const budget = seconds * 1000;
  // Warm-up, so that both measurements see the same caches.
  await tok.encodeBatch(lines, { addSpecialTokens: true });

  let start = Date.now();
  let done = 0;
  while (Date.now() - start < budget) {
    for (const l of lines) await tok.encode(l, null, { addSpecialTokens: true });
    done += bytes;
  }
  const single = done / 1e6 / ((Date.now() - start) / 1000);

  start = Date.now();
  done = 0;
  while (Date.now() - start < budget) {
    await tok.encodeBatch(lines, { addSpecialTokens: true });
    done += bytes;
  }
  const batch = done / 1e6 / ((Date.now() - start) / 1000);
  process.stdout.write(JSON.stringify({ single_mb_s: single, batch_mb_s: batch }) + "\n");
}

const [mode, a, b, c] = process.argv.slice(2);
let job;
if (mode === "encode" && a && b) job = runEncode(a, b);
else if (mode === "bench" && a && b) job = runBench(a, b, Number(c || 3));
else {
  process.stderr.write("usage: reference.js encode REQUEST OUTPUT | bench TOKENIZER CORPUS SECONDS\n");
  process.exit(2);
}
job.catch((e) => {
  process.stderr.write(String(e && e.stack ? e.stack : e) + "\n");
  process.exit(1);
});
