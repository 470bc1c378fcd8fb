import { describe, expect, test } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { currentPath, fakeShell, renderScreen, signedIn } from "../test/harness";
import { ForgotPassword, ResendConfirmation } from "./Auth";
import { Cleanup, settingsEntries } from "./Settings";
import { LocalArtworks } from "./LocalArtworks";
import { SongScreen, artworksOfSong, netText } from "./SongScreen";
import { localEntriesFor, revisionsText } from "./ModelList";
import { PiktoChat } from "./Pikto";
import { Login } from "./Auth";
import { OnboardingWizard } from "../components/OnboardingWizard";
import { generateArgs, moods } from "../lib/moods";
import type { LocalArtwork, SongProviderVote } from "../native/types";

const idle = { status: "idle", prompt: null, song_provider_id: null, image_url: null, error: null, started_at: null };

describe("password reset and confirmation requests report what happened", () => {
  test.each([
    ["reset", ForgotPassword, "account_reset_password_instructions", /Reset password/],
    ["confirmation", ResendConfirmation, "account_resend_confirmation_email", /Resend Confirmation/],
  ])("a failed %s request is shown as a failure", async (_n, Screen, cmd, button) => {
    fakeShell({
      [cmd]: () => {
        throw { error_code: 1000, message: "User not found." };
      },
    });
    renderScreen(<Screen />);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "who@example.com" } });
    fireEvent.click(screen.getByRole("button", { name: button }));
    const outcome = await screen.findByTestId("request-outcome");
    expect(outcome.textContent).toContain("User not found.");
    expect(outcome.textContent).not.toContain("Confirmation email sent");
  });

  test("a successful reset shows the backend's message", async () => {
    const shell = fakeShell({ account_reset_password_instructions: { message: "Check your inbox." } });
    renderScreen(<ForgotPassword />);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "maya@example.com" } });
    fireEvent.click(screen.getByRole("button", { name: /Reset password/ }));
    expect((await screen.findByTestId("request-outcome")).textContent).toBe("Check your inbox.");
    expect(shell.calls.find((c) => c.cmd === "account_reset_password_instructions")?.args).toEqual({ email: "maya@example.com" });
  });

  test("a successful resend says the e-mail was sent", async () => {
    fakeShell({ account_resend_confirmation_email: {} });
    renderScreen(<ResendConfirmation />);
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "maya@example.com" } });
    fireEvent.click(screen.getByRole("button", { name: /Resend Confirmation/ }));
    expect((await screen.findByTestId("request-outcome")).textContent).toBe(
      "Confirmation email sent! Please check your inbox.",
    );
  });
});

