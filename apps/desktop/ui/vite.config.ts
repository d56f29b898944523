import { defineConfig } from "vite";

// The page is served from the application's own origin, so assets keep
// absolute paths; nothing is inlined, since the content security policy allows
// no inline script.
export default defineConfig({
  base: "/",
  build: {
    outDir: process.env.QM_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
  },
});
