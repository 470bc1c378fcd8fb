// Backend error codes as the page knows them, and which failures earn a notice.

export const ApiErrorCode = {
  Unknown: 0,
  InvalidRequest: 1,
  ParseError: 2,
  NetworkError: 3,
  Unauthorized: 4,
  InvalidParams: 5,
  UserNotFound: 1000,
  InvalidCredentials: 1001,
  RegistrationParamsError: 1002,
  RegistrationError: 1003,
  RegistrationClientError: 1004,
  UnconfirmedEmail: 1005,
  UserAlreadyConfirmed: 1006,
  SplitRequestInvalidCredentials: 2000,
  SplitRequestInvalidParams: 2001,
  SplitRequestAudioFileExist: 2002,
  SplitRequestMainGroupProviderNotFound: 2003,
  SplitRequestMainGroupYoutubeProviderNotFound: 2004,
  SplitRequestInternalError: 2005,
  QuorumRequestInvalidCredentials: 2006,
  QuorumRequestInvalidParams: 2007,
  QuorumRequestAudioFileExist: 2008,
  QuorumRequestMainGroupProviderNotFound: 2009,
  QuorumRequestMainGroupYoutubeProviderNotFound: 2010,
  SongProviderNotFound: 3000,
  SongProviderInvalidUrl: 3001,
  SongProviderNoSongFound: 3002,
  AudioFileNotFound: 3003,
  FavoriteNotFound: 3004,
  FavoriteAlreadyExists: 3005,
  NoResults: 3006,
  AudioFileSaveError: 4000,
  VoteUnauthorized: 5000,
  InvalidProvider: 6000,
  PlaybackSessionInternalError: 7000,
  PlaybackSessionTooManyRequests: 7001,
  PlaybackLogInternalError: 7100,
  PlaybackLogInvalidParams: 7101,
  PlaybackLogViolation: 7102,
} as const;

export type ApiErrorName = keyof typeof ApiErrorCode;

const names = new Map<number, ApiErrorName>(
  Object.entries(ApiErrorCode).map(([name, code]) => [code, name as ApiErrorName]),
);

export interface ApiError {
  error_code: number;
  message: string;
}

/** The backend's error record, whichever member name carries the code. */
export function asApiError(e: unknown): ApiError | null {
  if (!e || typeof e !== "object") return null;
  const r = e as Record<string, unknown>;
  const code = typeof r.error_code === "number" ? r.error_code : typeof r.code === "number" ? r.code : null;
  if (code === null || typeof r.message !== "string") return null;
  return { error_code: code, message: r.message };
}

const noticeCodes = new Set<number>([
  ApiErrorCode.UserNotFound,
  ApiErrorCode.InvalidCredentials,
  ApiErrorCode.RegistrationParamsError,
  ApiErrorCode.RegistrationError,
  ApiErrorCode.UnconfirmedEmail,
  ApiErrorCode.VoteUnauthorized,
]);

/** The notice text for a failure, or null when the screen shows its own error state. */
export function errorCodeNotice(e: unknown): string | null {
  const err = asApiError(e);
  if (!err || !noticeCodes.has(err.error_code)) return null;
  return `${names.get(err.error_code)} error: ${err.message}`;
}

/** A failed vote with one of these codes sends the user to sign in. */
export function isVoteUnauthorized(e: unknown): boolean {
  const err = asApiError(e);
  return !!err && (err.error_code === ApiErrorCode.Unauthorized || err.error_code === ApiErrorCode.VoteUnauthorized);
}

/** A readable text for any failure: a text as it is, a record by its message. */
export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  const err = asApiError(e);
  if (err) return err.message;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}
