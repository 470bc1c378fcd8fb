import { useEffect, useState } from "react";
import { Button, Flex, Table, Text } from "@radix-ui/themes";
import { ExternalLink } from "lucide-react";
import { useCurrentUser, useLocale } from "../app/context";
import { accountTransactions, openUrl } from "../native/client";
import type { Transaction, TransactionResponse } from "../native/types";
import { settings } from "../settings";
import { haptics } from "../lib/haptics";
import { log } from "../lib/log";
import { EmptyState, Loading, PageTitle } from "../components/ui";

const capitalise = (s: string) => (s ? s[0].toUpperCase() + s.slice(1) : s);

export function transactionWhen(iso: string) {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return { date: iso, time: "" };
  return {
    date: d.toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" }),
    time: d.toLocaleTimeString("en-US", { hour: "numeric", minute: "2-digit", hour12: true }),
  };
}

function History({ token }: { token: string }) {
  const { t, tag } = useLocale();
  const [data, setData] = useState<TransactionResponse["summary"] | null>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    accountTransactions(token)
      .then((r) => setData(r.summary ?? { transactions: [] }))
      .catch((e) => {
        log.error("Failed to load transactions: ", e);
        setFailed(true);
      });
  }, [token]);

  if (failed) {
    return (
      <Flex direction="column" align="center" gap="2" py="7" className="empty-state" role="alert">
        <Text size="6">⚠️</Text>
        <Text weight="bold">{t("glimmets.errorTitle")}</Text>
        <Text size="2" color="gray">{t("glimmets.errorText")}</Text>
        <Button mt="2" onClick={() => window.location.reload()}>{t("common.retry")}</Button>
      </Flex>
    );
  }
  if (!data) return <Loading />;
  const list: Transaction[] = data.transactions ?? [];
  const total = data.total_count ?? list.length;

  return (
    <>
      {data.current_balance != null && (
        <div className="balance-panel">
          <span className="stat-label">{t("glimmets.currentBalance")}</span>
          <span className="balance-big">{new Intl.NumberFormat(tag).format(data.current_balance)}</span>
        </div>
      )}
      {list.length === 0 ? (
        <EmptyState title={t("glimmets.emptyTitle")} text={t("glimmets.emptyText")} />
      ) : (
        <div className="table-wrap">
          <Table.Root variant="surface" size="1">
            <Table.Header>
              <Table.Row>
                <Table.ColumnHeaderCell>{t("glimmets.date")}</Table.ColumnHeaderCell>
                <Table.ColumnHeaderCell>{t("glimmets.type")}</Table.ColumnHeaderCell>
                <Table.ColumnHeaderCell>{t("glimmets.description")}</Table.ColumnHeaderCell>
                <Table.ColumnHeaderCell justify="end">{t("glimmets.amount")}</Table.ColumnHeaderCell>
                <Table.ColumnHeaderCell justify="end">{t("glimmets.balanceAfter")}</Table.ColumnHeaderCell>
              </Table.Row>
            </Table.Header>
            <Table.Body>
              {list.map((tx) => {
                const when = transactionWhen(tx.created_at);
                return (
                  <Table.Row key={tx.id}>
                    <Table.Cell>
                      <div>{when.date}</div>
                      <Text size="1" color="gray">{when.time}</Text>
                    </Table.Cell>
                    <Table.Cell>{capitalise(tx.transaction_type)}</Table.Cell>
                    <Table.Cell>
                      <div>{tx.description}</div>
                      {tx.reference && (
                        <Text size="1" color="gray">
                          {t("glimmets.relatedTo", { type: tx.reference.reference_type, id: tx.reference.id })}
                        </Text>
                      )}
                    </Table.Cell>
                    <Table.Cell justify="end">{tx.formatted_amount}</Table.Cell>
                    <Table.Cell justify="end">{new Intl.NumberFormat(tag).format(tx.balance_after)}</Table.Cell>
                  </Table.Row>
                );
              })}
            </Table.Body>
          </Table.Root>
        </div>
      )}
      <Flex justify="between" align="center" mt="3" gap="3" wrap="wrap">
        <Text size="1" color="gray">{t("glimmets.showing", { count: list.length, total })}</Text>
        {(data.total_pages ?? 1) > 1 && (
          <Flex align="center" gap="2">
            <Button variant="outline" size="1" disabled>{t("glimmets.previous")}</Button>
            <Text size="1">{t("glimmets.page", { page: data.current_page ?? 1, total: data.total_pages ?? 1 })}</Text>
            <Button variant="outline" size="1" disabled>{t("glimmets.next")}</Button>
          </Flex>
        )}
      </Flex>
    </>
  );
}

export function Glimmets() {
  const { t } = useLocale();
  const { currentUser } = useCurrentUser();
  return (
    <div className="screen">
      <Flex justify="between" align="start" gap="3">
        <PageTitle>{t("glimmets.title")}</PageTitle>
        <Button
          variant="outline"
          onClick={() => {
            haptics.selection();
            void openUrl(settings.glimmetsUrl).catch((e) => log.error("Failed to open the glimmets page: ", e));
          }}
        >
          {t("glimmets.learnMore")} <ExternalLink size={14} />
        </Button>
      </Flex>
      {currentUser ? (
        <History token={currentUser.accessToken} />
      ) : (
        <EmptyState title={t("glimmets.loginToView")} />
      )}
    </div>
  );
}
