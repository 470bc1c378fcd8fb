import { useEffect, useState, type FormEvent, type ReactNode } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { Button, Callout, Flex, Heading, Text } from "@radix-ui/themes";
import { UserType, useCurrentUser, useLocale } from "../app/context";
import {
  accountLogin,
  accountRegister,
  isDebug,
  onRedirectUri,
  resendConfirmationEmail,
  resetPasswordInstructions,
} from "../native/client";
import type { OauthResponse, OnboardingFlags } from "../native/types";
import { OAuthButtons } from "../components/OAuthButtons";
import { OnboardingWizard } from "../components/OnboardingWizard";
import { FormField, TextInput, isEmail } from "../components/forms";
import { isOnboarded } from "../lib/onboarding";
import { errorCodeNotice, errorText } from "../lib/errors";
import { haptics, navTap } from "../lib/haptics";
import { log } from "../lib/log";
import { notify } from "../lib/notify";

function AuthFrame({ children }: { children: ReactNode }) {
  return <div className="screen auth-screen">{children}</div>;
}

function LinkLine({ text, to, label }: { text: string; to: string; label: string }) {
  return (
    <Text as="p" size="2" className="link-line">
      {text}{" "}
      <Link to={to} onClick={() => haptics.selection()} className="text-link">
        {label}
      </Link>
    </Text>
  );
}

type Wizard = { email: string; flags: OnboardingFlags } | null;

function wizardFrom(r: OauthResponse): Wizard {
  return { email: r.auth?.user?.email ?? "", flags: r.auth!.onboarding! };
}

// ---- sign-in ----

export function Login() {
  const { t } = useLocale();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const { currentUser, setCurrentUser } = useCurrentUser();
  const [debug, setDebug] = useState(false);
  const [lockedEmail, setLockedEmail] = useState<string | null>(params.get("email"));
  const [email, setEmail] = useState(params.get("email") ?? "");
  const [password, setPassword] = useState("");
  const [errors, setErrors] = useState<{ email?: string; password?: string }>({});
  const [busy, setBusy] = useState(false);
  const [wizard, setWizard] = useState<Wizard>(null);

  useEffect(() => {
    isDebug()
      .then(setDebug)
      .catch((e) => log.error("Failed to ask for debug mode: ", e));
  }, []);

  // Signing in over another user is not offered.
  useEffect(() => {
    if (currentUser && !wizard) navigate("/");
  }, [currentUser, wizard, navigate]);

  function onOauth(r: OauthResponse) {
    if (isOnboarded(r.auth?.onboarding)) {
      const known = r.auth?.user?.email ?? "";
      setLockedEmail(known);
      setEmail(known);
    } else if (r.auth?.onboarding) {
      setWizard(wizardFrom(r));
    }
  }

  async function submit(e: FormEvent) {
    e.preventDefault();
    const next: typeof errors = {};
    if (!email.trim()) next.email = t("form.emailRequired");
    else if (!isEmail(email)) next.email = t("form.emailInvalid");
    if (!password) next.password = t("form.passwordRequired");
    setErrors(next);
    if (next.email || next.password) return;
    setBusy(true);
    try {
      const r = await accountLogin(email.trim(), password);
      if (!r.access_token || !r.user) {
        log.error("Login failed: ", r);
        haptics.error();
        return;
      }
      haptics.success();
      setCurrentUser({ accessToken: r.access_token, type: UserType.MAIN, user: r.user });
      notify.success(t("auth.loginSuccess"));
    } catch (err) {
      log.error("Catched error: ", err);
      const notice = errorCodeNotice(err);
      if (notice) notify.error(notice);
      haptics.error();
    } finally {
      setBusy(false);
    }
  }

  if (wizard) {
    return (
      <AuthFrame>
        <OnboardingWizard email={wizard.email} flags={wizard.flags} />
      </AuthFrame>
    );
  }

  return (
    <AuthFrame>
      <Heading as="h1" size="6" mb="5">{t("auth.welcomeBack")}</Heading>
      {lockedEmail === null ? <OAuthButtons mode="login" onSuccess={onOauth} /> : (
        <Text as="p" size="2" mb="3">{t("auth.inputPassword")}</Text>
      )}
      <form onSubmit={submit} className="form" noValidate>
        <FormField label={t("form.email")} error={errors.email}>
          <TextInput
            type="email"
            value={email}
            readOnly={lockedEmail !== null}
            placeholder={t("form.emailPlaceholder")}
            onChange={(e) => setEmail(e.target.value)}
            autoComplete="email"
          />
        </FormField>
        <FormField label={t("form.password")} error={errors.password}>
          <TextInput
            type="password"
            value={password}
            placeholder={t("form.passwordPlaceholder")}
            onChange={(e) => setPassword(e.target.value)}
            autoComplete="current-password"
          />
        </FormField>
        <Button type="submit" size="3" loading={busy} data-testid="login-submit">
          {t("auth.login")}
        </Button>
      </form>
      <Flex direction="column" gap="2" mt="5">
        <LinkLine text={t("auth.noConfirmation")} to="/resend-confirmation-email" label={t("auth.resendConfirmation")} />
        <LinkLine text={t("auth.noAccount")} to="/register" label={t("common.register")} />
        <LinkLine text={t("auth.forgot")} to="/forgot-password" label={t("auth.resetPassword")} />
      </Flex>
      {debug && (
        <Button variant="soft" color="gray" mt="6" onClick={() => { navTap(); navigate("/debug"); }}>
          {t("auth.debugSettings")}
        </Button>
      )}
    </AuthFrame>
  );
}

