// The page's copy of the native generation state, shared by every song screen.
import { useEffect, useSyncExternalStore } from "react";
import { getGenerationStatus, onGenerationStatus } from "../native/client";
import { idleGeneration, type GenerationState } from "../native/types";
import { log } from "./log";

let state: GenerationState = idleGeneration;
const subscribers = new Set<() => void>();

export function setGenerationState(next: GenerationState) {
  state = { ...idleGeneration, ...next };
  subscribers.forEach((s) => s());
}

function subscribe(s: () => void) {
  subscribers.add(s);
  return () => subscribers.delete(s);
}

/** Refreshes from the native side on mount and follows its events until unmount. */
export function useGenerationState(): GenerationState {
  useEffect(() => {
    let stop: (() => void) | null = null;
    let closed = false;
    getGenerationStatus()
      .then(setGenerationState)
      .catch((e) => log.error("Failed to read the generation status: ", e));
    onGenerationStatus(setGenerationState)
      .then((u) => (closed ? u() : (stop = u)))
      .catch((e) => log.error("Failed to listen to the generation status: ", e));
    return () => {
      closed = true;
      stop?.();
    };
  }, []);
  return useSyncExternalStore(subscribe, () => state);
}

export type GenerationView = "idle" | "running-here" | "running-elsewhere" | "finished-here";

export function generationView(s: GenerationState, songId: number): GenerationView {
  const here = s.song_provider_id === songId;
  if (s.status === "generating") return here ? "running-here" : "running-elsewhere";
  if ((s.status === "completed" || s.status === "error") && here) return "finished-here";
  return "idle";
}
