// Greedy decoding with llama.cpp (through node-llama-cpp) from given token
// ids, on the processor. Prints one JSON line: {"tokens": [...]}.
//
//   node llama_greedy.mjs MODEL.gguf 1,5,9 16
import { getLlama, LlamaLogLevel } from "node-llama-cpp";

const [modelPath, promptText, stepsText] = process.argv.slice(2);
if (!modelPath || !promptText || !stepsText) {
  console.error("usage: node llama_greedy.mjs MODEL.gguf TOKEN,TOKEN,... STEPS");
  process.exit(2);
}
const prompt = promptText.split(",").map(Number);
const steps = Number(stepsText);

const llama = await getLlama({ gpu: false, build: "never", logLevel: LlamaLogLevel.error });
const model = await llama.loadModel({ modelPath, gpuLayers: 0 });
const context = await model.createContext({ contextSize: 128, batchSize: 128, threads: 2 });
const sequence = context.getSequence();
const tokens = [];
for await (const token of sequence.evaluate(prompt, { temperature: 0 })) {
  tokens.push(token);
  if (tokens.length >= steps) break;
}
console.log(JSON.stringify({ tokens }));
await context.dispose();
await model.dispose();
await llama.dispose();
