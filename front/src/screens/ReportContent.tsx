import { useState, type FormEvent } from "react";
import { Button, Callout, Flex, Spinner, Text, TextArea, TextField } from "@radix-ui/themes";
import { useCurrentUser, useLocale } from "../app/context";
import { PageTitle } from "../components/ui";
import { haptics } from "../lib/haptics";

export function ReportContent() {
  const { t } = useLocale();
  const { currentUser } = useCurrentUser();
  const [name, setName] = useState(currentUser?.user.name ?? "");
  const [email, setEmail] = useState(currentUser?.user.email ?? "");
  const [reason, setReason] = useState("");
  const [state, setState] = useState<"form" | "sending" | "sent">("form");

  function submit(e: FormEvent) {
    e.preventDefault();
    haptics.selection();
    setState("sending");
    // Reports are not sent anywhere yet; the pause tells the user something happened.
    setTimeout(() => {
      haptics.success();
      setState("sent");
    }, 1200);
  }

  if (state === "sent") {
    return (
      <div className="screen">
        <Callout.Root color="green" variant="surface">
          <Callout.Text weight="bold">{t("report.thanks")}</Callout.Text>
          <Callout.Text>{t("report.thanksText")}</Callout.Text>
        </Callout.Root>
      </div>
    );
  }

  return (
    <div className="screen">
      <PageTitle sub={t("report.intro")}>{t("report.title")}</PageTitle>
      <form onSubmit={submit} className="form">
        <label className="form-field">
          <Text size="2" weight="bold">{t("report.name")}</Text>
          <TextField.Root required value={name} placeholder={t("report.namePlaceholder")} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="form-field">
          <Text size="2" weight="bold">{t("form.email")}</Text>
          <TextField.Root
            required
            type="email"
            value={email}
            readOnly={!!currentUser}
            placeholder={t("form.emailPlaceholder")}
            onChange={(e) => setEmail(e.target.value)}
          />
        </label>
        <label className="form-field">
          <Text size="2" weight="bold">{t("report.reason")}</Text>
          <TextArea required rows={6} value={reason} placeholder={t("report.reasonPlaceholder")} onChange={(e) => setReason(e.target.value)} />
        </label>
        <Flex justify="end">
          <Button type="submit" size="3" disabled={state === "sending"}>
            {state === "sending" && <Spinner />}
            {t("report.submit")}
          </Button>
        </Flex>
      </form>
    </div>
  );
}
