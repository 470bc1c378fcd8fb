import type { ReactNode } from "react";
import { Box, Button, Card, Flex, Heading, Skeleton, Spinner, Text } from "@radix-ui/themes";
import { useLocale } from "../app/context";

export function Loading({ label }: { label?: string }) {
  return (
    <Flex justify="center" align="center" py="9" gap="3" role="status" aria-live="polite">
      <Spinner size="3" />
      {label && <Text size="2" color="gray">{label}</Text>}
    </Flex>
  );
}

/** The shared failure card: "Error", a line, and a button that tries again. */
export function ErrorCard({
  title,
  text,
  action,
  onRetry,
}: {
  title?: string;
  text?: string;
  action?: string;
  onRetry?: () => void;
}) {
  const { t } = useLocale();
  return (
    <Card className="paper-card" role="alert">
      <Flex direction="column" align="start" gap="2" p="2">
        <Text weight="bold" size="3">{title ?? t("common.error")}</Text>
        <Text size="2" color="gray">{text ?? t("common.failedToFetch")}</Text>
        {onRetry && (
          <Button variant="outline" onClick={onRetry} mt="2">
            {action ?? t("common.loadMore")}
          </Button>
        )}
      </Flex>
    </Card>
  );
}

export function EmptyState({ title, text, children }: { title: string; text?: string; children?: ReactNode }) {
  return (
    <Flex direction="column" align="center" gap="2" py="7" px="4" className="empty-state">
      <Text weight="bold" size="3" align="center">{title}</Text>
      {text && <Text size="2" color="gray" align="center">{text}</Text>}
      {children}
    </Flex>
  );
}

export function PageTitle({ children, sub }: { children: ReactNode; sub?: ReactNode }) {
  return (
    <Box mb="5">
      <Heading as="h1" size="6" className="page-title">{children}</Heading>
      {sub && <Text as="p" size="2" color="gray" mt="1">{sub}</Text>}
    </Box>
  );
}

export function SectionLabel({ children }: { children: ReactNode }) {
  return <div className="section-label">{children}</div>;
}

export function CardPlaceholders({ count = 6 }: { count?: number }) {
  return (
    <>
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="song-card" aria-hidden>
          <Skeleton className="aspect-square w-full" />
          <Skeleton height="14px" mt="2" width="70%" />
        </div>
      ))}
    </>
  );
}
