import { Fragment, memo, type MouseEvent, type ReactNode } from "react";
import type { Definition, Nodes, Parents, RootContent } from "mdast";
import { fromMarkdown } from "mdast-util-from-markdown";
import { normalizeUri } from "micromark-util-sanitize-uri";

// Task descriptions come from the task server and from e-mails: plain CommonMark rendered as React
// elements (never as HTML text), raw HTML dropped, and addresses limited to relative ones and
// http, https, irc, ircs, mailto and xmpp after character references are decoded. The syntax tree
// is drawn here directly: the general tree-to-elements libraries weigh more than the parser, and
// every page load pays for them.

const OPENABLE = /^(https?|mailto):/i;
const SAFE_SCHEME = /^(https?|ircs?|mailto|xmpp)$/i;

/** The address itself when it is relative or has an allowed scheme; otherwise "". */
export function safeUrl(url: string): string {
  const colon = url.indexOf(":");
  if (colon === -1) return url;
  // A colon after the first "/", "?" or "#" is part of a relative address.
  for (const mark of ["/", "?", "#"]) {
    const at = url.indexOf(mark);
    if (at !== -1 && at < colon) return url;
  }
  return SAFE_SCHEME.test(url.slice(0, colon)) ? url : "";
}

interface Props {
  text: string;
  /** Opens an address with the desktop's handler. */
  open?: (url: string) => Promise<void>;
}

interface Context {
  definitions: Map<string, Definition>;
  open: Props["open"];
}

function Link({ href, open, children }: { href: string; open: Props["open"]; children: ReactNode }) {
  const click = (e: MouseEvent) => {
    // The page itself never navigates; only web and mail addresses go to the desktop.
    e.preventDefault();
    if (href && OPENABLE.test(href) && open) open(href).catch((err) => console.error("open link failed", err));
  };
  return (
    // An emptied address still shows as a link, one that does nothing.
    <a href={href || undefined} role={href ? undefined : "link"} tabIndex={href ? undefined : 0} onClick={click}>
      {children}
    </a>
  );
}

function Image({ alt }: { alt: string | null | undefined }) {
  return <span className="muted md-image">[image: {alt ? alt : "no description"}]</span>;
}

/** Spaces and tabs around line endings are not shown. */
function trimLines(text: string): string {
  return text.replace(/[ \t]*(\r?\n|\r)[ \t]*/g, "$1");
}

function collectDefinitions(node: Nodes, into: Map<string, Definition>): void {
  if (node.type === "definition") {
    // The first definition of a label counts.
    if (!into.has(node.identifier)) into.set(node.identifier, node);
    return;
  }
  if ("children" in node) for (const child of node.children) collectDefinitions(child, into);
}

function isLooseItem(item: RootContent): boolean {
  return item.type === "listItem" && (item.spread ?? item.children.length > 1);
}

/** Block children one per line; a loose block also opens and closes with a line break. */
function lines(nodes: ReactNode[], loose: boolean): ReactNode[] {
  const out: ReactNode[] = loose ? ["\n"] : [];
  nodes.forEach((node, i) => {
    if (i > 0) out.push("\n");
    out.push(node);
  });
  if (loose && nodes.length > 0) out.push("\n");
  return out;
}

// Children that draw nothing (definitions) take no line; raw HTML is dropped but keeps its line.
function blocks(parent: Parents, ctx: Context): ReactNode[] {
  return parent.children.filter((c) => c.type !== "definition").map((c, i) => draw(c, ctx, i));
}

function inline(parent: Parents, ctx: Context): ReactNode[] {
  return parent.children.map((c, i) => draw(c, ctx, i));
}

function listItem(item: Parents, ctx: Context, loose: boolean, key: number): ReactNode {
  const children = item.children;
  const out: ReactNode[] = [];
  children.forEach((child, i) => {
    const paragraph = child.type === "paragraph";
    if (loose || i !== 0 || !paragraph) out.push("\n");
    // In a tight list a paragraph is only its text.
    out.push(paragraph && !loose ? <Fragment key={i}>{inline(child, ctx)}</Fragment> : draw(child, ctx, i));
  });
  const tail = children[children.length - 1];
  if (tail && (loose || tail.type !== "paragraph")) out.push("\n");
  return <li key={key}>{out}</li>;
}

function draw(node: RootContent, ctx: Context, key: number): ReactNode {
  switch (node.type) {
    case "paragraph":
      return <p key={key}>{inline(node, ctx)}</p>;
    case "heading": {
      const Tag = `h${node.depth}` as const;
      return <Tag key={key}>{inline(node, ctx)}</Tag>;
    }
    case "thematicBreak":
      return <hr key={key} />;
    case "blockquote":
      return <blockquote key={key}>{lines(blocks(node, ctx), true)}</blockquote>;
    case "list": {
      const loose = Boolean(node.spread) || node.children.some(isLooseItem);
      const items = lines(
        node.children.map((item, i) => listItem(item, ctx, loose, i)),
        true,
      );
      if (!node.ordered) return <ul key={key}>{items}</ul>;
      const start = typeof node.start === "number" && node.start !== 1 ? node.start : undefined;
      return (
        <ol key={key} start={start}>
          {items}
        </ol>
      );
    }
    case "listItem":
      return listItem(node, ctx, isLooseItem(node), key);
    case "code": {
      const lang = node.lang ? /^[^ \t]+(?=[ \t]|$)/.exec(node.lang)?.[0] : undefined;
      return (
        <pre key={key}>
          <code className={lang ? `language-${lang}` : undefined}>{node.value ? `${node.value}\n` : ""}</code>
        </pre>
      );
    }
    case "html":
      return null;
    case "text":
      return trimLines(node.value);
    case "emphasis":
      return <em key={key}>{inline(node, ctx)}</em>;
    case "strong":
      return <strong key={key}>{inline(node, ctx)}</strong>;
    case "inlineCode":
      return <code key={key}>{node.value.replace(/\r?\n|\r/g, " ")}</code>;
    case "break":
      return (
        <Fragment key={key}>
          <br />
          {"\n"}
        </Fragment>
      );
    case "link":
      return (
        <Link key={key} href={safeUrl(normalizeUri(node.url))} open={ctx.open}>
          {inline(node, ctx)}
        </Link>
      );
    case "linkReference": {
      const definition = ctx.definitions.get(node.identifier);
      const href = definition ? safeUrl(normalizeUri(definition.url)) : "";
      return (
        <Link key={key} href={href} open={ctx.open}>
          {inline(node, ctx)}
        </Link>
      );
    }
    case "image":
    case "imageReference":
      return <Image key={key} alt={node.alt} />;
    default:
      // Only CommonMark is parsed; nothing else reaches here.
      return "children" in node ? <Fragment key={key}>{inline(node, ctx)}</Fragment> : null;
  }
}

export const Markdown = memo(function Markdown({ text, open }: Props) {
  const root = fromMarkdown(text);
  const definitions = new Map<string, Definition>();
  collectDefinitions(root, definitions);
  return <div className="markdown">{lines(blocks(root, { definitions, open }), false)}</div>;
});
