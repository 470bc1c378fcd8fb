import { useEffect, useState, useCallback, type ReactNode } from "react";
import { useNavigate } from "react-router";
import { Button, Flex, Grid, Heading, Text } from "@radix-ui/themes";
import { songList, songListPageSize, type SongListKind } from "../native/client";
import type { SongProvider } from "../native/types";
import { useCurrentUser, useLocale } from "../app/context";
import { log } from "../lib/log";
import { navTap } from "../lib/haptics";
import { Carousel } from "./Carousel";
import { SongCard } from "./SongCard";
import { CardPlaceholders, EmptyState, ErrorCard } from "./ui";

/** A titled row with a "See All" button. */
export function Row({
  title,
  text,
  seeAll,
  children,
}: {
  title: string;
  text?: string;
  seeAll?: string;
  children: ReactNode;
}) {
  const navigate = useNavigate();
  const { t } = useLocale();
  return (
    <section className="row">
      <Flex justify="between" align="end" mb="3" gap="3">
        <div>
          <Heading as="h2" size="4">{title}</Heading>
          {text && <Text as="p" size="1" color="gray">{text}</Text>}
        </div>
        {seeAll && (
          <Button
            variant="ghost"
            size="1"
            onClick={() => {
              navTap();
              navigate(seeAll);
            }}
          >
            {t("common.seeAll")} →
          </Button>
        )}
      </Flex>
      {children}
    </section>
  );
}

/** One page of songs in a carousel, as the home screen shows them. */
export function SongCarouselRow({
  kind,
  title,
  text,
  seeAll,
}: {
  kind: SongListKind;
  title: string;
  text?: string;
  seeAll: string;
}) {
  const { t } = useLocale();
  const { currentUser } = useCurrentUser();
  const token = currentUser?.accessToken;
  const [songs, setSongs] = useState<SongProvider[] | null>(null);
  const [failed, setFailed] = useState(false);

  const load = useCallback(() => {
    setFailed(false);
    setSongs(null);
    songList(kind, 0, token)
      .then((r) => setSongs(r.song_providers ?? []))
      .catch((e) => {
        log.error(`Failed to load ${kind}: `, e);
        setFailed(true);
      });
  }, [kind, token]);
  useEffect(load, [load]);

  return (
    <Row title={title} text={text} seeAll={seeAll}>
      {failed ? (
        <ErrorCard onRetry={load} />
      ) : songs === null ? (
        <Carousel label={title}>{[...Array(4)].map((_, i) => <CardPlaceholders key={i} count={1} />)}</Carousel>
      ) : songs.length === 0 ? (
        <EmptyState title={t("common.noContent")} />
      ) : (
        <Carousel label={title}>{songs.map((s) => <SongCard key={s.id} song={s} />)}</Carousel>
      )}
    </Row>
  );
}

/** A grid of songs loaded 6 at a time with "Load More". */
export function SongGrid({ kind }: { kind: SongListKind }) {
  const { currentUser } = useCurrentUser();
  const { t } = useLocale();
  const token = currentUser?.accessToken;
  const [songs, setSongs] = useState<SongProvider[]>([]);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const [more, setMore] = useState(false);

  const loadPage = useCallback(
    (offset: number) => {
      setLoading(true);
      setFailed(false);
      songList(kind, offset, token)
        .then((r) => {
          const page = r.song_providers ?? [];
          setSongs((old) => (offset === 0 ? page : [...old, ...page]));
          setMore(page.length === songListPageSize);
        })
        .catch((e) => {
          log.error(`Failed to load ${kind}: `, e);
          setFailed(true);
        })
        .finally(() => setLoading(false));
    },
    [kind, token],
  );
  useEffect(() => loadPage(0), [loadPage]);

  return (
    <>
      <Grid columns={{ initial: "2", xs: "3" }} gap="4">
        {songs.map((s) => <SongCard key={s.id} song={s} />)}
        {loading && songs.length === 0 && <CardPlaceholders />}
      </Grid>
      {!loading && !failed && songs.length === 0 && <EmptyState title={t("common.noContent")} />}
      {failed && (
        <div className="mt-4">
          <ErrorCard onRetry={() => loadPage(songs.length)} />
        </div>
      )}
      {more && !failed && (
        <Flex justify="center" mt="5">
          <Button variant="outline" loading={loading} onClick={() => loadPage(songs.length)}>
            {t("common.loadMore")}
          </Button>
        </Flex>
      )}
    </>
  );
}
