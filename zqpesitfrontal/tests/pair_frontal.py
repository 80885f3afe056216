#!/usr/bin/python3
"""Test PeSIT front end on the far end of a serial line (a pty).

Written from the front end's serial protocol: frames of a letter, a file
handle, a 15-bit big-endian length, the data and an 8-bit sum of all the
bytes before it; a lone NAK (0x15) asks for the last frame again. The front
end waits for the driver's "%" request, reads the scenario through its own
file requests, sends or receives the data file(s), writes the report file
and ends with "x". Before each of its frames it drops what the driver sent
unasked (its last answer, sent again when the front end took longer than
the driver's wait).

    pair_frontal.py <device> <config.json> <journal>

config keys (all optional):
    securit      false: frames without the sum
    muet         true: never answer
    somme_fausse n: the n-th request is first sent with a wrong sum
    nak          true: the first answer of the driver is asked again (NAK)
    fichiers     [{"nom": ..., "contenu": ...}] files sent when SENS is R
    extra        [[letter, handle, data], ...] requests sent before the
                 report; data is a latin-1 text
    rapport      the report's lines (80 bytes each are the caller's business)
    code_pesit   result code put in the report lines (default 0)
    sortie       directory where a file sent by the driver is stored
    tient        true: once a file sent by the driver is taken, or the files
                 received are written (journaled RECUS <count>), the front
                 end goes silent (no report)
    attend       a path: before it writes the report, the front end waits
                 until that file exists (journaled ATTEND); with
                 "attend_avant": "donnees", before it writes the files
                 received

A file sent by the driver is journaled LIVRE <IDFIC> <bytes> once taken.
"""
import json
import os
import sys
import time

NAK = b"\x15"


def somme(octets):
    return sum(octets) & 0xFF


def comprime(data):
    """Blank runs, repeats, digit pairs and literals, greedy."""
    out = bytearray()
    i = 0
    n = len(data)
    while i < n:
        j = i
        while j < n and j - i < 63 and data[j] == data[i]:
            j += 1
        run = j - i
        if run >= 2 and data[i] == 0x20:
            out.append(0x40 + run)
            i = j
            continue
        if run >= 3:
            out += bytes([0x80 + run, data[i]])
            i = j
            continue
        j = i
        while j < n and j - i < 126 and 0x30 <= data[j] <= 0x39:
            j += 1
        if j - i >= 4:
            digits = data[i:j]
            paires = bytearray()
            for k in range(0, len(digits), 2):
                haut = digits[k] - 0x30
                bas = digits[k + 1] - 0x30 if k + 1 < len(digits) else 0xF
                paires.append(haut * 16 + bas)
            out.append(0xC0 + len(paires))
            out += paires
            i = j
            continue
        j = min(n, i + 10)
        out.append(j - i)
        out += data[i:j]
        i = j
    return bytes(out)


def decomprime(codes):
    out = bytearray()
    i = 0
    while i < len(codes):
        c = codes[i]
        i += 1
        n = c & 0x3F
        if n == 0:
            raise ValueError("code %02X" % c)
        kind = c >> 6
        if kind == 0:
            out += codes[i:i + n]
            i += n
        elif kind == 1:
            out += b" " * n
        elif kind == 2:
            out += bytes([codes[i]]) * n
            i += 1
        else:
            for k in range(n):
                b = codes[i + k]
                out.append(0x30 + (b >> 4))
                if (b & 0xF) != 0xF:
                    out.append(0x30 + (b & 0xF))
            i += n
    return bytes(out)


class Ligne:
    def __init__(self, device, config, journal):
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        os.set_blocking(self.fd, False)
        self.securit = config.get("securit", True)
        self.journal = journal
        self.dernier = b""
        self.nak_a_faire = config.get("nak", False)

    def note(self, texte):
        self.journal.write(texte + "\n")
        self.journal.flush()

    def lit(self, n, delai=10.0):
        fin = time.time() + delai
        data = b""
        while len(data) < n:
            if time.time() > fin:
                raise TimeoutError("lecture")
            try:
                morceau = os.read(self.fd, n - len(data))
            except BlockingIOError:
                morceau = b""
            if morceau:
                data += morceau
            else:
                time.sleep(0.002)
        return data

    def ecrit(self, octets):
        os.write(self.fd, octets)

    def trame(self, lettre, poignee, data, fausse=False):
        t = bytes([ord(lettre), poignee, (len(data) >> 8) & 0x7F, len(data) & 0xFF]) + data
        if self.securit:
            t += bytes([(somme(t) + (1 if fausse else 0)) & 0xFF])
        return t

    def recoit(self):
        """The driver's next frame; NAKs of the driver get our last frame again."""
        while True:
            c = self.lit(1)
            if c == NAK:
                self.note("NAK RECU")
                self.ecrit(self.dernier)
                continue
            tete = c + self.lit(3)
            lg = ((tete[2] & 0x7F) << 8) | tete[3]
            reste = self.lit(lg + (1 if self.securit else 0))
            data = reste[:lg]
            if self.securit and somme(tete + data) != reste[lg]:
                self.note("SOMME FAUSSE")
                self.ecrit(NAK)
                continue
            if self.nak_a_faire:
                self.nak_a_faire = False
                self.note("NAK ENVOYE")
                self.ecrit(NAK)
                continue
            return chr(tete[0]), tete[1], data

    def purge(self):
        """Drops what came unasked: the driver sends its last answer again
        each time its wait ends before our next request (we were busy)."""
        jete = 0
        while True:
            try:
                morceau = os.read(self.fd, 4096)
            except OSError:
                break
            if not morceau:
                break
            jete += len(morceau)
        if jete:
            self.note("REPETITION IGNOREE %d" % jete)

    def envoie(self, lettre, poignee, data, fausse=False):
        self.purge()
        self.dernier = self.trame(lettre, poignee, data)
        self.ecrit(self.trame(lettre, poignee, data, fausse) if fausse else self.dernier)