// ---- registration ----

export function Register() {
  const { t } = useLocale();
  const navigate = useNavigate();
  const [name, setName] = useState("");
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const [errors, setErrors] = useState<{ name?: string; email?: string; password?: string }>({});
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  const [wizard, setWizard] = useState<Wizard>(null);

  function onOauth(r: OauthResponse) {
    if (isOnboarded(r.auth?.onboarding)) {
      navigate(`/login?email=${encodeURIComponent(r.auth?.user?.email ?? "")}`);
    } else if (r.auth?.onboarding) {
      setWizard(wizardFrom(r));
    }
  }

  async function submit(e: FormEvent) {
    e.preventDefault();
    const next: typeof errors = {};
    if (!name.trim()) next.name = t("register.nameRequired");
    if (!email.trim()) next.email = t("form.emailRequired");
    else if (!isEmail(email)) next.email = t("form.emailInvalid");
    if (!password) next.password = t("form.passwordRequired");
    else if (password.length < 6) next.password = t("register.passwordMin");
    setErrors(next);
    if (next.name || next.email || next.password) return;
    setBusy(true);
    try {
      await accountRegister(name.trim(), email.trim(), password);
      haptics.success();
      setDone(true);
    } catch (err) {
      log.error("Register failed: ", err);
      const notice = errorCodeNotice(err);
      if (notice) notify.error(notice);
      haptics.error();
    } finally {
      setBusy(false);
    }
  }

  if (wizard) {
    return (
      <AuthFrame>
        <OnboardingWizard email={wizard.email} flags={wizard.flags} />
      </AuthFrame>
    );
  }

  return (
    <AuthFrame>
      <Heading as="h1" size="6">{t("register.title")}</Heading>
      <Text as="p" size="2" color="gray" mb="5">{t("register.subtitle")}</Text>
      {done ? (
        <Callout.Root color="green" variant="surface" data-testid="register-success">
          <Callout.Text weight="bold">{t("register.success")}</Callout.Text>
          <Callout.Text>{t("register.successText")}</Callout.Text>
        </Callout.Root>
      ) : (
        <>
          <OAuthButtons mode="register" onSuccess={onOauth} />
          <form onSubmit={submit} className="form" noValidate>
            <FormField label={t("register.name")} error={errors.name}>
              <TextInput value={name} placeholder={t("register.namePlaceholder")} onChange={(e) => setName(e.target.value)} />
            </FormField>
            <FormField label={t("form.email")} error={errors.email}>
              <TextInput type="email" value={email} placeholder={t("form.emailPlaceholder")} onChange={(e) => setEmail(e.target.value)} />
            </FormField>
            <FormField label={t("form.password")} error={errors.password}>
              <TextInput type="password" value={password} placeholder={t("form.passwordPlaceholder")} onChange={(e) => setPassword(e.target.value)} />
            </FormField>
            <Button type="submit" size="3" loading={busy}>{t("common.register")}</Button>
          </form>
        </>
      )}
      <Flex mt="5">
        <LinkLine text={t("register.haveAccount")} to="/login" label={t("common.login")} />
      </Flex>
    </AuthFrame>
  );
}

