/**
 * The song-provider id a deep link opens, or null for links the page ignores.
 * "pictova://open/some-song-title-42" opens song provider "42".
 */
export function songProviderIdFromLink(url: string | undefined): string | null {
  if (!url) return null;
  const rest = url.startsWith("pictova://") ? url.slice("pictova://".length) : url;
  const parts = rest.split("/");
  if (parts.length < 2 || parts[0] !== "open") return null;
  const id = parts[1].split("-").pop() ?? "";
  return id === "" ? null : id;
}
