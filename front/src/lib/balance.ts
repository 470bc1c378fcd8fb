/** The top bar's balance chip: "0 Gm", "999 glimmets", "1,000 gm". */
export function balanceText(balance: number | null | undefined, localeTag: string): string {
  const n = balance ?? 0;
  if (n === 0) return "0 Gm";
  const shown = new Intl.NumberFormat(localeTag).format(n);
  return Math.abs(n) <= 999 ? `${shown} glimmets` : `${shown} gm`;
}
