import { useEffect, useMemo, useRef } from "react";
import { openLink } from "../host";
import { buildSrcdoc, linkFromMessage, newNonce } from "./frame";

/**
 * The sandboxed frame of an HTML body. Each build is a new element (keyed by its nonce): changing
 * srcdoc on a live frame would add a session-history entry, and "Back" would step inside the frame.
 */
export function MessageFrame({ html, remoteAllowed }: { html: string; remoteAllowed: boolean }) {
  const frame = useRef<HTMLIFrameElement>(null);
  const { nonce, srcdoc } = useMemo(() => {
    const nonce = newNonce();
    return { nonce, srcdoc: buildSrcdoc(html, nonce, remoteAllowed) };
  }, [html, remoteAllowed]);
  useEffect(() => {
    const onMessage = (e: MessageEvent) => {
      const href = linkFromMessage(e, frame.current?.contentWindow);
      if (href !== null) openLink(href);
    };
    window.addEventListener("message", onMessage);
    return () => window.removeEventListener("message", onMessage);
  }, []);
  return <iframe key={nonce} ref={frame} className="message-frame" title="Message content" sandbox="allow-scripts" srcDoc={srcdoc} />;
}
