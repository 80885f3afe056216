#!/usr/bin/python3
"""ETEBAC 5 test card and test peer, written from the card's public command
set (ISO 7816 short commands, class 0x00) and the ETEBAC 5 security
exchanges; it never imports the library under test.

  carte_et5.py fabrique DIR            keys (openssl), accreditations certified
                                       by a test authority -> DIR/materiel.json
  carte_et5.py vicc DIR PORT [opts]    the card on the vpcd reader of pcscd
  carte_et5.py serie DIR PTY [opts]    a serial card reader (frames 0x15/0x17)
                                       with the same card; --pave DIGITS gives
                                       it a PIN pad where DIGITS are typed
  carte_et5.py pair DIR                the peer: lines "op hex..." on stdin,
                                       one line of hex results per line
Card options: --carte A|C (which card), --version TEXT, --alea-double (the
card answers each random twice), --retire-apres N (the card is pulled out
after N commands).
"""
import hashlib
import json
import os
import random
import subprocess
import sys
import types

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

CODE_PORTEUR = "1234"


# ---------------------------------------------------------------- cryptography

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from verif_crypto import cbc, decbc, des_ecb, mac, mdc2, xor  # noqa: E402


def rsa(n, e, data):
    return pow(int.from_bytes(data, "big"), e, n).to_bytes(128, "big")


def impaire(k):
    return bytes(b ^ 0x80 if bin(b).count("1") % 2 == 0 else b for b in k)


# ---------------------------------------------------------------- material

