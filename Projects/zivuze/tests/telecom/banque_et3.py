#!/usr/bin/python3
"""ETEBAC 3 bank server behind a Hayes modem and an X.25 PAD, on the far end
of a pseudo-terminal. Written from the exchange:

- modem: AT commands ending with CR answered "OK"; ATD answers
  "CONNECT 9600", then the PAD speaks;
- PAD (X.28): a banner, PAD commands answered by the prompt "*", a call
  request (digits, or "N<nui>-" and digits, then "D" and call data)
  answered "COM": the bank is then on the line;
- bank: every text in EBCDIC (code page 037). The caller's identification
  card, then a 20-byte answer: "OK" (bytes 15-19 an information text) or
  "NOK" and a reason. Receiving: records of the record length, the file
  ended by "FF" and 18 blanks, answered "FFI" and 17 blanks. Sending: the
  records, then a short block "FFI" (another file follows) or "FF" (the
  last); the caller answers "OK" (the bank then answers "OK" with the next
  file's information text) or "OKF" after the last file.
- with the PAD status check, every block of the caller is followed by
  DLE "STAT" CR (DLE bytes of the block doubled); the PAD answers with
  "statut" characters.

When the bank ends the session the line is hung up: the modem is back in
command mode. A file the caller acknowledged is delivered: the bank does
not present it again (with nothing left it answers the card "NOK 2400");
one not acknowledged is presented again at the next call.

    banque_et3.py <device> <journal> <config.json> <folder>

The config is read at each call:
    carte        bytes of the card when there is no status check
    statut       length of the PAD status answer (0: no status check)
    ident        answer to the card ("OK", "NOK 2400"...), default "OK"
    lgart        record length
    fichiers     files the bank sends: lists of records (text)
    infos        information texts of the "OK" answers after each file
    fin          answer to the caller's end of file, default "FFI"
    debit        bytes per second of the bank's sending (0: as fast as the
                 line takes them; a pty ignores its speed setting)
    apres_accuse after the caller's "OK" to a file that another follows:
                 "coupe" hangs up (the modem says NO CARRIER), any other
                 text is the answer ("NOK 2400"), which ends the session
    perd_accuse  n: the caller's acknowledgement of the n-th file (from 1) is
                 lost on the line: read, not counted ("ACK PERDU"), then
                 the bank hangs up; the file is presented again
    apres_fin    "coupe": after the caller's end of file, hang up without
                 answering (the file is received all the same)
    retient      seconds the bank waits before its answer to the caller's
                 "OK" or end of file
    silence      seconds without a block of the caller that end the session
                 (default 30): the caller hung up
Files received go to <folder>/recu-<n> (records as received, in ASCII);
the journal gets "PRET", "AT <line>", "PAD <line>", "APPEL <line>",
"CARTE <text>", "STAT", "RECU <n> <records>", "ENVOYE <n>", "ACK <text>",
"RACCROCHE" when a session ends.
"""
import json
import os
import select
import sys
import termios
import time
import tty

DLE = 0x10


def ebcdic(texte):
    return texte.encode("cp037")


def ascii_(octets):
    return octets.decode("cp037")


class Fin(Exception):
    pass


