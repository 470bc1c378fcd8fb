import type { MessageKey } from "../i18n";

export interface Mood {
  id: string;
  label: MessageKey;
  /** Sent as the style of the generation; the signature mood sends none. */
  directive: string | null;
}

export const moods: Mood[] = [
  { id: "signature", label: "mood.signature", directive: null },
  { id: "film-noir", label: "mood.film-noir", directive: "film noir, high contrast black and white, dramatic shadows" },
  { id: "golden-hour", label: "mood.golden-hour", directive: "golden hour light, warm sunset tones, soft glow" },
  { id: "ink-wash", label: "mood.ink-wash", directive: "ink wash painting, monochrome brushwork, minimal linework" },
  { id: "vaporwave", label: "mood.vaporwave", directive: "vaporwave, neon pink and cyan, retro grid horizon" },
  { id: "watercolor", label: "mood.watercolor", directive: "watercolor painting, soft washes, delicate paper texture" },
  { id: "midnight", label: "mood.midnight", directive: "midnight blue palette, moody nocturne, quiet stillness" },
  { id: "batik", label: "mood.batik", directive: "Indonesian batik pattern motifs, intricate linework, earthy dye tones" },
  { id: "polaroid", label: "mood.polaroid", directive: "polaroid photograph, faded colors, soft vignette, analog grain" },
];

/**
 * What `generate` is sent: a chosen mood leaves the prompt to the native side
 * (which derives it from the title); otherwise the first artwork's prompt is reused.
 */
export function generateArgs(
  song: { id: number; name: string; artworks?: { prompt?: string | null }[] | null },
  mood: Mood,
  moodChosen: boolean,
) {
  return {
    prompt: moodChosen ? null : (song.artworks?.[0]?.prompt ?? null),
    songProviderId: song.id,
    songTitle: song.name,
    style: mood.directive,
  };
}