describe("clean-up", () => {
  function galleryShell() {
    let artworks: LocalArtwork[] = [
      { id: 1, image_url: "file:/data/images/a.png", prompt: "a" },
      { id: 2, image_url: "https://cdn.example.com/b.png", prompt: "b" },
      { id: 3, image_url: "file:/data/images/c.png", prompt: "c" },
    ];
    const shell = fakeShell({
      settings_delete_local_cache: null,
      get_local_artworks: () => ({ artworks, updated_at: "2025-05-01T00:00:00Z" }),
      remove_local_artwork: ({ artworkId }: Record<string, unknown>) => {
        artworks = artworks.filter((a) => a.id !== artworkId);
        return null;
      },
    });
    return shell;
  }

  test.each([
    ["Delete", true],
    ["DELETE", true],
    ["delete ", false],
    ["delet", false],
  ])("typing %j enables the button: %s", (text, enabled) => {
    fakeShell({});
    renderScreen(<Cleanup />);
    fireEvent.change(screen.getByTestId("cleanup-input"), { target: { value: text } });
    expect((screen.getByTestId("cleanup-submit") as HTMLButtonElement).disabled).toBe(!enabled);
  });

  test("after the cache is deleted the gallery no longer lists the deleted images", async () => {
    const shell = galleryShell();
    const first = renderScreen(<Cleanup />);
    fireEvent.change(screen.getByTestId("cleanup-input"), { target: { value: "delete" } });
    fireEvent.click(screen.getByTestId("cleanup-submit"));
    await screen.findByText("Cache cleared successfully");
    expect(shell.calls.map((c) => c.cmd)).toContain("settings_delete_local_cache");
    first.unmount();

    renderScreen(<LocalArtworks />);
    await waitFor(() => expect(screen.getAllByTestId("artwork-card")).toHaveLength(1));
    expect(screen.getByText("b")).toBeTruthy();
  });

  test("a gallery that cannot be read does not fail the clean-up", async () => {
    const shell = fakeShell({
      settings_delete_local_cache: null,
      get_local_artworks: () => {
        throw "get_local_artworks is not available yet";
      },
    });
    renderScreen(<Cleanup />);
    fireEvent.change(screen.getByTestId("cleanup-input"), { target: { value: "delete" } });
    fireEvent.click(screen.getByTestId("cleanup-submit"));
    await screen.findByText("Cache cleared successfully");
    expect(screen.queryByRole("alert")).toBeNull();
    expect(shell.calls.map((c) => c.cmd)).toContain("settings_delete_local_cache");
  });

  test("a failed clean-up shows the error card and touches no artwork", async () => {
    const shell = fakeShell({
      settings_delete_local_cache: () => {
        throw "disk on fire";
      },
    });
    renderScreen(<Cleanup />);
    fireEvent.change(screen.getByTestId("cleanup-input"), { target: { value: "delete" } });
    fireEvent.click(screen.getByTestId("cleanup-submit"));
    await screen.findByRole("alert");
    expect(shell.calls.map((c) => c.cmd)).not.toContain("remove_local_artwork");
  });
});

