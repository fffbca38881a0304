#!/usr/bin/env python3
"""make_seeds.py OUT_DIR MAKE_PKI — seed corpora for the reader fuzzers.

Writes OUT_DIR/<fuzzer>_seeds/ for cert_file_fuzzer, subject_dn_fuzzer,
socks_reply_fuzzer, http_connect_fuzzer and p12_nest_fuzzer. The
certificates and PKCS#12 files come from the test PKI (made by MAKE_PKI in a
temporary directory) and from openssl req -subj with awkward subjects; the
proxy replies are written here. Each seed
starts with the option bytes its fuzzer reads (see the fuzzers' sources).
The inputs of earlier findings, kept in seeds/<fuzzer>/ beside this script,
join their fuzzer's seeds.
"""
import base64
import os
import shutil
import subprocess
import sys
import tempfile


def write(directory, name, data):
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def fresh(directory):
    shutil.rmtree(directory, ignore_errors=True)
    os.makedirs(directory)
    return directory


def der_of(pem_path):
    return subprocess.run(["openssl", "x509", "-in", pem_path, "-outform", "DER"], check=True,
                          stdout=subprocess.PIPE).stdout


def pem_of(der, line_end=b"\n", header=True):
    body = base64.b64encode(der)
    lines = [body[i:i + 64] for i in range(0, len(body), 64)]
    text = line_end.join(lines) + line_end
    if header:
        text = b"-----BEGIN CERTIFICATE-----" + line_end + text + b"-----END CERTIFICATE-----" + line_end
    return text


def tlv_at(data, at):
    """(tag, start of content, end of content) of the DER element at offset at."""
    tag = data[at]
    length = data[at + 1]
    at += 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, at, at + length


def subject_of(der):
    """The subject Name's DER from a certificate's DER."""
    _, cert_start, _ = tlv_at(der, 0)
    _, at, _ = tlv_at(der, cert_start)  # tbsCertificate's content
    fields = []
    while len(fields) < 6:
        tag, start, end = tlv_at(der, at)
        fields.append((at, end))
        at = end
    if der[fields[0][0]] != 0xA0:  # no version: the subject is one field earlier
        fields.insert(0, None)
    begin, end = fields[5]
    return der[begin:end]


# Subjects for openssl req -subj (with -utf8 -multivalue-rdn): quotes, commas,
# plus signs, blanks at the ends, control characters, non-ASCII text, many RDNs.
AWKWARD_SUBJECTS = [
    "/C=CN/O=Kelvor Test/OU=Unit+CN=Tester/emailAddress=tester@example.com",
    "/CN=Doe\\, John/O=\"Quoted\" Ltd/OU=a=b/L=<here>#1;2",
    "/CN= leading and trailing /O=comma, blank/OU=,/L=,,",
    "/CN=line\x01break\x1f\x7f/O=tab\there",
    "/CN=\u5f20\u4e09/O=\u00c4rger & S\u00f6hne/L=\u0420\u043e\u0441\u0441\u0438\u044f",
    "/" + "/".join("DC=d%d" % i for i in range(40)) + "/CN=deep",
    "/CN=a+CN=b+CN=c+O=d, e/OU=x+OU=y",
    "/serialNumber=12345/title=Dr./GN=Given/SN=Sur/initials=I./street=1 Road/postalCode=100000",
    "/UID=uid0/dnQualifier=q/description=\"\"/CN=\"",
]


