import { useLocale } from "../app/context";
import { SongGrid } from "../components/SongRows";
import { PageTitle } from "../components/ui";
import type { SongListKind } from "../native/client";
import type { MessageKey } from "../i18n";

const lists: Record<string, { kind: SongListKind; title: MessageKey; text?: MessageKey }> = {
  discover: { kind: "content_carousel", title: "home.discover", text: "home.discoverText" },
  "recently-voted": { kind: "content_recently_voted", title: "home.recentlyVoted", text: "home.recentlyVotedText" },
  "top-voted": { kind: "content_top_voted", title: "home.topVoted", text: "home.topVotedText" },
  "my-votes": { kind: "content_my_votes", title: "home.myVotes" },
};

export function SongListScreen({ list }: { list: keyof typeof lists }) {
  const { t } = useLocale();
  const l = lists[list];
  return (
    <div className="screen">
      <PageTitle sub={l.text ? t(l.text) : undefined}>{t(l.title)}</PageTitle>
      <SongGrid kind={l.kind} />
    </div>
  );
}
