import { useEffect, useRef, useState } from "react";
import { Dialog, Flex, Text } from "@radix-ui/themes";
import { useEnvironment, useLocale, usePlatform } from "../app/context";
import { accountOauth, onOauthRedirect, openOauthWindow, openUrl, startOauthServer } from "../native/client";
import type { OauthResponse } from "../native/types";
import { settings } from "../settings";
import { errorText } from "../lib/errors";
import { haptics } from "../lib/haptics";
import { log, withoutTokens } from "../lib/log";

type Provider = "youtube" | "spotify" | "apple";

const providerNames: Record<Provider, string> = { youtube: "YouTube", spotify: "Spotify", apple: "Apple Music" };

function Logo({ provider }: { provider: Provider }) {
  if (provider === "youtube") {
    return (
      <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden>
        <rect x="1" y="4.5" width="22" height="15" rx="4" fill="#ff0000" />
        <path d="M10 8.5v7l6-3.5z" fill="#fff" />
      </svg>
    );
  }
  if (provider === "spotify") {
    return (
      <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden>
        <circle cx="12" cy="12" r="11" fill="#1ed760" />
        <path d="M6.5 9.2c3.8-1.1 8-.8 11.2 1M7.2 12.4c3.1-.9 6.5-.6 9.2.9M7.9 15.4c2.5-.7 5-.5 7.1.7" stroke="#121212" strokeWidth="1.6" fill="none" strokeLinecap="round" />
      </svg>
    );
  }
  return (
    <svg viewBox="0 0 24 24" width="20" height="20" aria-hidden>
      <rect x="1" y="1" width="22" height="22" rx="5" fill="#fa2d48" />
      <path d="M15.5 5.5v9.2a2.3 2.3 0 1 1-1.4-2.1V8.1l-5 1.1v7a2.3 2.3 0 1 1-1.4-2.1V7.9z" fill="#fff" />
    </svg>
  );
}

/**
 * Sign-in through a provider: a local listener catches the redirect, whose
 * record goes to `account_oauth`; the answer goes to `onSuccess`.
 */
export function OAuthButtons({ mode, onSuccess }: { mode: "login" | "register"; onSuccess: (r: OauthResponse) => void }) {
  const { t } = useLocale();
  const { os } = usePlatform();
  const { environment } = useEnvironment();
  const [error, setError] = useState<string | null>(null);
  const [modalUrl, setModalUrl] = useState<string | null>(null);
  const success = useRef(onSuccess);
  success.current = onSuccess;

  useEffect(() => {
    let stop: (() => void) | null = null;
    let closed = false;
    onOauthRedirect(async (payload) => {
      log.debug("Received OAuth redirect event: ", withoutTokens(payload));
      try {
        const answer = await accountOauth(payload);
        log.debug("OAuth response: ", withoutTokens(answer));
        if (os === "ios") setModalUrl(null);
        success.current(answer);
      } catch (e) {
        log.error("Error processing OAuth response: ", e);
        if (os === "ios") setModalUrl(null);
      }
    })
      .then((u) => (closed ? u() : (stop = u)))
      .catch((e) => log.error("Failed to listen for OAuth redirects: ", e));
    return () => {
      closed = true;
      stop?.();
    };
  }, [os]);

  // The iOS sign-in sheet gives up after five minutes.
  useEffect(() => {
    if (!modalUrl) return;
    const id = setTimeout(() => setModalUrl(null), 300_000);
    return () => clearTimeout(id);
  }, [modalUrl]);

  async function start(provider: Provider) {
    haptics.selection();
    setError(null);
    try {
      const port = await startOauthServer();
      log.debug("OAuth server started on port " + port);
      log.debug("Starting OAuth flow for provider: " + provider);
      const redirect = `http://127.0.0.1:${port}`;
      const web = environment === "development" ? settings.devWebUrl : settings.webUrl;
      const url = `${web}/synch-${provider}/auth?redirect_uri=${redirect}`;
      if (os === "android") {
        await openUrl(url);
      } else if (os === "ios") {
        setModalUrl(url);
      } else {
        try {
          await openOauthWindow(url);
          log.debug("OAuth window opened successfully");
        } catch (e) {
          const text = t("auth.oauthWindowFailed", { error: errorText(e) });
          log.error("Failed to open OAuth window: ", e);
          setError(text);
        }
      }
    } catch (e) {
      log.error("Error starting OAuth flow: ", e);
      setError(t("auth.oauthFailed", { error: errorText(e) }));
    }
  }

  const providers: Provider[] = os === "ios" ? ["spotify", "apple"] : ["youtube", "spotify", "apple"];
  return (
    <Flex direction="column" gap="3" className="oauth">
      {providers.map((p) => (
        <button key={p} type="button" className="oauth-button" onClick={() => start(p)} data-testid={`oauth-${p}`}>
          <Logo provider={p} />
          <span>{t("auth.continueWith", { provider: providerNames[p] })}</span>
        </button>
      ))}
      {error && (
        <Text size="1" color="red" role="alert">
          {error}
        </Text>
      )}
      <div className="or-line">{mode === "login" ? t("auth.orEmailLogin") : t("auth.orEmailRegister")}</div>
      <Dialog.Root open={!!modalUrl} onOpenChange={(o) => !o && setModalUrl(null)}>
        <Dialog.Content maxWidth="480px" aria-describedby={undefined}>
          <Dialog.Title>{t("auth.login")}</Dialog.Title>
          {modalUrl && <iframe src={modalUrl} title="Sign in" className="oauth-frame" />}
        </Dialog.Content>
      </Dialog.Root>
    </Flex>
  );
}
