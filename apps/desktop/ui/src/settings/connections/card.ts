// What a card of the Connections section is to the section's frame.
import type { SafeHtml } from "../../lib/html";

export interface SectionContext {
  // Draws the section again (reopening Settings at it when it was closed).
  redraw: () => Promise<void>;
}

export interface ConnectionCard<T> {
  id: string;
  // The card's name in a sentence, when its status cannot be read.
  name: string;
  // The card's status; read together with every other card's.
  read: () => Promise<T>;
  // The card, or null when it is not shown for this status.
  markup: (status: T) => SafeHtml | null;
  wire: (card: HTMLElement, status: T, ctx: SectionContext) => void;
}
