import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { Box, Button, Heading, Text } from "@radix-ui/themes";
import { useCurrentUser, useLocale } from "../app/context";
import { getLocalArtworks } from "../native/client";
import type { LocalArtwork } from "../native/types";
import { Carousel } from "../components/Carousel";
import { ArtworkTile } from "../components/ArtworkCard";
import { Row, SongCarouselRow } from "../components/SongRows";
import { EmptyState, ErrorCard, SectionLabel } from "../components/ui";
import { log } from "../lib/log";
import { navTap } from "../lib/haptics";

function MyArtworksRow() {
  const { t } = useLocale();
  const [artworks, setArtworks] = useState<LocalArtwork[] | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    getLocalArtworks()
      .then((r) => setArtworks(r.artworks ?? []))
      .catch((e) => {
        log.error("Failed to load local artworks: ", e);
        setFailed(true);
      });
  }, []);
  return (
    <Row title={t("home.myArtworks")} seeAll="/song-provider/artworks">
      {failed ? (
        <ErrorCard />
      ) : artworks === null ? null : artworks.length === 0 ? (
        <EmptyState title={t("common.noContent")} text={t("artworks.emptyText")} />
      ) : (
        <Carousel label={t("home.myArtworks")}>{artworks.map((a) => <ArtworkTile key={a.id} artwork={a} />)}</Carousel>
      )}
    </Row>
  );
}

export function Home() {
  const { t } = useLocale();
  const { currentUser } = useCurrentUser();
  const navigate = useNavigate();
  return (
    <div className="screen">
      <Box className="hero" mb="6">
        {currentUser ? (
          <>
            <Heading as="h1" size="7">{t("home.welcome")}</Heading>
            <Text as="p" size="2" color="gray" mt="1">{t("home.visualize")}</Text>
          </>
        ) : (
          <>
            <Heading as="h1" size="7">{t("home.guestTitle")}</Heading>
            <Text as="p" size="2" color="gray" mt="1" mb="4">{t("home.guestText")}</Text>
            <Button
              size="3"
              onClick={() => {
                navTap();
                navigate("/login");
              }}
            >
              {t("common.login")}
            </Button>
          </>
        )}
      </Box>
      {currentUser && (
        <>
          <MyArtworksRow />
          <SongCarouselRow kind="content_my_votes" title={t("home.myVotes")} seeAll="/my-votes" />
        </>
      )}
      <SectionLabel>{t("home.fromCatalog")}</SectionLabel>
      <SongCarouselRow
        kind="content_recently_voted"
        title={t("home.recentlyVoted")}
        text={t("home.recentlyVotedText")}
        seeAll="/recently-voted"
      />
      <SongCarouselRow kind="content_carousel" title={t("home.discover")} text={t("home.discoverText")} seeAll="/discover" />
      <SongCarouselRow kind="content_top_voted" title={t("home.topVoted")} text={t("home.topVotedText")} seeAll="/top-voted" />
    </div>
  );
}
