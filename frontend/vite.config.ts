/// <reference types="vitest/config" />
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

const src = fileURLToPath(new URL("./src", import.meta.url));

export default defineConfig({
  // The executable serves these files from its own root; relative asset paths keep that working.
  base: "./",
  plugins: [react(), tailwindcss()],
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
