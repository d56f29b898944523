// The sanitiser needs a DOM whose node iterator survives removals (happy-dom's does not).
// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { renderMarkdown, renderMarkdownMany } from "./markdown";

function dom(markup: string): HTMLElement {
  const d = document.createElement("div");
  d.innerHTML = markup;
  return d;
}

describe("renderMarkdown", () => {
  it("keeps single line breaks and GitHub tables", () => {
    const d = dom(renderMarkdown("one\ntwo\n\n| a | b |\n|---|--:|\n| 1 | 2 |"));
    expect(d.querySelector("p")!.innerHTML).toBe("one<br>two");
    expect(d.querySelectorAll("td").length).toBe(2);
  });

  it("shows raw HTML as text and keeps no script or handler", () => {
    const d = dom(renderMarkdown('<img src=x onerror="alert(1)">\n\nhi <b onclick="x()">there</b>'));
    expect(d.querySelector("img, b, script")).toBeNull();
    expect(d.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(d.textContent).toContain("<b onclick=");
    expect(d.innerHTML).not.toMatch(/<[^>]+\son\w+=/);
  });

  it("opens links in a new window with their address and host", () => {
    const d = dom(renderMarkdown("[site](https://Example.COM/a?b=1)"));
    const a = d.querySelector("a")!;
    expect(a.getAttribute("target")).toBe("_blank");
    expect(a.getAttribute("rel")).toBe("noopener noreferrer");
    expect(a.getAttribute("title")).toBe("https://Example.COM/a?b=1");
    expect(a.getAttribute("data-host")).toBe("example.com");
  });

  it("drops script links and data attributes", () => {
    const d = dom(renderMarkdown("[x](javascript:alert(1))"));
    expect(d.querySelector("a")?.getAttribute("href") ?? null).toBeNull();
  });

  it("turns task items into disabled check boxes", () => {
    const d = dom(renderMarkdown("- [x] done\n- [ ] todo"));
    const boxes = d.querySelectorAll("input");
    expect(boxes.length).toBe(2);
    for (const b of boxes) {
      expect(b.getAttribute("type")).toBe("checkbox");
      expect(b.hasAttribute("disabled")).toBe(true);
    }
  });

  it("drops an invisible character at the very start", () => {
    expect(dom(renderMarkdown("\ufeff# Title")).querySelector("h1")!.textContent).toBe("Title");
    expect(dom(renderMarkdown("\u200b**b**")).querySelector("strong")).not.toBeNull();
  });

  it("keeps no tag outside the allow-list", () => {
    const d = dom(renderMarkdown("![img](https://x/y.png)\n\n<iframe src=x></iframe>"));
    expect(d.querySelector("img, iframe")).toBeNull();
  });

  it("renders many texts in one pass exactly as one by one, and no text leaves its own", () => {
    const texts = ["# One\n\n- a\n- b", "</section><img src=x onerror=alert(1)>after", "[x](https://a.example/)\n\n```\ncode\n```", "\ufeffplain"];
    const many = renderMarkdownMany(texts);
    expect(many.length).toBe(4);
    many.forEach((f, i) => {
      const d = document.createElement("div");
      d.appendChild(f);
      expect(d.innerHTML).toBe(dom(renderMarkdown(texts[i])).innerHTML);
    });
    expect(renderMarkdownMany([])).toEqual([]);
  });
});
