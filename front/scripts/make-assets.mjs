// Writes the page's own pictures and the carousel's arrow font:
//   public/pictova.jpg           default cover, 250x250
//   public/avatar/pikto.png      the assistant, 250x250
//   public/avatar/<name>.png     five user avatars, 50x50
//   src/assets/revicons.{ttf,woff,eot}  two arrow glyphs (U+E000 left, U+E001 right)
// Run with `npm run assets`; the results are small and committed.
import fs from "node:fs";
import path from "node:path";
import { Readable } from "node:stream";
import { fileURLToPath } from "node:url";
import { PNG } from "pngjs";
import jpeg from "jpeg-js";
import { SVGIcons2SVGFontStream } from "svgicons2svgfont";
import svg2ttf from "svg2ttf";
import ttf2woff from "ttf2woff";
import ttf2eot from "ttf2eot";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

// ---- a tiny anti-aliased painter: shapes are coverage functions in unit space ----

const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];

class Canvas {
  constructor(size, background) {
    this.size = size;
    this.px = new Float32Array(size * size * 3);
    for (let i = 0; i < size * size; i++) this.px.set(hex(background), i * 3);
  }
  // inside(x, y) with x, y in [0, 1]; 4x4 samples per pixel.
  fill(inside, color, alpha = 1) {
    const c = typeof color === "function" ? color : () => hex(color);
    const n = this.size;
    for (let py = 0; py < n; py++) {
      for (let px = 0; px < n; px++) {
        let hit = 0;
        for (let sy = 0; sy < 4; sy++)
          for (let sx = 0; sx < 4; sx++)
            if (inside((px + (sx + 0.5) / 4) / n, (py + (sy + 0.5) / 4) / n)) hit++;
        if (!hit) continue;
        const a = (hit / 16) * alpha;
        const rgb = c((px + 0.5) / n, (py + 0.5) / n);
        const o = (py * n + px) * 3;
        for (let k = 0; k < 3; k++) this.px[o + k] = this.px[o + k] * (1 - a) + rgb[k] * a;
      }
    }
  }
  rgba() {
    const out = Buffer.alloc(this.size * this.size * 4);
    for (let i = 0; i < this.size * this.size; i++) {
      for (let k = 0; k < 3; k++) out[i * 4 + k] = Math.round(Math.min(255, Math.max(0, this.px[i * 3 + k])));
      out[i * 4 + 3] = 255;
    }
    return out;
  }
}

const circle = (cx, cy, r) => (x, y) => (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
const ring = (cx, cy, r0, r1) => (x, y) => {
  const d = (x - cx) ** 2 + (y - cy) ** 2;
  return d >= r0 * r0 && d <= r1 * r1;
};
const ellipse = (cx, cy, rx, ry) => (x, y) => ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1;
const rect = (x0, y0, x1, y1) => (x, y) => x >= x0 && x <= x1 && y >= y0 && y <= y1;
const and = (a, b) => (x, y) => a(x, y) && b(x, y);
const not = (a) => (x, y) => !a(x, y);
// A smile: the lower part of a ring.
const arc = (cx, cy, r, w, below = true) => and(ring(cx, cy, r - w / 2, r + w / 2), (x, y) => (below ? y > cy : y < cy));
const lerp = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);
const vertical = (top, bottom) => (_x, y) => lerp(hex(top), hex(bottom), y);

function writePng(file, canvas) {
  const png = new PNG({ width: canvas.size, height: canvas.size });
  png.data = canvas.rgba();
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, PNG.sync.write(png, { colorType: 2 }));
}

// ---- the default cover: a record on paper under a faint grid ----

function cover() {
  const c = new Canvas(250, "#f3efe6");
  const grid = (x, y) => {
    const gx = (x * 10) % 1, gy = (y * 10) % 1;
    return gx < 0.02 || gy < 0.02;
  };
  c.fill(grid, "#121212", 0.06);
  c.fill(circle(0.5, 0.5, 0.4), "#121212");
  for (let r = 0.17; r < 0.39; r += 0.025) c.fill(ring(0.5, 0.5, r, r + 0.004), "#3a3a3a");
  // A highlight that suggests vinyl sheen.
  c.fill(and(circle(0.5, 0.5, 0.39), (x, y) => Math.abs((x - 0.5) + (y - 0.5)) < 0.05), "#ffffff", 0.07);
  c.fill(circle(0.5, 0.5, 0.14), vertical("#ff7a45", "#e8453c"));
  c.fill(circle(0.5, 0.5, 0.018), "#f3efe6");
  // The Pictova mark: a small frame in the label.
  c.fill(and(rect(0.455, 0.405, 0.545, 0.445), not(rect(0.465, 0.415, 0.535, 0.435))), "#fdfdfb");
  const rgba = c.rgba();
  const data = jpeg.encode({ data: rgba, width: 250, height: 250 }, 90).data;
  fs.writeFileSync(path.join(root, "public/pictova.jpg"), data);
}

// ---- the assistant: a round friendly face ----

function pikto() {
  const c = new Canvas(250, "#fdfdfb");
  c.fill(circle(0.5, 0.53, 0.42), vertical("#7c5cff", "#4a2fd1"));
  c.fill(circle(0.5, 0.53, 0.42), "#ffffff", 0); // keeps the edge crisp on resize
  // Antenna.
  c.fill(rect(0.49, 0.04, 0.51, 0.14), "#121212");
  c.fill(circle(0.5, 0.05, 0.04), "#ffb020");
  // Visor.
  c.fill(ellipse(0.5, 0.5, 0.3, 0.17), "#121212");
  c.fill(ellipse(0.39, 0.49, 0.055, 0.075), "#7dffcf");
  c.fill(ellipse(0.61, 0.49, 0.055, 0.075), "#7dffcf");
  c.fill(circle(0.405, 0.465, 0.015), "#ffffff");
  c.fill(circle(0.625, 0.465, 0.015), "#ffffff");
  c.fill(arc(0.5, 0.7, 0.09, 0.03), "#fdfdfb");
  c.fill(circle(0.28, 0.68, 0.035), "#ff8fb1", 0.7);
  c.fill(circle(0.72, 0.68, 0.035), "#ff8fb1", 0.7);
  writePng(path.join(root, "public/avatar/pikto.png"), c);
}

