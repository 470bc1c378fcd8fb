// Locale choice, dictionary look-up and the locale's number and date forms.

export const locales = [
  { code: "en", tag: "en-US", name: "English" },
  { code: "id", tag: "id-ID", name: "Bahasa Indonesia" },
  { code: "es", tag: "es-ES", name: "Español" },
  { code: "fr", tag: "fr-FR", name: "Français" },
  { code: "de", tag: "de-DE", name: "Deutsch" },
  { code: "ja", tag: "ja-JP", name: "日本語" },
  { code: "ko", tag: "ko-KR", name: "한국어" },
  { code: "zh", tag: "zh-CN", name: "简体中文" },
  { code: "sv", tag: "sv-SE", name: "Svenska" },
] as const;

export type LocaleCode = (typeof locales)[number]["code"];

export const localeStorageKey = "quillmark-locale";

const codes = new Set<string>(locales.map((l) => l.code));

export function isLocaleCode(code: unknown): code is LocaleCode {
  return typeof code === "string" && codes.has(code);
}

export function localeTag(code: LocaleCode): string {
  return locales.find((l) => l.code === code)!.tag;
}

/**
 * A stored code wins; then the first browser language by exact tag, then by
 * its language part, then the language part of each further preference; else en.
 */
export function chooseLocale(stored: string | null | undefined, languages: readonly string[]): LocaleCode {
  if (isLocaleCode(stored)) return stored;
  const lang = (tag: string) => tag.split("-")[0].toLowerCase();
  const [first, ...rest] = languages;
  if (first) {
    const exact = locales.find((l) => l.tag.toLowerCase() === first.toLowerCase());
    if (exact) return exact.code;
    if (isLocaleCode(lang(first))) return lang(first) as LocaleCode;
  }
  for (const tag of rest) if (isLocaleCode(lang(tag))) return lang(tag) as LocaleCode;
  return "en";
}

export type Dictionary = Record<string, string>;
export type Params = Record<string, string | number>;

/** The key's text with "{name}" placeholders filled; a missing key yields the key. */
export function translate(dict: Dictionary, key: string, params?: Params): string {
  const text = dict[key];
  if (text === undefined) return key;
  if (!params) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

export function formatDate(value: string | number | Date, tag: string): string {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return String(value);
  return new Intl.DateTimeFormat(tag, { year: "numeric", month: "long", day: "numeric" }).format(d);
}

export function formatNumber(n: number, tag: string): string {
  return new Intl.NumberFormat(tag).format(n);
}

export function formatCurrency(n: number, tag: string, currency = "USD"): string {
  return new Intl.NumberFormat(tag, { style: "currency", currency }).format(n);
}

export function formatRelative(value: number, unit: Intl.RelativeTimeFormatUnit, tag: string): string {
  return new Intl.RelativeTimeFormat(tag, { numeric: "auto" }).format(value, unit);
}
