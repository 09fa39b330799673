/** @vitest-environment jsdom */
import { cleanup, fireEvent, render } from "@testing-library/react";
import { renderToStaticMarkup } from "react-dom/server";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Markdown } from "../../src/tasks/Markdown";

afterEach(cleanup);

const html = (text: string) => renderToStaticMarkup(<Markdown text={text} />);
const hrefOf = (text: string) => {
  const { container } = render(<Markdown text={text} />);
  const a = container.querySelector("a");
  cleanup();
  return a?.getAttribute("href") ?? "";
};

describe("Markdown of a task description", () => {
  it.each([
    ["<script>window.canary = 1</script>"],
    ['<img src="x" onerror="window.canary = 1">'],
    ['<svg onload="window.canary = 1"><circle/></svg>'],
    ['text <b onclick="x()">bold</b> <iframe src="https://e.example"></iframe>'],
  ])("drops raw HTML: %s", (text) => {
    const out = html(text);
    expect(out).not.toMatch(/<(script|img|iframe|svg|b)\b/i);
    expect(out).not.toMatch(/\son\w+=/i);
  });

  it.each([
    ["[x](javascript:alert(1))"],
    ["[x](JaVaScRiPt:alert(1))"],
    ["[x](&#106;avascript:alert(1))"],
    ["[x](javascript&colon;alert(1))"],
    ["[x](%6Aavascript:alert(1))"],
    ["[x](data:text/html;base64,PHNjcmlwdD4=)"],
    ["[x](vbscript:msgbox(1))"],
    ["[x](file:///etc/passwd)"],
    ["<javascript:alert(1)>"],
    ["[x][r]\n\n[r]: javascript:alert(1)"],
  ])("empties the address of %s", (text) => expect(hrefOf(text)).toBe(""));

  it.each([
    ["[x](docs/a.md)", "docs/a.md"],
    ["[x](/path?q=1#f)", "/path?q=1#f"],
    ["[x](https://e.example/a)", "https://e.example/a"],
    ["[x](mailto:jo@e.example)", "mailto:jo@e.example"],
    ["[x](irc://irc.e.example/room)", "irc://irc.e.example/room"],
    ["[x](ircs://irc.e.example/room)", "ircs://irc.e.example/room"],
    ["[x](xmpp:jo@e.example)", "xmpp:jo@e.example"],
    ["<https://e.example>", "https://e.example"],
  ])("keeps the address of %s", (text, href) => expect(hrefOf(text)).toBe(href));

  it.each([
    ["![diagram](https://e.example/d.png)", "[image: diagram]"],
    ["![](https://e.example/d.png)", "[image: no description]"],
  ])("shows %s as text", (text, shown) => {
    const out = html(text);
    expect(out).not.toContain("<img");
    expect(out).toContain(shown);
  });

  it.each([
    ["# A *b*\n\nSub\n---", "<h1>A <em>b</em></h1>\n<h2>Sub</h2>"],
    ["- a\n- b", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>"],
    ["- a\n\n- b", "<ul>\n<li>\n<p>a</p>\n</li>\n<li>\n<p>b</p>\n</li>\n</ul>"],
    ["- a\n  - b", "<ul>\n<li>a\n<ul>\n<li>b</li>\n</ul>\n</li>\n</ul>"],
    ["3. c\n4. d", '<ol start="3">\n<li>c</li>\n<li>d</li>\n</ol>'],
    ["```js x\n1 < 2\n```", '<pre><code class="language-js">1 &lt; 2\n</code></pre>'],
    ["> q\n>\n> > n", "<blockquote>\n<p>q</p>\n<blockquote>\n<p>n</p>\n</blockquote>\n</blockquote>"],
    ["**s** `c`  \nnext\\\nlast", "<p><strong>s</strong> <code>c</code><br/>\nnext<br/>\nlast</p>"],
    ["***", "<hr/>"],
    ["[a][X] [b][y]\n\n[x]: /one\n[X]: /two\n[y]: /three", '<p><a href="/one">a</a> <a href="/three">b</a></p>'],
    ["a <b>bold</b> c\n\n<div>\nx\n</div>\n\nd", "<p>a bold c</p>\n\n<p>d</p>"],
    ["[s](https://e.example/a b) [t](<https://e.example/ä>)", '<p>[s](https://e.example/a b) <a href="https://e.example/%C3%A4">t</a></p>'],
  ])("draws %j", (text, markup) => expect(html(text)).toBe(`<div class="markdown">${markup}</div>`));

  it("has no extensions: tables, strike-through and bare addresses stay text", () => {
    const out = html("| a | b |\n|---|---|\n| 1 | 2 |\n\n~~gone~~ www.e.example https://e.example");
    expect(out).not.toMatch(/<(table|del|a)\b/);
    expect(out).toContain("~~gone~~");
  });

  it("prevents every click; only http, https and mailto go to the opener", () => {
    const open = vi.fn(async () => undefined);
    const { container } = render(
      <Markdown
        open={open}
        text={"[a](https://e.example) [b](MAILTO:jo@e.example) [c](xmpp:jo@e.example) [d](rel/x) [e](javascript:x)"}
      />,
    );
    const links = Array.from(container.querySelectorAll("a"));
    expect(links).toHaveLength(5);
    for (const a of links) expect(fireEvent.click(a)).toBe(false);
    expect(open.mock.calls).toEqual([["https://e.example"], ["MAILTO:jo@e.example"]]);
  });

  it("logs a failing opener", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { container } = render(<Markdown open={() => Promise.reject(new Error("no"))} text="[a](https://e.example)" />);
    fireEvent.click(container.querySelector("a")!);
    await vi.waitFor(() => expect(error).toHaveBeenCalledWith("open link failed", expect.any(Error)));
    error.mockRestore();
  });
});