class FrontEnd:
    def __init__(self, ligne, config):
        self.l = ligne
        self.config = config
        self.numero = 0

    def requete(self, lettre, poignee, data):
        self.numero += 1
        fausse = self.config.get("somme_fausse") == self.numero
        self.l.envoie(lettre, poignee, data, fausse)
        r = self.l.recoit()
        self.l.note("REPONSE %s %d %s" % (r[0], r[1], r[2].hex().upper()))
        return r

    def ouvre(self, poignee, codage, mode, nom):
        r = self.requete("O", poignee, codage.encode() + mode.encode() + nom.encode("latin-1"))
        return r[0] == "o"

    def lit_fichier(self, poignee, codage, nom):
        if not self.ouvre(poignee, codage, "L", nom):
            return None
        data = b""
        while True:
            r = self.requete("R", poignee, bytes([0x0F, 0xA0]))
            if r[0] != "r":
                return None
            morceau = decomprime(r[2]) if codage == "1" else r[2]
            if not morceau:
                break
            data += morceau
        self.requete("C", poignee, b"")
        return data

    def ecrit_fichier(self, poignee, codage, nom, data):
        if not self.ouvre(poignee, codage, "E", nom):
            return False
        for k in range(0, max(len(data), 1), 1000):
            morceau = data[k:k + 1000]
            self.requete("W", poignee, comprime(morceau) if codage == "1" else morceau)
        self.requete("C", poignee, b"")
        return True

    def rapport(self, cles, fichiers):
        if "rapport" in self.config:
            return [l.encode("latin-1") for l in self.config["rapport"]]
        code = "%04d" % self.config.get("code_pesit", 0)
        lignes = [b"01-COMPTE RENDU".ljust(80), b"02-PESITD".ljust(80)]
        sens = "Rec" if cles.get("SENS") == "R" else "Emi"
        for nom in fichiers or [cles.get("FICDAT", "")]:
            nom8 = os.path.basename(nom)[:8].ljust(8)
            l = "03-" + code + " " * 11 + sens + " " + nom8 + " " * 9 + "RES" + nom8[:6]
            lignes.append(l.ljust(80).encode("latin-1"))
        lignes.append(b"99-FIN".ljust(80))
        return lignes

    def attend(self):
        chemin = self.config.get("attend")
        if not chemin:
            return
        self.l.note("ATTEND")
        while not os.path.exists(chemin):
            time.sleep(0.01)

    def joue(self):
        lettre, poignee, data = self.l.recoit()
        self.l.note("COMMANDE %s %d %s" % (lettre, poignee, data.decode("latin-1")))
        scn = data.decode("latin-1").split(" ", 1)[1]
        texte = self.lit_fichier(1, "0", scn)
        self.l.note("SCENARIO " + (texte or b"").decode("latin-1").replace("\r\n", "|"))
        cles = {}
        for item in (texte or b"").decode("latin-1").split("]"):
            if "[" in item and "=" in item:
                k, v = item.split("[", 1)[1].split("=", 1)
                cles[k] = v
        recus = []
        if cles.get("SENS") == "E":
            data = self.lit_fichier(2, "1", cles["FICDAT"])
            if data is not None and self.config.get("sortie"):
                with open(os.path.join(self.config["sortie"], cles["IDFIC"]), "wb") as f:
                    f.write(data)
            if data is not None:
                self.l.note("LIVRE %s %d" % (cles.get("IDFIC", ""), len(data)))
                if self.config.get("tient"):
                    time.sleep(60)
                    return
        else:
            if self.config.get("attend_avant") == "donnees":
                self.attend()
            for f in self.config.get("fichiers", []):
                nom = cles["FICDAT"] if cles["FICDAT"] != "********" else f["nom"]
                self.ecrit_fichier(2, "1", nom, f["contenu"].encode("latin-1"))
                recus.append(nom)
            if recus and self.config.get("tient"):
                self.l.note("RECUS %d" % len(recus))
                time.sleep(60)
                return
        for lettre, poignee, data in self.config.get("extra", []):
            self.requete(lettre, poignee, data.encode("latin-1"))
        if self.config.get("attend_avant") != "donnees":
            self.attend()
        lignes = self.rapport(cles, recus)
        self.ecrit_fichier(3, "0", cles["FICLOG"], b"".join(l + b"\r\n" for l in lignes))
        self.l.envoie("x", 0, b"\x00")
        self.l.note("FIN")


def main():
    device, config_path, journal_path = sys.argv[1:4]
    with open(config_path) as f:
        config = json.load(f)
    with open(journal_path, "a") as journal:
        ligne = Ligne(device, config, journal)
        journal.write("PRET\n")
        journal.flush()
        if config.get("muet"):
            time.sleep(60)
            return
        try:
            FrontEnd(ligne, config).joue()
        except Exception as e:  # the test reads the journal
            journal.write("ERREUR %r\n" % (e,))


if __name__ == "__main__":
    main()
