// The logging bridge: page records go to the shell's log with the caller's place.
import { logRecord } from "../native/client";

const levels = { trace: 1, debug: 2, info: 3, warn: 4, error: 5 } as const;

/** "fn@file:line:col" (WebKit) or "at fn (file:line:col)" (Chromium). */
function parseFrame(frame: string | undefined) {
  if (!frame) return {};
  const m =
    frame.match(/^\s*at (?:(.*?) \()?(.*):(\d+):(\d+)\)?\s*$/) ?? frame.match(/^(.*?)@(.*):(\d+):(\d+)\s*$/);
  if (!m) return {};
  const [, fn, file, line, col] = m;
  return { location: `${fn || "<anonymous>"}@${file}:${line}:${col}`, file, line: Number(line) };
}

function send(level: keyof typeof levels, message: string) {
  // Frames: this function, the exported wrapper, then the caller.
  const frames = (new Error().stack ?? "").split("\n").filter((l) => /:\d+:\d+/.test(l));
  const where = parseFrame(frames[2]);
  void logRecord({ level: levels[level], message, ...where }).catch(() => {});
  if (import.meta.env.DEV && import.meta.env.MODE !== "test") console[level === "trace" ? "debug" : level](message);
}

const text = (parts: unknown[]) =>
  parts
    .map((p) => (typeof p === "string" ? p : p instanceof Error ? p.message : safeJson(p)))
    .join("");

function safeJson(v: unknown) {
  try {
    return JSON.stringify(v);
  } catch {
    return String(v);
  }
}

export const log = {
  error: (...parts: unknown[]) => send("error", text(parts)),
  warn: (...parts: unknown[]) => send("warn", text(parts)),
  info: (...parts: unknown[]) => send("info", text(parts)),
  debug: (...parts: unknown[]) => send("debug", text(parts)),
};

/** A copy of a record with its tokens left out, for log lines. */
export function withoutTokens(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(withoutTokens);
  if (!value || typeof value !== "object") return value;
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(value)) {
    if (k === "access_token" || k === "refresh_token" || k === "accessToken") continue;
    out[k] = withoutTokens(v);
  }
  return out;
}
