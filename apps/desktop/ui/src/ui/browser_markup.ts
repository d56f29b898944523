// The browser pane's markup, part of the side panel from the start.
import { html, raw } from "../lib/html";
import { icon } from "../lib/icons";
import { shortcutLabel } from "../lib/text";

export function paneMarkup(): string {
  return html`<section class="browser-pane" aria-label="Quenmoor browser">
    <form class="browser-nav" id="browserNav">
      <button type="button" class="icon-button" data-history="back" aria-label="Back" title="Back (${shortcutLabel("[")})" disabled>${raw(icon("back"))}</button>
      <button type="button" class="icon-button flip" data-history="forward" aria-label="Forward" title="Forward (${shortcutLabel("]")})" disabled>${raw(icon("back"))}</button>
      <button type="button" class="icon-button" data-history="reload" aria-label="Reload" title="Reload (${shortcutLabel("R")})" disabled>${raw(icon("refresh"))}</button>
      <input id="browserAddress" type="text" placeholder="Type a web address" aria-label="Web address" autocomplete="off" spellcheck="false">
      <div class="browser-request" id="browserRequest" hidden><strong>Quenmoor needs you</strong><span id="browserRequestText"></span></div>
      <span class="browser-status" id="browserStatus"></span>
      <button type="button" class="button" id="browserControl" hidden></button>
    </form>
    <div class="browser-stage" id="browserStage">
      <p class="browser-message" id="browserMessage" role="alert" hidden></p>
      <form class="browser-dialog" id="browserDialog" hidden>
        <p id="browserDialogText"></p>
        <input id="browserDialogField" type="text" aria-label="Answer" hidden>
        <button type="button" class="button" id="browserDialogCancel">Cancel</button>
        <button type="submit" class="button primary" id="browserDialogOk">OK</button>
      </form>
      <textarea id="browserKeys" class="browser-keys" aria-label="Type in the page" readonly></textarea>
      <canvas id="browserCanvas" width="0" height="0" hidden></canvas>
      <div class="empty" id="browserEmpty"><strong>Browse in this chat</strong><p>Type a web address to start. Quenmoor can use any tab you open here, and asks you before it opens a new site itself.</p></div>
    </div>
    <footer class="browser-foot" id="browserFoot"></footer>
  </section>`.text;
}
