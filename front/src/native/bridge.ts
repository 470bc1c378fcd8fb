// The one place that knows how the shell exposes itself to the page.
//
// The shell installs `window.__SHELL__` before any script runs:
//   invoke(cmd, args)              application commands by name, and plugin
//                                  calls named "plugin:<plugin>|<operation>";
//                                  resolves with the JSON answer, rejects with
//                                  the JSON error
//   event.listen(event, handler)   resolves with a function that stops
//                                  listening; handler gets {event, id, payload}
//   convertFileSrc(path)           URL of a local file on the asset protocol

export interface ShellEvent {
  event: string;
  id: number;
  payload: unknown;
}

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  event: { listen(event: string, handler: (e: ShellEvent) => void): Promise<() => unknown> };
  convertFileSrc?(path: string): string;
}

declare global {
  interface Window {
    __SHELL__?: ShellBridge;
  }
}

let override: ShellBridge | null = null;

/** Lets tests put a double in place of the shell. */
export function setBridge(bridge: ShellBridge | null): void {
  override = bridge;
}

export function bridge(): ShellBridge {
  const b = override ?? window.__SHELL__;
  if (!b) throw new Error("The native shell is not available");
  return b;
}

export type Unlisten = () => void;

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const stop = await bridge().event.listen(event, (e) => handler(e.payload as T));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    void Promise.resolve(stop()).catch(() => {});
  };
}

export function convertFileSrc(path: string): string {
  const b = override ?? window.__SHELL__;
  if (b?.convertFileSrc) return b.convertFileSrc(path);
  return "asset://localhost/" + encodeURIComponent(path);
}
