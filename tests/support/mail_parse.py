#!/usr/bin/python3
"""What Python's email package (policy.default) reads in a message, as JSON, for tests that
compare it with what the program meant to write.

    mail_parse.py FILE        (or "-" for standard input)

Importable: parse(raw: bytes) -> dict. The result holds:
  defects       every defect found, "part N: Name" (N counts parts in walk order from 0)
  headers       the top level's headers as [name, decoded value] in their order
  raw_headers   the same, undecoded, as the bytes carry them (folding removed)
  parts         per part in walk order: content_type, charset, filename, disposition,
                transfer_encoding, headers [[name, decoded value]], defects, and for a leaf
                "text" (decoded str) or "content_base64" (decoded bytes)
  longest_line  octets in the longest line, without its line end
  bare_cr       CRs not followed by LF
  bare_lf       LFs not preceded by CR
  eight_bit     octets above 0x7f
  size          octets in the message
"""

import base64
import email
import email.parser
import email.policy
import json
import sys


def _decoded_headers(part):
    return [[name, str(value)] for name, value in part.items()]


def _raw_headers(raw):
    head = email.parser.BytesHeaderParser(policy=email.policy.compat32).parsebytes(raw)
    out = []
    for name, value in head.items():
        out.append([name, "".join(str(value).replace("\r\n", "\n").split("\n"))])
    return out


def _line_facts(raw):
    longest = 0
    for line in raw.split(b"\n"):
        if line.endswith(b"\r"):
            line = line[:-1]
        longest = max(longest, len(line))
    crlf = raw.count(b"\r\n")
    bare_cr = raw.count(b"\r") - crlf
    bare_lf = raw.count(b"\n") - crlf
    eight_bit = len(raw) - len(raw.translate(None, bytes(range(0x80, 0x100))))
    return longest, bare_cr, bare_lf, eight_bit


def parse(raw):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    parts = []
    defects = []
    for index, part in enumerate(message.walk()):
        part_defects = [type(d).__name__ for d in part.defects]
        defects.extend("part %d: %s" % (index, d) for d in part_defects)
        entry = {
            "content_type": part.get_content_type(),
            "charset": part.get_content_charset(),
            "filename": part.get_filename(),
            "disposition": part.get_content_disposition(),
            "transfer_encoding": part.get("Content-Transfer-Encoding"),
            "headers": _decoded_headers(part),
            "defects": part_defects,
        }
        if not part.is_multipart():
            try:
                content = part.get_content()
            except (LookupError, ValueError, KeyError) as error:
                content = None
                entry["content_error"] = str(error)
                defects.append("part %d: content: %s" % (index, error))
            if isinstance(content, str):
                entry["text"] = content
            elif isinstance(content, bytes):
                entry["content_base64"] = base64.b64encode(content).decode("ascii")
            elif content is not None:
                entry["text"] = str(content)
        parts.append(entry)
    longest, bare_cr, bare_lf, eight_bit = _line_facts(raw)
    return {
        "defects": defects,
        "headers": _decoded_headers(message),
        "raw_headers": _raw_headers(raw),
        "parts": parts,
        "longest_line": longest,
        "bare_cr": bare_cr,
        "bare_lf": bare_lf,
        "eight_bit": eight_bit,
        "size": len(raw),
    }


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: mail_parse.py FILE|-\n")
        return 2
    raw = sys.stdin.buffer.read() if argv[1] == "-" else open(argv[1], "rb").read()
    json.dump(parse(raw), sys.stdout, ensure_ascii=False, indent=1)
    sys.stdout.write("\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
