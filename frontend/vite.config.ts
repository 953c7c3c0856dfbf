/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig, type Plugin } from "vite";

const src = fileURLToPath(new URL("./src", import.meta.url));

// KaTeX's stylesheet offers every font as woff2, woff and ttf. Both web views we run in read
// woff2, so the other two would only make the executable a megabyte larger.
function katexWoff2Only(): Plugin {
  return {
    name: "korvane:katex-woff2-only",
    enforce: "pre",
    transform(code, id) {
      if (!/[\\/]katex[\\/]dist[\\/]katex(\.min)?\.css$/.test(id)) return null;
      return code.replace(/,\s*url\([^)]*\.(?:woff|ttf)\)\s*format\(["']?(?:woff|truetype)["']?\)/g, "");
    },
  };
}

// micromark combines its constructs with every extension each time it parses, and a streaming
// answer is parsed block by block: the same few extensions combined hundreds of times a second.
// The combination is kept per extension list (the processor's own array, read only).
function micromarkCombinedOnce(): Plugin {
  const call = "combineExtensions([defaultConstructs, ...(settings.extensions || [])])";
  return {
    name: "korvane:micromark-combined-once",
    enforce: "pre",
    transform(code, id) {
      if (!/[\\/]micromark[\\/](dev[\\/])?lib[\\/]parse\.js$/.test(id)) return null;
      if (!code.includes(call)) throw new Error(`micromark's parse changed; review ${this.name}`);
      return (
        code.replace(call, "combinedFor(settings.extensions)") +
        `
const combined = new WeakMap();
function combinedFor(extensions) {
  if (!extensions) return combineExtensions([defaultConstructs]);
  let entry = combined.get(extensions);
  if (!entry || entry.length !== extensions.length) {
    entry = { length: extensions.length, constructs: combineExtensions([defaultConstructs, ...extensions]) };
    combined.set(extensions, entry);
  }
  return entry.constructs;
}
`
      );
    },
  };
}

export default defineConfig({
  // The executable serves these files from its own root; relative asset paths keep that working.
  base: "./",
  plugins: [katexWoff2Only(), micromarkCombinedOnce(), react(), tailwindcss()],
  resolve: { alias: { "@": src } },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The frame is small; the heavy parts (markdown, KaTeX, Shiki) are split out and loaded on use.
    chunkSizeWarningLimit: 800,
    reportCompressedSize: false,
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.{ts,tsx}", "public/**/*.test.ts"],
    restoreMocks: true,
  },
});
