import { useEffect, useState, type FormEvent } from "react";
import { Link, useNavigate } from "react-router";
import { Button, Callout, Card, Flex, Select, Text, TextField } from "@radix-ui/themes";
import { ChevronRight, TriangleAlert } from "lucide-react";
import { useCurrentUser, useEnvironment, useLocale, usePlatform } from "../app/context";
import {
  accountDeletion,
  accountLogout,
  accountProfile,
  appVersion,
  deleteLocalCache,
  getBuildNumber,
  getEnvironment,
  getInstallationId,
  getLocalArtworks,
  removeLocalArtwork,
  setEnvironment as setNativeEnvironment,
} from "../native/client";
import type { Environment } from "../native/types";
import { aiAgentIds, heirAgentId, settings } from "../settings";
import { hasAssistant } from "../lib/platform";
import { isLocaleCode, locales } from "../lib/locale";
import { errorCodeNotice } from "../lib/errors";
import { haptics, navTap } from "../lib/haptics";
import { log } from "../lib/log";
import { notify } from "../lib/notify";
import type { MessageKey } from "../i18n";
import { ErrorCard, Loading, PageTitle } from "../components/ui";
import { FormField } from "../components/forms";

interface Entry {
  to: string;
  title: MessageKey;
  text: MessageKey;
  shown: boolean;
}

export function settingsEntries(os: string, userId: number | undefined, debug: boolean): Entry[] {
  return [
    { to: "/settings/pikto", title: "settings.pikto", text: "settings.piktoText", shown: hasAssistant(os) },
    { to: "/cleanup", title: "settings.cleanup", text: "settings.cleanupText", shown: true },
    { to: "/settings/model-list", title: "settings.models", text: "settings.modelsText", shown: hasAssistant(os) },
    { to: "/settings/app-info", title: "settings.appInfo", text: "settings.appInfoText", shown: true },
    {
      to: "/settings/account-deletion",
      title: "settings.deletion",
      text: "settings.deletionText",
      shown: userId === undefined || !aiAgentIds.includes(userId),
    },
    { to: "/debug", title: "settings.debug", text: "settings.debugText", shown: debug },
  ].filter((e) => e.shown) as Entry[];
}

/** The own profile's settings: language, entries and log-out. */
export function SettingsList({ debug }: { debug: boolean }) {
  const { t, code, setLocale } = useLocale();
  const { os } = usePlatform();
  const { currentUser, setCurrentUser } = useCurrentUser();
  const navigate = useNavigate();
  const [loggingOut, setLoggingOut] = useState(false);

  async function logout() {
    if (!currentUser) return;
    setLoggingOut(true);
    try {
      await accountLogout(currentUser.accessToken);
      haptics.success();
      setCurrentUser(null);
      navigate("/");
    } catch (e) {
      log.error("Error logging out: ", e);
      haptics.error();
    } finally {
      setLoggingOut(false);
    }
  }

  return (
    <section className="settings" aria-label={t("settings.title")}>
      <div className="section-label">{t("settings.title")}</div>
      <Card className="paper-card">
        <Flex justify="between" align="center" gap="3" p="1" wrap="wrap">
          <div>
            <Text as="p" weight="bold" size="2">{t("settings.language")}</Text>
            <Text as="p" size="1" color="gray">{t("settings.languageText")}</Text>
          </div>
          <Select.Root
            value={code}
            onValueChange={(c) => {
              if (!isLocaleCode(c)) return;
              haptics.selection();
              setLocale(c);
            }}
          >
            <Select.Trigger aria-label={t("settings.language")} data-testid="language-select" />
            <Select.Content>
              {locales.map((l) => (
                <Select.Item key={l.code} value={l.code}>{l.name}</Select.Item>
              ))}
            </Select.Content>
          </Select.Root>
        </Flex>
      </Card>
      <div className="settings-entries">
        {settingsEntries(os, currentUser?.user.id, debug).map((e) => (
          <Link key={e.to} to={e.to} className="settings-entry" onClick={navTap}>
            <div className="min-w-0">
              <Text as="p" weight="bold" size="2">{t(e.title)}</Text>
              <Text as="p" size="1" color="gray">{t(e.text)}</Text>
            </div>
            <ChevronRight size={18} />
          </Link>
        ))}
      </div>
      <Button size="3" variant="outline" color="red" className="w-full" mt="4" onClick={logout} disabled={loggingOut}>
        {t("settings.logout")}
      </Button>
    </section>
  );
}

