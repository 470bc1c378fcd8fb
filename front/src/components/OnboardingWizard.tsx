import { useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { Button, Flex, Heading, Text } from "@radix-ui/themes";
import { UserType, useCurrentUser, useLocale } from "../app/context";
import { accountLogin, checkConfirmedEmail, createPassword, createUsername, openUrl } from "../native/client";
import type { OnboardingFlags } from "../native/types";
import { onboardingStep } from "../lib/onboarding";
import { passwordPairError, usernameError } from "../lib/username";
import { errorCodeNotice } from "../lib/errors";
import { haptics } from "../lib/haptics";
import { log } from "../lib/log";
import { notify } from "../lib/notify";
import { settings } from "../settings";
import type { MessageKey } from "../i18n";
import { FormField, TextInput } from "./forms";

/** Walks a new account through confirm e-mail, set password and set user name. */
export function OnboardingWizard({ email, flags: initial }: { email: string; flags: OnboardingFlags }) {
  const { t } = useLocale();
  const navigate = useNavigate();
  const { currentUser, setCurrentUser } = useCurrentUser();
  const [flags, setFlags] = useState(initial);
  const [busy, setBusy] = useState(false);
  const [confirmFailed, setConfirmFailed] = useState(false);
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [username, setUsername] = useState("");
  const [fieldError, setFieldError] = useState<MessageKey | null>(null);
  const [message, setMessage] = useState<string | null>(null);
  const step = onboardingStep(flags);

  const failed = (e: unknown) => {
    const notice = errorCodeNotice(e);
    if (notice) notify.error(notice);
  };

  async function confirm() {
    haptics.selection();
    setBusy(true);
    try {
      const r = await checkConfirmedEmail(email);
      setConfirmFailed(false);
      if (r.onboarding) setFlags(r.onboarding);
    } catch (e) {
      log.error("Error", e);
      setConfirmFailed(true);
    } finally {
      setBusy(false);
    }
  }

  async function setNewPassword(e: FormEvent) {
    e.preventDefault();
    setMessage(null);
    const refusal = passwordPairError(password, repeat) as MessageKey | null;
    setFieldError(refusal);
    if (refusal) return;
    setBusy(true);
    try {
      const onboarding = await createPassword(email, password);
      const login = await accountLogin(email, password);
      if (!login.access_token || !login.user) {
        log.error("Login failed: ", login);
        haptics.error();
        setMessage(login.message ?? null);
        return;
      }
      haptics.success();
      setCurrentUser({ accessToken: login.access_token, type: UserType.MAIN, user: login.user });
      notify.success(t("auth.loginSuccess"));
      if (onboarding.onboarding) setFlags(onboarding.onboarding);
    } catch (err) {
      log.error("Failed to set the password: ", err);
      failed(err);
    } finally {
      setBusy(false);
    }
  }

  async function setNewUsername(e: FormEvent) {
    e.preventDefault();
    const refusal = usernameError(username) as MessageKey | null;
    setFieldError(refusal);
    if (refusal) return;
    setBusy(true);
    try {
      const r = await createUsername(username, currentUser?.accessToken ?? "");
      haptics.success();
      if (r.onboarding) setFlags(r.onboarding);
    } catch (err) {
      log.error("Failed to set the username: ", err);
      haptics.error();
      failed(err);
    } finally {
      setBusy(false);
    }
  }

  return (
    <div className="wizard" data-testid={`onboarding-step-${step}`}>
      <div className="wizard-steps" aria-label={t("onboarding.step", { step })}>
        {[1, 2, 3, 4].map((n) => (
          <span key={n} className={n <= step ? "is-done" : ""} />
        ))}
      </div>
      <Text size="1" color="gray">{t("onboarding.step", { step })}</Text>

      {step === 1 && (
        <Flex direction="column" gap="3" mt="3">
          <Heading as="h1" size="6">{t("onboarding.startTitle")}</Heading>
          <Text size="2">{t("onboarding.startText")}</Text>
          <div className="glimmet-prize">
            <span className="glimmet-number">100</span>
            <span>{t("onboarding.glimmets")}</span>
          </div>
          <Flex gap="3" wrap="wrap">
            {confirmFailed && (
              <Button
                variant="outline"
                onClick={() => void openUrl(settings.confirmationUrl).catch((e) => log.error("Failed to open: ", e))}
              >
                {t("onboarding.resend")}
              </Button>
            )}
            <Button onClick={confirm} disabled={busy}>
              {busy ? t("common.loading") : t("onboarding.continue")}
            </Button>
          </Flex>
        </Flex>
      )}

      {step === 2 && (
        <form onSubmit={setNewPassword} className="form mt-3" noValidate>
          <Heading as="h1" size="6">{t("onboarding.passwordTitle")}</Heading>
          <Text size="2">{t("onboarding.passwordText")}</Text>
          <FormField label={t("form.email")}>
            <TextInput value={email} readOnly />
          </FormField>
          <FormField label={t("form.password")}>
            <TextInput type="password" value={password} onChange={(e) => setPassword(e.target.value)} />
          </FormField>
          <FormField label={t("onboarding.repeatPassword")} error={fieldError ? t(fieldError) : message}>
            <TextInput type="password" value={repeat} onChange={(e) => setRepeat(e.target.value)} />
          </FormField>
          <Button type="submit" size="3" loading={busy}>{t("auth.login")}</Button>
        </form>
      )}

      {step === 3 && (
        <form onSubmit={setNewUsername} className="form mt-3" noValidate>
          <Heading as="h1" size="6">{t("onboarding.usernameTitle")}</Heading>
          <Text size="2">{t("onboarding.usernameHint")}</Text>
          <FormField label={t("onboarding.username")} error={fieldError ? t(fieldError) : null}>
            <TextInput value={username} onChange={(e) => setUsername(e.target.value)} />
          </FormField>
          <Button type="submit" size="3" loading={busy}>{t("onboarding.save")}</Button>
        </form>
      )}

      {step === 4 && (
        <Flex direction="column" gap="3" mt="3" align="start">
          <Heading as="h1" size="6">{t("onboarding.doneTitle")}</Heading>
          <Text size="2">{t("onboarding.doneText")}</Text>
          <button
            type="button"
            className="text-link"
            onClick={() => void openUrl(settings.onboardingUrl).catch((e) => log.error("Failed to open: ", e))}
          >
            {t("onboarding.moreGlimmets")}
          </button>
          <Button size="3" onClick={() => navigate("/")}>{t("onboarding.myProfile")}</Button>
        </Flex>
      )}
    </div>
  );
}
