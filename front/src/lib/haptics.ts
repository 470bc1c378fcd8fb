// Haptic feedback; a desktop has none, so every failure is ignored.
import { hapticImpact, hapticNotification, hapticSelection } from "../native/client";

const quiet = (p: () => Promise<unknown>) => {
  try {
    void p().catch(() => {});
  } catch {
    // no shell: nothing to feel
  }
};

export const haptics = {
  selection: () => quiet(hapticSelection),
  impact: (style: "light" | "medium" | "heavy") => quiet(() => hapticImpact(style)),
  success: () => quiet(() => hapticNotification("success")),
  error: () => quiet(() => hapticNotification("error")),
};

/** Navigation taps go through here so they can be switched off in one place. */
export let navigationHaptics = true;
export function setNavigationHaptics(on: boolean) {
  navigationHaptics = on;
}
export function navTap() {
  if (navigationHaptics) haptics.selection();
}
