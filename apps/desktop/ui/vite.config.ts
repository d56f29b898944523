import { defineConfig } from "vitest/config";

// The page is served from the application's own origin, so assets keep
// absolute paths; nothing is inlined, since the content security policy allows
// no inline script.
export default defineConfig({
  base: "/",
  // Where the About section sends support mail: a setting of the build.
  define: {
    __QM_SUPPORT_ADDRESS__: JSON.stringify(process.env.QM_SUPPORT_ADDRESS ?? "support@quenmoor.app"),
    // Where the Microsoft card's disconnect dialog sends a user to remove
    // the app's access: settings of the build too.
    __QM_MICROSOFT_ACCOUNT_SITE__: JSON.stringify(process.env.QM_MICROSOFT_ACCOUNT_SITE || "https://account.microsoft.com/privacy/app-access"),
    __QM_MICROSOFT_MY_APPS_SITE__: JSON.stringify(process.env.QM_MICROSOFT_MY_APPS_SITE || "https://myapps.microsoft.com"),
  },
  build: {
    outDir: process.env.QM_UI_OUT_DIR ?? "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: "es2022",
    // The layout check's host is a page of its own, served alone to its
    // hidden views.
    rollupOptions: { input: { index: "index.html", check: "check.html" } },
  },
  test: {
    environment: "happy-dom",
    include: ["src/**/*.test.ts"],
    // The every-prefix tests draw thousands of renders; a loaded machine is slow.
    testTimeout: 60000,
    setupFiles: ["src/test_quiet.ts"],
  },
});
