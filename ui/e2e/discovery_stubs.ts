// HTTPS stand-ins for the discovery services: a DNS-over-HTTPS resolver, the domains' autoconfig
// files and the ISP database, all on one loopback port behind a certificate authority made for
// the run. The command host reaches them through connect_to and trusts the authority through
// SSL_CERT_FILE, so its TLS checks stay on.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";

const RESOLVER = "dns.test";
const ISPDB = "ispdb.test";

export interface StubOptions {
  /** domain → autoconfig document served at autoconfig.{domain}. */
  autoconfig?: Record<string, string>;
  /** Domains the certificate must name besides the services'. */
  domains: string[];
}

export interface DiscoveryStubs {
  /** For the command host's --endpoints. */
  endpoints: Record<string, unknown>;
  /** The authority, to add to the host's SSL_CERT_FILE. */
  caPem: string;
  close(): Promise<void>;
}

function makeCertificates(dir: string, names: string[]): { key: string; cert: string; ca: string } {
  const openssl = (...args: string[]) => execFileSync("openssl", args, { cwd: dir, stdio: "pipe" });
  const ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"];
  openssl("req", "-x509", ...ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "1", "-subj", "/CN=Quillmere e2e CA",
    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign");
  openssl("req", ...ec, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=discovery stubs");
  writeFileSync(
    join(dir, "leaf.ext"),
    `subjectAltName=${names.map((n) => `DNS:${n}`).join(",")}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`,
  );
  openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "leaf.pem",
    "-days", "1", "-extfile", "leaf.ext");
  const read = (f: string) => readFileSync(join(dir, f), "utf8");
  return { key: read("leaf.key"), cert: read("leaf.pem"), ca: read("ca.pem") };
}

export async function startDiscoveryStubs(options: StubOptions): Promise<DiscoveryStubs> {
  const dir = mkdtempSync(join(tmpdir(), "qm-stubs-"));
  const names = [RESOLVER, ISPDB, ...options.domains.flatMap((d) => [d, `autoconfig.${d}`])];
  const { key, cert, ca } = makeCertificates(dir, names);
  const server: Server = createServer({ key, cert }, (req, res) => {
    const host = (req.headers.host ?? "").replace(/:\d+$/, "");
    const url = new URL(req.url ?? "/", `https://${host}`);
    if (host === RESOLVER && url.pathname === "/dns-query") {
      // No mail exchanger for any name.
      res.writeHead(200, { "Content-Type": "application/dns-json" });
      res.end(JSON.stringify({ Status: 0, Answer: [] }));
      return;
    }
    const document = host.startsWith("autoconfig.") && url.pathname === "/mail/config-v1.1.xml"
      ? options.autoconfig?.[host.slice("autoconfig.".length)]
      : undefined;
    if (document !== undefined) {
      res.writeHead(200, { "Content-Type": "text/xml" });
      res.end(document);
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise<void>((r) => server.listen(0, "127.0.0.1", r));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no port");
  return {
    endpoints: {
      doh_url: `https://${RESOLVER}/dns-query`,
      ispdb_base_url: `https://${ISPDB}/v1.1/`,
      // Every host and port of the discovery requests goes to the stub.
      connect_to: [`::127.0.0.1:${address.port}`],
    },
    caPem: ca,
    close: () =>
      new Promise((r) =>
        server.close(() => {
          rmSync(dir, { recursive: true, force: true });
          r();
        }),
      ),
  };
}

/** An autoconfig document with one IMAP and one SMTP server over implicit TLS. */
export function autoconfigDocument(domain: string, imap: [string, number], smtp: [string, number]): string {
  const server = (element: string, type: string, [host, port]: [string, number]) =>
    `<${element} type="${type}"><hostname>${host}</hostname><port>${port}</port><socketType>SSL</socketType>` +
    `<username>%EMAILADDRESS%</username><authentication>password-cleartext</authentication></${element}>`;
  return (
    `<?xml version="1.0" encoding="UTF-8"?><clientConfig version="1.1"><emailProvider id="${domain}">` +
    `<domain>${domain}</domain>${server("incomingServer", "imap", imap)}${server("outgoingServer", "smtp", smtp)}` +
    `</emailProvider></clientConfig>`
  );
}
