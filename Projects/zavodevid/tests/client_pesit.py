#!/usr/bin/env python3
"""PeSIT E caller for the server tests, written from the PeSIT standard
(version E, with its 24-byte EBCDIC pre-connection): it plays the calling
side of every FPDU as its scenario says and prints what the server answers.

  client_pesit.py <port> <scenario file>

Plain TCP carries each message in a block (2 bytes of length, big-endian,
then the bytes); TLS carries the stream as it is. Scenario (JSON):

  tls        {"ca": file, "cert": file, "key": file, "version": "TLSv1"}
             (absent: plain TCP; cert/key: a client certificate)
  hote       address called (127.0.0.1); source: local address called from
  avant_octets  seconds waited after the connect, before any byte
  avant_pre  seconds waited before the pre-connection (after the handshake)
  pre        [protocol, requester, password] (8 characters each, padded)
  pre_brut   hex bytes sent instead of the pre-connection message
  delai      seconds an answer is awaited (10)
  controle   check bytes after each FPDU from the CONNECT on: 0 none,
             1 mod-255 checksum, 2 CRC-16
  rcvbuf     receive buffer size set before the connect (a slow reader)
  etapes     list of steps:
             {"code": FPDU code, "dest": n, "src": n, "pis": [[num, hex], ...],
              "pgi": {"num": [pis...]} grouped PIs appended,
              "donnees": hex (the body after the header, for the data FPDUs),
              "brut": hex (the FPDU bytes as they are, check bytes added),
              "faux": 1 (spoil the check bytes),
              "morceaux": n (written in pieces of n bytes),
              "repete": n (written n times without reading, no answer
              awaited; "jusqua": file stops it once the file exists),
              "attend": 0 (no answer awaited; default 1)}
             {"lire": 1} (one more answer awaited)
             {"recoit": file} (FPDUs read until DTF.END or ABORT, the data
              of the data FPDUs appended to the file, not printed; that
              last FPDU, then "RECU <bytes in the file>"; with "max": n,
              reading stops once the file holds n bytes or more)
             {"pause": s, "jusqua": file} (nothing read for s seconds, or
              until the file exists)
             {"octets": hex} (bytes written as they are, outside any block)
             {"marque": file} (the file is created: the test knows the
              scenario got there)
             {"vide": s} (everything read and dropped until the server
              closes: "VIDE ferme", or "VIDE ouverte" after s seconds)

Output, one line each: "PRE <answer>" for the pre-connection answer;
"FPDU <code hex> dest=<n> src=<n> ctl=<1 good|0 bad> <num>=<hex> ..." per
FPDU received, its PIs in wire order ("donnees=<hex>" for a data FPDU); "FIN <ferme|ouverte|attente>" when
the server closed, kept the connection, or did not answer in time;
"ERREUR <text>" when TLS failed.
"""
import binascii
import json
import os
import socket
import ssl
import sys
import time


def somme(d):
    s1 = s2 = 0
    for b in d:
        s1 = (s1 + b) % 255
        s2 = (s2 + s1) % 255
    return s1, s2


def octets_controle(d, mode):
    if mode == 1:
        s1, s2 = somme(d)
        return bytes([(-(s1 + s2)) % 255, s2])
    if mode == 2:
        return binascii.crc_hqx(d, 0).to_bytes(2, "big")
    return b""


def controle_juste(d, c, mode):
    if mode == 1:
        return somme(d + c) == (0, 0)
    if mode == 2:
        return binascii.crc_hqx(d + c, 0) == 0
    return True


def pi(numero, valeur):
    if len(valeur) < 255:
        return bytes([numero, len(valeur)]) + valeur
    return bytes([numero, 255]) + len(valeur).to_bytes(2, "big") + valeur


def corps_pis(liste):
    return b"".join(pi(n, bytes.fromhex(v)) for n, v in liste)


def lit_pis(corps):
    r = []
    i = 0
    while i + 1 < len(corps):
        n, lg = corps[i], corps[i + 1]
        i += 2
        if lg == 255:
            lg = int.from_bytes(corps[i:i + 2], "big")
            i += 2
        if n in (9, 30, 40, 50):
            continue
        r.append("%d=%s" % (n, corps[i:i + lg].hex()))
        i += lg
    return r


class Canal:
    def __init__(self, sock, blocs):
        self.sock = sock
        self.blocs = blocs

    def exact(self, n):
        d = b""
        while len(d) < n:
            x = self.sock.recv(n - len(d))
            if not x:
                raise EOFError
            d += x
        return d

    def bloc(self, d):
        return len(d).to_bytes(2, "big") + d if self.blocs else d

    def ecrit(self, d, morceaux=0):
        d = self.bloc(d)
        if not morceaux:
            self.sock.sendall(d)
            return
        for i in range(0, len(d), morceaux):
            self.sock.sendall(d[i:i + morceaux])
            time.sleep(0.002)

    def message(self):
        if self.blocs:
            return self.exact(int.from_bytes(self.exact(2), "big"))
        return None


def sortie(texte):
    print(texte, flush=True)


def inonde(sock, donnees, jusqua):
    delai = sock.gettimeout()
    sock.settimeout(0.2)
    i = 0
    while i < len(donnees) and not (jusqua and os.path.exists(jusqua)):
        try:
            i += sock.send(donnees[i:i + 65536])
        except socket.timeout:
            pass
    sock.settimeout(delai)


def vide(sock, delai):
    fin = time.monotonic() + delai
    try:
        while time.monotonic() < fin:
            sock.settimeout(max(0.01, fin - time.monotonic()))
            try:
                if not sock.recv(65536):
                    sortie("VIDE ferme")
                    return
            except socket.timeout:
                pass
    except (ConnectionError, ssl.SSLError):
        sortie("VIDE ferme")
        return
    sortie("VIDE ouverte")


