import { describe, expect, test } from "vitest";
import { chooseLocale, translate } from "./locale";
import { balanceText } from "./balance";
import { isTabActive, type Tab } from "./tabs";
import { songProviderIdFromLink } from "./deeplink";
import { avatarFor, avatarHash } from "./avatar";
import { onboardingStep } from "./onboarding";
import { passwordPairError, usernameError } from "./username";
import { errorCodeNotice, isVoteUnauthorized } from "./errors";

describe("locale choice", () => {
  test.each([
    ["stored code wins over the browser", "sv", ["de-DE"], "sv"],
    ["a stored code that is not ours is ignored", "pt", ["fr-FR"], "fr"],
    ["exact tag", null, ["de-DE", "en-US"], "de"],
    ["language part of the first preference", null, ["es-MX"], "es"],
    ["language part of a later preference", null, ["pt-BR", "ja-JP"], "ja"],
    ["nothing matches gives en", null, ["pt-BR"], "en"],
    ["no languages at all", null, [], "en"],
  ])("%s", (_name, stored, languages, expected) => {
    expect(chooseLocale(stored, languages)).toBe(expected);
  });
});

describe("dictionary look-up", () => {
  const dict = { "modelList.deleteConfirm": "Delete {model}? ({count})", plain: "Plain" };
  test("fills placeholders", () => {
    expect(translate(dict, "modelList.deleteConfirm", { model: "Qwen", count: 2 })).toBe("Delete Qwen? (2)");
  });
  test("leaves unknown placeholders as they are", () => {
    expect(translate(dict, "modelList.deleteConfirm", { model: "Qwen" })).toBe("Delete Qwen? ({count})");
  });
  test("a missing key yields the key", () => {
    expect(translate(dict, "auth.login")).toBe("auth.login");
  });
});

describe("balance chip", () => {
  test.each([
    [0, "0 Gm"],
    [null, "0 Gm"],
    [1, "1 glimmets"],
    [999, "999 glimmets"],
    [1000, "1,000 gm"],
    [1234567, "1,234,567 gm"],
  ])("%s shows %s", (balance, text) => {
    expect(balanceText(balance, "en-US")).toBe(text);
  });
  test("uses the locale's grouping", () => {
    expect(balanceText(1000, "de-DE")).toBe("1.000 gm");
  });
});

describe("tab active rules", () => {
  const cases: [Tab, string, boolean][] = [
    ["home", "/", true],
    ["home", "/imagen?songProviderId=4", true],
    ["home", "/song-provider/artworks", true],
    ["home", "/glimmets", true],
    ["home", "/search", false],
    ["home", "/recently-voted", false],
    ["search", "/search", true],
    ["search", "/search/chat", false],
    ["profile", "/profile?userId=3", true],
    ["profile", "/settings/app-info", true],
    ["profile", "/cleanup", true],
    ["login", "/forgot-password", true],
    ["login", "/resend-confirmation-email", false],
    ["profile", "/debug", true],
    ["login", "/debug", true],
  ];
  test.each(cases)("%s on %s is %s", (tab, path, active) => {
    expect(isTabActive(tab, path)).toBe(active);
  });
});

describe("deep links", () => {
  test.each([
    ["pictova://open/some-song-title-42", "42"],
    ["pictova://open/7", "7"],
    ["pictova://open/a-b-c-99/extra", "99"],
    ["pictova://share/some-song-42", null],
    ["pictova://open", null],
    ["pictova://", null],
    [undefined, null],
  ])("%s opens %s", (url, id) => {
    expect(songProviderIdFromLink(url)).toBe(id);
  });
});

describe("avatar hash", () => {
  // Java's String.hashCode of the decimal text, made positive.
  test.each([
    ["0", 48],
    ["42", 1662],
    ["76", 1759],
    ["2147483647", 359771092],
    ["123456789", 1867378635], // wraps negative before the absolute value
  ])("hash of %s is %i", (id, hash) => {
    expect(avatarHash(id)).toBe(hash);
  });
  test("numbers and their text pick the same avatar", () => {
    expect(avatarFor(42)).toBe(avatarFor("42"));
    expect(avatarFor(42)).toBe("/avatar/kita-tertawa-3446.png");
  });
});

describe("onboarding step", () => {
  const f = (c: boolean, p: boolean, u: boolean) => ({ email_is_confirmed: c, password_is_set: p, username_is_set: u });
  test.each([
    [f(false, true, true), 1],
    [f(true, false, true), 2],
    [f(true, true, false), 3],
    [f(true, true, true), 4],
    [null, 1],
  ])("%o gives step %i", (flags, step) => {
    expect(onboardingStep(flags)).toBe(step);
  });
});

describe("user-name rules", () => {
  test.each([
    ["", "onboarding.usernameEmpty"],
    ["abcde", "onboarding.usernameLength"],
    ["abcdefghijk", "onboarding.usernameLength"],
    ["abcdef", null],
    ["abcdefghij", null],
    ["music_fan", null],
    ["my-name", "onboarding.usernameChars"],
    ["a b c d e", "onboarding.usernameChars"],
  ])("%j gives %s", (name, key) => {
    expect(usernameError(name)).toBe(key);
  });
  test("mismatch is reported before length", () => {
    expect(passwordPairError("abc", "abd")).toBe("onboarding.passwordMismatch");
    expect(passwordPairError("abcde", "abcde")).toBe("onboarding.passwordShort");
    expect(passwordPairError("abcdef", "abcdef")).toBeNull();
  });
});

describe("error-code notice", () => {
  test.each([
    [{ error_code: 1001, message: "Invalid credentials." }, "InvalidCredentials error: Invalid credentials."],
    [{ error_code: 1000, message: "User not found." }, "UserNotFound error: User not found."],
    [{ error_code: 1005, message: "Email not confirmed." }, "UnconfirmedEmail error: Email not confirmed."],
    [{ error_code: 5000, message: "Unauthorized vote operation." }, "VoteUnauthorized error: Unauthorized vote operation."],
    [{ code: 1002, message: "Invalid registration parameters." }, "RegistrationParamsError error: Invalid registration parameters."],
    [{ error_code: 4, message: "Unauthorized." }, null],
    [{ error_code: 3000, message: "Song provider not found." }, null],
    ["Chat model is only supported on macOS, iOS, and Android.", null],
    [{ error_code: 1001 }, null],
  ])("%o", (error, notice) => {
    expect(errorCodeNotice(error)).toBe(notice);
  });
  test("votes send the user to sign in for 4 and 5000 only", () => {
    expect(isVoteUnauthorized({ error_code: 4, message: "Unauthorized." })).toBe(true);
    expect(isVoteUnauthorized({ error_code: 5000, message: "x" })).toBe(true);
    expect(isVoteUnauthorized({ error_code: 1001, message: "x" })).toBe(false);
    expect(isVoteUnauthorized("network down")).toBe(false);
  });
});
