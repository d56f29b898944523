// The application's one browser pane: bound to the open chat after every
// draw of the side panel, and the panel's source of browser tabs.
import { app } from "../app/app";
import { channel, invoke } from "../app/core";
import { offer } from "../app/navigation";
import { openPanel, closePanel, onPanelDrawn, renderPanel, setBrowserSource } from "../ui/panel";
import { BrowserPane, decodeJpeg, tabLabel } from "./pane";

export const browserPane = new BrowserPane({
  invoke,
  channel: (onmessage) => channel(onmessage) as { close?: () => void },
  decode: decodeJpeg,
  nextFrame: (run) => requestAnimationFrame(run),
  log: (what, error) => console.warn(`browser pane: ${what} failed`, error),
  reveal: () => openPanel("browser"),
  conceal: () => closePanel("browser"),
  tabsChanged: () => renderPanel(),
});

// The label of a tab of the shown chat, for the chat view's activity lines.
offer({
  browserTabLabel: (tabId) => {
    const tab = browserPane.state?.tabs.find((t) => t.id === tabId);
    return tab ? tabLabel(tab) : null;
  },
});

setBrowserSource({
  tabs: () => (browserPane.state?.tabs ?? []).map((t) => ({ id: t.id, label: tabLabel(t), loading: t.loading })),
  active: () => browserPane.state?.active ?? null,
  disabled: () => !browserPane.enabled,
  activate: (id) => browserPane.activateTab(id),
  close: (id) => browserPane.closeTab(id),
  newTab: () => void browserPane.openTab(),
  setVisible: (visible) => browserPane.setVisible(visible),
});

onPanelDrawn(() => {
  browserPane.wire();
  const chat = app.current;
  browserPane.bind(chat?.sessionId ?? null, chat?.projectId ?? null);
});
