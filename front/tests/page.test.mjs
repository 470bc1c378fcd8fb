// The built page in Debian's Chromium, with the bridge double in place of the shell.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { startServer, launch, openPage, emit, calls } from "./double/harness.mjs";
import { baseAnswers, signedIn, user } from "./double/fixtures.mjs";

let server, origin, browser;
before(async () => {
  ({ server, origin } = await startServer());
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.close();
});

const loaded = (page) => page.waitForSelector('main[data-state="loaded"]');

describe("start-up", () => {
  test("cold start signed out", async () => {
    const page = await openPage(browser.context, origin, { answers: baseAnswers(), store: {} });
    await loaded(page);
    assert.equal(await page.textContent("h1"), "My Imagenation 🎨");
    assert.equal(await page.textContent("[data-testid=balance-chip]"), "0 Gm");
    assert.ok(await page.isVisible("[data-testid=tab-login]"));
    const store = (await calls(page)).find((c) => c.cmd === "plugin:store|load");
    assert.deepEqual(store.args, { path: ".pictova.dat" });
    await page.close();
  });

  test("a stored login response signs the user in", async () => {
    const page = await openPage(browser.context, origin, { answers: baseAnswers(), store: signedIn });
    await loaded(page);
    assert.equal(await page.textContent("h1"), "Welcome");
    assert.equal(await page.textContent("[data-testid=balance-chip]"), "1,250 gm");
    assert.equal(await page.getAttribute("[data-testid=tab-profile]", "href"), "/profile?userId=42");
    await page.close();
  });

  test("a stored login response without a token leaves the user signed out", async () => {
    const store = { ".pictova.dat": { login_response: { user } } };
    const page = await openPage(browser.context, origin, { answers: baseAnswers(), store });
    await loaded(page);
    assert.ok(await page.isVisible("[data-testid=tab-login]"));
    await page.close();
  });

  test("the development environment reads its own store", async () => {
    const page = await openPage(browser.context, origin, { answers: baseAnswers({ get_environment: "development" }), store: {} });
    await loaded(page);
    const store = (await calls(page)).find((c) => c.cmd === "plugin:store|load");
    assert.deepEqual(store.args, { path: ".pictova-dev.dat" });
    await page.close();
  });

  test("a failure during start-up shows the error state", async () => {
    const page = await openPage(browser.context, origin, { answers: baseAnswers({ get_environment: { error: "boom" } }), store: {} });
    await page.waitForSelector('main[data-state="error"]');
    assert.match(await page.textContent("main"), /Failed to initialize app/);
    const logged = (await calls(page)).filter((c) => c.cmd === "plugin:log|log" && c.args.level === 5);
    assert.ok(logged.some((c) => c.args.message.startsWith("Error during initialization: ")));
    await page.close();
  });

  test("a route reloaded in place is served the page", async () => {
    const page = await openPage(browser.context, origin, { answers: baseAnswers(), store: signedIn }, "/profile?userId=42");
    await loaded(page);
    await page.waitForSelector("text=Own Profile");
    await page.close();
  });
});

describe("deep links", () => {
  test("an open link shows its song; other links change nothing", async () => {
    const page = await openPage(browser.context, origin, { answers: baseAnswers(), store: {} });
    await loaded(page);
    await emit(page, "deep-link://new-url", ["pictova://share/some-song-7"]);
    await page.waitForTimeout(100);
    assert.equal(new URL(page.url()).pathname, "/");
    await emit(page, "deep-link://new-url", ["pictova://open/some-song-title-42"]);
    await page.waitForURL(/\/imagen\?songProviderId=42$/);
    await page.waitForSelector(".song-screen");
    const detail = (await calls(page)).find((c) => c.cmd === "content_song_bridge_detail");
    assert.deepEqual(detail.args, { songProviderId: "42" });
    await page.close();
  });
});

describe("logging bridge", () => {
  test("records carry the level and the caller's place", async () => {
    const page = await openPage(browser.context, origin, { answers: baseAnswers(), store: {} });
    await loaded(page);
    const info = (await calls(page)).find((c) => c.cmd === "plugin:log|log" && c.args.message.startsWith("Checking edge-to-edge layout."));
    assert.equal(info.args.message, "Checking edge-to-edge layout. Platform: linux, Version: 12");
    assert.equal(info.args.level, 3);
    assert.match(info.args.location, /index-[\w-]+\.js:\d+:\d+$/);
    await page.close();
  });
});

describe("locales", () => {
  for (const [name, config, heading] of [
    ["a browser language with no dictionary gives English", { languages: ["pt-BR"] }, "My Imagenation 🎨"],
    ["a browser language part picks its dictionary", { languages: ["de-AT"] }, null],
    ["a stored choice wins over the browser", { languages: ["de-DE"], localStorage: { "quillmark-locale": "sv" } }, null],
  ]) {
    test(name, async () => {
      const page = await openPage(browser.context, origin, { answers: baseAnswers(), store: {}, ...config });
      await loaded(page);
      const lang = await page.getAttribute("html", "lang");
      if (heading) assert.equal(await page.textContent("h1"), heading);
      assert.equal(lang, config.localStorage ? "sv" : config.languages[0] === "pt-BR" ? "en" : "de");
      await page.evaluate(() => localStorage.removeItem("quillmark-locale"));
      await page.close();
    });
  }

  test("switching the language in the settings list changes every text and is kept", async () => {
    const page = await openPage(browser.context, origin, { answers: baseAnswers(), store: signedIn }, "/profile?userId=42");
    await loaded(page);
    await page.click("[data-testid=language-select]");
    await page.click("[role=option]:has-text('Svenska')");
    await page.waitForSelector("text=Logga ut");
    assert.equal(await page.evaluate(() => localStorage.getItem("quillmark-locale")), "sv");
    assert.equal(await page.getAttribute("html", "lang"), "sv");
    await page.goto(origin + "/");
    await loaded(page);
    assert.equal(await page.textContent("h1"), "Välkommen");
    await page.evaluate(() => localStorage.removeItem("quillmark-locale"));
    await page.close();
  });
});