// ---- password reset and confirmation e-mail ----

function useRedirectNotice() {
  const { t } = useLocale();
  useEffect(() => {
    let stop: (() => void) | null = null;
    let closed = false;
    onRedirectUri(() => notify.info(t("common.receivedRedirect")))
      .then((u) => (closed ? u() : (stop = u)))
      .catch((e) => log.error("Failed to listen for redirects: ", e));
    return () => {
      closed = true;
      stop?.();
    };
  }, [t]);
}

type Outcome = { ok: true; text: string } | { ok: false; text: string } | null;

/** Both requests report what really happened: a failure is shown as one. */
function EmailRequest({
  title,
  subtitle,
  button,
  send,
  footer,
}: {
  title: string;
  subtitle: string;
  button: string;
  send: (email: string) => Promise<string>;
  footer?: ReactNode;
}) {
  const { t } = useLocale();
  const [email, setEmail] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<Outcome>(null);
  useRedirectNotice();

  async function submit(e: FormEvent) {
    e.preventDefault();
    if (!email.trim()) return setError(t("form.emailRequired"));
    if (!isEmail(email)) return setError(t("form.emailInvalid"));
    setError(null);
    haptics.selection();
    setBusy(true);
    setOutcome(null);
    try {
      const text = await send(email.trim());
      haptics.success();
      setOutcome({ ok: true, text });
    } catch (err) {
      log.error("Catched error: ", err);
      haptics.error();
      setOutcome({ ok: false, text: errorText(err) });
    } finally {
      setBusy(false);
    }
  }

  return (
    <AuthFrame>
      <Heading as="h1" size="6">{title}</Heading>
      <Text as="p" size="2" color="gray" mb="5">{subtitle}</Text>
      <form onSubmit={submit} className="form" noValidate>
        <FormField label={t("form.email")} error={error}>
          <TextInput type="email" value={email} placeholder={t("forgot.emailPlaceholder")} onChange={(e) => setEmail(e.target.value)} />
        </FormField>
        <Button type="submit" size="3" loading={busy}>{button}</Button>
      </form>
      {outcome && (
        <Callout.Root color={outcome.ok ? "green" : "red"} variant="surface" mt="4" role="status" data-testid="request-outcome">
          <Callout.Text>{outcome.text}</Callout.Text>
        </Callout.Root>
      )}
      {footer && <Flex mt="5">{footer}</Flex>}
    </AuthFrame>
  );
}

export function ForgotPassword() {
  const { t } = useLocale();
  return (
    <EmailRequest
      title={t("forgot.title")}
      subtitle={t("forgot.subtitle")}
      button={t("forgot.submit")}
      send={async (email) => {
        try {
          const r = await resetPasswordInstructions(email);
          return r.message || t("forgot.submit");
        } catch (e) {
          throw t("forgot.failed", { error: errorText(e) });
        }
      }}
      footer={<LinkLine text={t("auth.noAccount")} to="/register" label={t("common.register")} />}
    />
  );
}

export function ResendConfirmation() {
  const { t } = useLocale();
  return (
    <EmailRequest
      title={t("resend.title")}
      subtitle={t("resend.subtitle")}
      button={t("resend.submit")}
      send={async (email) => {
        try {
          await resendConfirmationEmail(email);
          return t("resend.sent");
        } catch (e) {
          throw t("resend.failed", { error: errorText(e) });
        }
      }}
    />
  );
}
