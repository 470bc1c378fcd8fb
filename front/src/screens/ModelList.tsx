import { useCallback, useEffect, useState } from "react";
import { Badge, Button, Card, Flex, Progress, Text } from "@radix-ui/themes";
import { Copy, RefreshCw } from "lucide-react";
import { useLocale, usePlatform } from "../app/context";
import {
  deleteLocalHfModel,
  downloadHfModel,
  listLocalHfModels,
  listSupportedHfModels,
  onDownloadProgress,
  writeClipboardText,
} from "../native/client";
import type { HfModel, LocalModelList } from "../native/types";
import { isMobile } from "../lib/platform";
import { errorText } from "../lib/errors";
import { haptics } from "../lib/haptics";
import { log } from "../lib/log";
import { notify } from "../lib/notify";
import { EmptyState, ErrorCard, Loading, PageTitle } from "../components/ui";

/** The phones' prompt-enhancer repositories (Qwen2.5 3B and 1.5B instruct, GGUF). */
export const isMobileEnhancerRepo = (id: string) => /^qwen\/qwen2\.5-(3b|1\.5b)-instruct-gguf$/i.test(id);

/** Phones count only their two enhancer repositories; other platforms everything else. */
export function localEntriesFor(os: string, models: HfModel[]): HfModel[] {
  return models.filter((m) => (isMobile(os) ? isMobileEnhancerRepo(m.model_id) : !isMobileEnhancerRepo(m.model_id)));
}

/** Up to three revisions shortened to 8 characters, then "… +N". */
export function revisionsText(revisions: string[] | null | undefined): string {
  const list = revisions ?? [];
  const shown = list.slice(0, 3).map((r) => r.slice(0, 8)).join(", ");
  return list.length > 3 ? `${shown} … +${list.length - 3}` : shown;
}

export function formatBytes(bytes: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = bytes;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i++;
  }
  return `${i === 0 ? v : v.toFixed(1)} ${units[i]}`;
}

interface Bar {
  modelId: string;
  downloaded: string;
  total: string;
  percent: number;
}

