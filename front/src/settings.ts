// Addresses and contacts of the maker. They are build settings: set the
// VITE_* variables when building to point the page elsewhere.
const env = import.meta.env;

export const settings = {
  /** The OAuth sign-in web front in production. */
  webUrl: env.VITE_PICTOVA_WEB_URL ?? "https://pictova.ai",
  /** The OAuth sign-in web front of the development environment. */
  devWebUrl: env.VITE_PICTOVA_DEV_WEB_URL ?? "http://localhost:3333",
  /** The backend's account-confirmation page. */
  confirmationUrl: env.VITE_PICTOVA_CONFIRMATION_URL ?? "https://api.pictova.ai/users/confirmation/new",
  /** The backend's onboarding page. */
  onboardingUrl: env.VITE_PICTOVA_ONBOARDING_URL ?? "https://pictova.ai/onboarding",
  /** The maker's page about glimmets. */
  glimmetsUrl: env.VITE_PICTOVA_GLIMMETS_URL ?? "https://pictova.ai/glimmets",
  /** The maker's contact address. */
  contactEmail: env.VITE_PICTOVA_CONTACT_EMAIL ?? "hello@pictova.ai",
};

/** The backend's AI agents; 76 inherits the balance of deleted accounts. */
export const aiAgentIds = [69, 76];
export const heirAgentId = 76;