def recoit_fpdu(canal, mode, donnees=None):
    if canal.blocs:
        bloc = canal.message()
        lg = int.from_bytes(bloc[:2], "big")
        d, c = bloc[:lg], bloc[lg:]
    else:
        h = canal.exact(2)
        lg = int.from_bytes(h, "big")
        d = h + canal.exact(lg - 2)
        c = canal.exact(2) if mode else b""
    code = int.from_bytes(d[2:4], "big")
    corps = d[6:]
    if code in (0, 0x40, 0x41, 0x42):  # data FPDUs: bare bytes
        if donnees is not None:
            donnees.write(corps)
            return code
        pis = ["donnees=" + corps.hex()]
    elif code == 0x4025:  # ABORT: its diagnostic stands bare
        pis = ["2=" + corps[:3].hex()] + lit_pis(corps[3:])
    else:
        pis = lit_pis(corps)
    ok = controle_juste(d, c, mode) if mode else len(c) == 0
    sortie("FPDU %04X dest=%d src=%d ctl=%d %s" % (code, d[4], d[5], 1 if ok else 0, " ".join(pis)))
    return code


def session(canal, sc):
    time.sleep(sc.get("avant_pre", 0))
    if "pre_brut" in sc:
        pre = bytes.fromhex(sc["pre_brut"])
    else:
        pre = "".join(x.ljust(8)[:8] for x in sc.get("pre", ["PESIT", "CLIENT", "SECRET"])).encode("cp037")
    canal.ecrit(pre, sc.get("pre_morceaux", 0))
    if canal.blocs:
        rep = canal.message()
    else:
        rep = canal.exact(4)
        if rep.decode("cp037") == "NACK":
            rep += canal.exact(1)
    sortie("PRE " + rep.decode("cp037"))
    mode_client = sc.get("controle", 0)
    mode = 0
    for e in sc.get("etapes", []):
        if "lire" in e:
            recoit_fpdu(canal, mode)
            continue
        if "recoit" in e:
            with open(e["recoit"], "ab") as f:
                while not ("max" in e and f.tell() >= e["max"]) and \
                        recoit_fpdu(canal, mode, f) not in (0xC004, 0x4025):
                    pass
                sortie("RECU %d" % f.tell())
            continue
        if "pause" in e:
            fin = time.monotonic() + e["pause"]
            while time.monotonic() < fin and not ("jusqua" in e and os.path.exists(e["jusqua"])):
                time.sleep(0.05)
            continue
        if "octets" in e:
            canal.sock.sendall(bytes.fromhex(e["octets"]))
            continue
        if "marque" in e:
            open(e["marque"], "w").close()
            continue
        if "vide" in e:
            vide(canal.sock, e["vide"])
            continue
        code = e["code"]
        if "brut" in e:
            d = bytes.fromhex(e["brut"])
        else:
            corps = bytes.fromhex(e["donnees"]) if "donnees" in e else corps_pis(e.get("pis", []))
            for g, liste in e.get("pgi", {}).items():
                interne = corps_pis(liste)
                corps += pi(int(g), interne)
            d = (6 + len(corps)).to_bytes(2, "big") + code.to_bytes(2, "big") + \
                bytes([e.get("dest", 0), e.get("src", 0)]) + corps
        if code == 0x4020 and mode_client:
            mode = mode_client
        c = octets_controle(d, mode)
        if e.get("faux") and c:
            c = bytes([c[0] ^ 0x55, c[1]])
        if "repete" in e:
            inonde(canal.sock, canal.bloc(d + c) * e["repete"], e.get("jusqua"))
            continue
        canal.ecrit(d + c, e.get("morceaux", 0))
        if e.get("attend", 1):
            recoit_fpdu(canal, mode)


def main():
    port = int(sys.argv[1])
    with open(sys.argv[2]) as f:
        sc = json.load(f)
    source = (sc["source"], 0) if "source" in sc else None
    # The TLS context (files read, keys loaded) is ready before the connect:
    # a partner's first bytes follow its connect, as a real client's do, and
    # a loaded machine does not leave the connection silent meanwhile.
    tls = sc.get("tls")
    # So is the EBCDIC codec of the pre-connection (a module read from disk).
    "".encode("cp037")
    ctx = None
    if tls is not None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.load_verify_locations(tls["ca"])
        if tls.get("version") == "TLSv1":
            ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1
        if "cert" in tls:
            ctx.load_cert_chain(tls["cert"], tls["key"], tls.get("mdp"))
    if "rcvbuf" in sc:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, sc["rcvbuf"])
        sock.settimeout(sc.get("delai", 10))
        if source:
            sock.bind(source)
        sock.connect((sc.get("hote", "127.0.0.1"), port))
    else:
        sock = socket.create_connection((sc.get("hote", "127.0.0.1"), port), timeout=sc.get("delai", 10),
                                        source_address=source)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    time.sleep(sc.get("avant_octets", 0))
    try:
        if ctx is not None:
            sock = ctx.wrap_socket(sock)
        session(Canal(sock, tls is None), sc)
        sock.settimeout(sc.get("attente_fin", 0.3))
        try:
            x = sock.recv(1)
            sortie("FIN ferme" if not x else "FIN octets")
        except socket.timeout:
            sortie("FIN ouverte")
    except (EOFError, ConnectionError):
        sortie("FIN ferme")
    except ssl.SSLError as e:
        sortie("ERREUR " + str(e))
    except socket.timeout:
        sortie("FIN attente")


if __name__ == "__main__":
    main()
