#!/usr/bin/python3
"""Class 2 / 2.0 fax modem on the far end of a pseudo-terminal, written from
the service class 2 command set (ITU-T T.32 and its class 2 forerunner):
AT commands ending with CR answered with verbose result codes; +FCLASS,
+FLID/+FLI, +FDIS/+FIS, +FBOR/+FBO, +FNR accepted; dialling answers with
the remote's capabilities (+FDIS / +FIS); +FDT answers CONNECT and takes
page data, DLE DLE standing for one DLE, until DLE ETX (class 2) or DLE ","
(class 2.0, next page) or DLE "." (class 2.0, end of document); +FET
answers with the page status +FPTS and, after the last page, +FHNG.

    modem_fax.py <device> <journal> <page folder> [phase C time-out, seconds]

A device "pty:<link>" is a pseudo-terminal the modem makes, its sender's
end named by <link>: the sender closing that end drops DTR, and the modem
hangs up at once (noted "DTR"), the page under way dropped; it answers
again once the sender opens its end again.

The journal starts with "PRET"; each command line is added to it. Pages go
to <page folder>/page-<n>.g3 (n from 1) as they go on the line: in class 2
the modem ends each page with RTC (six EOL), in class 2.0 the sender does.
When page data stops for the phase C time-out (+FCT, default 30 s) the
modem hangs up and goes back to command mode, the page dropped (noted
"FCT"), as it does when the sender drops DTR. Dialled numbers choose the
remote's behaviour: ending in "0000" the line is busy, "1111" nobody
answers (+FHNG: 4 class 2), "2222" every page is refused (+FPTS: 2),
"8888" the remote goes silent after the last page, which it has whole:
+FET=2 is answered +FHNG: 54 (EOP without an answer); "9999" the first
call of the number is never answered (no report at all), the next ones are.
"""
import errno
import os
import select
import sys
import termios
import time
import tty

DLE, ETX = 0x10, 0x03


class Modem:
    def __init__(self, device, journal, pages, fct):
        self.fct = fct
        self.ligne_propre = device.startswith("pty:")
        if self.ligne_propre:
            # The sender's end is not held here: its close is seen.
            self.fd, esclave = os.openpty()
            lien = device[len("pty:"):]
            if os.path.lexists(lien):
                os.unlink(lien)
            os.symlink(os.ttyname(esclave), lien)
            os.close(esclave)
        else:
            self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attrs = termios.tcgetattr(self.fd)
        attrs[3] &= ~termios.ECHO
        termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
        self.journal = open(journal, "a", buffering=1)
        self.pages = pages
        self.n_page = 0
        self.classe = "2"
        self.numero = ""
        self.appeles = set()
        self.tampon = b""
        self.journal.write("PRET\n")

    def note(self, texte):
        self.journal.write(texte + "\n")

    def envoie(self, texte):
        try:
            os.write(self.fd, texte.encode("latin-1"))
        except OSError as e:
            if not (self.ligne_propre and e.errno == errno.EIO):
                raise

    def lit(self, delai=None):
        """Bytes of the sender; b"" when none came within delai, None when
        the sender dropped DTR meanwhile (only with delai: otherwise the
        modem waits for the sender to come back)."""
        fin = time.monotonic() + delai if delai else None
        while True:
            attente = 30 if fin is None else max(0.0, fin - time.monotonic())
            r, _, _ = select.select([self.fd], [], [], attente)
            if not r:
                if fin is not None:
                    return b""
                continue
            try:
                d = os.read(self.fd, 4096)
            except OSError as e:
                if not (self.ligne_propre and e.errno == errno.EIO):
                    sys.exit(0)
                # Nobody holds the sender's end: DTR is down.
                self.tampon = b""
                if fin is not None:
                    return None
                time.sleep(0.01)
                continue
            if d:
                return d

    def ligne(self):
        while b"\r" not in self.tampon:
            self.tampon += self.lit()
        ligne, self.tampon = self.tampon.split(b"\r", 1)
        self.tampon = self.tampon.lstrip(b"\n")
        return ligne

    def octet(self):
        """The next byte of page data; None once the modem hung up."""
        if not self.tampon:
            d = self.lit(self.fct)
            if not d:
                self.note("FCT" if d == b"" else "DTR")
                return None
            self.tampon = d
        b = self.tampon[0]
        self.tampon = self.tampon[1:]
        return b

    def rapport(self, texte):
        self.envoie("\r\n" + texte + "\r\n")

    def donnees_page(self):
        """Page data until its DLE end; returns the byte after DLE."""
        page = bytearray()
        while True:
            b = self.octet()
            if b is None:
                return None
            if b != DLE:
                page.append(b)
                continue
            c = self.octet()
            if c is None:
                return None
            if c == DLE:
                page.append(DLE)
            elif c in (ETX, ord(","), ord(".")):
                self.n_page += 1
                if self.classe == "2":
                    page += b"\x00\x10\x01" * 3  # RTC: six EOL
                with open(os.path.join(self.pages, f"page-{self.n_page}.g3"), "wb") as f:
                    f.write(bytes(page))
                self.note(f"PAGE {self.n_page} {len(page)}")
                return c
            # Other DLE pairs are commands a sender may give: ignored.

    def statut_page(self):
        return "2" if self.numero.endswith("2222") else "1"

    def commande(self, ligne):
        texte = ligne.decode("latin-1")
        self.note("AT " + texte)
        haut = texte.upper()
        if ligne == b"" or ligne.startswith(b"\x10"):
            return
        if not haut.startswith("AT"):
            self.rapport("ERROR")
            return
        if haut.startswith("AT+FCLASS="):
            self.classe = haut[len("AT+FCLASS="):].split("&")[0]
        if haut.startswith("ATD"):
            self.numero = texte[3:]
            premier = self.numero not in self.appeles
            self.appeles.add(self.numero)
            if self.numero.endswith("9999") and premier:
                return
            if self.numero.endswith("0000"):
                self.rapport("BUSY")
            elif self.numero.endswith("1111"):
                self.rapport("+FHNG: 4" if self.classe == "2" else "+FHS:04")
            elif self.classe == "2":
                self.rapport('+FCON\r\n+FCSI: "REMOTE FAX"\r\n+FDIS:0,5,0,2,0,0,0,0\r\nOK')
            else:
                self.rapport('+FCO\r\n+FCI:"REMOTE FAX"\r\n+FIS:0,5,0,2,0,0,0,0\r\nOK')
            return
        if haut.startswith("AT+FDT"):
            self.rapport("CONNECT")
            fin = self.donnees_page()
            if fin is None:
                return
            if self.classe == "2":
                self.rapport("OK")
            elif fin == ord("."):
                self.rapport("+FPS:" + self.statut_page() + "\r\n+FHS:00\r\nOK")
            else:
                self.rapport("+FPS:" + self.statut_page() + "\r\nOK")
            return
        if haut.startswith("AT+FET="):
            if haut.endswith("2") and self.numero.endswith("8888"):
                self.rapport("+FHNG: 54\r\nOK")
                return
            statut = self.statut_page()
            if haut.endswith("2"):
                self.rapport("+FPTS: " + statut + "\r\n+FHNG: 0\r\nOK")
            else:
                self.rapport("+FPTS: " + statut + "\r\nOK")
            return
        self.rapport("OK")

    def tourne(self):
        while True:
            self.commande(self.ligne().rstrip(b"\n"))


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    fct = float(sys.argv[4]) if len(sys.argv) == 5 else 30.0
    Modem(sys.argv[1], sys.argv[2], sys.argv[3], fct).tourne()


main()
