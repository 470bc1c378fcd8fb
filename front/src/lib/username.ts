/** The dictionary key of the first rule a new user name breaks, or null. */
export function usernameError(name: string): string | null {
  if (name.length === 0) return "onboarding.usernameEmpty";
  const length = [...name].length;
  if (length < 6 || length > 10) return "onboarding.usernameLength";
  if (!/^[A-Za-z0-9_]+$/.test(name)) return "onboarding.usernameChars";
  return null;
}

/** The dictionary key of the set-password form's first refusal, or null. */
export function passwordPairError(password: string, repeat: string): string | null {
  if (password !== repeat) return "onboarding.passwordMismatch";
  if (password.length < 6) return "onboarding.passwordShort";
  return null;
}
