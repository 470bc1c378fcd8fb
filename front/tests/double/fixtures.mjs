// Canned answers for the double: a small catalogue, a user, a gallery.
const names = [
  "Hysteria", "Starlight", "Midnight City", "Blue Monday", "Dreams", "Teardrop", "Heroes",
  "Everlong", "Nightcall", "Jolene", "Harvest Moon", "Karma Police", "Clair de Lune", "Sunday Morning",
];

export const song = (id, over = {}) => ({
  id,
  name: names[id % names.length],
  provider_type: id % 2 ? "spotify" : "youtube",
  provider_url: `https://open.spotify.com/track/${id}`,
  provider_id: `trk${id}xq`,
  artworks: [{ image_url: `/__cover/${id}`, prompt: `A cover for ${names[id % names.length]}` }],
  user_info: { id: 7, name: "Dewi Lestari", username: "dewi_l" },
  audio_file: {
    id: 900 + id,
    status: id % 3 === 0 ? "done" : id % 3 === 1 ? "splitting" : "idle",
    user_info: { id: 11, name: "Arif Budi", username: "arifb", gravatar_url: null },
    quillmark_requester_info: id % 2 ? { id: 3 } : null,
    audio_metadata: { length: { mmss: "3:47" } },
  },
  audio_file_status: "processed",
  claimed: false,
  created_at: "2025-03-14T10:22:00Z",
  ...over,
});

export const page = (start, n = 6) => ({ song_providers: Array.from({ length: n }, (_, i) => song(start + i)) });

export const user = {
  id: 42,
  name: "Maya Putri",
  username: "mayap",
  about: "Collects vinyl, makes covers for songs she loves.",
  email: "maya@example.com",
  followers_count: 128,
  following_count: 56,
  favorite_audio_files: [1, 2, 3],
  glimmet_balance: 1250,
};

export const loginResponse = { access_token: "tok-abc123", user };

export const artworks = {
  artworks: [
    { id: 1001, prompt: "Neon skyline over a calm harbour, synth glow", artwork_kind: "cover", image_url: "file:/home/maya/.local/share/ai.quillmark.Pictova/images/cover-3.png", user_info: { id: 42, username: "mayap" }, created_at: "2025-05-02T18:30:00Z", artworkable_id: 3, artworkable_type: "SongProvider" },
    { id: 1002, prompt: "Ink wash mountains, lone figure in the mist", artwork_kind: "cover", image_url: "file:/home/maya/.local/share/ai.quillmark.Pictova/images/cover-8.png", user_info: { id: 42, username: "mayap" }, created_at: "2025-05-01T09:12:00Z", artworkable_id: 8, artworkable_type: "SongProvider" },
    { id: 1003, prompt: "Golden hour wheat field, warm film grain", artwork_kind: "prompt", image_url: "file:/home/maya/.local/share/ai.quillmark.Pictova/images/cover-5.png", user_info: null, created_at: "2025-04-28T16:45:00Z", artworkable_id: null, artworkable_type: null },
  ],
  updated_at: "2025-05-02T18:30:05Z",
};

export const votes = [
  { id: 1, user_id: 42, vote_type: "up", voter_gravatar: null },
  { id: 2, user_id: 7, vote_type: "up", voter_gravatar: null },
  { id: 3, user_id: 19, vote_type: "up", voter_gravatar: null },
  { id: 4, user_id: 23, vote_type: "down", voter_gravatar: null },
];

export const idle = { status: "idle", prompt: null, song_provider_id: null, image_url: null, error: null, started_at: null };

export const enhancerModels = [
  { id: "gemma_e2b", name: "Gemma 3n E2B", model_id: "google/gemma-3n-E2B-it", approx_memory: "~2 GB", is_default: false },
  { id: "gemma_e4b", name: "Gemma 3n E4B", model_id: "google/gemma-3n-E4B-it", approx_memory: "~3 GB", is_default: false },
  { id: "phi35_mini", name: "Phi-3.5 mini", model_id: "microsoft/Phi-3.5-mini-instruct", approx_memory: "~4 GB", is_default: false },
  { id: "qwen25_3b", name: "Qwen2.5 3B", model_id: "Qwen/Qwen2.5-3B-Instruct-GGUF", approx_memory: "~2 GB", is_default: true },
  { id: "qwen25_1_5b", name: "Qwen2.5 1.5B", model_id: "Qwen/Qwen2.5-1.5B-Instruct-GGUF", approx_memory: "~1 GB", is_default: false },
];

