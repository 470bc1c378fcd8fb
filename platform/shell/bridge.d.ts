// Types of `window.__SHELL__`, the object the shell installs in every page
// before the page's own scripts (bridge_script.cpp). Rejections carry the
// command's error value: a string, or a record such as {code, message}.

export interface ShellEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type Unlisten = () => Promise<void>;

export interface ShellStore {
  readonly path: string;
  get<T>(key: string): Promise<T | undefined>;
  set(key: string, value: unknown): Promise<void>;
  has(key: string): Promise<boolean>;
  delete(key: string): Promise<boolean>;
  clear(): Promise<void>;
  reset(): Promise<void>;
  keys(): Promise<string[]>;
  values(): Promise<unknown[]>;
  entries(): Promise<[string, unknown][]>;
  length(): Promise<number>;
  reload(): Promise<void>;
  save(): Promise<void>;
}

export interface LogOptions {
  location?: string;
  file?: string;
  line?: number;
}

export interface Shell {
  invoke<T>(cmd: string, args?: Record<string, unknown> | ArrayBuffer | ArrayBufferView): Promise<T>;
  event: {
    listen<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten>;
    once<T>(event: string, handler: (e: ShellEvent<T>) => void): Promise<Unlisten>;
    emit(event: string, payload?: unknown): Promise<void>;
    emitTo(target: string, event: string, payload?: unknown): Promise<void>;
  };
  convertFileSrc(path: string): string;
  app: {
    getName(): Promise<string>;
    getVersion(): Promise<string>;
    getIdentifier(): Promise<string>;
    getShellVersion(): Promise<string>;
  };
  window: {
    title(): Promise<string>;
    innerSize(): Promise<{ width: number; height: number }>;
    isMaximized(): Promise<boolean>;
    toggleMaximize(): Promise<void>;
    scaleFactor(): Promise<number>;
  };
  store: {
    load(path: string): Promise<ShellStore>;
    getStore(path: string): Promise<ShellStore | null>;
  };
  log: Record<"trace" | "debug" | "info" | "warn" | "error", (message: string, options?: LogOptions) => Promise<void>>;
  opener: {
    openUrl(url: string): Promise<void>;
    openPath(path: string): Promise<void>;
    revealItemInDir(path: string): Promise<void>;
  };
  clipboard: {
    writeText(text: string): Promise<void>;
    readText(): Promise<string | null>;
    writeHtml(html: string, altText?: string): Promise<void>;
    clear(): Promise<void>;
  };
  os: {
    platform(): Promise<string>;
    version(): Promise<string>;
    type(): Promise<string>;
    family(): Promise<string>;
    arch(): Promise<string>;
    locale(): Promise<string | null>;
    hostname(): Promise<string>;
    exeExtension(): Promise<string>;
  };
  haptics: {
    vibrate(duration: number): Promise<void>;
    impactFeedback(style: "light" | "medium" | "heavy" | "soft" | "rigid"): Promise<void>;
    notificationFeedback(type: "success" | "warning" | "error"): Promise<void>;
    selectionFeedback(): Promise<void>;
  };
  deepLink: {
    getCurrent(): Promise<string[] | null>;
    onOpenUrl(handler: (urls: string[]) => void): Promise<Unlisten>;
  };
  oauth: {
    start(options?: { ports?: number[]; response?: string }): Promise<number>;
    cancel(port: number): Promise<void>;
    onUrl(handler: (url: string) => void): Promise<Unlisten>;
  };
}

declare global {
  interface Window {
    readonly __SHELL__: Shell;
  }
}
