import { baseAnswers, signedIn, song, votes } from "./fixtures.mjs";

const out = (answers = {}, store = {}) => ({ answers: baseAnswers(answers), store });
const inn = (answers = {}) => ({ answers: baseAnswers(answers), store: signedIn });
const oauthAnswer = (c, p, u) => ({
  auth: { user: { email: "new@example.com" }, onboarding: { email_is_confirmed: c, password_is_set: p, username_is_set: u } },
});
const redirect = { email: "new@example.com", name: "New", access_token: "x", refresh_token: null, provider: "spotify", provider_account_id: "1" };

export const screens = [
  { name: "home-signed-out", route: "/", config: out() },
  { name: "home-signed-in", route: "/", config: inn() },
  { name: "home-narrow", route: "/", config: inn(), viewport: { width: 420, height: 860 } },
  { name: "home-wide", route: "/", config: out(), viewport: { width: 1280, height: 900 } },
  { name: "search-results", route: "/search", config: out(), act: async (p) => { await p.fill("input", "hys"); await p.waitForTimeout(3300); } },
  { name: "search-empty", route: "/search", config: out({ content_search: { results: [] } }), act: async (p) => { await p.fill("input", "zzz"); await p.waitForTimeout(3300); } },
  { name: "list-discover", route: "/discover", config: out() },
  { name: "list-error", route: "/top-voted", config: out({ content_top_voted: { error: { error_code: 3, message: "Failed to get response." } } }) },
  { name: "favorites", route: "/favorites", config: inn() },
  { name: "song", route: "/imagen?songProviderId=3", config: inn() },
  { name: "song-signed-out", route: "/imagen?songProviderId=3", config: out() },
  {
    name: "song-running-here",
    route: "/imagen?songProviderId=3",
    config: inn({ get_generation_status: { status: "generating", prompt: "p", song_provider_id: 3, image_url: null, error: null, started_at: new Date(Date.now() - 65000).toISOString() } }),
  },
  {
    name: "song-running-elsewhere",
    route: "/imagen?songProviderId=3",
    config: inn({ get_generation_status: { status: "generating", prompt: "p", song_provider_id: 9, image_url: null, error: null, started_at: new Date().toISOString() } }),
  },
  {
    name: "song-failed-here",
    route: "/imagen?songProviderId=3",
    config: inn({ get_generation_status: { status: "error", prompt: "p", song_provider_id: 3, image_url: null, error: "The model ran out of memory.", started_at: null } }),
  },
  { name: "song-detail", route: "/song-provider?songProviderId=3", config: inn({ content_song_bridge_detail: { song_provider: song(3, { user_info: { id: 42, name: "Maya Putri", username: "mayap" } }), votes } }) },
  { name: "artworks", route: "/song-provider/artworks", config: inn() },
  { name: "artworks-delete-dialog", route: "/song-provider/artworks", config: inn(), act: async (p) => { await p.click("text=Delete >> nth=0"); } , fullPage: false },
  { name: "glimmets", route: "/glimmets", config: inn() },
  { name: "glimmets-error", route: "/glimmets", config: inn({ account_transactions: { error: { error_code: 4, message: "Unauthorized." } } }) },
  { name: "report", route: "/report-content", config: inn() },
  { name: "login", route: "/login", config: out({ is_debug: true }) },
  { name: "login-errors", route: "/login", config: out(), act: async (p) => { await p.click("[data-testid=login-submit]"); } },
  { name: "login-bad-credentials", route: "/login", config: out({ account_login: { error: { error_code: 1001, message: "Invalid credentials." } } }), act: async (p) => { await p.fill("input[type=email]", "maya@example.com"); await p.fill("input[type=password]", "wrong"); await p.click("[data-testid=login-submit]"); } },
  { name: "register", route: "/register", config: out() },
  { name: "onboarding-1", route: "/register", config: out({ start_server: 8000, open_new_window: null, account_oauth: oauthAnswer(false, false, false) }), act: async (p, { emit }) => { await p.waitForFunction(() => window.__listening("oauth_redirect_uri")); await emit("oauth_redirect_uri", redirect); } },
  { name: "onboarding-2", route: "/register", config: out({ account_oauth: oauthAnswer(true, false, false) }), act: async (p, { emit }) => { await p.waitForFunction(() => window.__listening("oauth_redirect_uri")); await emit("oauth_redirect_uri", redirect); await p.waitForTimeout(200); await p.fill("input[type=password] >> nth=0", "abc"); await p.fill("input[type=password] >> nth=1", "abd"); await p.click("button[type=submit]"); } },
  { name: "onboarding-3", route: "/register", config: out({ account_oauth: oauthAnswer(true, true, false) }), act: async (p, { emit }) => { await p.waitForFunction(() => window.__listening("oauth_redirect_uri")); await emit("oauth_redirect_uri", redirect); await p.waitForTimeout(200); await p.fill("input", "my-name"); await p.click("button[type=submit]"); } },
  { name: "onboarding-4", route: "/register", config: out({ account_oauth: oauthAnswer(true, true, false), create_username: { onboarding: { email_is_confirmed: true, password_is_set: true, username_is_set: true } } }), act: async (p, { emit }) => { await p.waitForFunction(() => window.__listening("oauth_redirect_uri")); await emit("oauth_redirect_uri", redirect); await p.waitForTimeout(200); await p.fill("input", "my_name"); await p.click("button[type=submit]"); } },
  { name: "forgot-failed", route: "/forgot-password", config: out({ account_reset_password_instructions: { error: { error_code: 1000, message: "User not found." } } }), act: async (p) => { await p.fill("input", "who@example.com"); await p.click("button[type=submit]"); } },
  { name: "resend-sent", route: "/resend-confirmation-email", config: out({ account_resend_confirmation_email: { message: "ok" } }), act: async (p) => { await p.fill("input", "maya@example.com"); await p.click("button[type=submit]"); } },
  { name: "profile-own", route: "/profile?userId=42", config: inn({ is_debug: true }) },
  { name: "profile-agent", route: "/profile?userId=76", config: out({ account_profile: { user: { id: 76, name: "Pictova AI", username: "pictova_ai", about: "I make covers for songs nobody has pictured yet.", followers_count: 3021, following_count: 0, favorite_audio_files: [], glimmet_balance: 99999 } } }) },
  { name: "profile-edit", route: "/profile/edit", config: inn() },
  { name: "language", route: "/settings", config: inn() },
  { name: "cleanup", route: "/cleanup", config: inn(), act: async (p) => { await p.fill("input", "Delete"); } },
  { name: "debug", route: "/debug", config: inn() },
  { name: "app-info", route: "/settings/app-info", config: inn({ get_build_number: "517" }) },
  { name: "account-deletion", route: "/settings/account-deletion", config: inn() },
  { name: "model-list", route: "/settings/model-list", config: inn() },
  { name: "pikto-settings", route: "/settings/pikto", config: inn({ chat_load_model: { error: "Chat model is only supported on macOS, iOS, and Android." } }), act: async (p) => { await p.click("[data-testid=pikto-start]"); } },
  { name: "pikto-chat-out", route: "/search/chat", config: out() },
  { name: "pikto-chat", route: "/search/chat", config: inn({ chat_load_model: { error: "Chat model is only supported on macOS, iOS, and Android." } }), act: async (p) => { await p.fill("textarea", "Hello Pikto"); await p.keyboard.press("Enter"); } },
  { name: "song-de", route: "/imagen?songProviderId=3", config: { ...inn(), localStorage: { "quillmark-locale": "de" } } },
  { name: "profile-ja", route: "/profile?userId=42", config: { ...inn({ is_debug: true }), localStorage: { "quillmark-locale": "ja" } } },
  { name: "glimmets-ko", route: "/glimmets", config: { ...inn(), localStorage: { "quillmark-locale": "ko" } } },
  { name: "start-error", route: "/", config: out({ get_environment: { error: "boom" } }) },
];