/** "/settings": a short language page with English and Svenska. */
export function LanguagePage() {
  const { t, code, setLocale } = useLocale();
  const choices = locales.filter((l) => l.code === "en" || l.code === "sv");
  return (
    <div className="screen">
      <PageTitle sub={t("settings.languageText")}>{t("settings.language")}</PageTitle>
      <div className="settings-entries">
        {choices.map((l) => (
          <button
            key={l.code}
            type="button"
            className={`settings-entry ${code === l.code ? "is-current" : ""}`}
            onClick={() => {
              haptics.selection();
              setLocale(l.code);
              notify.info(t("settings.languageUpdated", { code: l.code }));
            }}
          >
            <Text weight="bold" size="2">{l.name}</Text>
            {code === l.code && <span aria-hidden>●</span>}
          </button>
        ))}
      </div>
    </div>
  );
}

function Warning({ title, text }: { title: string; text: string }) {
  return (
    <Callout.Root color="red" variant="surface" mb="5">
      <Callout.Icon>
        <TriangleAlert size={16} />
      </Callout.Icon>
      <Callout.Text weight="bold">{title}</Callout.Text>
      <Callout.Text>{text}</Callout.Text>
    </Callout.Root>
  );
}

/**
 * Removes the gallery's records of generated images: the clean-up deletes
 * their files, so listing them afterwards would show broken pictures.
 */
export async function forgetLocalImageArtworks(): Promise<void> {
  const { artworks } = await getLocalArtworks();
  for (const a of artworks ?? []) {
    if (a.image_url?.startsWith("file:")) await removeLocalArtwork(a.id);
  }
}

export function Cleanup() {
  const { t } = useLocale();
  const navigate = useNavigate();
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);

  const [done, setDone] = useState(false);
  useEffect(() => {
    if (!done) return;
    const id = setTimeout(() => navigate("/"), 2000);
    return () => clearTimeout(id);
  }, [done, navigate]);

  async function clear(e: FormEvent) {
    e.preventDefault();
    setBusy(true);
    try {
      await deleteLocalCache();
      // The files are gone whatever the gallery says: a gallery that cannot
      // be tidied does not undo the clean-up.
      await forgetLocalImageArtworks().catch((err) => log.error("Failed to forget the deleted images: ", err));
      setText("");
      haptics.success();
      notify.success(t("cleanup.success"));
      setDone(true);
    } catch (err) {
      log.error("Error deleting local cache: ", err);
      haptics.error();
      setFailed(true);
    } finally {
      setBusy(false);
    }
  }

  if (failed) return <ErrorCard onRetry={() => setFailed(false)} action={t("common.retry")} />;
  return (
    <div className="screen">
      <PageTitle>{t("settings.cleanup")}</PageTitle>
      <Warning title={t("cleanup.warningTitle")} text={t("cleanup.warningText")} />
      <form onSubmit={clear} className="form">
        <FormField label={t("cleanup.confirmLabel")}>
          <TextField.Root size="3" value={text} onChange={(e) => setText(e.target.value)} placeholder="DELETE" data-testid="cleanup-input" />
        </FormField>
        <Button type="submit" size="3" color="red" disabled={text.toLowerCase() !== "delete" || busy} data-testid="cleanup-submit">
          {busy ? t("cleanup.clearing") : t("cleanup.button")}
        </Button>
      </form>
    </div>
  );
}

