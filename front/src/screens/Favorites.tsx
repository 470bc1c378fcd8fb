import { useEffect, useState } from "react";
import { useNavigate } from "react-router";
import { Grid } from "@radix-ui/themes";
import { useCurrentUser, useLocale } from "../app/context";
import { favoritesList } from "../native/client";
import type { AudioFile } from "../native/types";
import { CardPlaceholders, EmptyState, ErrorCard, PageTitle } from "../components/ui";
import { log } from "../lib/log";
import { notify } from "../lib/notify";

export function Favorites() {
  const { t } = useLocale();
  const { currentUser } = useCurrentUser();
  const navigate = useNavigate();
  const [files, setFiles] = useState<AudioFile[] | null>(null);
  const [failed, setFailed] = useState(false);
  const token = currentUser?.accessToken;

  useEffect(() => {
    if (!token) {
      notify.info(t("favorites.loginNotice"));
      navigate("/login");
      return;
    }
    favoritesList(token)
      .then((r) => setFiles(r.audio_files ?? []))
      .catch((e) => {
        log.error("Failed to load favorites: ", e);
        setFailed(true);
      });
  }, [token, navigate, t]);

  if (!token) return null;
  return (
    <div className="screen">
      <PageTitle>{t("favorites.title")}</PageTitle>
      {failed ? (
        <ErrorCard />
      ) : files === null ? (
        <Grid columns={{ initial: "2", xs: "3" }} gap="4"><CardPlaceholders /></Grid>
      ) : files.length === 0 ? (
        <EmptyState title={t("common.noItems")} text={t("common.noItemsText")} />
      ) : (
        <Grid columns={{ initial: "2", xs: "3" }} gap="4">
          {files.map((f) => (
            <figure key={f.id} className="song-card">
              <div className="song-card-picture">
                {f.image_url ? <img src={f.image_url} alt={f.name ?? ""} /> : <div className="blank-tile" />}
              </div>
              <figcaption className="song-card-name">{f.name}</figcaption>
            </figure>
          ))}
        </Grid>
      )}
    </div>
  );
}