// ---- five user avatars, each a different little character ----

function avatars() {
  const faces = {
    "horse-2297": (c) => {
      c.fill(ellipse(0.5, 0.58, 0.26, 0.36), "#8a5a3b");
      c.fill(ellipse(0.5, 0.8, 0.18, 0.13), "#c99a76");
      c.fill(and(ellipse(0.5, 0.3, 0.12, 0.2), (x) => x < 0.5), "#2a1a10");
      c.fill(circle(0.4, 0.5, 0.035), "#121212");
      c.fill(circle(0.6, 0.5, 0.035), "#121212");
      c.fill(circle(0.44, 0.8, 0.025), "#5a3420");
      c.fill(circle(0.56, 0.8, 0.025), "#5a3420");
    },
    "kelana-8138": (c) => {
      c.fill(circle(0.5, 0.55, 0.32), "#ffd6a8");
      c.fill(and(circle(0.5, 0.5, 0.36), (x, y) => y < 0.42), "#2f4858");
      c.fill(rect(0.12, 0.38, 0.88, 0.44), "#2f4858");
      c.fill(circle(0.4, 0.56, 0.03), "#121212");
      c.fill(circle(0.6, 0.56, 0.03), "#121212");
      c.fill(arc(0.5, 0.64, 0.1, 0.035), "#c0392b");
    },
    "kita-tertawa-3446": (c) => {
      c.fill(circle(0.5, 0.5, 0.36), "#ffe066");
      c.fill(arc(0.4, 0.46, 0.05, 0.03, false), "#121212");
      c.fill(arc(0.6, 0.46, 0.05, 0.03, false), "#121212");
      c.fill(and(circle(0.5, 0.58, 0.16), (x, y) => y > 0.58), "#7a1f1f");
      c.fill(and(circle(0.5, 0.58, 0.16), (x, y) => y > 0.58 && y < 0.62), "#ffffff");
    },
    "kita-tertawa-8428": (c) => {
      c.fill(circle(0.5, 0.5, 0.36), "#7ee0c3");
      c.fill(arc(0.39, 0.45, 0.055, 0.03, false), "#121212");
      c.fill(arc(0.61, 0.45, 0.055, 0.03, false), "#121212");
      c.fill(and(ellipse(0.5, 0.6, 0.18, 0.14), (x, y) => y > 0.6), "#121212");
      c.fill(circle(0.3, 0.6, 0.04), "#ff8fb1", 0.8);
      c.fill(circle(0.7, 0.6, 0.04), "#ff8fb1", 0.8);
    },
    "mungkin-nanti-3606": (c) => {
      c.fill(circle(0.5, 0.5, 0.36), "#b8c0ff");
      c.fill(rect(0.33, 0.45, 0.45, 0.48), "#121212");
      c.fill(rect(0.55, 0.45, 0.67, 0.48), "#121212");
      c.fill(rect(0.42, 0.66, 0.6, 0.69), "#121212");
      c.fill(circle(0.72, 0.3, 0.05), "#ffffff", 0.9);
      c.fill(circle(0.8, 0.2, 0.03), "#ffffff", 0.9);
    },
  };
  const backgrounds = ["#efe7da", "#e3eef7", "#f7e3ea", "#e6f4e0", "#ece7f7"];
  Object.entries(faces).forEach(([name, draw], i) => {
    const c = new Canvas(50, backgrounds[i]);
    draw(c);
    writePng(path.join(root, `public/avatar/${name}.png`), c);
  });
}

// ---- the carousel's arrow font ----

async function iconFont() {
  const glyphs = [
    { name: "arrow-left", unicode: "\uE000", d: "M640 160 L320 480 L640 800 L720 720 L480 480 L720 240 Z" },
    { name: "arrow-right", unicode: "\uE001", d: "M384 160 L704 480 L384 800 L304 720 L544 480 L304 240 Z" },
  ];
  const svgFont = await new Promise((resolve, reject) => {
    const stream = new SVGIcons2SVGFontStream({ fontName: "revicons", fontHeight: 960, normalize: false, log: () => {} });
    let out = "";
    stream.on("data", (chunk) => (out += chunk)).on("end", () => resolve(out)).on("error", reject);
    for (const g of glyphs) {
      const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="960" height="960" viewBox="0 0 960 960"><path d="${g.d}"/></svg>`;
      const glyph = Readable.from([svg]);
      glyph.metadata = { name: g.name, unicode: [g.unicode] };
      stream.write(glyph);
    }
    stream.end();
  });
  // A fixed timestamp keeps the font bytes, and so their content hash, stable.
  const ttf = Buffer.from(svg2ttf(svgFont, { ts: 0, version: "1.0" }).buffer);
  const dir = path.join(root, "src/assets");
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "revicons.ttf"), ttf);
  fs.writeFileSync(path.join(dir, "revicons.woff"), Buffer.from(ttf2woff(new Uint8Array(ttf))));
  fs.writeFileSync(path.join(dir, "revicons.eot"), Buffer.from(ttf2eot(new Uint8Array(ttf))));
}

cover();
pikto();
avatars();
await iconFont();
console.log("assets written");
