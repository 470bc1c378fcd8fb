import { useEffect, useMemo, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { Flex, Text } from "@radix-ui/themes";
import { EnvironmentContext, PlatformContext, UserContext, UserType, useLocale, type CurrentUser } from "./context";
import { AppRoutes } from "./routes";
import { TopBar, BottomBar } from "../components/Bars";
import { Loading } from "../components/ui";
import { ScrollToTop } from "../components/ScrollToTop";
import { getEnvironment, mainStoreName, onDeepLink, storeGet, type Unlisten } from "../native/client";
import type { Environment, LoginResponse } from "../native/types";
import { readPlatform, type PlatformInfo } from "../lib/platform";
import { songProviderIdFromLink } from "../lib/deeplink";
import { log, withoutTokens } from "../lib/log";

type StartState = "loading" | "loaded" | "error";

export function App() {
  const { t } = useLocale();
  const navigate = useNavigate();
  const location = useLocation();
  const [state, setState] = useState<StartState>("loading");
  const [environment, setEnvironment] = useState<Environment>("production");
  const [currentUser, setCurrentUser] = useState<CurrentUser | null>(null);
  const [platform, setPlatform] = useState<PlatformInfo>({ os: "linux", version: "", edgeToEdge: false });

  useEffect(() => {
    let unlisten: Unlisten | null = null;
    let cancelled = false;
    (async () => {
      const p = await readPlatform();
      if (cancelled) return;
      setPlatform(p);

      const env: Environment = (await getEnvironment()) === "development" ? "development" : "production";
      setEnvironment(env);

      const store = mainStoreName(env);
      log.debug("Store name: " + store);
      const login = await storeGet<LoginResponse>(store, "login_response");
      log.debug("Login Response from store: ", withoutTokens(login ?? null));
      if (login?.user && login.access_token) {
        log.debug("User found in store: ", login.user);
        setCurrentUser({ accessToken: login.access_token, type: UserType.MAIN, user: login.user });
      }

      unlisten = await onDeepLink((urls) => {
        const id = songProviderIdFromLink(urls[0]);
        if (id !== null) navigate(`/imagen?songProviderId=${encodeURIComponent(id)}`);
      });
      if (cancelled) unlisten();
      else setState("loaded");
    })().catch((e) => {
      log.error("Error during initialization: ", e);
      if (!cancelled) setState("error");
    });
    return () => {
      cancelled = true;
      unlisten?.();
    };
    // Start-up runs once; navigate is stable for the router's lifetime.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const envValue = useMemo(() => ({ environment, setEnvironment }), [environment]);
  const userValue = useMemo(() => ({ currentUser, setCurrentUser }), [currentUser]);

  return (
    <EnvironmentContext.Provider value={envValue}>
      <UserContext.Provider value={userValue}>
        <PlatformContext.Provider value={platform}>
          <ScrollToTop />
          <TopBar />
          <main className="main-column" data-state={state}>
            {state === "loading" && <Loading />}
            {state === "error" && (
              <Flex direction="column" align="center" gap="2" py="9" role="alert">
                <Text size="4" weight="bold">{t("common.failedInit")}</Text>
                <Text size="2" color="gray">{t("common.checkConsole")}</Text>
              </Flex>
            )}
            {state === "loaded" && <AppRoutes key={location.pathname} />}
          </main>
          <BottomBar />
        </PlatformContext.Provider>
      </UserContext.Provider>
    </EnvironmentContext.Provider>
  );
}
