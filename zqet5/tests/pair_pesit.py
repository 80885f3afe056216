#!/usr/bin/env python3
"""PeSIT server peer of the line client tests, written from the PeSIT
standard (version E, with the ETEBAC 5 pre-connection): it answers the
24-byte EBCDIC pre-connection with "ACK0", then CONNECT and RELEASE, or
misbehaves as its scenario says.

  pair_pesit.py <port file> <scenario file> <journal> [--tls CERT KEY] [--brut]

It listens on 127.0.0.1 on a free port, written to the port file. Plain TCP
carries every message in a block: 2 bytes of length (big-endian), then the
bytes; --tls and --brut carry the stream as it is (--brut: behind the
modem relay). The scenario, a JSON object, is read again at every
connection:

  controle      0 none, 1 mod-255 checksum, 2 CRC-16 (after each FPDU)
  ack           "ACK0" in EBCDIC, "ascii" for ASCII "ACK0", "ferme" to close,
                or other text
  apres_ack     hex bytes sent right after ACK0
  connect       accepte | refuse | abort | silence | coupe | court |
                controle_faux | inconnu | inattendu | mauvais_id |
                fenetre_large | sans_pi7 | pi_trop_long | sans_pi6
  diagnostic    diagnostic code of a refusal or an abort
  pi29          hex value of PI 29 sent with the refusal or abort
  pi99          1: PI 99 in ACONNECT
  release       relconf | abort
  ferme         1: close as soon as the connection is accepted

Journal lines: CONNEXION, PRECONNEXION <text>, FPDU <hex of the FPDU
without check bytes>, CONTROLE KO, BLOC <length> (framing), FIN.
"""
import binascii
import json
import socket
import ssl
import sys

ID_SERVEUR = 5


def journal(texte):
    with open(sys.argv[3], "a", encoding="latin-1") as j:
        j.write(texte + "\n")


class Canal:
    """Byte stream with the optional 2-byte block framing."""

    def __init__(self, sock, blocs):
        self.sock = sock
        self.blocs = blocs
        self.tampon = b""

    def _recv(self, n):
        d = self.sock.recv(n)
        if not d:
            raise EOFError
        return d

    def _exact(self, n):
        d = b""
        while len(d) < n:
            d += self._recv(n - len(d))
        return d

    def lire(self, n):
        if not self.blocs:
            return self._exact(n)
        while len(self.tampon) < n:
            lg = int.from_bytes(self._exact(2), "big")
            journal("BLOC %d" % lg)
            self.tampon += self._exact(lg)
        d, self.tampon = self.tampon[:n], self.tampon[n:]
        return d

    def ecrire(self, d):
        if self.blocs:
            d = len(d).to_bytes(2, "big") + d
        self.sock.sendall(d)


def somme(d):
    s1 = s2 = 0
    for b in d:
        s1 = (s1 + b) % 255
        s2 = (s2 + s1) % 255
    return s1, s2


def controle_octets(d, controle):
    if controle == 1:
        s1, s2 = somme(d)
        return bytes([(-(s1 + s2)) % 255, s2])
    if controle == 2:
        return binascii.crc_hqx(d, 0).to_bytes(2, "big")
    return b""


def controle_juste(d, c, controle):
    if controle == 1:
        return somme(d + c) == (0, 0)
    if controle == 2:
        return binascii.crc_hqx(d + c, 0) == 0
    return True


def pi(numero, valeur):
    if len(valeur) < 255:
        return bytes([numero, len(valeur)]) + valeur
    return bytes([numero, 255]) + len(valeur).to_bytes(2, "big") + valeur


def fpdu(code, dest, src, corps, controle):
    d = (6 + len(corps)).to_bytes(2, "big") + code.to_bytes(2, "big") + bytes([dest, src]) + corps
    return d + controle_octets(d, controle)


def pis(corps):
    r = {}
    i = 0
    while i + 1 < len(corps):
        n, lg = corps[i], corps[i + 1]
        i += 2
        if lg == 255:
            lg = int.from_bytes(corps[i:i + 2], "big")
            i += 2
        if n in (9, 30, 40, 50):
            continue
        r[n] = corps[i:i + lg]
        i += lg
    return r


def recoit_fpdu(canal, controle):
    h = canal.lire(6)
    lg = int.from_bytes(h[:2], "big")
    reste = canal.lire(lg - 6 + (2 if controle else 0))
    d = h + reste[:lg - 6]
    journal("FPDU " + d.hex().upper())
    if not controle_juste(d, reste[lg - 6:], controle):
        journal("CONTROLE KO")
    return int.from_bytes(h[2:4], "big"), h, pis(d[6:])