export function Debug() {
  const { t } = useLocale();
  const { setEnvironment } = useEnvironment();
  const { currentUser, setCurrentUser } = useCurrentUser();
  const [selected, setSelected] = useState<Environment | null>(null);
  const [state, setState] = useState<"loading" | "loaded" | "error">("loading");
  const [busy, setBusy] = useState(false);

  const load = () => {
    setState("loading");
    getEnvironment()
      .then((env) => {
        if (!env) {
          notify.error(t("debug.fetchError"));
          setState("error");
          return;
        }
        setSelected(env);
        setState("loaded");
      })
      .catch((e) => {
        log.error("Error fetching environment: ", e);
        setState("error");
      });
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(load, []);

  async function update() {
    if (!selected) return;
    setBusy(true);
    try {
      const r = await setNativeEnvironment(selected);
      notify.success(r.message);
      setEnvironment(selected);
      if (currentUser) {
        await accountLogout(currentUser.accessToken).catch((e) => log.error("Error logging out: ", e));
        setCurrentUser(null);
      }
    } catch (e) {
      log.error("Error updating environment: ", e);
      const notice = errorCodeNotice(e);
      if (notice) notify.error(notice);
      setState("error");
    } finally {
      setBusy(false);
    }
  }

  if (state === "loading") return <Loading />;
  if (state === "error") return <ErrorCard onRetry={load} action={t("common.retry")} />;
  return (
    <div className="screen">
      <PageTitle>{t("settings.debug")}</PageTitle>
      <Flex direction="column" gap="4" className="form">
        <FormField label={t("debug.environment")}>
          <Select.Root value={selected ?? undefined} onValueChange={(v) => setSelected(v as Environment)}>
            <Select.Trigger />
            <Select.Content>
              <Select.Item value="development">{t("debug.development")}</Select.Item>
              <Select.Item value="production">{t("debug.production")}</Select.Item>
            </Select.Content>
          </Select.Root>
        </FormField>
        <Button size="3" onClick={update} loading={busy}>{t("debug.update")}</Button>
      </Flex>
    </div>
  );
}

export function AppInfo() {
  const { t } = useLocale();
  const [version, setVersion] = useState("");
  const [installationId, setInstallationId] = useState("");

  useEffect(() => {
    void Promise.all([
      appVersion().catch((e) => (log.error("Failed to read the app version: ", e), "")),
      getBuildNumber().catch((e) => (log.error("Failed to read the build number: ", e), null)),
      getInstallationId().catch((e) => (log.error("Failed to read the installation id: ", e), "")),
    ]).then(([v, build, id]) => {
      setVersion(build ? `${v} (${build})` : v);
      setInstallationId(id ?? "");
    });
  }, []);

  const rows: [string, string][] = [
    [t("appInfo.version"), version],
    [t("appInfo.installationId"), installationId],
    [t("appInfo.contact"), settings.contactEmail],
  ];
  return (
    <div className="screen">
      <PageTitle>{t("settings.appInfo")}</PageTitle>
      <section className="detail-box">
        {rows.map(([label, value]) => (
          <div className="field-row" key={label}>
            <span className="field-label">{label}</span>
            <span className="field-value select-all" data-testid={`info-${label}`}>{value}</span>
          </div>
        ))}
      </section>
    </div>
  );
}

export function AccountDeletion() {
  const { t } = useLocale();
  const navigate = useNavigate();
  const { currentUser, setCurrentUser } = useCurrentUser();
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  const [heir, setHeir] = useState<string | null>(null);

  useEffect(() => {
    accountProfile(String(heirAgentId))
      .then((r) => setHeir(r.user?.username ?? null))
      .catch((e) => log.error("Failed to load the AI agent's profile: ", e));
  }, []);

  async function remove(e: FormEvent) {
    e.preventDefault();
    if (!currentUser) return;
    setBusy(true);
    try {
      await accountDeletion(currentUser.accessToken, password);
      haptics.success();
      setCurrentUser(null);
      navigate("/");
    } catch (err) {
      log.error("Failed to delete account: ", err);
      haptics.error();
      setFailed(true);
    } finally {
      setBusy(false);
    }
  }

  if (failed) return <ErrorCard onRetry={() => setFailed(false)} action={t("common.retry")} />;
  return (
    <div className="screen">
      <PageTitle>{t("settings.deletion")}</PageTitle>
      <Warning title={t("deletion.warningTitle")} text={t("deletion.warningText")} />
      <Text as="p" size="2" mb="4">
        {t("deletion.transfer")}{" "}
        <Link to={`/profile?userId=${heirAgentId}`} className="text-link" onClick={navTap}>
          {heir ? `@${heir}` : `#${heirAgentId}`}
        </Link>
        .
      </Text>
      <form onSubmit={remove} className="form">
        <FormField label={t("deletion.passwordLabel")}>
          <TextField.Root size="3" type="password" value={password} onChange={(e) => setPassword(e.target.value)} />
        </FormField>
        <Button type="submit" size="3" color="red" disabled={password.trim() === "" || busy}>
          {busy ? t("deletion.deleting") : t("deletion.button")}
        </Button>
      </form>
    </div>
  );
}
