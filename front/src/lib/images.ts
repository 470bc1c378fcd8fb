import { convertFileSrc } from "../native/client";

/** A "file:" picture goes through the shell's local-file protocol; others as they are. */
export function imageSrc(url: string | null | undefined): string {
  if (!url) return "/pictova.jpg";
  if (url.startsWith("file:")) {
    let path = url.slice("file:".length);
    if (path.startsWith("//")) path = path.slice(2);
    return convertFileSrc(path);
  }
  return url;
}

export function randomArtwork<T>(list: T[] | null | undefined): T | null {
  if (!list || list.length === 0) return null;
  return list[Math.floor(Math.random() * list.length)];
}

/** "DEVELOPING · 1:05 ELAPSED" uses minutes and two-digit seconds. */
export function elapsedText(startedAt: string | null, now: number): string {
  const start = startedAt ? new Date(startedAt).getTime() : NaN;
  const seconds = Number.isNaN(start) ? 0 : Math.max(0, Math.floor((now - start) / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}
