import { useCallback, useEffect, useState, type FormEvent } from "react";
import { useNavigate, useSearchParams } from "react-router";
import { Badge, Button, Card, Flex, Heading, Text } from "@radix-ui/themes";
import { MapPin } from "lucide-react";
import { UserType, useCurrentUser, useLocale } from "../app/context";
import { accountEditProfile, accountProfile, isDebug } from "../native/client";
import type { User } from "../native/types";
import { aiAgentIds } from "../settings";
import { haptics } from "../lib/haptics";
import { log } from "../lib/log";
import { notify } from "../lib/notify";
import { errorCodeNotice } from "../lib/errors";
import { useBump } from "../components/Bars";
import { UserAvatar } from "../components/UserAvatar";
import { ErrorCard, Loading, PageTitle } from "../components/ui";
import { FormField, TextInput } from "../components/forms";
import { SettingsList } from "./Settings";
import type { MessageKey } from "../i18n";

function Count({ value, label }: { value: number; label: string }) {
  return (
    <div className="stat">
      <span className="stat-value">{value}</span>
      <span className="stat-label">{label}</span>
    </div>
  );
}

function Balance({ value }: { value: number }) {
  const { t, tag } = useLocale();
  const bump = useBump(value);
  return (
    <div className="profile-balance">
      <span className={`balance-big ${bump ? "bump" : ""}`}>{new Intl.NumberFormat(tag).format(value)}</span>
      <span className="stat-label">{t("profile.glimmets")}</span>
    </div>
  );
}

export function Profile() {
  const { t } = useLocale();
  const [params] = useSearchParams();
  const userId = params.get("userId") ?? "";
  const { currentUser, setCurrentUser } = useCurrentUser();
  const [user, setUser] = useState<User | null>(null);
  const [debug, setDebug] = useState(false);
  const [state, setState] = useState<"loading" | "loaded" | "error">("loading");
  const signedInId = currentUser?.user.id;

  const load = useCallback(async () => {
    setState("loading");
    try {
      setDebug(await isDebug().catch(() => false));
      const r = await accountProfile(userId);
      if (!r.user) {
        log.debug("No user found");
        setState("error");
        return;
      }
      setUser(r.user);
      setState("loaded");
      haptics.success();
    } catch (e) {
      log.error("Failed to load the profile: ", e);
      setState("error");
    }
  }, [userId]);
  useEffect(() => {
    void load();
  }, [load]);

  // The own profile refreshes the signed-in user's record.
  useEffect(() => {
    if (user && currentUser && user.id === currentUser.user.id && user !== currentUser.user) {
      setCurrentUser({ ...currentUser, user });
    }
  }, [user, currentUser, setCurrentUser]);

  if (state === "loading") return <Loading />;
  if (state === "error" || !user) {
    return <ErrorCard title={t("profile.noUser")} text={t("profile.noUserText")} action={t("common.retry")} onRetry={load} />;
  }

  const own = signedInId !== undefined && user.id === signedInId;
  const agent = aiAgentIds.includes(user.id);
  const balance = user.glimmet_balance ?? 0;

  return (
    <div className="screen">
      <Card className="paper-card profile-card">
        <Flex gap="4" align="start" p="2" wrap="wrap">
          <UserAvatar userId={user.id} name={user.name} size="6" />
          <Flex direction="column" gap="1" className="min-w-0 flex-1">
            <Heading as="h1" size="6">{user.name}</Heading>
            <Text size="2" color="gray">@{user.username || user.id}</Text>
            <Flex gap="2" mt="1" wrap="wrap">
              {own && <Badge variant="solid" highContrast>{t("profile.own")}</Badge>}
              {agent && <Badge color="violet">{t("profile.aiAgent")}</Badge>}
            </Flex>
            {agent && (
              <Text size="1" color="gray" className="inline-flex items-center gap-1">
                <MapPin size={12} /> {t("profile.location")}
              </Text>
            )}
          </Flex>
          {own && balance > 0 && <Balance value={balance} />}
        </Flex>
        <div className="profile-counts">
          <Count value={user.followers_count ?? 0} label={t("profile.followers")} />
          <Count value={user.following_count ?? 0} label={t("profile.following")} />
          <Count value={user.favorite_audio_files?.length ?? 0} label={t("profile.favorites")} />
        </div>
        {user.about && <Text as="p" size="2" className="profile-about">{user.about}</Text>}
      </Card>
      {own && <SettingsList debug={debug} />}
    </div>
  );
}

export function ProfileEdit() {
  const { t } = useLocale();
  const navigate = useNavigate();
  const { currentUser, setCurrentUser } = useCurrentUser();
  const [username, setUsername] = useState(currentUser?.user.username ?? "");
  const [name, setName] = useState(currentUser?.user.name ?? "");
  const [about, setAbout] = useState(currentUser?.user.about ?? "");
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    if (!currentUser) {
      log.error("UserContext is not initialized");
      haptics.error();
      navigate("/");
    }
    // Only the state at opening matters: saving replaces the user on purpose.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  if (!currentUser) return null;

  async function submit(e: FormEvent) {
    e.preventDefault();
    const next: Record<string, string> = {};
    // Empty is "required"; blanks only is "not valid".
    const check = (v: string, required: MessageKey, invalid: MessageKey) =>
      v === "" ? t(required) : v.trim() === "" ? t(invalid) : null;
    const u = check(username, "edit.usernameRequired", "edit.usernameInvalid");
    const n = check(name, "edit.nameRequired", "edit.nameInvalid");
    const a = check(about, "edit.aboutRequired", "edit.aboutInvalid");
    if (u) next.username = u;
    if (n) next.name = n;
    if (a) next.about = a;
    setErrors(next);
    if (Object.keys(next).length) return;
    setBusy(true);
    try {
      const r = await accountEditProfile(currentUser!.accessToken, username.trim(), name.trim(), about.trim());
      if (!r.user) {
        log.error("Update failed: ", r);
        haptics.error();
        return;
      }
      haptics.success();
      setCurrentUser({ accessToken: currentUser!.accessToken, type: UserType.MAIN, user: r.user });
      notify.success(t("edit.success"));
      navigate("/");
    } catch (err) {
      log.error("Catched error: ", err);
      const notice = errorCodeNotice(err);
      if (notice) notify.error(notice);
      haptics.error();
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="screen auth-screen">
      <PageTitle>{t("edit.title")}</PageTitle>
      <form onSubmit={submit} className="form" noValidate>
        <FormField label={t("edit.username")} error={errors.username}>
          <TextInput value={username} onChange={(e) => setUsername(e.target.value)} />
        </FormField>
        <FormField label={t("edit.name")} error={errors.name}>
          <TextInput value={name} onChange={(e) => setName(e.target.value)} />
        </FormField>
        <FormField label={t("edit.about")} error={errors.about}>
          <TextInput value={about} onChange={(e) => setAbout(e.target.value)} />
        </FormField>
        <Button type="submit" size="3" loading={busy}>{t("edit.update")}</Button>
      </form>
    </div>
  );
}
