import { useCallback, useEffect, useMemo, useState } from "react";
import { Link, useNavigate, useSearchParams } from "react-router";
import { Badge, Button, Callout, Flex, Heading, Text } from "@radix-ui/themes";
import { ArrowDown, ArrowUp, Sparkles } from "lucide-react";
import { useCurrentUser, useLocale, usePlatform } from "../app/context";
import { clearGeneration, generate, getLocalArtworks, songDetail, songVote } from "../native/client";
import type { LocalArtwork, SongProvider, SongProviderVote } from "../native/types";
import { idleGeneration } from "../native/types";
import { generationView, setGenerationState, useGenerationState } from "../lib/generation";
import { generateArgs, moods } from "../lib/moods";
import { canImagine } from "../lib/platform";
import { elapsedText, imageSrc, randomArtwork } from "../lib/images";
import { errorCodeNotice, errorText, isVoteUnauthorized } from "../lib/errors";
import { haptics, navTap } from "../lib/haptics";
import { log } from "../lib/log";
import { notify } from "../lib/notify";
import { Carousel } from "../components/Carousel";
import { ArtworkTile } from "../components/ArtworkCard";
import { Row } from "../components/SongRows";
import { UserAvatar } from "../components/UserAvatar";
import { ErrorCard, Loading, SectionLabel } from "../components/ui";

/** "+3", "-1", "0". */
export function netText(votes: SongProviderVote[]): string {
  const net = votes.filter((v) => v.vote_type === "up").length - votes.filter((v) => v.vote_type === "down").length;
  return net > 0 ? `+${net}` : String(net);
}

export function artworksOfSong(artworks: LocalArtwork[], songId: number): LocalArtwork[] {
  return artworks.filter((a) => a.artworkable_type === "SongProvider" && a.artworkable_id === songId);
}

function useNow(active: boolean) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return;
    setNow(Date.now());
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [active]);
  return now;
}

function VoteButton({
  direction,
  votes,
  mine,
  onVote,
}: {
  direction: "up" | "down";
  votes: SongProviderVote[];
  mine: boolean;
  onVote: () => void;
}) {
  const { t } = useLocale();
  const voters = votes.filter((v) => v.vote_type === direction);
  return (
    <div className={`vote-box vote-${direction} ${mine ? "is-mine" : ""}`}>
      <button
        type="button"
        className="vote-button"
        onClick={onVote}
        disabled={mine}
        aria-label={t(direction === "up" ? "song.voteUp" : "song.voteDown")}
        data-testid={`vote-${direction}`}
      >
        {direction === "up" ? <ArrowUp size={18} /> : <ArrowDown size={18} />}
        <span>{t(direction === "up" ? "song.up" : "song.down")}</span>
        <span className="vote-count">{voters.length}</span>
      </button>
      <div className="voter-avatars">
        {voters.slice(0, 8).map((v) => (
          <Link key={v.id} to={`/profile?userId=${v.user_id}`} onClick={navTap} title={`#${v.user_id}`}>
            <UserAvatar userId={v.user_id} size="1" />
          </Link>
        ))}
      </div>
    </div>
  );
}

