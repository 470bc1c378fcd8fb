// Parses a GGUF file with @huggingface/gguf and prints one JSON line:
// {"metadata": {key: {"type": n, "value": v}}, "tensors": [{name, shape, dtype, offset}]}.
// 64-bit integers print as decimal strings, floats as numbers.
//
//   node gguf_parse.mjs MODEL.gguf
import { gguf } from "@huggingface/gguf";

const path = process.argv[2];
if (!path) {
  console.error("usage: node gguf_parse.mjs MODEL.gguf");
  process.exit(2);
}
const { typedMetadata, tensorInfos } = await gguf(path, { allowLocalFile: true, typedMetadata: true });
const plain = (v) => (typeof v === "bigint" ? v.toString() : Array.isArray(v) ? v.map(plain) : v);
const metadata = {};
for (const [key, entry] of Object.entries(typedMetadata)) {
  metadata[key] = { type: entry.type, value: plain(entry.value), subType: entry.subType };
}
const tensors = tensorInfos.map((t) => ({
  name: t.name,
  shape: t.shape.map((d) => d.toString()),
  dtype: t.dtype,
  offset: t.offset.toString(),
}));
console.log(JSON.stringify({ metadata, tensors }));
