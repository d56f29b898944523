// Settings the build writes into the page (vite.config.ts, `define`).
declare const __QM_SUPPORT_ADDRESS__: string;
