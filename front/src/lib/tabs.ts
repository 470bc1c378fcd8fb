export type Tab = "home" | "search" | "profile" | "login";

const prefixes: Record<Tab, { exact?: string[]; starts: string[] }> = {
  home: { exact: ["/"], starts: ["/imagen", "/song-provider", "/discover", "/top-voted", "/my-votes", "/glimmets"] },
  search: { exact: ["/search"], starts: [] },
  profile: { starts: ["/profile", "/cleanup", "/debug", "/settings"] },
  login: { starts: ["/login", "/register", "/forgot-password", "/debug"] },
};

/** Whether a bottom-bar tab is shown active for a path; any query is ignored. */
export function isTabActive(tab: Tab, path: string): boolean {
  const p = path.split("?")[0];
  const rule = prefixes[tab];
  return (rule.exact?.includes(p) ?? false) || rule.starts.some((s) => p.startsWith(s));
}
