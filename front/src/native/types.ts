// Records as the native side answers them; only the fields the page reads.

export type Environment = "production" | "development";

export interface User {
  id: number;
  name?: string | null;
  username?: string | null;
  about?: string | null;
  email?: string | null;
  followers_count?: number | null;
  following_count?: number | null;
  favorite_audio_files?: unknown[] | null;
  glimmet_balance?: number | null;
}

export interface LoginResponse {
  access_token?: string | null;
  user?: User | null;
  message?: string | null;
}

export interface UserInfo {
  id: number;
  name?: string | null;
  username?: string | null;
  gravatar_url?: string | null;
}

export interface Artwork {
  image_url: string;
  prompt?: string | null;
}

export interface AudioFile {
  id: number | string;
  name?: string | null;
  image_url?: string | null;
  status?: "idle" | "splitting" | "done" | string | null;
  user_info?: UserInfo | null;
  quillmark_requester_info?: unknown;
  audio_metadata?: { length?: { mmss?: string | null } | null } | null;
}

export interface SongProvider {
  id: number;
  name: string;
  provider_type?: string | null;
  provider_url?: string | null;
  provider_id?: string | null;
  artworks?: Artwork[] | null;
  user_info?: UserInfo | null;
  audio_file?: AudioFile | null;
  audio_file_status?: string | null;
  claimed?: boolean | null;
  created_at?: string | null;
}

export interface SongProviderVote {
  id: number;
  user_id: number;
  vote_type: "up" | "down";
  voter_gravatar?: string | null;
}

export interface SongProviderResponse {
  song_provider?: SongProvider | null;
  votes?: SongProviderVote[] | null;
}

export interface ContentResponse {
  song_providers?: SongProvider[] | null;
}

export interface SearchResponse {
  results?: SongProvider[] | null;
}

export interface AudioFilesResponse {
  audio_files?: AudioFile[] | null;
}

export interface OnboardingFlags {
  email_is_confirmed: boolean;
  password_is_set: boolean;
  username_is_set: boolean;
}

export interface OnboardingResponse {
  onboarding?: OnboardingFlags | null;
  message?: string | null;
}

export interface OauthRedirect {
  email: string;
  name: string;
  access_token: string;
  refresh_token: string | null;
  provider: string;
  provider_account_id: string;
}

export interface OauthResponse {
  auth?: {
    onboarding?: OnboardingFlags | null;
    user?: { email?: string | null } | null;
  } | null;
}

export interface ProfileResponse {
  user?: User | null;
  message?: string | null;
}

export interface Transaction {
  id: number;
  created_at: string;
  transaction_type: string;
  description?: string | null;
  reference?: { reference_type: string; id: number } | null;
  formatted_amount: string;
  balance_after: number;
}

export interface TransactionResponse {
  summary?: {
    current_balance?: number;
    transactions?: Transaction[];
    current_page?: number;
    total_pages?: number;
    total_count?: number;
  } | null;
}

export interface ClaimGlimmetsResponse {
  code?: number;
  message?: string | null;
}

export interface SettingsResponse {
  status: number;
  message: string;
}

export interface LocalArtwork {
  id: number;
  prompt?: string | null;
  artwork_kind?: string | null;
  image_url: string;
  user_info?: UserInfo | null;
  created?: string | null;
  created_at?: string | null;
  artworkable_id?: number | null;
  artworkable_type?: string | null;
}

export interface LocalArtworks {
  artworks?: LocalArtwork[] | null;
  updated_at?: string | null;
}

export type GenerationStatus = "idle" | "generating" | "completed" | "error";

export interface GenerationState {
  status: GenerationStatus;
  prompt: string | null;
  song_provider_id: number | null;
  image_url: string | null;
  error: string | null;
  started_at: string | null;
}

export type PresetId = "gemma_e2b" | "gemma_e4b" | "phi35_mini" | "qwen25_3b" | "qwen25_1_5b";

export interface EnhancerModelInfo {
  id: PresetId;
  name: string;
  model_id: string;
  approx_memory: string;
  is_default: boolean;
}

export interface HfModel {
  model_id: string;
  name?: string | null;
  org?: string | null;
  description?: string | null;
  is_downloaded?: boolean;
  is_incomplete?: boolean;
  local_size_bytes?: number | null;
  local_size_display?: string | null;
  expected_size_bytes?: number | null;
  expected_size_display?: string | null;
  size_display?: string | null;
  path?: string | null;
  revisions?: string[] | null;
}

export interface LocalModelList {
  models: HfModel[];
  cache_path?: string | null;
  total_size_bytes?: number | null;
  total_size_display?: string | null;
}

export interface DownloadProgress {
  model_id: string;
  downloaded_bytes: number;
  downloaded_display: string;
  total_bytes: number;
  total_display: string;
  progress: number;
  done: boolean;
}

export type ChatStatus = "unloaded" | "loading" | "ready" | "generating" | "error";

export interface ChatStatusInfo {
  status: ChatStatus;
  model_name: string | null;
  approx_memory?: string | null;
  history_length?: number;
}

export interface ChatStatusEvent {
  status: ChatStatus;
  model_name?: string | null;
  error?: string | null;
}

export interface ChatMessage {
  role: "user" | "assistant" | string;
  content: string;
}

export interface ChatReply {
  reply?: string | null;
  duration?: number | string | null;
  error?: string | null;
}

export const idleGeneration: GenerationState = {
  status: "idle",
  prompt: null,
  song_provider_id: null,
  image_url: null,
  error: null,
  started_at: null,
};