const hfModel = (model_id, over = {}) => ({
  model_id,
  name: model_id.split("/")[1],
  org: model_id.split("/")[0],
  description: "",
  is_downloaded: false,
  is_incomplete: false,
  local_size_bytes: null,
  local_size_display: null,
  expected_size_bytes: null,
  expected_size_display: null,
  size_display: null,
  path: null,
  revisions: [],
  ...over,
});

export const supportedModels = {
  models: [
    hfModel("black-forest-labs/FLUX.1-schnell", { description: "Text-to-image model that paints the covers.", is_downloaded: true, local_size_bytes: 33.7e9, local_size_display: "33.7 GB", expected_size_bytes: 33.7e9, expected_size_display: "33.7 GB", path: "/home/maya/.cache/huggingface/hub/models--black-forest-labs--FLUX.1-schnell", revisions: ["741f7c3ce8b383c54771c7003378a50191e9efe9", "a1b2c3d4e5f6a7b8c9d0", "0f1e2d3c4b5a69788796", "1234567890abcdef1234", "fedcba0987654321fedc"] }),
    hfModel("google/gemma-3n-E2B-it", { description: "Prompt enhancer, small and quick.", is_incomplete: true, local_size_bytes: 1.2e9, local_size_display: "1.2 GB", expected_size_bytes: 5.4e9, expected_size_display: "5.4 GB" }),
    hfModel("Qwen/Qwen2.5-3B-Instruct-GGUF", { description: "Prompt enhancer for phones.", is_downloaded: true, local_size_bytes: 2.1e9, local_size_display: "2.1 GB", expected_size_bytes: 2.1e9, expected_size_display: "2.1 GB", revisions: ["9a8b7c6d5e4f3a2b1c0d"] }),
    hfModel("microsoft/Phi-3.5-mini-instruct", { description: "Prompt enhancer with a long memory.", expected_size_bytes: 7.6e9, expected_size_display: "7.6 GB" }),
  ],
  cache_path: "/home/maya/.cache/huggingface/hub",
  total_size_bytes: 35.8e9,
  total_size_display: "35.8 GB",
};

export const localModels = {
  models: [
    supportedModels.models[0],
    { ...supportedModels.models[1] },
    supportedModels.models[2],
  ],
  cache_path: "/home/maya/.cache/huggingface/hub",
  total_size_bytes: 37e9,
  total_size_display: "37.0 GB",
};

export const transactions = {
  summary: {
    current_balance: 1250,
    current_page: 1,
    total_pages: 2,
    total_count: 14,
    transactions: [
      { id: 1, created_at: "2025-05-02T18:31:00Z", transaction_type: "reward", description: "Confirmed e-mail", reference: null, formatted_amount: "+100 gm", balance_after: 1250 },
      { id: 2, created_at: "2025-04-30T08:02:00Z", transaction_type: "claim", description: "Claimed song", reference: { reference_type: "SongProvider", id: 3 }, formatted_amount: "+50 gm", balance_after: 1150 },
      { id: 3, created_at: "2025-04-21T21:15:00Z", transaction_type: "import", description: "Imported playlist", reference: { reference_type: "Playlist", id: 12 }, formatted_amount: "+1,000 gm", balance_after: 1100 },
    ],
  },
};

/** Answers every screen needs; scenarios override what they test. */
export function baseAnswers(over = {}) {
  return {
    "plugin:os|platform": "linux",
    "plugin:os|version": "12",
    "plugin:app|version": "1.0.3",
    get_environment: "production",
    is_debug: false,
    get_build_number: null,
    settings_get_installation_id: "3f2c9a4e-8d61-4b7a-9e0f-5c1d2b3a4e5f",
    content_carousel: page(1),
    content_recently_voted: page(7),
    content_top_voted: page(3),
    content_my_votes: page(5, 4),
    content_search: { results: [song(1), song(9)] },
    content_song_bridge_detail: { song_provider: song(3), votes },
    get_local_artworks: artworks,
    get_generation_status: idle,
    account_profile: { user },
    account_transactions: transactions,
    favorites_list: { audio_files: [{ id: 1, name: "Hysteria (live)", image_url: "/__cover/1", status: "done" }, { id: 2, name: "Dreams", image_url: null, status: "idle" }] },
    list_enhancer_models: enhancerModels,
    list_supported_hf_models: supportedModels,
    list_local_hf_models: localModels,
    chat_get_status: { status: "unloaded", model_name: null, approx_memory: null, history_length: 0 },
    chat_get_history: [],
    ...over,
  };
}

export const signedIn = { ".pictova.dat": { login_response: loginResponse } };