describe("song screen", () => {
  const song = { id: 3, name: "Blue Monday", provider_type: "spotify", artworks: [{ image_url: "/x.png", prompt: "first prompt" }] };
  const votes: SongProviderVote[] = [
    { id: 1, user_id: 42, vote_type: "up" },
    { id: 2, user_id: 7, vote_type: "down" },
  ];

  test("asks for the detail with the id as the query's text", async () => {
    const shell = fakeShell({ content_song_bridge_detail: { song_provider: song, votes }, get_generation_status: idle, get_local_artworks: { artworks: [] } });
    renderScreen(<SongScreen />, { route: "/imagen?songProviderId=3", user: signedIn });
    await screen.findByText("Blue Monday");
    expect(shell.calls.find((c) => c.cmd === "content_song_bridge_detail")?.args).toEqual({ songProviderId: "3" });
  });

  test("the imagine button is disabled here, and a generation elsewhere shows", async () => {
    const shell = fakeShell({
      content_song_bridge_detail: { song_provider: song, votes },
      get_generation_status: idle,
      get_local_artworks: { artworks: [] },
      clear_generation: null,
    });
    renderScreen(<SongScreen />, { route: "/imagen?songProviderId=3", user: signedIn });
    const imagine = (await screen.findByTestId("imagine")) as HTMLButtonElement;
    expect(imagine.disabled).toBe(true);
    await waitFor(() => expect(shell.listening("generation_status_changed")).toBe(1));
    act(() => shell.emit("generation_status_changed", { ...idle, status: "generating", song_provider_id: 9, started_at: new Date().toISOString() }));
    expect(await screen.findByText("Generating artwork for another song — please wait")).toBeTruthy();
    act(() => shell.emit("generation_status_changed", { ...idle, status: "completed", song_provider_id: 3 }));
    expect(await screen.findByText("On the wall")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(screen.queryByText("On the wall")).toBeNull());
    expect(shell.calls.map((c) => c.cmd)).toContain("clear_generation");
  });

  test("the vote already given is inert; the other way replaces the votes", async () => {
    const shell = fakeShell({
      content_song_bridge_detail: { song_provider: song, votes },
      get_generation_status: idle,
      get_local_artworks: { artworks: [] },
      content_song_bridge_vote: { votes: [{ id: 1, user_id: 42, vote_type: "down" }, votes[1]] },
    });
    renderScreen(<SongScreen />, { route: "/imagen?songProviderId=3", user: signedIn });
    const up = (await screen.findByTestId("vote-up")) as HTMLButtonElement;
    expect(up.disabled).toBe(true);
    expect(screen.getByTestId("net").textContent).toBe("0");
    fireEvent.click(screen.getByTestId("vote-down"));
    await waitFor(() => expect(screen.getByTestId("net").textContent).toBe("-2"));
    expect(shell.calls.find((c) => c.cmd === "content_song_bridge_vote")?.args).toEqual({
      songProviderId: 3,
      voteType: "down",
      accessToken: "tok-1",
    });
  });

  test.each([
    [{ error_code: 5000, message: "Unauthorized vote operation." }, "/login"],
    [{ error_code: 3000, message: "Song provider not found." }, "/imagen"],
  ])("a vote failing with %o leads to %s", async (error, path) => {
    fakeShell({
      content_song_bridge_detail: { song_provider: song, votes: [] },
      get_generation_status: idle,
      get_local_artworks: { artworks: [] },
      content_song_bridge_vote: () => {
        throw error;
      },
    });
    renderScreen(<SongScreen />, { route: "/imagen?songProviderId=3", user: signedIn });
    fireEvent.click(await screen.findByTestId("vote-up"));
    await waitFor(() => expect(currentPath()).toBe(path));
  });

  test("signed out, a vote asks to log in and sends nothing", async () => {
    const shell = fakeShell({ content_song_bridge_detail: { song_provider: song, votes: [] }, get_generation_status: idle });
    renderScreen(<SongScreen />, { route: "/imagen?songProviderId=3" });
    fireEvent.click(await screen.findByTestId("vote-up"));
    await waitFor(() => expect(currentPath()).toBe("/login"));
    expect(shell.calls.map((c) => c.cmd)).not.toContain("content_song_bridge_vote");
  });

  test("NET has a sign only when positive", () => {
    const v = (t: "up" | "down", i: number): SongProviderVote => ({ id: i, user_id: i, vote_type: t });
    expect(netText([])).toBe("0");
    expect(netText([v("up", 1), v("up", 2), v("down", 3)])).toBe("+1");
    expect(netText([v("down", 1)])).toBe("-1");
  });

  test("my artworks of a song are only that song's covers", () => {
    const a = (id: number, type: string | null, of: number | null): LocalArtwork => ({
      id, image_url: "file:/x", artworkable_type: type, artworkable_id: of,
    });
    expect(artworksOfSong([a(1, "SongProvider", 3), a(2, "SongProvider", 4), a(3, null, 3), a(4, "Playlist", 3)], 3).map((x) => x.id)).toEqual([1]);
  });

  test("a chosen mood sends no prompt; otherwise the first artwork's prompt is reused", () => {
    const noir = moods.find((m) => m.id === "film-noir")!;
    expect(generateArgs(song, noir, true)).toEqual({
      prompt: null, songProviderId: 3, songTitle: "Blue Monday", style: "film noir, high contrast black and white, dramatic shadows",
    });
    expect(generateArgs(song, moods[0], false)).toEqual({ prompt: "first prompt", songProviderId: 3, songTitle: "Blue Monday", style: null });
  });
});

describe("settings and models", () => {
  test.each([
    ["linux", 42, false, ["/cleanup", "/settings/app-info", "/settings/account-deletion"]],
    ["windows", 76, true, ["/cleanup", "/settings/app-info", "/debug"]],
    ["macos", 69, false, ["/settings/pikto", "/cleanup", "/settings/model-list", "/settings/app-info"]],
  ])("on %s for user %i (debug %s)", (os, id, debug, routes) => {
    expect(settingsEntries(os, id, debug).map((e) => e.to)).toEqual(routes);
  });

  const models = ["Qwen/Qwen2.5-3B-Instruct-GGUF", "Qwen/Qwen2.5-1.5B-Instruct-GGUF", "black-forest-labs/FLUX.1-schnell"].map(
    (model_id) => ({ model_id }),
  );
  test("desktops drop the phones' enhancer repositories, phones keep only those", () => {
    expect(localEntriesFor("linux", models).map((m) => m.model_id)).toEqual(["black-forest-labs/FLUX.1-schnell"]);
    expect(localEntriesFor("ios", models)).toHaveLength(2);
  });

  test.each([
    [["0123456789abcdef", "fedcba9876543210", "aaaaaaaabbbb", "cccccccc", "dddddddd"], "01234567, fedcba98, aaaaaaaa … +2"],
    [["0123456789abcdef"], "01234567"],
    [[], ""],
  ])("revisions %j", (revisions, text) => {
    expect(revisionsText(revisions)).toBe(text);
  });
});

