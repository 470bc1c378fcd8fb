import { useCallback, useEffect, useState } from "react";
import { Badge, Button, Flex, Grid, Text } from "@radix-ui/themes";
import { Trash2 } from "lucide-react";
import { useLocale } from "../app/context";
import { clearLocalArtworks, getLocalArtworks, removeLocalArtwork } from "../native/client";
import type { LocalArtwork } from "../native/types";
import { imageSrc } from "../lib/images";
import { haptics } from "../lib/haptics";
import { log } from "../lib/log";
import { notify } from "../lib/notify";
import { ConfirmDialog } from "../components/ConfirmDialog";
import { EmptyState, ErrorCard, Loading, PageTitle } from "../components/ui";

export function LocalArtworks() {
  const { t, tag } = useLocale();
  const [artworks, setArtworks] = useState<LocalArtwork[] | null>(null);
  const [updatedAt, setUpdatedAt] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);

  const load = useCallback(() => {
    setFailed(false);
    getLocalArtworks()
      .then((r) => {
        setArtworks(r.artworks ?? []);
        setUpdatedAt(r.updated_at ?? null);
      })
      .catch((e) => {
        log.error("Failed to load local artworks: ", e);
        setFailed(true);
      });
  }, []);
  useEffect(load, [load]);

  async function remove(a: LocalArtwork) {
    haptics.impact("medium");
    try {
      await removeLocalArtwork(a.id);
      setArtworks((list) => (list ?? []).filter((x) => x.id !== a.id));
      notify.success(t("artworks.deleted"));
    } catch (e) {
      log.error("Failed to delete artwork: ", e);
      notify.error(t("common.failedToFetch"));
    }
  }

  async function clearAll() {
    haptics.impact("heavy");
    try {
      await clearLocalArtworks();
      setArtworks([]);
      notify.success(t("artworks.cleared"));
    } catch (e) {
      log.error("Failed to clear artworks: ", e);
      notify.error(t("common.failedToFetch"));
    }
  }

  const when = (s: string | null | undefined) => {
    if (!s) return "";
    const d = new Date(s);
    return Number.isNaN(d.getTime()) ? s : d.toLocaleString(tag);
  };

  if (failed) return <ErrorCard onRetry={load} action={t("common.retry")} />;
  if (artworks === null) return <Loading />;

  return (
    <div className="screen">
      <Flex justify="between" align="start" gap="3" wrap="wrap">
        <PageTitle sub={updatedAt ? `${t("artworks.lastUpdated")}: ${when(updatedAt)}` : undefined}>
          {t("artworks.title")}
        </PageTitle>
        {artworks.length > 0 && (
          <ConfirmDialog
            trigger={<Button variant="outline" color="red">{t("artworks.clearAll")}</Button>}
            title={t("artworks.clearTitle")}
            text={t("artworks.clearText")}
            action={t("artworks.clearAll")}
            onConfirm={clearAll}
          />
        )}
      </Flex>
      {artworks.length === 0 ? (
        <EmptyState title={t("common.noContent")} text={t("artworks.emptyText")} />
      ) : (
        <Grid columns={{ initial: "1", xs: "2" }} gap="4">
          {artworks.map((a) => (
            <article key={a.id} className="artwork-card" data-testid="artwork-card">
              <div className="song-card-picture">
                <img src={imageSrc(a.image_url)} alt={a.prompt ?? ""} loading="lazy" />
                <Badge className="artwork-badge" variant="solid" highContrast>
                  {a.user_info?.username ? `@${a.user_info.username}` : a.artwork_kind}
                </Badge>
              </div>
              <div className="artwork-body">
                <Text as="p" size="2" className="artwork-prompt">{a.prompt}</Text>
                <Flex justify="between" align="center" mt="2">
                  <Text size="1" color="gray">{when(a.created ?? a.created_at)}</Text>
                  <ConfirmDialog
                    trigger={
                      <Button variant="ghost" color="red" size="1">
                        <Trash2 size={14} /> {t("common.delete")}
                      </Button>
                    }
                    title={t("artworks.deleteTitle")}
                    text={t("artworks.deleteText")}
                    action={t("common.delete")}
                    onConfirm={() => remove(a)}
                  />
                </Flex>
              </div>
            </article>
          ))}
        </Grid>
      )}
    </div>
  );
}
