import { useEffect, useRef, useState } from "react";
import { Grid, TextField } from "@radix-ui/themes";
import { Search as SearchIcon } from "lucide-react";
import { useLocale } from "../app/context";
import { contentSearch } from "../native/client";
import type { SongProvider } from "../native/types";
import { SongCard } from "../components/SongCard";
import { CardPlaceholders, EmptyState, ErrorCard } from "../components/ui";
import { log } from "../lib/log";

/** Results appear this long after their answer arrives. */
export const searchRevealDelayMs = 3000;

type View = { kind: "idle" } | { kind: "loading" } | { kind: "done"; results: SongProvider[] } | { kind: "failed" };

export function Search() {
  const { t } = useLocale();
  const [term, setTerm] = useState("");
  const [view, setView] = useState<View>({ kind: "idle" });
  const timers = useRef<ReturnType<typeof setTimeout>[]>([]);

  useEffect(() => () => timers.current.forEach(clearTimeout), []);

  // Every change searches; whichever answer arrives last is what stays.
  function onChange(text: string) {
    setTerm(text);
    setView({ kind: "loading" });
    contentSearch(text)
      .then((r) => {
        timers.current.push(setTimeout(() => setView({ kind: "done", results: r.results ?? [] }), searchRevealDelayMs));
      })
      .catch((e) => {
        log.error("Search failed: ", e);
        setView({ kind: "failed" });
      });
  }

  return (
    <div className="screen">
      <TextField.Root
        size="3"
        value={term}
        placeholder={t("search.placeholder")}
        aria-label={t("search.label")}
        onChange={(e) => onChange(e.target.value)}
        autoFocus
        className="search-field"
      >
        <TextField.Slot>
          <SearchIcon size={16} />
        </TextField.Slot>
      </TextField.Root>
      <div className="mt-6">
        {view.kind === "failed" && <ErrorCard text={t("search.failed")} />}
        {view.kind === "done" && view.results.length === 0 && term !== "" && <EmptyState title={t("search.noSongs")} />}
        <Grid columns={{ initial: "2", xs: "3" }} gap="4">
          {view.kind === "loading" && <CardPlaceholders />}
          {view.kind === "done" && view.results.map((s) => <SongCard key={s.id} song={s} />)}
        </Grid>
      </div>
    </div>
  );
}