describe("chat on a platform without the assistant", () => {
  test("a failed send shows the refusal, apologises and drops its reply listener", async () => {
    const refusal = "Chat model is only supported on macOS, iOS, and Android.";
    const shell = fakeShell({
      list_enhancer_models: [{ id: "qwen25_3b", name: "Qwen2.5 3B", model_id: "q", approx_memory: "2 GB", is_default: true }],
      chat_get_status: { status: "unloaded", model_name: null },
      chat_get_history: [],
      chat_load_model: () => {
        throw refusal;
      },
    });
    renderScreen(<PiktoChat />, { user: signedIn });
    await screen.findByText(/Hi! I'm Pikto/);
    await waitFor(() => expect(shell.calls.map((c) => c.cmd)).toContain("list_enhancer_models"));
    fireEvent.change(screen.getByRole("textbox"), { target: { value: "  hello  " } });
    fireEvent.keyDown(screen.getByRole("textbox"), { key: "Enter" });
    expect((await screen.findByTestId("chat-error")).textContent).toBe(refusal);
    expect(screen.getByText("Sorry, I couldn't process that. Please try again.")).toBeTruthy();
    expect(screen.getByText("hello")).toBeTruthy();
    expect(shell.listening("chat_reply")).toBe(0);
    expect(shell.calls.find((c) => c.cmd === "chat_load_model")?.args).toEqual({ preset: "qwen25_3b", systemPrompt: null });
  });
});

describe("sign-in and onboarding", () => {
  test("a signed-in user is sent home from the sign-in screen", async () => {
    fakeShell({ is_debug: false });
    renderScreen(<Login />, { route: "/login", user: signedIn });
    await waitFor(() => expect(currentPath()).toBe("/"));
  });

  test("setting the password signs in with the same e-mail and password", async () => {
    const shell = fakeShell({
      create_password: { onboarding: { email_is_confirmed: true, password_is_set: true, username_is_set: false } },
      account_login: { access_token: "tok-9", user: { id: 5, name: "N" } },
    });
    const setUser = (await import("vitest")).vi.fn();
    renderScreen(
      <OnboardingWizard email="n@example.com" flags={{ email_is_confirmed: true, password_is_set: false, username_is_set: false }} />,
      { setUser },
    );
    const [pw, repeat] = document.querySelectorAll("input[type=password]");
    fireEvent.change(pw, { target: { value: "secret1" } });
    fireEvent.change(repeat, { target: { value: "secret1" } });
    fireEvent.click(screen.getByRole("button", { name: "Login" }));
    await screen.findByTestId("onboarding-step-3");
    const cmds = shell.calls.map((c) => c.cmd);
    expect(cmds.slice(cmds.indexOf("create_password"), cmds.indexOf("create_password") + 2)).toEqual(["create_password", "account_login"]);
    expect(shell.calls.find((c) => c.cmd === "account_login")?.args).toEqual({ username: "n@example.com", password: "secret1" });
    expect(setUser).toHaveBeenCalledWith({ accessToken: "tok-9", type: 0, user: { id: 5, name: "N" } });
  });

  test("mismatched passwords are refused before anything is sent", async () => {
    const shell = fakeShell({});
    renderScreen(<OnboardingWizard email="n@example.com" flags={{ email_is_confirmed: true, password_is_set: false, username_is_set: false }} />);
    const [pw, repeat] = document.querySelectorAll("input[type=password]");
    fireEvent.change(pw, { target: { value: "abc" } });
    fireEvent.change(repeat, { target: { value: "abd" } });
    fireEvent.click(screen.getByRole("button", { name: "Login" }));
    expect(await screen.findByText("Passwords do not match")).toBeTruthy();
    expect(shell.calls).toHaveLength(0);
  });
});
