import type { LocalArtwork } from "../native/types";
import { imageSrc } from "../lib/images";

/** A local artwork as the carousels show it: the picture and its author. */
export function ArtworkTile({ artwork }: { artwork: LocalArtwork }) {
  return (
    <figure className="song-card">
      <div className="song-card-picture">
        <img src={imageSrc(artwork.image_url)} alt={artwork.prompt ?? ""} loading="lazy" />
      </div>
      <figcaption className="song-card-name">
        {artwork.user_info?.username ? `@${artwork.user_info.username}` : (artwork.artwork_kind ?? "")}
      </figcaption>
    </figure>
  );
}
