import { useMemo } from "react";
import { Link } from "react-router";
import type { SongProvider } from "../native/types";
import { imageSrc, randomArtwork } from "../lib/images";
import { navTap } from "../lib/haptics";

export function SongCard({ song }: { song: SongProvider }) {
  const art = useMemo(() => randomArtwork(song.artworks), [song.artworks]);
  const spotify = song.provider_type === "spotify";
  return (
    <Link
      to={`/imagen?songProviderId=${encodeURIComponent(String(song.id))}`}
      className="song-card group"
      onClick={navTap}
      data-testid="song-card"
    >
      <div className="song-card-picture">
        <img src={imageSrc(art?.image_url)} alt={art?.prompt ?? song.name} loading="lazy" />
        <span className={`provider-badge ${spotify ? "is-spotify" : "is-youtube"}`} title={song.provider_type ?? ""}>
          {spotify ? "S" : "Y"}
        </span>
      </div>
      <div className="song-card-name">{song.name}</div>
    </Link>
  );
}
