// Screenshots of every screen against the bridge double with canned answers:
//   npm run screens [-- name-filter]
// Writes test-output/screens/<name>.png.
import fs from "node:fs";
import path from "node:path";
import { startServer, launch, openPage, emit, frontDir } from "../tests/double/harness.mjs";
import { screens } from "../tests/double/screens.mjs";

const filter = process.argv[2] ?? "";
const out = path.join(frontDir, "test-output/screens");
fs.mkdirSync(out, { recursive: true });

const { server, origin } = await startServer();
const browser = await launch();
try {
  for (const s of screens.filter((s) => s.name.includes(filter))) {
    const page = await openPage(browser.context, origin, s.config, s.route, s.viewport);
    await page.waitForSelector('main[data-state="loaded"], main[data-state="error"]');
    if (s.act) await s.act(page, { emit: (e, p) => emit(page, e, p) });
    await page.waitForTimeout(s.wait ?? 400);
    await page.screenshot({ path: path.join(out, `${s.name}.png`), fullPage: s.fullPage ?? true });
    await page.close();
    console.log("shot", s.name);
  }
} finally {
  await browser.close();
  server.close();
}
