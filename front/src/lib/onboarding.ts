import type { OnboardingFlags } from "../native/types";

export type OnboardingStep = 1 | 2 | 3 | 4;

/** 1 confirm e-mail, 2 set password, 3 set user name, 4 done. */
export function onboardingStep(f: OnboardingFlags | null | undefined): OnboardingStep {
  if (!f?.email_is_confirmed) return 1;
  if (!f.password_is_set) return 2;
  if (!f.username_is_set) return 3;
  return 4;
}

export function isOnboarded(f: OnboardingFlags | null | undefined): boolean {
  return onboardingStep(f) === 4;
}