class Ligne:
    def __init__(self, device, journal, config, dossier):
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.journal = open(journal, "a", buffering=1)
        self.config_chemin = config
        self.dossier = dossier
        self.tampon = b""
        self.n_recu = 0
        self.cfg = {}
        self.prochain = 0.0
        self.livres = {}  # files delivered, by list of files
        self.journal.write("PRET\n")

    def note(self, t):
        self.journal.write(t + "\n")

    def envoie(self, octets):
        debit = self.cfg.get("debit", 0)
        if not debit:
            os.write(self.fd, octets)
            return
        # Paced on a running schedule, so that short writes add no drift.
        self.prochain = max(self.prochain, time.monotonic())
        for i in range(0, len(octets), 64):
            morceau = octets[i:i + 64]
            os.write(self.fd, morceau)
            self.prochain += len(morceau) / debit
            attente = self.prochain - time.monotonic()
            if attente > 0:
                time.sleep(attente)

    def lit(self, delai=30.0):
        r, _, _ = select.select([self.fd], [], [], delai)
        if not r:
            return b""
        try:
            return os.read(self.fd, 4096)
        except OSError:
            sys.exit(0)

    def ligne_cr(self):
        while b"\r" not in self.tampon:
            self.tampon += self.lit()
        l, self.tampon = self.tampon.split(b"\r", 1)
        return l.replace(b"\n", b"").decode("latin-1")

    # ---- modem and PAD
    def tourne(self):
        while True:
            l = self.ligne_cr()
            self.note("AT " + l)
            if not l.upper().startswith("AT"):
                continue
            if l.upper().startswith("ATD"):
                self.envoie(b"\r\nCONNECT 9600\r\n")
                self.envoie(b"\r\nPAD TRANSPAC 0123\r\n")
                self.pad()
            else:
                self.envoie(b"\r\nOK\r\n")

    def pad(self):
        while True:
            l = self.ligne_cr()
            if l and (l[0].isdigit() or (l[0] == "N" and "-" in l)):
                self.note("APPEL " + l)
                self.envoie(b"\r\nCOM\r\n")
                self.tampon = b""
                with open(self.config_chemin) as f:
                    self.cfg = json.load(f)
                try:
                    self.banque()
                except Fin:
                    pass
                self.tampon = b""
                self.note("RACCROCHE")
                return
            self.note("PAD " + l)
            self.envoie(b"\r\n*")

    # ---- blocks of the caller
    def bloc(self, n):
        """One block: framed by DLE STAT CR with the status check, else n
        bytes (or fewer when the line falls silent once it has begun)."""
        statut = self.cfg.get("statut", 0)
        if statut:
            bloc = bytearray()
            while True:
                if not self.tampon:
                    d = self.lit()
                    if not d:
                        raise Fin()
                    self.tampon = d
                b = self.tampon[0]
                if b == DLE:
                    while len(self.tampon) < 2:
                        self.tampon += self.lit()
                    if self.tampon[1] == DLE:
                        bloc.append(DLE)
                        self.tampon = self.tampon[2:]
                        continue
                    while b"\r" not in self.tampon:
                        self.tampon += self.lit()
                    commande, self.tampon = self.tampon[1:].split(b"\r", 1)
                    self.note("STAT " + commande.decode("latin-1") + " " + bytes(bloc).hex())
                    self.envoie(b"STATUT PAD OK 0000000000"[:statut])
                    return bytes(bloc)
                bloc.append(b)
                self.tampon = self.tampon[1:]
        # The caller may take its time before a block; within one, a
        # silence of half a second ends it.
        while len(self.tampon) < n:
            d = self.lit(0.5 if self.tampon else self.cfg.get("silence", 30.0))
            if not d:
                break
            self.tampon += d
        bloc, self.tampon = self.tampon[:n], self.tampon[n:]
        if not bloc:
            raise Fin()
        return bloc

    def raccroche(self):
        self.note("COUPE")
        self.envoie(b"\r\nNO CARRIER\r\n")
        raise Fin()

    def retient(self):
        if self.cfg.get("retient"):
            time.sleep(self.cfg["retient"])

    def reponse(self, texte, info=""):
        r = texte.ljust(15)[:15] + info.ljust(5)[:5]
        self.envoie(ebcdic(r.ljust(20)))

    # ---- the bank
    def banque(self):
        carte = ascii_(self.bloc(self.cfg.get("carte", 80)))
        self.note("CARTE " + carte.rstrip())
        ident = self.cfg.get("ident", "OK")
        fichiers = self.cfg.get("fichiers")
        cle = json.dumps(fichiers)
        if ident == "OK" and fichiers is not None and self.livres.get(cle, 0) >= len(fichiers):
            ident = "NOK 2400"
        if ident != "OK":
            self.reponse(ident)
            raise Fin()
        infos = self.cfg.get("infos", [])
        self.reponse("OK", self.cfg.get("info_ident", ""))
        lgart = self.cfg["lgart"]
        if fichiers is None:
            self.recoit(lgart)
            return
        for i in range(self.livres.get(cle, 0), len(fichiers)):
            for article in fichiers[i]:
                self.envoie(ebcdic(article.ljust(lgart)[:lgart]))
            dernier = i + 1 == len(fichiers)
            self.envoie(ebcdic("FF".ljust(20) if dernier else "FFI".ljust(20)))
            self.note("ENVOYE %d" % (i + 1))
            ack = ascii_(self.bloc(20))
            if self.cfg.get("perd_accuse") == i + 1:
                self.note("ACK PERDU")
                self.raccroche()
            self.note("ACK " + ack.rstrip())
            if not ack.startswith("OK"):
                return
            self.livres[cle] = i + 1
            if ack.startswith("OKF") or dernier:
                return
            self.retient()
            apres = self.cfg.get("apres_accuse")
            if apres == "coupe":
                self.raccroche()
            if apres:
                self.reponse(apres)
                raise Fin()
            self.reponse("OK", infos[i] if i < len(infos) else "")

    def recoit(self, lgart):
        articles = []
        fin = ebcdic("FF".ljust(20))
        while True:
            b = self.bloc(lgart)
            if b == fin:
                break
            articles.append(ascii_(b))
        self.n_recu += 1
        with open(os.path.join(self.dossier, "recu-%d" % self.n_recu), "w", encoding="latin-1", newline="") as f:
            f.write("".join(a + "\n" for a in articles))
        self.note("RECU %d %d" % (self.n_recu, len(articles)))
        self.retient()
        if self.cfg.get("apres_fin") == "coupe":
            self.raccroche()
        self.reponse(self.cfg.get("fin", "FFI"))


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    Ligne(*sys.argv[1:]).tourne()


main()