def make_certificates(work, make_pki):
    subprocess.run(["bash", make_pki, work], check=True, stdout=subprocess.DEVNULL)
    certs = {}
    for name in ["ca", "client", "server", "selfsigned", "md5", "expired", "otherhost"]:
        certs[name] = der_of(os.path.join(work, name + ".pem"))
    key = os.path.join(work, "awkward.key")
    subprocess.run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for i, subject in enumerate(AWKWARD_SUBJECTS):
        out = os.path.join(work, "awkward%d.der" % i)
        made = subprocess.run(["openssl", "req", "-new", "-x509", "-utf8", "-multivalue-rdn", "-days", "1", "-key",
                               key, "-subj", subject, "-outform", "DER", "-out", out],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if made.returncode == 0:
            with open(out, "rb") as f:
                certs["awkward%d" % i] = f.read()
    with open(os.path.join(work, "server-chain.pem"), "rb") as f:
        chain = f.read()
    text_form = subprocess.run(["openssl", "x509", "-in", os.path.join(work, "ca.pem"), "-text"], check=True,
                               stdout=subprocess.PIPE).stdout
    return certs, chain, text_form


def cert_file_seeds(out, certs, chain, text_form):
    d = fresh(os.path.join(out, "cert_file_fuzzer_seeds"))
    for name in ["ca", "client", "awkward0", "awkward4"]:
        if name not in certs:
            continue
        der = certs[name]
        write(d, name + "-der", b"\x00" + der)
        write(d, name + "-der-pem-name", b"\x01" + der)
        write(d, name + "-pem", b"\x01" + pem_of(der))
        write(d, name + "-pem-der-name", b"\x00" + pem_of(der))
        write(d, name + "-pem-crlf", b"\x01" + pem_of(der, b"\r\n"))
        write(d, name + "-base64", b"\x01" + pem_of(der, header=False))
        write(d, name + "-base64-crlf", b"\x00" + pem_of(der, b"\r\n", header=False))
        write(d, name + "-base64-one-line", b"\x01" + base64.b64encode(der))
        for form in range(8):
            write(d, "%s-form%d" % (name, form), bytes([0x02 | form << 2 | (form & 3) << 5]) + der)
    write(d, "chain-pem", b"\x01" + chain)
    write(d, "text-before-pem", b"\x01" + text_form)
    write(d, "header-without-trailer", b"\x01-----BEGIN CERTIFICATE-----\nMIIB\n")
    write(d, "empty", b"\x01")


def subject_dn_seeds(out, certs):
    d = fresh(os.path.join(out, "subject_dn_fuzzer_seeds"))
    for name, der in sorted(certs.items()):
        write(d, name + "-cert", b"\x00\x10" + der)
        write(d, name + "-name", b"\x01\x00" + subject_of(der))
    # Described names: (new RDN + type, value type, value).
    described = [
        [(0x80, 0, b"Tester"), (0x83, 1, b"CN"), (0x07, 0, b"plus, comma")],
        [(0x80, 0, b"\xc3\x28 bad \xff\xfe"), (0x80, 4, b"\x00A\x00,\x00"), (0x80, 5, b"\x00\x00\x00\"")],
        [(0x80, 2, b"\x01\x02\x1f"), (0x80, 3, b" \"q\" "), (0x98, 0, b"unknown type"), (0x99, 0, b"")],
        [(0x80 | (i % 24), i % 16, (b"v,%d " % i) * (i % 4)) for i in range(60)],
        [(0x9a, 11, b"\x00in octets"), (0x9b, 12, b"\x05"), (0x9c, 13, b""), (0x9d, 14, b"\x02\x01\x01")],
    ]
    for i, records in enumerate(described):
        body = b"".join(bytes([head, tag, len(value)]) + value for head, tag, value in records)
        write(d, "described%d" % i, b"\x02\x03" + body)


def der_length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


# The type of the key's bag, pkcs8ShroudedKeyBag, right after the bag's header.
KEY_BAG_TYPE = bytes.fromhex("060b2a864886f70d010c0a0102")


def key_bag_overrun_der(p12):
    """openssl's DER form with the key bag's length (30 82 hi lo) rewritten
    as 84 7f ff ff ff, the file's outer length kept right."""
    at = p12.index(KEY_BAG_TYPE) - 3
    data = bytearray(p12[:at] + b"\x84\x7f\xff\xff\xff" + p12[at + 3:])
    outer = int.from_bytes(data[2:4], "big") + 2
    data[2:4] = outer.to_bytes(2, "big")
    return bytes(data)


def key_bag_overrun_ber(p12):
    """pk12util's form with the key bag's header rewritten as 30 82 ff ff."""
    at = p12.index(KEY_BAG_TYPE) - 2
    return p12[:at] + b"\xff\xff" + p12[at + 2:]


def small_chunks(p12, size, nested=False):
    """pk12util's form with its contents' one chunk (24 80 04 82 hi lo ...)
    cut into chunks of size bytes, so that values run across chunks; nested:
    the chunks inside one more constructed octet string."""
    at = p12.index(b"\x24\x80\x04\x82")
    length = int.from_bytes(p12[at + 4:at + 6], "big")
    content = p12[at + 6:at + 6 + length]
    chunks = b"".join(b"\x04" + der_length(len(content[i:i + size])) + content[i:i + size]
                      for i in range(0, len(content), size))
    if nested:
        chunks = b"\x24\x80" + chunks + b"\x00\x00"
    return p12[:at + 2] + chunks + p12[at + 6 + length:]


DATA_OID = bytes.fromhex("2a864886f70d010701")


def joined_nesting(depth):
    """Data contents in chunked octet strings, depth of them one inside the
    other, around a NULL: the check refuses more than four."""
    inner = b"\x05\x00"
    for _ in range(depth):
        inner = (b"\x30\x80\x06\x09" + DATA_OID + b"\xa0\x80\x24\x80\x04" + der_length(len(inner)) + inner +
                 b"\x00\x00" * 3)
    return inner


def p12_seeds(out, work):
    d = fresh(os.path.join(out, "p12_nest_fuzzer_seeds"))
    files = {}
    for name in ["client", "client-legacy", "client-nss", "ca-only", "key-only", "inter-client"]:
        with open(os.path.join(work, name + ".p12"), "rb") as f:
            files[name] = f.read()
        write(d, name, files[name])
    write(d, "key-bag-overrun-der", key_bag_overrun_der(files["client"]))
    write(d, "key-bag-overrun-ber", key_bag_overrun_ber(files["client-nss"]))
    write(d, "small-chunks", small_chunks(files["client-nss"], 100))
    write(d, "nested-chunks", small_chunks(files["client-nss"], 700, nested=True))
    write(d, "small-chunks-key-bag-overrun", small_chunks(key_bag_overrun_ber(files["client-nss"]), 37))
    for depth in (4, 5):
        write(d, "joined-%d-deep" % depth, joined_nesting(depth))


def socks_seeds(out):
    d = fresh(os.path.join(out, "socks_reply_fuzzer_seeds"))
    tunnel = b"tunnel bytes"
    bound4 = b"\x7f\x00\x00\x01\x04\x38"
    seeds = {
        "socks4-granted": b"\x00" + b"\x00\x5a" + bound4 + tunnel,
        "socks4-refused": b"\x00" + b"\x00\x5b" + bound4,
        "socks4-short": b"\x08" + b"\x00\x5a\x00",
        "socks4-pieces": b"\x20\x00\x02" + b"\x00\x5a" + bound4 + tunnel,
        "socks5-none": b"\x01" + b"\x05\x00" + b"\x05\x00\x00\x01" + bound4 + tunnel,
        "socks5-need-login": b"\x01" + b"\x05\x02",
        "socks5-login": b"\x03" + b"\x05\x02" + b"\x01\x00" + b"\x05\x00\x00\x01" + bound4 + tunnel,
        "socks5-login-refused": b"\x03" + b"\x05\x02" + b"\x01\x01",
        "socks5-login-empty-password": b"\x07" + b"\x05\x02" + b"\x01\x00" + b"\x05\x00\x00\x01" + bound4,
        "socks5-no-login-offered": b"\x03" + b"\x05\x00" + b"\x05\x00" + b"\x05\x00\x00\x01" + bound4 + tunnel,
        "socks5-name": b"\x01" + b"\x05\x00" + b"\x05\x00\x00\x03\x09localhost\x04\x38" + tunnel,
        "socks5-ipv6": b"\x01" + b"\x05\x00" + b"\x05\x00\x00\x04" + bytes(15) + b"\x01\x04\x38" + tunnel,
        "socks5-refused": b"\x01" + b"\x05\x00" + b"\x05\x05\x00\x01" + bound4,
        "socks5-bad-type": b"\x01" + b"\x05\x00" + b"\x05\x00\x00\x07" + bound4,
        "socks5-pieces": b"\x31\x00\x01\x02" + b"\x05\x00" + b"\x05\x00\x00\x03\x09localhost\x04\x38" + tunnel,
        "socks5-timeout": b"\x09" + b"\x05\x00\x05",
    }
    for name, data in seeds.items():
        write(d, name, data)


def http_seeds(out):
    d = fresh(os.path.join(out, "http_connect_fuzzer_seeds"))
    tunnel = b"\x16\x03\x01 tunnel"
    seeds = {
        "ok": b"\x00" + b"HTTP/1.0 200 Connection established\r\n\r\n" + tunnel,
        "ok-headers": b"\x00" + b"HTTP/1.1 200 OK\r\nProxy-Agent: test\r\nVia: 1.1 proxy\r\n\r\n" + tunnel,
        "ok-pieces": b"\x30\x00\x01\x02" + b"HTTP/1.0 200 OK\r\nX: y\r\n\r\n" + tunnel,
        "split-blank-line": b"\x10\x11" + b"HTTP/1.0 200 OK\r\n\r\n" + tunnel,
        "auth-required": b"\x00" + b"HTTP/1.0 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic\r\n\r\n",
        "lower-case": b"\x00" + b"http/1.0 200 OK\r\n\r\n",
        "other-version": b"\x00" + b"HTTP/2.0 200 OK\r\n\r\n",
        "no-space": b"\x00" + b"HTTP/1.0-200\r\n\r\n",
        "long-status-line": b"\x00" + b"HTTP/1.0 200 " + b"x" * 300 + b"\r\n\r\n",
        "status-line-253": b"\x00" + b"HTTP/1.0 200 " + b"x" * 240 + b"\r\n\r\n" + tunnel,
        "lone-line-feeds": b"\x00" + b"HTTP/1.0 200 OK\n\n\r\n\r\r\n\r\n" + tunnel,
        "closed-early": b"\x00" + b"HTTP/1.0 200 OK\r\n",
        "timeout": b"\x08" + b"HTTP/1.0 200",
        "near-the-cap": b"\x02" + b"\x03" + b"HTTP/1.0 200 OK\r\n" + b"\r\n" + tunnel,
        "over-the-cap": b"\x22\xfa\xfa" + b"\x07" + b"HTTP/1.0 200 OK\r\nLast: x\r\n" + b"y" * 300 + b"\r\n\r\n",
    }
    for name, data in seeds.items():
        write(d, name, data)


def kept_findings(out):
    kept = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
    for fuzzer in sorted(os.listdir(kept)) if os.path.isdir(kept) else []:
        target = os.path.join(out, fuzzer + "_seeds")
        os.makedirs(target, exist_ok=True)
        for name in sorted(os.listdir(os.path.join(kept, fuzzer))):
            shutil.copyfile(os.path.join(kept, fuzzer, name), os.path.join(target, "finding-" + name))


def main():
    out, make_pki = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="kv-fuzz-seeds-")
    try:
        certs, chain, text_form = make_certificates(work, make_pki)
        cert_file_seeds(out, certs, chain, text_form)
        subject_dn_seeds(out, certs)
        p12_seeds(out, work)
        socks_seeds(out)
        http_seeds(out)
        kept_findings(out)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
