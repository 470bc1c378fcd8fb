// Renders one screen with the page's providers and a scripted stand-in for the shell.
import type { ReactElement } from "react";
import { render } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router";
import { Theme } from "@radix-ui/themes";
import { Toaster } from "sonner";
import { vi } from "vitest";
import { setBridge } from "../native/bridge";
import { LocaleProvider, PlatformContext, UserContext, UserType, type CurrentUser } from "../app/context";
import type { User } from "../native/types";

type Answer = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeShell {
  calls: { cmd: string; args: Record<string, unknown> }[];
  emit: (event: string, payload: unknown) => void;
  listening: (event: string) => number;
}

/** `answers[cmd]` is a value, or a function of the arguments that may throw to fail the call. */
export function fakeShell(answers: Record<string, Answer>): FakeShell {
  const calls: FakeShell["calls"] = [];
  const listeners = new Map<string, Map<number, (p: unknown) => void>>();
  let next = 1;
  setBridge({
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      if (!(cmd in answers)) {
        if (cmd.startsWith("plugin:")) return null;
        throw `command ${cmd} not found`;
      }
      const a = answers[cmd];
      return typeof a === "function" ? (a as (x: Record<string, unknown>) => unknown)(args) : structuredClone(a);
    },
    event: {
      async listen(event, handler) {
        const id = next++;
        if (!listeners.has(event)) listeners.set(event, new Map());
        listeners.get(event)!.set(id, (payload) => handler({ event, id, payload }));
        return () => listeners.get(event)?.delete(id);
      },
    },
  });
  return {
    calls,
    emit: (event, payload) => listeners.get(event)?.forEach((h) => h(payload)),
    listening: (event) => listeners.get(event)?.size ?? 0,
  };
}

export const testUser: User = { id: 42, name: "Maya", username: "mayap", email: "maya@example.com", glimmet_balance: 10 };

let shownPath = "";
function PathProbe() {
  shownPath = useLocation().pathname;
  return null;
}
export const currentPath = () => shownPath;

export function renderScreen(
  screen: ReactElement,
  { route = "/", path = "*", user = null as CurrentUser | null, os = "linux", setUser = vi.fn() } = {},
) {
  return render(
    <Theme>
      <LocaleProvider initial="en">
        <PlatformContext.Provider value={{ os, version: "12", edgeToEdge: false }}>
          <UserContext.Provider value={{ currentUser: user, setCurrentUser: setUser }}>
            <MemoryRouter initialEntries={[route]}>
              <PathProbe />
              <Routes>
                <Route path={path} element={screen} />
                <Route path="*" element={null} />
              </Routes>
            </MemoryRouter>
          </UserContext.Provider>
        </PlatformContext.Provider>
      </LocaleProvider>
      <Toaster />
    </Theme>,
  );
}

export const signedIn: CurrentUser = { accessToken: "tok-1", type: UserType.MAIN, user: testUser };