def diagnostic(sc, defaut):
    code = sc.get("diagnostic", defaut)
    return bytes([3 if code >= 300 else 2]) + code.to_bytes(2, "big")


def session(canal, sc):
    controle = sc.get("controle", 0)
    pre = canal.lire(24)
    journal("PRECONNEXION " + pre.decode("cp037"))
    ack = sc.get("ack", "ACK0")
    if ack == "ferme":
        return
    if ack == "ascii":
        canal.ecrire(b"ACK0")
    else:
        canal.ecrire(ack.encode("cp037"))
    if "apres_ack" in sc:
        canal.sock.sendall(bytes.fromhex(sc["apres_ack"]))
    code, h, p = recoit_fpdu(canal, controle)
    if code != 0x4020:
        return
    src = h[5]
    quoi = sc.get("connect", "accepte")
    pi29 = pi(29, bytes.fromhex(sc["pi29"])) if "pi29" in sc else b""
    if quoi == "silence":
        canal.lire(1)  # until the peer gives up
        return
    if quoi == "coupe":
        return
    if quoi == "court":
        canal.ecrire(b"\x00\x04\x40\x21" + bytes([src, ID_SERVEUR]))
        recoit_fpdu(canal, controle)
        return
    if quoi == "refuse":
        canal.ecrire(fpdu(0x4022, src, 0, pi(2, diagnostic(sc, 301)) + pi29, controle))
        return
    if quoi == "abort":
        canal.ecrire(fpdu(0x4025, src, ID_SERVEUR, diagnostic(sc, 316) + pi29, controle))
        return
    if quoi == "inconnu":
        canal.ecrire(fpdu(0x4026, src, 0, b"", controle))
    elif quoi == "inattendu":
        canal.ecrire(fpdu(0x4024, src, 0, b"", controle))
    elif quoi == "mauvais_id":
        canal.ecrire(fpdu(0x4021, 3, ID_SERVEUR, pi(6, p.get(6, b"\x02")), controle))
    elif quoi == "pi_trop_long":
        canal.ecrire(fpdu(0x4021, src, ID_SERVEUR, pi(6, b"\x02\x02"), controle))
    else:
        corps = b"" if quoi == "sans_pi6" else pi(6, p.get(6, b"\x02"))
        if quoi != "sans_pi7":
            sync = p.get(7, b"\x00\x00\x00")
            if quoi == "fenetre_large":
                sync = sync[:2] + bytes([sync[2] + 1])
            corps += pi(7, sync)
        corps += pi(23, p.get(23, b"\x00"))
        if sc.get("pi99"):
            corps += pi(99, b"SERVEUR PESIT   ")
        d = fpdu(0x4021, src, ID_SERVEUR, corps, controle)
        if quoi == "controle_faux" and controle:
            d = d[:-1] + bytes([d[-1] ^ 0xFF])
        canal.ecrire(d)
    code, h, p = recoit_fpdu(canal, controle)
    if code == 0x4025:
        return
    if code == 0x4023:
        if sc.get("release", "relconf") == "abort":
            canal.ecrire(fpdu(0x4025, h[5], ID_SERVEUR, diagnostic(sc, 316), controle))
        else:
            canal.ecrire(fpdu(0x4024, h[5], ID_SERVEUR, b"", controle))


def main():
    tls = None
    brut = "--brut" in sys.argv
    if "--tls" in sys.argv:
        i = sys.argv.index("--tls")
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[i + 1], sys.argv[i + 2])
    ecoute = socket.socket()
    ecoute.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ecoute.bind(("127.0.0.1", 0))
    ecoute.listen(4)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(ecoute.getsockname()[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    while True:
        sock, _ = ecoute.accept()
        with open(sys.argv[2]) as f:
            sc = json.load(f)
        journal("CONNEXION")
        try:
            if sc.get("ferme"):
                continue
            if tls is not None:
                sock.settimeout(10)
                sock = tls.wrap_socket(sock, server_side=True)
            sock.settimeout(60)
            session(Canal(sock, tls is None and not brut), sc)
        except (EOFError, OSError, ssl.SSLError) as e:
            journal("ERREUR " + type(e).__name__)
        finally:
            journal("FIN")
            try:
                sock.close()
            except OSError:
                pass


if __name__ == "__main__":
    main()
