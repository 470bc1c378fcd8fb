// The bars' own texts; they stay English in every locale.
export const nav = {
  appName: "Pictova AI",
  home: "Home",
  search: "Search",
  login: "Login",
  profile: "Profile",
  balanceTooltip: "Click to learn about Glimmets",
  reportTooltip: "Report inappropriate content",
};
