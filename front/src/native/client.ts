// Every call the page makes to the native side: commands, events, the store
// and the shell's plugins. Screens use only this module.
import { bridge, listen, convertFileSrc, type Unlisten } from "./bridge";
import type {
  AudioFilesResponse,
  ChatMessage,
  ChatReply,
  ChatStatusEvent,
  ChatStatusInfo,
  ClaimGlimmetsResponse,
  ContentResponse,
  DownloadProgress,
  EnhancerModelInfo,
  Environment,
  GenerationState,
  LocalArtworks,
  LocalModelList,
  LoginResponse,
  OauthRedirect,
  OauthResponse,
  OnboardingResponse,
  PresetId,
  ProfileResponse,
  SearchResponse,
  SettingsResponse,
  SongProviderResponse,
  TransactionResponse,
} from "./types";

export type { Unlisten };
export { convertFileSrc };

function call<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return bridge().invoke(cmd, args ?? {}) as Promise<T>;
}

const PAGE = 6;

// ---- environment and settings ----

export const getEnvironment = () => call<Environment | null>("get_environment");
export const setEnvironment = (environment: Environment) =>
  call<SettingsResponse>("set_environment", { environment });
export const isDebug = () => call<boolean>("is_debug");
export const getBuildNumber = () => call<string | null>("get_build_number");
export const getInstallationId = () => call<string>("settings_get_installation_id");
export const deleteLocalCache = () => call<null>("settings_delete_local_cache");

// ---- OAuth and windows ----

export const startOauthServer = () => call<number>("start_server");
export const openOauthWindow = (url: string) =>
  call<null>("open_new_window", { id: "oauth_window", url, title: "Sign in to Pictova" });

// ---- account ----

export const accountOauth = (oauthRedirect: OauthRedirect) =>
  call<OauthResponse>("account_oauth", { oauthRedirect });
export const accountLogin = (username: string, password: string) =>
  call<LoginResponse>("account_login", { username, password });
export const accountRegister = (name: string, email: string, password: string) =>
  call<unknown>("account_register", { name, email, password });
export const accountLogout = (accessToken: string) => call<unknown>("account_logout", { accessToken });
export const accountProfile = (userId: string) => call<ProfileResponse>("account_profile", { userId });
export const accountEditProfile = (accessToken: string, username: string, name: string, about: string) =>
  call<ProfileResponse>("account_edit_profile", { accessToken, username, name, about });
export const resetPasswordInstructions = (email: string) =>
  call<ProfileResponse>("account_reset_password_instructions", { email });
export const resendConfirmationEmail = (email: string) =>
  call<ProfileResponse>("account_resend_confirmation_email", { email });
export const checkConfirmedEmail = (email: string) =>
  call<OnboardingResponse>("check_confirmed_email", { email });
export const createUsername = (username: string, accessToken: string) =>
  call<OnboardingResponse>("create_username", { username, accessToken });
export const createPassword = (username: string, password: string) =>
  call<OnboardingResponse>("create_password", { username, password });
export const accountTransactions = (accessToken: string) =>
  call<TransactionResponse>("account_transactions", { accessToken });
export const claimGlimmets = (accessToken: string, songProviderId: number) =>
  call<ClaimGlimmetsResponse>("account_claim_glimmets", { accessToken, songProviderId });
export const accountDeletion = (accessToken: string, password: string) =>
  call<unknown>("account_deletion", { accessToken, password });

// ---- content ----

export type SongListKind = "content_carousel" | "content_recently_voted" | "content_top_voted" | "content_my_votes";

export function songList(kind: SongListKind, offset: number, accessToken?: string | null) {
  const args: Record<string, unknown> = { limit: PAGE, offset };
  if (kind === "content_my_votes") args.accessToken = accessToken ?? null;
  return call<ContentResponse>(kind, args);
}
export const songListPageSize = PAGE;

// The id stays the text of the route's query.
export const songDetail = (songProviderId: string) =>
  call<SongProviderResponse>("content_song_bridge_detail", { songProviderId });
export const songVote = (songProviderId: number, voteType: "up" | "down", accessToken: string) =>
  call<SongProviderResponse>("content_song_bridge_vote", { songProviderId, voteType, accessToken });
