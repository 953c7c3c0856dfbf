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

export default defineConfig({
  // The executable serves these files from its own root; relative asset paths keep that working.
  base: "./",
  plugins: [katexWoff2Only(), react(), tailwindcss()],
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
