import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from "react";
import type { Environment, User } from "../native/types";
import type { PlatformInfo } from "../lib/platform";
import {
  chooseLocale,
  localeStorageKey,
  localeTag,
  translate,
  type LocaleCode,
  type Params,
} from "../lib/locale";
import { dictionaries, type MessageKey } from "../i18n";

// ---- environment ----

interface EnvironmentRecord {
  environment: Environment;
  setEnvironment: (e: Environment) => void;
}
export const EnvironmentContext = createContext<EnvironmentRecord>({
  environment: "production",
  setEnvironment: () => {},
});
export const useEnvironment = () => useContext(EnvironmentContext);

// ---- current user ----

export const UserType = { MAIN: 0 } as const;

export interface CurrentUser {
  accessToken: string;
  type: (typeof UserType)["MAIN"];
  user: User;
}

interface UserRecord {
  currentUser: CurrentUser | null;
  setCurrentUser: (u: CurrentUser | null) => void;
}
export const UserContext = createContext<UserRecord>({ currentUser: null, setCurrentUser: () => {} });
export const useCurrentUser = () => useContext(UserContext);

// ---- platform ----

export const PlatformContext = createContext<PlatformInfo>({ os: "linux", version: "", edgeToEdge: false });
export const usePlatform = () => useContext(PlatformContext);

// ---- locale ----

interface LocaleRecord {
  code: LocaleCode;
  tag: string;
  t: (key: MessageKey, params?: Params) => string;
  setLocale: (code: LocaleCode) => void;
}

function readStoredLocale(): string | null {
  try {
    return window.localStorage.getItem(localeStorageKey);
  } catch {
    return null;
  }
}

function applyLocale(code: LocaleCode) {
  try {
    window.localStorage.setItem(localeStorageKey, code);
  } catch {
    // private mode: the choice lasts for this run only
  }
  document.documentElement.lang = code;
}

export function initialLocale(): LocaleCode {
  const languages = navigator.languages?.length ? navigator.languages : [navigator.language];
  const code = chooseLocale(readStoredLocale(), languages);
  applyLocale(code);
  return code;
}

const LocaleContext = createContext<LocaleRecord | null>(null);

export function LocaleProvider({ children, initial }: { children: ReactNode; initial?: LocaleCode }) {
  const [code, setCode] = useState<LocaleCode>(() => initial ?? initialLocale());
  const setLocale = useCallback((c: LocaleCode) => {
    applyLocale(c);
    setCode(c);
  }, []);
  const value = useMemo<LocaleRecord>(
    () => ({
      code,
      tag: localeTag(code),
      t: (key, params) => translate(dictionaries[code], key, params),
      setLocale,
    }),
    [code, setLocale],
  );
  return <LocaleContext.Provider value={value}>{children}</LocaleContext.Provider>;
}

export function useLocale(): LocaleRecord {
  const v = useContext(LocaleContext);
  if (!v) throw new Error("useLocale outside LocaleProvider");
  return v;
}