export const contentSearch = (term: string) => call<SearchResponse>("content_search", { term });
export const favoritesList = (accessToken: string) => call<AudioFilesResponse>("favorites_list", { accessToken });

// ---- local artworks and generation ----

export const getLocalArtworks = () => call<LocalArtworks>("get_local_artworks");
export const removeLocalArtwork = (artworkId: number) => call<null>("remove_local_artwork", { artworkId });
export const clearLocalArtworks = () => call<null>("clear_local_artworks");
export const getGenerationStatus = () => call<GenerationState>("get_generation_status");
export const generate = (a: {
  prompt: string | null;
  songProviderId: number | null;
  songTitle: string | null;
  style: string | null;
}) => call<string>("generate", a);
export const clearGeneration = () => call<null>("clear_generation");

// ---- models and the assistant ----

export const listEnhancerModels = () => call<EnhancerModelInfo[]>("list_enhancer_models");
export const listLocalHfModels = () => call<LocalModelList>("list_local_hf_models");
export const listSupportedHfModels = () => call<LocalModelList>("list_supported_hf_models");
export const downloadHfModel = (modelId: string) => call<null>("download_hf_model", { modelId });
export const deleteLocalHfModel = (modelId: string) => call<null>("delete_local_hf_model", { modelId });
export const chatGetStatus = () => call<ChatStatusInfo>("chat_get_status");
export const chatGetHistory = () => call<ChatMessage[]>("chat_get_history");
export const chatClearHistory = () => call<unknown>("chat_clear_history");
export const chatLoadModel = (preset: PresetId | null) =>
  call<unknown>("chat_load_model", { preset, systemPrompt: null });
export const chatUnloadModel = () => call<unknown>("chat_unload_model");
export const chatSendMessage = (message: string) => call<unknown>("chat_send_message", { message });

// ---- events ----

export const onGenerationStatus = (h: (s: GenerationState) => void) =>
  listen<GenerationState>("generation_status_changed", h);
export const onOauthRedirect = (h: (r: OauthRedirect) => void) => listen<OauthRedirect>("oauth_redirect_uri", h);
export const onRedirectUri = (h: (p: unknown) => void) => listen<unknown>("redirect_uri", h);
export const onChatStatus = (h: (s: ChatStatusEvent) => void) => listen<ChatStatusEvent>("chat_status_changed", h);
export const onChatReply = (h: (r: ChatReply) => void) => listen<ChatReply>("chat_reply", h);
export const onDownloadProgress = (h: (p: DownloadProgress) => void) =>
  listen<DownloadProgress>("model_download_progress", h);
export const onDeepLink = (h: (urls: string[]) => void) =>
  listen<string[] | string>("deep-link://new-url", (p) => h(Array.isArray(p) ? p : [p]));

// ---- the store ----

export function mainStoreName(environment: Environment | null): string {
  return environment === "development" ? ".pictova-dev.dat" : ".pictova.dat";
}

/** Reads one key of a store file; undefined when the key is absent. */
export async function storeGet<T>(path: string, key: string): Promise<T | undefined> {
  await call<string>("plugin:store|load", { path });
  // The plugin answers [value, exists].
  const [value, exists] = await call<[unknown, boolean]>("plugin:store|get", { path, key });
  return exists ? (value as T) : undefined;
}

// ---- plugins ----

export const appVersion = () => call<string>("plugin:app|version");
export const osPlatform = () => call<string>("plugin:os|platform");
export const osVersion = () => call<string>("plugin:os|version");
export const openUrl = (url: string) => call<null>("plugin:opener|open_url", { url });
export const writeClipboardText = (text: string) => call<null>("plugin:clipboard-manager|write_text", { text });
export const hapticSelection = () => call<null>("plugin:haptics|selection_feedback");
export const hapticImpact = (style: "light" | "medium" | "heavy") =>
  call<null>("plugin:haptics|impact_feedback", { style });
export const hapticNotification = (type: "success" | "warning" | "error") =>
  call<null>("plugin:haptics|notification_feedback", { type });
export const logRecord = (r: { level: number; message: string; location?: string; file?: string; line?: number }) =>
  call<null>("plugin:log|log", { ...r, keyValues: null });