export function ModelList() {
  const { t } = useLocale();
  const { os } = usePlatform();
  const [local, setLocal] = useState<HfModel[]>([]);
  const [localList, setLocalList] = useState<LocalModelList | null>(null);
  const [supported, setSupported] = useState<HfModel[] | null>(null);
  const [failed, setFailed] = useState(false);
  const [bar, setBar] = useState<Bar | null>(null);

  const load = useCallback(async () => {
    setFailed(false);
    log.debug("Fetching local and supported HF models...");
    try {
      const [l, s] = await Promise.all([listLocalHfModels(), listSupportedHfModels()]);
      log.debug(`Found ${l.models.length} local, ${s.models.length} supported HF model(s).`);
      setLocalList(l);
      setLocal(localEntriesFor(os, l.models));
      setSupported(s.models);
    } catch (e) {
      log.error("Failed to list HF models: ", e);
      setFailed(true);
    }
  }, [os]);

  useEffect(() => {
    void load();
    let stop: (() => void) | null = null;
    let closed = false;
    onDownloadProgress((p) => {
      if (p.done) return;
      setBar({
        modelId: p.model_id,
        downloaded: p.downloaded_display,
        total: p.total_display,
        percent: Math.min(100, Math.round(p.progress * 100)),
      });
    })
      .then((u) => (closed ? u() : (stop = u)))
      .catch((e) => log.error("Failed to listen to download progress: ", e));
    return () => {
      closed = true;
      stop?.();
    };
  }, [load]);

  async function copy(path: string) {
    haptics.selection();
    try {
      await writeClipboardText(path);
      notify.success(t("modelList.pathCopied"));
    } catch (e) {
      log.error("Failed to copy the path: ", e);
    }
  }

  async function remove(m: HfModel) {
    const label = m.name ?? m.model_id;
    if (!window.confirm(t("modelList.deleteConfirm", { model: label }))) return;
    haptics.selection();
    try {
      await deleteLocalHfModel(m.model_id);
      notify.success(t("modelList.deleted", { model: label }));
      await load();
    } catch (e) {
      log.error("Failed to delete model: ", e);
      notify.error(t("modelList.deleteFailed", { error: errorText(e) }));
    }
  }

  async function download(m: HfModel) {
    const label = m.name ?? m.model_id;
    if (m.is_incomplete && m.expected_size_bytes) {
      const localSize = local.find((l) => l.model_id === m.model_id)?.local_size_bytes ?? m.local_size_bytes ?? 0;
      setBar({
        modelId: m.model_id,
        downloaded: formatBytes(localSize),
        total: formatBytes(m.expected_size_bytes),
        percent: Math.min(100, Math.round((localSize / m.expected_size_bytes) * 100)),
      });
    } else {
      setBar({ modelId: m.model_id, downloaded: "0 B", total: m.expected_size_display ?? "?", percent: 0 });
    }
    haptics.selection();
    log.debug("Starting download for model: " + m.model_id);
    try {
      await downloadHfModel(m.model_id);
      notify.success(t("modelList.downloadOk", { model: label }));
      await load();
    } catch (e) {
      log.error("Failed to download model: ", e);
      notify.error(t("modelList.downloadFailed", { error: errorText(e) }));
    } finally {
      setBar(null);
    }
  }

  if (failed) return <ErrorCard onRetry={load} action={t("common.retry")} />;
  if (!supported) return <Loading />;

  const totalBytes = local.reduce((sum, m) => sum + (m.local_size_bytes ?? 0), 0);
  const cachePath = localList?.cache_path ?? "";

  return (
    <div className="screen">
      <Flex justify="between" align="start" gap="3">
        <PageTitle sub={t("modelList.intro")}>{t("settings.models")}</PageTitle>
        <Button variant="outline" onClick={load} aria-label={t("modelList.refresh")} title={t("modelList.refresh")}>
          <RefreshCw size={14} />
        </Button>
      </Flex>

      <section className="detail-box">
        <div className="field-row">
          <span className="field-label">{t("modelList.count", { count: local.length })}</span>
          <span className="field-value">
            {t("modelList.totalSize")}: {formatBytes(totalBytes)}
          </span>
        </div>
        {cachePath && (
          <div className="field-row">
            <span className="field-label">{t("modelList.cacheFolder")}</span>
            <span className="field-value path-value">
              <code>{cachePath}</code>
              <Button size="1" variant="ghost" onClick={() => copy(cachePath)}>
                <Copy size={12} /> {t("modelList.copyPath")}
              </Button>
            </span>
          </div>
        )}
      </section>

      <div className="section-label">{t("modelList.supported")}</div>
      {supported.length === 0 ? (
        <EmptyState title={t("modelList.empty")} text={t("modelList.emptyText")} />
      ) : (
        <Flex direction="column" gap="3">
          {supported.map((m) => {
            const entry = local.find((l) => l.model_id === m.model_id);
            const downloading = bar?.modelId === m.model_id;
            const anyDownload = bar !== null;
            const localBytes = entry?.local_size_bytes ?? m.local_size_bytes ?? 0;
            return (
              <Card key={m.model_id} className="paper-card model-card" data-testid="model-card">
                <Flex justify="between" gap="3" wrap="wrap">
                  <div className="min-w-0 flex-1">
                    <Text as="p" weight="bold">{m.name}</Text>
                    <Text as="p" size="1" color="gray">{m.org}</Text>
                    {m.description && <Text as="p" size="2" mt="1">{m.description}</Text>}
                    <Text as="p" size="1" color="gray" mt="1"><code>{m.model_id}</code></Text>
                    {m.expected_size_display && (
                      <Text as="p" size="1" color="gray">{t("modelList.expectedSize")}: {m.expected_size_display}</Text>
                    )}
                    {m.is_downloaded && (m.revisions?.length ?? 0) > 0 && (
                      <Text as="p" size="1" color="gray">{t("modelList.revisions")}: {revisionsText(m.revisions)}</Text>
                    )}
                  </div>
                  <Flex direction="column" align="end" gap="2">
                    {downloading ? (
                      <Badge color="blue">{t("modelList.downloading")}</Badge>
                    ) : m.is_downloaded ? (
                      <Badge color="green">{entry?.local_size_display ?? t("modelList.downloaded")}</Badge>
                    ) : m.is_incomplete ? (
                      <Badge color="amber">
                        {t("modelList.incomplete", {
                          downloaded: entry?.local_size_display ?? m.local_size_display ?? formatBytes(localBytes),
                          total: m.expected_size_display ?? "?",
                        })}
                      </Badge>
                    ) : (
                      <Badge color="gray">{t("modelList.notDownloaded")}</Badge>
                    )}
                  </Flex>
                </Flex>
                {downloading && bar ? (
                  <div className="mt-3">
                    <Progress value={bar.percent} />
                    <Text size="1" color="gray">
                      {t("modelList.progress", { downloaded: bar.downloaded, total: bar.total, percent: bar.percent })}
                    </Text>
                  </div>
                ) : (
                  m.is_incomplete &&
                  m.expected_size_bytes && (
                    <Progress className="mt-3" value={Math.min(100, (localBytes / m.expected_size_bytes) * 100)} />
                  )
                )}
                <Flex gap="2" mt="3" wrap="wrap">
                  {downloading ? (
                    <Button size="1" disabled>{t("modelList.downloading")}</Button>
                  ) : m.is_downloaded ? (
                    entry && (
                      <>
                        {!isMobile(os) && entry.path && (
                          <Button size="1" variant="outline" onClick={() => copy(entry.path!)}>
                            <Copy size={12} /> {t("modelList.copyPath")}
                          </Button>
                        )}
                        <Button size="1" variant="outline" color="red" onClick={() => remove(m)}>
                          {t("modelList.delete")}
                        </Button>
                      </>
                    )
                  ) : m.is_incomplete ? (
                    <>
                      <Button size="1" onClick={() => download(m)} disabled={anyDownload}>{t("modelList.resume")}</Button>
                      {entry && (
                        <Button size="1" variant="outline" color="red" onClick={() => remove(m)}>
                          {t("modelList.delete")}
                        </Button>
                      )}
                    </>
                  ) : (
                    <Button size="1" onClick={() => download(m)} disabled={anyDownload}>{t("modelList.download")}</Button>
                  )}
                </Flex>
              </Card>
            );
          })}
        </Flex>
      )}
    </div>
  );
}
