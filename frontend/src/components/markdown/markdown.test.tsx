import { cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { Markdown } from "./markdown";

afterEach(cleanup);

/** Renders markdown and waits for the lazily loaded renderer to draw it. */
async function draw(text: string, streaming = false) {
  const { container } = render(<Markdown streaming={streaming}>{text}</Markdown>);
  await waitFor(() => expect(container.querySelector("[data-streamdown], .katex, div > p, [data-slot]")).not.toBeNull(), {
    timeout: 5000,
  });
  return container;
}

describe("markdown from the model is shown, never obeyed", () => {
  it.each([
    ["a script", "Hi <script>window.pwned = 1</script> there", "script"],
    ["an image with a handler", 'Look: <img src="x" onerror="window.pwned = 1">', "img"],
    ["a block of HTML", '<div style="position:fixed;inset:0">overlay</div>', "div[style]"],
    ["an iframe", '<iframe src="https://evil.example"></iframe>', "iframe"],
    ["HTML in a list item", '- first\n- <button onclick="window.pwned = 1">go</button>', "button"],
    ["HTML in a quote", '> <form action="https://evil.example"><input name="k"></form>', "form"],
    ["HTML in a table cell", '| a |\n|---|\n| <a href="javascript:alert(1)">x</a> |', "a"],
  ])("%s appears as its text", async (_, text, selector) => {
    const c = await draw(text);
    expect(c.querySelector(selector)).toBeNull();
    expect(c.textContent).toContain(text.match(/<\w+/)![0]);
  });

  it.each([
    ["javascript:", "[press](javascript:alert(1))"],
    ["data:", "[press](data:text/html,<b>x</b>)"],
    ["a page of ours", "[press](#/settings)"],
  ])("a %s link is text, not a link", async (_, text) => {
    const c = await draw(text);
    expect(c.querySelector("a")).toBeNull();
    expect(c.textContent).toContain("press");
  });

  it.each([
    ["a web link", "[docs](https://example.com/docs)", "https://example.com/docs"],
    ["an autolink", "see https://example.com/x for more", "https://example.com/x"],
    ["a mail link", "[mail](mailto:ops@example.com)", "mailto:ops@example.com"],
  ])("%s opens outside, without telling where it came from", async (_, text, href) => {
    const a = (await draw(text)).querySelector("a")!;
    expect(a.getAttribute("href")).toBe(href);
    expect(a.getAttribute("target")).toBe("_blank");
    expect(a.getAttribute("rel")).toBe("noopener noreferrer");
  });

  it("an image is not loaded: its server would learn that, and when, the answer was read", async () => {
    const c = await draw("![status](https://tracker.example/p.png?d=secret) and ![dot](data:image/png;base64,iVBORw0KGgo=)");
    expect(c.querySelectorAll("img")).toHaveLength(0);
    expect(c.textContent).toContain("Image not loaded: status");
    expect(c.querySelector("a")?.getAttribute("href")).toBe("https://tracker.example/p.png?d=secret");
  });
});

describe("markdown", () => {
  it("keeps single dollars as text and draws math only between double ones", async () => {
    const c = await draw("Run `echo $HOME`, then cost is $5 and $6.\n\n$$x^2$$");
    expect(c.textContent).toContain("cost is $5 and $6.");
    expect(c.querySelectorAll(".katex")).toHaveLength(1);
  });

  it("draws tables, strike-through and autolinks", async () => {
    const c = await draw("| Host | Load |\n|---|---|\n| web-1 | 0.4 |\n\n~~old~~ new www.example.com");
    expect([...c.querySelectorAll("th")].map((t) => t.textContent)).toEqual(["Host", "Load"]);
    expect(c.querySelector("del")?.textContent).toBe("old");
    expect(c.querySelector("a")?.getAttribute("href")).toBe("http://www.example.com/");
  });

  it("shows open constructs as closed while streaming", async () => {
    const c = await draw("The service is **degra", true);
    await waitFor(() => expect(c.textContent).toBe("The service is degra"));
    expect(c.textContent).not.toContain("*");
  });

  it.each([
    ["closing after CJK punctuation", "**重要。**です", "重要。"],
    ["closing after a full-width bracket", "**【注意】**を読む", "【注意】"],
  ])("emphasis next to CJK text: %s", async (_, text, strong) => {
    const c = await draw(text);
    await waitFor(() => expect(c.querySelector("strong, [data-streamdown=strong]")?.textContent).toBe(strong));
  });

  it("labels a fenced block with its language, or text when it is not one we highlight", async () => {
    const c = await draw("```yml\nreplicas: 3\n```\n\n```brainfuck\n+[-]\n```\n\n```\nplain\n```");
    await waitFor(() => expect(c.querySelectorAll("[data-slot=code-language]")).toHaveLength(3));
    expect([...c.querySelectorAll("[data-slot=code-language]")].map((e) => e.textContent)).toEqual(["yml", "text", "text"]);
    expect(c.querySelector("[data-slot=code-block] pre")?.textContent).toBe("replicas: 3");
  });

  it("a long answer drawn in sections while it streams ends with every block once, in order", async () => {
    const host = (i: number) => `## Host ${i}\n\nhost-${i} is **up**.\n\n- disk ${i}%\n- load 0.${i}\n\n`;
    const text = (n: number) => Array.from({ length: n }, (_, i) => host(i + 1)).join("");
    const headings = (c: Element) => [...c.querySelectorAll("h2")].map((h) => h.textContent);
    const { container, rerender } = render(<Markdown streaming>{text(20)}</Markdown>);
    await waitFor(() => expect(headings(container)).toHaveLength(20), { timeout: 5000 });
    const first = container.querySelector("h2");
    rerender(<Markdown streaming>{text(45) + "## Host 46\n\nhost-46 is do"}</Markdown>);
    await waitFor(() => expect(headings(container)).toHaveLength(46), { timeout: 5000 });
    // A section's class stays as it was drawn while the answer grows and ends: a change would
    // style the whole section again.
    const sections = [...container.firstElementChild!.children].map((s) => [s, s.className] as const);
    rerender(<Markdown>{text(60)}</Markdown>);
    await waitFor(() => expect(headings(container)).toHaveLength(60), { timeout: 5000 });
    expect(headings(container)).toEqual(Array.from({ length: 60 }, (_, i) => `Host ${i + 1}`));
    // What was drawn first is still there, not drawn again.
    expect(container.querySelector("h2")).toBe(first);
    expect(container.firstElementChild!.children.length).toBeGreaterThan(1);
    for (const [section, className] of sections) expect(section.className).toBe(className);
    const fresh = await draw(text(60));
    expect(container.textContent).toBe(fresh.textContent);
  });
});