def cle_rsa(dossier, nom):
    f = os.path.join(dossier, nom + ".pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                    "rsa_keygen_bits:1024", "-out", f], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(f, "rb") as fh:
        k = serialization.load_pem_private_key(fh.read(), None)
    p = k.private_numbers()
    return {"n": p.public_numbers.n, "e": p.public_numbers.e, "d": p.d}


def publique(k):
    return k["n"].to_bytes(128, "big") + k["e"].to_bytes(4, "big")


def accreditation(type_, titulaire, k, autorite):
    contenu = (type_.encode() + titulaire.encode().ljust(36, b" ")[:36] +
               publique(k) + b"\x00")
    assert len(contenu) == 170
    bloc = b"\x00\x01" + b"\xff" * 110 + mdc2(contenu)
    return contenu + rsa(autorite["n"], autorite["d"], bloc)


def fabrique(dossier):
    autorite = cle_rsa(dossier, "autorite")
    m = {"autorite": autorite, "cartes": {}}
    for nom in ("A", "B", "C"):
        c = {"cles": {}, "accred": {}}
        for cle, t in ((6, "0"), (7, "1"), (8, "2"), (9, "3")):
            k = cle_rsa(dossier, "%s%d" % (nom, cle))
            c["cles"][str(cle)] = k
            c["accred"][str(cle)] = accreditation(t, "TITULAIRE %s%d" % (nom, cle), k, autorite).hex()
        c["numero"] = os.urandom(13).hex()
        m["cartes"][nom] = c
    m["sequestre"] = cle_rsa(dossier, "sequestre")
    m["id_sequestre"] = b"SEQU0001".hex()
    # A forged accreditation: content changed after certification.
    f = bytearray.fromhex(m["cartes"]["B"]["accred"]["7"])
    f[10] ^= 1
    m["faux"] = bytes(f).hex()
    with open(os.path.join(dossier, "materiel.json"), "w") as fh:
        json.dump(m, fh)


def charge(dossier):
    with open(os.path.join(dossier, "materiel.json")) as fh:
        return json.load(fh)


# ---------------------------------------------------------------- the card

class Carte:
    """The ETEBAC 5 card: answers short APDUs with data and SW1 SW2."""

    def __init__(self, m, nom="A", version="ET5 V2.1", alea_double=False,
                 retire_apres=None, reponse_select=16):
        c = m["cartes"][nom]
        numero = bytes.fromhex(c["numero"])
        self.fichiers = {
            2: numero + bytes(100 - len(numero)),
            6: b"\x00\x01\x02\x03" + version.encode().ljust(8)[:8] + bytes(24),
            25: publique(m["autorite"]),
            32: bytes.fromhex(m["id_sequestre"]) + publique(m["sequestre"]),
        }
        for i, cle in enumerate(("6", "7", "8", "9")):
            self.fichiers[10 + i] = bytes(128)
            self.fichiers[26 + i] = bytes.fromhex(c["accred"][cle])
        self.cles = {10 + i: c["cles"][k] for i, k in enumerate(("6", "7", "8", "9"))}
        self.choisi, self.position, self.attente = None, 0, b""
        self.code_ok = False
        self.alea_double, self.dernier_alea = alea_double, None
        self.retire_apres = retire_apres
        self.reponse_select = reponse_select
        self.nb = 0
        self.presente = True

    def execute(self, apdu):
        self.nb += 1
        if self.retire_apres is not None and self.nb > self.retire_apres:
            self.presente = False
        if not self.presente:
            return b"\x60\x81"
        if len(apdu) < 4 or apdu[0] != 0:
            return b"\x6e\x00"
        ins, p1, p2 = apdu[1], apdu[2], apdu[3]
        p3 = apdu[4] if len(apdu) > 4 else 0
        data = apdu[5:5 + p3]
        if ins == 0xA4:
            fid = int.from_bytes(data, "big")
            if fid not in self.fichiers:
                return b"\x94\x04"
            self.choisi, self.position = fid, 0
            taille = len(self.fichiers[fid])
            r = bytes(14) + taille.to_bytes(2, "big")
            self.attente = r + bytes(max(0, self.reponse_select - 16))
            return b"\x90\x00"
        if ins == 0xC0:
            r, self.attente = self.attente[:p3], b""
            if len(r) != p3:
                return b"\x94\x02"
            return r + b"\x90\x00"
        if ins == 0xB0:
            if self.choisi is None:
                return b"\x94\x04"
            f = self.fichiers[self.choisi]
            r = f[self.position:self.position + p3]
            self.position += len(r)
            if len(r) != p3:
                return b"\x94\x02"
            return r + b"\x90\x00"
        if ins == 0x20:
            chiffres = "".join("%X" % (b >> s & 15) for b in data for s in (4, 0))
            self.code_ok = chiffres.lstrip("F") == CODE_PORTEUR
            self.attente = b"\x90\x00\x00\x03"
            return b"\x90\x00" if self.code_ok else b"\x98\x04"
        if ins == 0x84:
            if self.alea_double and self.dernier_alea is not None:
                a, self.dernier_alea = self.dernier_alea, None
            else:
                a = os.urandom(8)
                self.dernier_alea = a
            return a + b"\x90\x00"
        if ins == 0xF6:
            if not self.code_ok:
                return b"\x98\x04"
            k = self.cles.get(self.choisi)
            if k is None or len(data) != 128:
                return b"\x94\x02"
            self.attente = rsa(k["n"], k["d"], data)
            return b"\x90\x00"
        return b"\x6d\x00"


def options_carte(m, args):
    o = {"nom": "A"}
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--carte":
            o["nom"] = args[i + 1]; i += 1
        elif a == "--version":
            o["version"] = args[i + 1]; i += 1
        elif a == "--alea-double":
            o["alea_double"] = True
        elif a == "--retire-apres":
            o["retire_apres"] = int(args[i + 1]); i += 1
        i += 1
    return o


ATR = bytes.fromhex("3B02147F")


def lance_vicc(dossier, port, args):
    sys.modules.setdefault("sha", types.SimpleNamespace(new=hashlib.sha1))
    sys.path.insert(0, "/usr/lib/python3/site-packages/virtualsmartcard")
    from virtualsmartcard.VirtualSmartcard import VirtualICC, SmartcardOS
    import logging

    m = charge(dossier)
    carte = Carte(m, **options_carte(m, args))

    class OsEt5(SmartcardOS):
        def getATR(self):
            return ATR

        def powerUp(self):
            pass

        def powerDown(self):
            pass

        def reset(self):
            pass

        def execute(self, msg):
            return carte.execute(msg)

    icc = VirtualICC(None, "iso7816", "127.0.0.1", int(port), logginglevel=logging.WARNING)
    icc.os = OsEt5()
    icc.run()


# ---------------------------------------------------------------- serial reader

def lance_serie(dossier, pty, args):
    import termios
    import tty
    m = charge(dossier)
    o = options_carte(m, args)
    pave = None
    if "--pave" in args:
        pave = args[args.index("--pave") + 1]
    muet_ident = "--muet" in args
    carte = Carte(m, reponse_select=18, **o)
    fd = os.open(pty, os.O_RDWR | os.O_NOCTTY)
    # TCSANOW: a command already waiting on the line must not be flushed.
    tty.setraw(fd, termios.TCSANOW)
    entree = b""

    def lit(n):
        nonlocal entree
        while len(entree) < n:
            b = os.read(fd, 512)
            if not b:
                raise EOFError
            entree += b
        r, entree = entree[:n], entree[n:]
        return r

    def envoie(appareil, data):
        if "--longueur-folle" in args and data[:1] != b"\x7f":
            os.write(fd, bytes([appareil]) + (262).to_bytes(2, "big") + bytes(262))
            return
        os.write(fd, bytes([appareil]) + len(data).to_bytes(2, "big") + data)

    tape = 0
    retiree = False
    while True:
        try:
            appareil = lit(1)[0]
            n = int.from_bytes(lit(2), "big")
            d = lit(n)
        except EOFError:
            return
        if appareil == 0x17:
            # PIN pad: display, set-up, clear, code entry.
            if d[:5] == b"\x00\x50\xb4\x2d\x2a":
                tape = 0 if pave is None else len(pave)
                # The holder first types nothing, then the code.
                if getattr(lance_serie, "vide_fait", False) is False:
                    lance_serie.vide_fait = True
                    envoie(0x17, b"\x00\x90\x00")
                else:
                    envoie(0x17, bytes([tape]) + b"\x90\x00")
            else:
                envoie(0x17, b"\x90\x00")
            continue
        cmd = d[:5]
        if cmd == b"\x00\x60\x20\x00\x00":
            if muet_ident:
                continue
            envoie(0x15, (b"\x71" if pave is not None else b"\x31") + b"\x90\x00")
        elif cmd == b"\x00\x60\x30\x00\x00":
            carte.presente = True
            envoie(0x15, b"\x60\x84")
        elif cmd == b"\x00\x60\x00\x00\x00":
            envoie(0x15, ATR + b"\x90\x00")
        elif cmd == b"\x00\x60\x10\x00\x00":
            if retiree:
                # The holder took the card out, then puts it back.
                retiree = False
                carte.presente = True
                envoie(0x15, b"\x60\x81")
            else:
                envoie(0x15, b"\x90\x00" if carte.presente else b"\x60\x81")
        elif cmd == b"\x00\x90\x00\x00\x00":
            retiree = True
            envoie(0x15, b"\x90\x00")
        elif cmd == b"\x00\x90\x10\x00\x00":
            envoie(0x15, b"\x90\x00")
        elif cmd == b"\x00\x90\x20\x00\x00":
            # Secure code check: the typed digits go into the template.
            modele, masque = d[10:18], d[18:26]
            chiffres = pave or ""
            bloc = bytearray(modele)
            for i, c in enumerate(reversed(chiffres)):
                demi = 15 - i
                if demi % 2:
                    bloc[demi // 2] = (bloc[demi // 2] & 0xF0) | int(c)
                else:
                    bloc[demi // 2] = (bloc[demi // 2] & 0x0F) | (int(c) << 4)
            envoie(0x15, carte.execute(b"\x00\x20\x00\x00\x08" + bytes(bloc)))
        else:
            envoie(0x15, carte.execute(d))


# ---------------------------------------------------------------- the peer

def pair(dossier):
    """The other side of the exchanges, from the ETEBAC 5 rules."""
    m = charge(dossier)
    A, B = m["cartes"]["A"], m["cartes"]["B"]

    def k(carte, cle):
        return carte["cles"][str(cle)]

    def prive(carte, cle, data):
        kk = k(carte, cle)
        return rsa(kk["n"], kk["d"], bytes(128 - len(data)) + data)

    def public(carte, cle, data):
        kk = k(carte, cle)
        return rsa(kk["n"], kk["e"], data)

    def aleas(n):
        r = [os.urandom(8) for _ in range(n)]
        r[0] = b"\x01" + r[0][1:]
        return b"".join(r)

    def sceaux(algo, k2, iv2, ident, articles):
        if algo == 1:
            s_id = mac(k2, iv2, ident)
            s = s_id
            for a in articles:
                if a:
                    s = mac(k2, s, a)
            return s_id, s
        if algo == 2:
            return mdc2(ident), mdc2(ident + b"".join(articles))
        return hashlib.sha1(ident).digest(), hashlib.sha1(ident + b"".join(articles)).digest()

    def ops():
        yield None

    def execute(op, a):
        if op == "accred":            # card, key -> accreditation
            return [bytes.fromhex(m["cartes"][a[0].decode()]["accred"][a[1].decode()])]
        if op == "faux":
            return [bytes.fromhex(m["faux"])]
        if op == "elem_auth":         # R1 -> B's answer and R2
            r2 = os.urandom(8)
            return [prive(B, 6, a[0]) + r2, r2]
        if op == "verif_reponse":     # A's answer, R2 -> 1 when it holds R2
            return [b"\x01" if public(A, 6, a[0])[-8:] == a[1] else b"\x00"]
        if op == "ouvre":             # element made for B's encryption key -> block
            return [prive(B, 9, a[0])]
        if op == "k2":                # -> K2 block and its element for A
            k2 = impaire(os.urandom(8))
            bloc = bytes(32) + os.urandom(80) + k2 + bytes(8)
            return [bloc, public(A, 9, bloc)]
        if op == "k2_faux":           # a K2 with one byte of even parity, and a non-zero IV
            k2 = impaire(os.urandom(8))
            b1 = bytes(32) + os.urandom(80) + bytes([k2[0] ^ 1]) + k2[1:] + bytes(8)
            b2 = bytes(32) + os.urandom(80) + k2 + b"\x00" * 7 + b"\x01"
            return [public(A, 9, b1), public(A, 9, b2)]
        if op == "k1":                # algo -> keys and the element for A
            if a[0] == b"\x01":
                cles = impaire(os.urandom(8)) + os.urandom(8)
                return [cles, public(A, 9, aleas(14) + cles)]
            cles = impaire(os.urandom(8)) + impaire(os.urandom(8)) + os.urandom(8)
            return [cles, public(A, 9, aleas(13) + cles)]
        if op == "sequestre":         # ident, algo, keys -> escrow element
            ident, algo, cles = a
            bloc = bytearray(128)
            bloc[18] = ord("R")
            bloc[19:101] = ident
            bloc[101] = 8
            bloc[102:110] = cles[:8]
            if algo == b"\x02":
                bloc[110] = 8
                bloc[111:119] = cles[8:16]
            bloc[119] = 8
            bloc[120:128] = cles[-8:]
            s = m["sequestre"]
            return [rsa(s["n"], s["e"], bytes(bloc))]
        if op == "id_sequestre":
            return [bytes.fromhex(m["id_sequestre"])]
        if op == "sceaux":            # algo, K2 block, ident, records... -> seals
            algo, bloc, ident = a[0][0], a[1], a[2]
            s_id, s = sceaux(algo, bloc[112:120], bloc[120:128], ident, a[3:])
            return [s_id, s]
        if op == "signe":             # signer card, seals -> signature
            return [prive(m["cartes"][a[0].decode()], 7, a[1])]
        if op == "ouvre_sig":         # signer card, signature -> raised value
            return [public(m["cartes"][a[0].decode()], 7, a[1])]
        if op == "chiffre":           # keys(8|16), iv, records... -> ciphertexts
            cle, iv = a[0], a[1]
            r = []
            for x in a[2:]:
                c = cbc(cle, iv, x)
                iv = c[-8:]
                r.append(c)
            return r
        if op == "dechiffre":
            cle, iv = a[0], a[1]
            r = []
            for x in a[2:]:
                r.append(decbc(cle, iv, x))
                iv = x[-8:]
            return r
        raise ValueError(op)

    for line in sys.stdin:
        p = line.split()
        if not p:
            continue
        a = [bytes.fromhex(x) if x != "-" else b"" for x in p[1:]]
        r = execute(p[0], a)
        print(" ".join(x.hex().upper() if x else "-" for x in r), flush=True)


if __name__ == "__main__":
    quoi = sys.argv[1]
    if quoi == "fabrique":
        fabrique(sys.argv[2])
    elif quoi == "vicc":
        lance_vicc(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif quoi == "serie":
        lance_serie(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif quoi == "pair":
        pair(sys.argv[2])