export function SongScreen() {
  const { t } = useLocale();
  const { os } = usePlatform();
  const { currentUser } = useCurrentUser();
  const navigate = useNavigate();
  const [params] = useSearchParams();
  const songProviderId = params.get("songProviderId") ?? "";

  const [song, setSong] = useState<SongProvider | null>(null);
  const [votes, setVotes] = useState<SongProviderVote[]>([]);
  const [state, setState] = useState<"loading" | "loaded" | "error">("loading");
  const [moodId, setMoodId] = useState("signature");
  const [moodChosen, setMoodChosen] = useState(false);
  const [localArtworks, setLocalArtworks] = useState<LocalArtwork[]>([]);
  const generation = useGenerationState();

  const load = useCallback(() => {
    setState("loading");
    songDetail(songProviderId)
      .then((r) => {
        if (!r.song_provider) {
          log.debug("No songProvider context");
          setState("error");
          return;
        }
        setSong(r.song_provider);
        setVotes(r.votes ?? []);
        setState("loaded");
      })
      .catch((e) => {
        log.error("Failed to load the song: ", e);
        setState("error");
      });
  }, [songProviderId]);
  useEffect(load, [load]);

  const loadLocalArtworks = useCallback(() => {
    getLocalArtworks()
      .then((r) => setLocalArtworks(r.artworks ?? []))
      .catch((e) => log.error("Failed to load local artworks: ", e));
  }, []);
  useEffect(() => {
    if (currentUser) loadLocalArtworks();
  }, [currentUser, loadLocalArtworks]);

  const picture = useMemo(() => randomArtwork(song?.artworks), [song]);
  const view = song ? generationView(generation, song.id) : "idle";
  const running = generation.status === "generating";
  const now = useNow(view === "running-here");
  const mood = moods.find((m) => m.id === moodId)!;
  const myVote = currentUser ? votes.find((v) => v.user_id === currentUser.user.id)?.vote_type : undefined;

  async function imagine() {
    if (!song) return;
    haptics.selection();
    if (!currentUser) return notify.info(t("song.signInToGenerate"));
    if (!canImagine(os)) return notify.info(t("song.platformOnly"));
    if (running) return notify.error(t("song.alreadyRunning"));
    notify.info(t("song.starting"));
    try {
      await generate(generateArgs(song, mood, moodChosen));
      haptics.success();
      notify.success(t("song.generated"));
      loadLocalArtworks();
    } catch (e) {
      log.error("Failed to generate artwork: ", e);
      haptics.error();
      notify.error(t("song.generateFailed", { error: errorText(e) }));
    }
  }

  async function dismiss() {
    haptics.selection();
    try {
      await clearGeneration();
    } catch (e) {
      log.error("Failed to clear the generation: ", e);
    }
    setGenerationState(idleGeneration);
  }

  async function vote(direction: "up" | "down") {
    if (!song) return;
    haptics.selection();
    const token = currentUser?.accessToken ?? "";
    if (!currentUser || token.length <= 1) {
      notify.info(t("song.needLogin"));
      navigate("/login");
      return;
    }
    try {
      const r = await songVote(song.id, direction, token);
      if (!r.votes) {
        log.error("Vote answer without votes");
        setState("error");
        return;
      }
      setVotes(r.votes);
      haptics.success();
    } catch (e) {
      log.error("Failed to vote: ", e);
      haptics.error();
      const notice = errorCodeNotice(e);
      if (notice) notify.error(notice);
      if (isVoteUnauthorized(e)) navigate("/login");
    }
  }

  if (state === "loading") return <Loading />;
  if (state === "error" || !song) return <ErrorCard onRetry={load} action={t("common.retry")} />;

  const buttonText =
    view === "running-here"
      ? t("song.developing", { time: elapsedText(generation.started_at, now) })
      : view === "running-elsewhere"
        ? t("song.elsewhere")
        : t("song.imagine");

  return (
    <div className="screen song-screen">
      <Flex direction="column" gap="2" mb="4">
        <Heading as="h1" size="7">
          <Link to={`/song-provider?songProviderId=${encodeURIComponent(songProviderId)}`} className="title-link" onClick={navTap}>
            {song.name}
          </Link>
        </Heading>
        {song.user_info && (
          <div>
            <Badge asChild variant="outline" size="2" className="cursor-pointer">
              <Link to={`/profile?userId=${song.user_info.id}`} onClick={navTap}>
                {song.user_info.name ?? song.user_info.username}
              </Link>
            </Badge>
          </div>
        )}
      </Flex>

      {view === "running-elsewhere" && (
        <Callout.Root color="amber" variant="surface" mb="4" className="banner">
          <Callout.Text>{t("song.elsewhereBanner")}</Callout.Text>
        </Callout.Root>
      )}
      {view === "finished-here" && (
        <Callout.Root
          color={generation.status === "completed" ? "green" : "red"}
          variant="surface"
          mb="4"
          className="banner"
          data-testid="generation-banner"
        >
          <Flex justify="between" align="center" gap="3" width="100%">
            <div>
              <Text as="p" weight="bold">
                {generation.status === "completed" ? t("song.onTheWall") : t("song.generationFailed")}
              </Text>
              {generation.error && <Text as="p" size="1">{generation.error}</Text>}
            </div>
            <Button variant="outline" size="1" onClick={dismiss}>{t("common.dismiss")}</Button>
          </Flex>
        </Callout.Root>
      )}

      <div className="song-stage">
        <div className="song-picture">
          <img src={imageSrc(picture?.image_url)} alt={picture?.prompt ?? song.name} />
          {view === "running-here" && <div className="developing-veil" aria-hidden />}
        </div>

        <div className="song-controls">
          <div className="mood-label">{t("song.mood")}</div>
          <div className="mood-row" role="radiogroup" aria-label={t("song.mood")}>
            {moods.map((m) => (
              <button
                key={m.id}
                type="button"
                role="radio"
                aria-checked={m.id === moodId}
                className={`mood-chip ${m.id === moodId ? "is-selected" : ""}`}
                onClick={() => {
                  haptics.selection();
                  setMoodId(m.id);
                  setMoodChosen(true);
                }}
              >
                {t(m.label)}
              </button>
            ))}
          </div>
          <Button
            size="4"
            className="imagine-button"
            onClick={imagine}
            disabled={running || !canImagine(os)}
            data-testid="imagine"
          >
            <Sparkles size={18} />
            {buttonText}
          </Button>
          {!canImagine(os) && (
            <Text size="1" color="gray" className="-mt-2">{t("song.platformOnly")}</Text>
          )}

          <div className="votes">
            <VoteButton direction="up" votes={votes} mine={myVote === "up"} onVote={() => vote("up")} />
            <div className="net">
              <span className="net-value" data-testid="net">{netText(votes)}</span>
              <span className="net-label">{t("song.net")}</span>
            </div>
            <VoteButton direction="down" votes={votes} mine={myVote === "down"} onVote={() => vote("down")} />
          </div>
        </div>
      </div>

      <SectionLabel>{t("song.myArtworksSection")}</SectionLabel>
      {currentUser ? (
        <MyArtworks artworks={artworksOfSong(localArtworks, song.id)} />
      ) : (
        <Flex direction="column" align="start" gap="3" mb="6">
          <Text size="2" color="gray">{t("song.loginToSeeArtworks")}</Text>
          <Button variant="outline" onClick={() => { navTap(); navigate("/login"); }}>{t("common.login")}</Button>
        </Flex>
      )}

      <SectionLabel>{t("song.allArtworksSection")}</SectionLabel>
      <Row title={t("song.allArtworks")}>
        {song.artworks && song.artworks.length > 0 ? (
          <Carousel label={t("song.allArtworks")}>
            {song.artworks.map((a, i) => (
              <figure key={i} className="song-card">
                <div className="song-card-picture">
                  <img src={imageSrc(a.image_url)} alt={a.prompt ?? ""} loading="lazy" />
                </div>
              </figure>
            ))}
          </Carousel>
        ) : (
          <Text size="2" color="gray">{t("common.noContent")}</Text>
        )}
      </Row>
    </div>
  );
}

function MyArtworks({ artworks }: { artworks: LocalArtwork[] }) {
  const { t } = useLocale();
  return (
    <Row title={t("song.myArtworks")} seeAll="/song-provider/artworks">
      {artworks.length > 0 ? (
        <Carousel label={t("song.myArtworks")}>{artworks.map((a) => <ArtworkTile key={a.id} artwork={a} />)}</Carousel>
      ) : (
        <Text size="2" color="gray">{t("common.noContent")}</Text>
      )}
    </Row>
  );
}
