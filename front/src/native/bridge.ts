// The one place that knows how the shell exposes itself to the page.
//
// The shell injects `window.__PICTOVA__` before any script runs:
//   invoke(cmd, args)        application commands by name, and plugin calls
//                            named "plugin:<plugin>|<operation>"; resolves with
//                            the JSON answer, rejects with the JSON error
//   listen(event, handler)   resolves with an id; handler gets the payload
//   unlisten(event, id)
//   convertFileSrc(path)     optional: URL of a local file on the asset protocol

export interface ShellBridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<number> | number;
  unlisten(event: string, id: number): Promise<void> | void;
  convertFileSrc?(path: string): string;
}

declare global {
  interface Window {
    __PICTOVA__?: ShellBridge;
  }
}

let override: ShellBridge | null = null;

/** Lets tests put a double in place of the shell. */
export function setBridge(bridge: ShellBridge | null): void {
  override = bridge;
}

export function bridge(): ShellBridge {
  const b = override ?? window.__PICTOVA__;
  if (!b) throw new Error("The native shell is not available");
  return b;
}

export type Unlisten = () => void;

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const b = bridge();
  const id = await b.listen(event, (payload) => handler(payload as T));
  let done = false;
  return () => {
    if (done) return;
    done = true;
    void Promise.resolve(b.unlisten(event, id)).catch(() => {});
  };
}

export function convertFileSrc(path: string): string {
  const b = override ?? window.__PICTOVA__;
  if (b?.convertFileSrc) return b.convertFileSrc(path);
  return "asset://localhost/" + encodeURIComponent(path);
}
