import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { Link, useSearchParams } from "react-router";
import { Avatar, Badge, Box, Button, Flex, Heading, Text, Tooltip } from "@radix-ui/themes";
import { useCurrentUser, useLocale } from "../app/context";
import { claimGlimmets, openUrl, songDetail } from "../native/client";
import type { SongProvider, SongProviderVote } from "../native/types";
import { imageSrc, randomArtwork } from "../lib/images";
import { haptics, navTap } from "../lib/haptics";
import { log } from "../lib/log";
import { notify } from "../lib/notify";
import { netText } from "./SongScreen";
import { UserAvatar } from "../components/UserAvatar";
import { ErrorCard, Loading } from "../components/ui";
import { avatarFor } from "../lib/avatar";

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="field-row">
      <span className="field-label">{label}</span>
      <span className="field-value">{children}</span>
    </div>
  );
}

function Stat({ label, value, testId }: { label: string; value: ReactNode; testId?: string }) {
  return (
    <div className="stat">
      <span className="stat-value" data-testid={testId}>{value}</span>
      <span className="stat-label">{label}</span>
    </div>
  );
}

export function SongDetail() {
  const { t } = useLocale();
  const { currentUser } = useCurrentUser();
  const [params] = useSearchParams();
  const songProviderId = params.get("songProviderId");
  const [song, setSong] = useState<SongProvider | null>(null);
  const [votes, setVotes] = useState<SongProviderVote[]>([]);
  const [state, setState] = useState<"loading" | "loaded" | "error">("loading");
  const [claiming, setClaiming] = useState(false);
  const [claimed, setClaimed] = useState(false);

  const load = useCallback(() => {
    if (!songProviderId) {
      log.debug("No songProviderId provided");
      setState("error");
      return;
    }
    setState("loading");
    songDetail(songProviderId)
      .then((r) => {
        if (!r.song_provider) {
          setState("error");
          return;
        }
        setSong(r.song_provider);
        setClaimed(!!r.song_provider.claimed);
        setVotes(r.votes ?? []);
        setState("loaded");
      })
      .catch((e) => {
        log.error("Failed to load the song: ", e);
        setState("error");
      });
  }, [songProviderId]);
  useEffect(load, [load]);

  const picture = useMemo(() => randomArtwork(song?.artworks), [song]);

  async function claim() {
    if (!song || !currentUser) return;
    haptics.selection();
    setClaiming(true);
    try {
      const r = await claimGlimmets(currentUser.accessToken, song.id);
      if (r.code === 200) {
        setClaimed(true);
        haptics.success();
        notify.success(r.message || t("detail.claimOk"));
      } else {
        haptics.error();
        notify.error(r.message || t("detail.claimFailed"));
      }
    } catch (e) {
      log.error("Failed to claim glimmets: ", e);
      haptics.error();
      const message = e && typeof e === "object" ? (e as { message?: string }).message : undefined;
      notify.error(message || t("detail.claimFailed"));
    } finally {
      setClaiming(false);
    }
  }

  if (state === "loading") return <Loading />;
  if (state === "error" || !song) return <ErrorCard onRetry={load} action={t("common.retry")} />;

  const ups = votes.filter((v) => v.vote_type === "up").length;
  const downs = votes.length - ups;
  const status = song.audio_file?.status;
  const statusText = status === "done" ? t("detail.ready") : status === "splitting" ? t("detail.processing") : t("detail.pending");
  const type = song.provider_type ?? "";
  const isProvider = !!song.user_info && currentUser?.user.id === song.user_info.id;
  const uploader = song.audio_file?.user_info;

  return (
    <div className="screen detail-screen">
      <div className="detail-top">
        <div className="song-picture">
          <img src={imageSrc(picture?.image_url)} alt={picture?.prompt ?? song.name} />
        </div>
        <Flex direction="column" gap="3" className="min-w-0">
          {song.provider_url && (
            <Tooltip content={t("detail.openOn", { type })}>
              <Button
                variant="outline"
                size="1"
                className="self-start"
                onClick={() => {
                  haptics.selection();
                  void openUrl(song.provider_url!).catch((e) => log.error("Failed to open the provider page: ", e));
                }}
              >
                {type} ↗
              </Button>
            </Tooltip>
          )}
          <Heading as="h1" size="6">{song.name}</Heading>
          <div className="stats">
            <Stat label={t("song.net")} value={netText(votes)} testId="net" />
            <Stat label={t("song.up")} value={ups} />
            <Stat label={t("song.down")} value={downs} />
          </div>
          <div className="field-grid">
            <Field label={t("detail.status")}>
              <Badge color={status === "done" ? "green" : status === "splitting" ? "amber" : "gray"}>{statusText}</Badge>
            </Field>
            <Field label={t("detail.claimed")}>{claimed ? t("detail.yes") : t("detail.no")}</Field>
          </div>
        </Flex>
      </div>

      {song.user_info && (
        <section className="detail-box">
          <div className="box-label">{t("detail.dataProvider")}</div>
          <Flex gap="3" align="center" wrap="wrap">
            <UserAvatar userId={song.user_info.id} name={song.user_info.name} size="3" />
            <div className="min-w-0 flex-1">
              <Link to={`/profile?userId=${song.user_info.id}`} onClick={navTap} className="font-bold">
                @{song.user_info.username}
              </Link>
              <Text as="p" size="2">{song.user_info.name}</Text>
              <Text as="p" size="1" color="gray">{t("detail.id", { id: song.user_info.id })}</Text>
            </div>
            {isProvider &&
              (claimed ? (
                <Badge color="green" size="2">{t("detail.alreadyClaimed")}</Badge>
              ) : (
                <Button onClick={claim} disabled={claiming}>
                  {claiming ? t("detail.claiming") : t("detail.claim")}
                </Button>
              ))}
          </Flex>
        </section>
      )}

      {uploader && (
        <section className="detail-box">
          <div className="box-label">{t("detail.uploader")}</div>
          <Flex gap="3" align="center">
            <UserAvatar userId={uploader.id} name={uploader.name} size="3" />
            <div className="min-w-0 flex-1">
              <Text as="p" weight="bold">{uploader.username}</Text>
              <Text as="p" size="2">{uploader.name}</Text>
              <Text as="p" size="1" color="gray">{t("detail.id", { id: uploader.id })}</Text>
            </div>
          </Flex>
          {song.audio_file?.quillmark_requester_info != null && (
            <div className="quillmarker">{t("detail.quillmarker")}</div>
          )}
        </section>
      )}

      <section className="detail-box">
        <Field label={t("detail.providerId")}>{song.provider_id}</Field>
        <Field label={t("detail.type")}>{type}</Field>
        <Field label={t("detail.fileStatus")}>{song.audio_file_status}</Field>
        <Field label={t("detail.audioId")}>{song.audio_file?.id}</Field>
        <Field label={t("detail.duration")}>{song.audio_file?.audio_metadata?.length?.mmss}</Field>
        <Field label={t("detail.created")}>{song.created_at ? song.created_at.slice(0, 10) : ""}</Field>
      </section>

      <section className="detail-box">
        <div className="box-label">{t("detail.voters", { count: votes.length })}</div>
        <Box>
          {votes.map((v) => (
            <Flex key={v.id} align="center" gap="3" className="voter-row">
              <Avatar size="1" radius="full" src={v.voter_gravatar || avatarFor(v.user_id)} fallback="#" />
              <Link to={`/profile?userId=${v.user_id}`} onClick={navTap} className="flex-1">
                {t("detail.userNumber", { id: v.user_id })}
              </Link>
              <span className={v.vote_type === "up" ? "text-green-700" : "text-red-700"}>
                {v.vote_type === "up" ? "▲" : "▼"}
              </span>
            </Flex>
          ))}
        </Box>
      </section>

      <footer className="detail-footer">{t("detail.footer", { id: song.id })}</footer>
    </div>
  );
}
