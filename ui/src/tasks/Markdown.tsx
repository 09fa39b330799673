import { memo, type MouseEvent } from "react";
import ReactMarkdown, { defaultUrlTransform, type Components } from "react-markdown";

// Task descriptions come from the task server and from e-mails: plain CommonMark rendered as React
// elements (never as HTML text), raw HTML dropped, and addresses limited to relative ones and
// http, https, irc, ircs, mailto and xmpp after character references are decoded.

const OPENABLE = /^(https?|mailto):/i;

interface Props {
  text: string;
  /** Opens an address with the desktop's handler. */
  open?: (url: string) => Promise<void>;
}

function components(open: Props["open"]): Components {
  return {
    a({ href, children }) {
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
    },
    img({ alt }) {
      return <span className="muted md-image">[image: {alt ? alt : "no description"}]</span>;
    },
  };
}

export const Markdown = memo(function Markdown({ text, open }: Props) {
  return (
    <div className="markdown">
      <ReactMarkdown skipHtml urlTransform={defaultUrlTransform} components={components(open)}>
        {text}
      </ReactMarkdown>
    </div>
  );
});
