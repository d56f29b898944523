import { describe, expect, it } from "vitest";
import { homeRelativePath, mailAddress, setHomeFolder } from "./text";

describe("a mailto: address shown in the link warning", () => {
  it.each([
    ["ann@example.com", "ann@example.com"],
    ["ann%40example.com", "ann@example.com"],
    ["J%C3%B6rg@example.com", "Jörg@example.com"],
    ["ann%E0%A4%A@example.com", "ann%E0%A4%A@example.com"],
    ["100%@example.com", "100%@example.com"],
    ["%C3", "%C3"],
  ])("%s reads as %s", (path, shown) => expect(mailAddress(path)).toBe(shown));
});

describe("a project's folder shown from the home folder", () => {
  it.each([
    ["/tmp/quenmoor-demonstration.Ab12/home", "/tmp/quenmoor-demonstration.Ab12/home/Quenmoor/Acme Contracts", "~/Quenmoor/Acme Contracts"],
    ["/home/ann/", "/home/ann/Quenmoor/Acme", "~/Quenmoor/Acme"],
    ["/home/ann", "/home/ann", "~"],
    // A sibling whose name starts with the home's is not inside it.
    ["/home/ann", "/home/anna/Quenmoor/Acme", "/home/anna/Quenmoor/Acme"],
    ["/home/ann", "/mnt/share/Acme", "/mnt/share/Acme"],
    ["C:\\Users\\ann", "C:\\Users\\ann\\Quenmoor\\Acme", "~\\Quenmoor\\Acme"],
    [null, "/home/ann/Quenmoor/Acme", "/home/ann/Quenmoor/Acme"],
    ["", "/home/ann/Quenmoor/Acme", "/home/ann/Quenmoor/Acme"],
    [42, "/home/ann/Quenmoor/Acme", "/home/ann/Quenmoor/Acme"],
  ])("with the home %s, %s reads as %s", (home, path, shown) => {
    setHomeFolder(home);
    try {
      expect(homeRelativePath(path)).toBe(shown);
    } finally {
      setHomeFolder(null);
    }
  });
});
