// Settings the build writes into the page (vite.config.ts, `define`).
declare const __QM_SUPPORT_ADDRESS__: string;
// Where a Microsoft user removes an app's access: the personal account's
// site and the work or school account's My Apps site.
declare const __QM_MICROSOFT_ACCOUNT_SITE__: string;
declare const __QM_MICROSOFT_MY_APPS_SITE__: string;
