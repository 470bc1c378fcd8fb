// Serves front/dist the way the shell does (unknown paths get the page) and
// drives Debian's Chromium with the bridge double in place of the shell.
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const frontDir = path.resolve(here, "../..");
const dist = path.join(frontDir, "dist");
const doubleSource = fs.readFileSync(path.join(here, "bridge-double.js"), "utf8");

const types = {
  ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml",
  ".png": "image/png", ".jpg": "image/jpeg", ".json": "application/json", ".txt": "text/plain",
  ".woff": "font/woff", ".ttf": "font/ttf", ".eot": "application/vnd.ms-fontobject",
};

// Covers for canned songs: a gradient and a shape, different per number.
function coverSvg(n) {
  const hues = [12, 200, 280, 45, 150, 330, 95, 240, 20, 180];
  const h = hues[n % hues.length];
  const shape = n % 3 === 0
    ? `<circle cx="125" cy="125" r="70" fill="hsl(${(h + 180) % 360} 80% 60%)" opacity="0.85"/>`
    : n % 3 === 1
      ? `<rect x="55" y="55" width="140" height="140" transform="rotate(18 125 125)" fill="hsl(${(h + 140) % 360} 70% 55%)" opacity="0.8"/>`
      : `<path d="M20 200 L125 40 L230 200 Z" fill="hsl(${(h + 90) % 360} 75% 55%)" opacity="0.85"/>`;
  return `<svg xmlns="http://www.w3.org/2000/svg" width="250" height="250"><defs><linearGradient id="g" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="hsl(${h} 70% 35%)"/><stop offset="1" stop-color="hsl(${(h + 40) % 360} 80% 15%)"/></linearGradient></defs><rect width="250" height="250" fill="url(#g)"/>${shape}</svg>`;
}

export function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname.startsWith("/__cover/")) {
      res.writeHead(200, { "content-type": "image/svg+xml" });
      return res.end(coverSvg(parseInt(url.pathname.slice(9), 10) || 0));
    }
    if (url.pathname === "/__file") {
      const p = url.searchParams.get("path") || "";
      const m = p.match(/cover-(\d+)/);
      res.writeHead(200, { "content-type": "image/svg+xml" });
      return res.end(coverSvg(m ? Number(m[1]) : 0));
    }
    let file = path.join(dist, path.normalize(url.pathname));
    if (!file.startsWith(dist) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(dist, "index.html");
    }
    res.writeHead(200, { "content-type": types[path.extname(file)] || "application/octet-stream" });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ server, origin: `http://127.0.0.1:${server.address().port}` })),
  );
}

export async function launch() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), "pictova-chromium-"));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    viewport: { width: 800, height: 900 },
    locale: "en-US",
  });
  // Nothing leaves the machine: every request that is not ours is refused.
  await context.route(/^(?!http:\/\/127\.0\.0\.1)/, (route) => route.abort());
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

/** A fresh page with the double answering from `config`. */
export async function openPage(context, origin, config, route = "/", viewport) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await page.addInitScript(`window.__DOUBLE__ = ${JSON.stringify(config)};\n${doubleSource}`);
  await page.goto(origin + route);
  return page;
}

export const calls = (page) => page.evaluate(() => window.__calls);
export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);
