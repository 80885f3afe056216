#!/usr/bin/python3
"""Reference XMO caller for the transfer benchmark: sends one file of data
type 0 to an XMO host through a Hayes modem and X.28 PAD on a serial device,
following the XMO exchange (prompt NAK CR; a 128-byte identification record
as block 0 closed by EOT; the host's answer as block 0; the host's opening
blocks; numbered 133-byte blocks with an 8-bit sum, each answered ACK CR or
NAK CR; a last block carrying its length; EOT; the host's end block).

    client_xmo.py <device> <file> <record length> <file identifier>

Prints "SECONDES <s> BLOCS <n>": the time from the prompt wait to the end of
the exchange (what the library's send operation covers), and the number of
data blocks sent.
"""
import os
import select
import sys
import termios
import time
import tty

SOH, ACK, NAK, EOT, CR = 0x01, b"\x06\r", b"\x15\r", b"\x04\r", b"\r"


class Ligne:
    def __init__(self, chemin):
        self.fd = os.open(chemin, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        self.reste = b""

    def ecrit(self, b):
        while b:
            b = b[os.write(self.fd, b):]

    def lit(self, n, delai):
        """Up to n bytes, waiting at most delai seconds for the first."""
        if not self.reste:
            if not select.select([self.fd], [], [], delai)[0]:
                return b""
            self.reste = os.read(self.fd, 4096)
        b, self.reste = self.reste[:n], self.reste[n:]
        return b

    def lit_exact(self, n, delai):
        fin = time.monotonic() + delai
        b = b""
        while len(b) < n:
            r = self.lit(n - len(b), max(0.0, fin - time.monotonic()))
            if not r:
                break
            b += r
        return b

    def vide(self, delai=0.0):
        fin = time.monotonic() + delai
        while True:
            self.reste = b""
            if not select.select([self.fd], [], [], max(0.0, fin - time.monotonic()))[0]:
                if time.monotonic() >= fin:
                    return
                continue
            os.read(self.fd, 4096)

    def attend_texte(self, texte, delai=10.0):
        fin = time.monotonic() + delai
        lu = b""
        while texte not in lu:
            r = self.lit(4096, max(0.0, fin - time.monotonic()))
            if not r:
                raise SystemExit("pas de %r (lu %r)" % (texte, lu))
            lu += r


def somme(b):
    return sum(b) & 0xFF


def bloc(numero, donnees):
    donnees = donnees.ljust(128, b" ")
    return bytes([SOH, numero & 0xFF, 0xFF - (numero & 0xFF)]) + donnees + bytes([somme(donnees)]) + CR


def attend(ligne, attendu):
    """ACK CR (or NAK CR...) within 9 s: True, or False for a retry."""
    ligne.vide()
    fin = time.monotonic() + 9.0
    tampon = b""
    while time.monotonic() < fin:
        r = ligne.lit(2 - len(tampon), 1.0)
        if not r:
            continue
        tampon += r
        while tampon and not attendu.startswith(tampon[:1]) and not NAK.startswith(tampon[:1]):
            tampon = tampon[1:]
        if len(tampon) == 2:
            if tampon == attendu:
                return True
            if tampon == NAK:
                return False
            tampon = tampon[1:]
    return False


def envoie_jusqua(ligne, donnees, attendu=ACK):
    for _ in range(10):
        ligne.ecrit(donnees)
        if attend(ligne, attendu):
            return
    raise SystemExit("limite de tentatives")


def recoit_bloc(ligne):
    debut = ligne.lit_exact(2, 10.0)
    if debut == EOT:
        return "EOT", None
    reste = ligne.lit_exact(131, 10.0)
    b = debut + reste
    if len(b) != 133 or (b[0] + b[1] + b[2]) % 256 != 0 or somme(b[3:131]) != b[131]:
        return "MAUVAIS", None
    return "BON", b


def blocs_hote_jusqua_eot(ligne, repondre_nouveau):
    for _ in range(10):
        etat, _b = recoit_bloc(ligne)
        if etat == "EOT":
            ligne.ecrit(ACK)
            return
        ligne.ecrit(repondre_nouveau if etat == "BON" else NAK)
    raise SystemExit("limite de tentatives (blocs de l'hote)")


def identification(longueur, fichier):
    r = bytearray(b" " * 128)
    r[0:4] = b"V2.0"
    r[4:44] = b"BENCH".ljust(40)
    r[44:84] = b"banc-xmo".ljust(40)
    r[84:101] = fichier.encode().ljust(17)
    r[101:104] = b"REL"
    r[104:108] = b"%04d" % longueur
    r[109:112] = b"E00"
    r[119:122] = b"ZQ1"
    r[122] = somme(r[:119])
    r[123] = sum(b & 0xF for b in r[:119]) & 0xFF
    r[124:128] = b"0001"
    return bytes(r)


def main():
    device, chemin, longueur, fichier = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    ligne = Ligne(device)
    # The call: Hayes modem, then the X.28 PAD.
    ligne.ecrit(b"ATZ\r")
    ligne.attend_texte(b"OK")
    ligne.ecrit(b"ATD0836065555\r")
    ligne.attend_texte(b"PAD")
    ligne.vide(0.2)
    ligne.ecrit(b"SET 1:0\r")
    ligne.attend_texte(b"*")
    ligne.ecrit(b"196000123\r")
    ligne.attend_texte(b"COM")

    debut = time.monotonic()
    # Prompt: NAK CR, bit 8 ignored.
    lu = ligne.lit_exact(200, 1.0)
    if NAK not in bytes(b & 0x7F for b in lu):
        for _ in range(10):
            if attend(ligne, NAK):
                break
            ligne.ecrit(CR)
        else:
            raise SystemExit("pas d'invite")
    # Identification.
    envoie_jusqua(ligne, bloc(0, identification(longueur, fichier)))
    envoie_jusqua(ligne, EOT)
    ligne.vide(1.0)
    for _ in range(10):
        ligne.ecrit(NAK)
        etat, reponse = recoit_bloc(ligne)
        if etat == "BON":
            break
    else:
        raise SystemExit("pas de reponse")
    ligne.ecrit(ACK)
    if reponse[3 + 108] != 0:
        raise SystemExit("refus %d" % reponse[3 + 108])
    # Sending: the host's opening blocks, its NAK, then the file.
    blocs_hote_jusqua_eot(ligne, ACK)
    for _ in range(10):
        if attend(ligne, NAK):
            break
        ligne.ecrit(NAK)
    else:
        raise SystemExit("pas de NAK")
    flux = bytearray()
    numero = 0
    with open(chemin, "rb") as f:
        while True:
            morceau = f.read(longueur + 2)
            if not morceau:
                break
            flux += morceau[:longueur] if len(morceau) == longueur + 2 else morceau
            while len(flux) >= 128:
                numero += 1
                envoie_jusqua(ligne, bloc(numero, bytes(flux[:128])))
                del flux[:128]
    numero += 1
    envoie_jusqua(ligne, bloc(numero, bytes([len(flux)]) + bytes(flux)))
    envoie_jusqua(ligne, EOT)
    ligne.vide(1.0)
    for _ in range(10):
        ligne.ecrit(NAK)
        etat, _b = recoit_bloc(ligne)
        if etat == "BON":
            break
    else:
        raise SystemExit("pas de bloc de fin")
    ligne.ecrit(ACK)
    blocs_hote_jusqua_eot(ligne, NAK)
    time.sleep(0.5)
    print("SECONDES %.3f BLOCS %d" % (time.monotonic() - debut, numero))


if __name__ == "__main__":
    main()
