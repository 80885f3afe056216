#!/usr/bin/python3
"""Test XMO host, reached through the modem/PAD test peer (pair_modem
relais=<port>) once the X.25 call is set up.

Written from the XMO exchange: a prompt ending with NAK CR; the caller's
128-byte identification record sent as block 0 (SOH, number, inverted
number, 128 bytes, 8-bit sum, CR) and closed by EOT CR; the host's answer
record as block 0 after the caller's NAK CR; then the file as numbered
blocks, the last one carrying its length in its first data byte, closed by
EOT CR. Every block or EOT is answered ACK CR or NAK CR.

    hote_xmo.py <port file> <config.json> <journal> <directory>

The port it listens on (127.0.0.1) is written to the port file. The config
is read again for every transfer:
    code          answer code (default 0)
    longueur      record length of the answer when the caller receives
    type          data type of the answer
    identifiant   file identifier of the answer
    contenu       file sent when the caller receives (latin-1), records of
                  "longueur" bytes, separated by CR LF
    nak_bloc      the n-th data block received is refused once
    bloc_faux     the n-th data block sent goes once with a wrong sum
    toujours_nak  every data block received is refused
    explosion     the caller receives one block decoding to 16320 blanks
    eot_seul      the caller receives EOT without any block
    silence       the caller sends: nothing more after the first EOT; the
                  caller receives: nothing more after the answer record
    silence_fin   the caller sends: nothing more once its file is whole
    une_fois      a file the caller acknowledged is delivered: asked for
                  again, the answer is 6 (no file)
    perd_ack      the caller's ACK of the EOT that ends the file it
                  receives is lost on the line: the file is not delivered
                  ("ACK PERDU")
Files sent by the caller are stored as <directory>/<file identifier>,
records separated by CR LF ("RECU ... <identifier>" in the journal). A file
the caller received is delivered once the caller acknowledges its EOT
("SERVI <identifier>"; <directory>/<identifier>.servi with une_fois).
"""
import json
import os
import socket
import sys
import time

SOH = 0x01
ACK = b"\x06\r"
NAK = b"\x15\r"
EOT = b"\x04\r"


def somme(octets):
    return sum(octets) & 0xFF


def bloc(numero, donnees, fausse=False):
    donnees = donnees.ljust(128, b" ")
    b = bytes([SOH, numero & 0xFF, 0xFF - (numero & 0xFF)]) + donnees
    return b + bytes([(somme(donnees) + (1 if fausse else 0)) & 0xFF]) + b"\r"


# ---- data type 1: each record alone
def code1(article):
    out = bytearray()
    i, n = 0, len(article)
    prec = None
    while i < n:
        c = article[i]
        j = i
        while j < n and article[j] == c and j - i < 255:
            j += 1
        if c == 0x20 and j - i >= 2:
            out += bytes([0xFD, j - i])
            i = j
            prec = 0x20
            continue
        if c != 0x20 and prec == c and j - i >= 3:
            # the previous character again, n more times
            out += bytes([0x7E, j - i])
            i = j
            continue
        j = i
        while j < n and 0x30 <= article[j] <= 0x39 and j - i < 200:
            j += 1
        if j - i >= 2 and n - i >= 4:
            chiffres = article[i:j]
            paires = bytearray()
            for k in range(0, len(chiffres), 2):
                bas = chiffres[k + 1] - 0x30 if k + 1 < len(chiffres) else 0xF
                paires.append(((chiffres[k] - 0x30) << 4) | bas)
            out.append(0x80 + len(paires))
            out += paires
            prec = chiffres[-1]
            i = j
            continue
        out.append(c)
        prec = c
        i += 1
    return bytes(out)


def decode1(flux):
    out = bytearray()
    i = 0
    while i < len(flux):
        c = flux[i]
        if c == 0xFD:
            out += b" " * flux[i + 1]
            i += 2
        elif c == 0x7E:
            out += bytes([out[-1]]) * flux[i + 1]
            i += 2
        elif c > 0x80:
            n = c - 0x80
            for b in flux[i + 1:i + 1 + n]:
                out.append(0x30 + (b >> 4))
                if (b & 0xF) != 0xF:
                    out.append(0x30 + (b & 0xF))
            i += 1 + n
        else:
            out.append(c)
            i += 1
    return bytes(out)


# ---- data type 3: each record against the previous one
def code3(article, precedent):
    if precedent is None:
        return article
    # differences and escapes
    etape = bytearray()
    i = 0
    dernier = None
    while i < len(article):
        k = 0
        while i + k < len(article) and i + k < len(precedent) and k < 41 and \
                article[i + k] == precedent[i + k]:
            k += 1
        if k >= 2:
            if dernier == 208 + k:
                etape.append(208)
            etape.append(208 + k)
            dernier = 208 + k
            i += k
            continue
        dernier = None
        c = article[i]
        if c < 10 or c >= 128:
            etape.append(251 if c == 250 else 250)
        etape.append(c)
        i += 1
    # compression: blanks and repeats only (digit streams are optional)
    out = bytearray()
    i = 0
    while i < len(etape):
        c = etape[i]
        if c in (250, 251):
            out += etape[i:i + 2]
            i += 2
            continue
        j = i
        while j < len(etape) and etape[j] == c and j - i < (47 if c == 0x20 else 30):
            j += 1
        if c == 0x20 and j - i >= 2:
            out.append(128 + j - i)
        elif j - i >= 3:
            out += bytes([176 + j - i, c])
        else:
            j = i + 1
            out.append(c)
        i = j
    return bytes(out)


class Decode3:
    def __init__(self, longueur):
        self.lg = longueur
        self.prec = None
        self.cour = bytearray()
        self.sortie = bytearray()

    def octet(self, b, litteral):
        if not litteral and 208 <= b < 250:
            k = b - 208
            p = len(self.cour)
            self.cour += self.prec[p:p + k]
        else:
            self.cour.append(b)
        self.fin_article()

    def fin_article(self):
        if len(self.cour) >= self.lg:
            self.sortie += self.cour
            self.prec = bytes(self.cour)
            self.cour = bytearray()

    def tout(self, flux):
        i = 0
        while i < len(flux):
            if self.prec is None:
                k = min(len(flux) - i, self.lg - len(self.cour))
                self.cour += flux[i:i + k]
                i += k
                self.fin_article()
                continue
            c = flux[i]
            if c in (250, 251):
                self.octet(flux[i + 1], True)
                i += 2
            elif 0x82 <= c <= 0xAF:
                for _ in range(c - 128):
                    self.octet(0x20, True)
                i += 1
            elif 0xB3 <= c <= 0xCF:
                for _ in range(c - 176):
                    self.octet(flux[i + 1], False)
                i += 2
            elif c <= 9:
                demi = []
                for b in flux[i + 1:]:
                    demi += [b >> 4, b & 0xF]
                chiffres = [c]
                h = 0
                while demi[h] != 0xF:
                    if demi[h] <= 9:
                        chiffres.append(demi[h])
                        h += 1
                    else:
                        chiffres += [chiffres[-1]] * ((demi[h] - 0xB) * 16 + demi[h + 1])
                        h += 2
                for d in chiffres:
                    self.octet(0x30 + d, True)
                i += 1 + (h + 2) // 2
            else:
                self.octet(c, False)
                i += 1
        return bytes(self.sortie + self.cour)


def decode(flux, type_, longueur):
    if type_ == "1":
        return decode1(flux)
    if type_ == "3":
        return Decode3(longueur).tout(flux)
    return flux


def code(articles, type_):
    flux = b""
    prec = None
    for a in articles:
        flux += code1(a) if type_ == "1" else code3(a, prec) if type_ == "3" else a
        prec = a
    return flux


class Hote:
    def __init__(self, conn, config_path, journal, repertoire):
        self.s = conn
        self.s.settimeout(0.05)
        self.tampon = b""
        self.config_path = config_path
        self.journal = journal
        self.repertoire = repertoire

    def note(self, t):
        self.journal.write(t + "\n")
        self.journal.flush()

    def lit(self, n, delai=15.0):
        fin = time.time() + delai
        while len(self.tampon) < n:
            if time.time() > fin:
                raise TimeoutError("lecture")
            try:
                d = self.s.recv(4096)
            except socket.timeout:
                continue
            if not d:
                raise EOFError("fin")
            self.tampon += d
        r, self.tampon = self.tampon[:n], self.tampon[n:]
        return r

    def envoie(self, b):
        self.s.sendall(b)

    def attend(self, attendu, reponse_cr=False):
        """Skips bytes until attendu; a lone CR (a wake-up) gets NAK CR."""
        fenetre = b""
        while True:
            fenetre = (fenetre + self.lit(1))[-len(attendu):]
            if fenetre == attendu:
                return
            if reponse_cr and fenetre[-1:] == b"\r":
                self.envoie(NAK)

    def recoit_bloc(self):
        """('EOT', None, None), ('BON', n, data) or ('MAUVAIS', None, None)."""
        while True:
            c = self.lit(1)
            if c == b"\x04":
                self.lit(1)
                return "EOT", None, None
            if c == b"\r":
                continue
            if c[0] == SOH:
                break
        reste = self.lit(132)
        b = c + reste
        if (b[0] + b[1] + b[2]) & 0xFF or somme(b[3:131]) != b[131]:
            return "MAUVAIS", None, None
        return "BON", b[1], b[3:131]

    def envoie_jusqua_ack(self, b, premier=None):
        for _ in range(10):
            self.envoie(premier or b)
            premier = None
            r = self.lit(2)
            self.note("REPONSE %s" % r.hex())
            if r == ACK:
                return
        raise RuntimeError("pas d'ACK")

    def session(self):
        time.sleep(0.2)  # the call's answer goes first
        self.envoie(b"\r\nSERVEUR XMO DE TEST\r\n" + NAK)
        while True:
            self.transfert()

    def transfert(self):
        # identification record
        while True:
            genre, numero, ident = self.recoit_bloc_ou_reveil()
            if genre == "BON" and numero == 0:
                self.envoie(ACK)
                break
            self.envoie(NAK)
        config = json.load(open(self.config_path))
        sens = chr(ident[109])
        type_ = chr(ident[111])
        identifiant = ident[84:101].rstrip(b" ").decode("latin-1")
        longueur = int(ident[104:108])
        self.note("IDENT %s %s %s %s %s %d %s" % (
            sens, ident[4:44].rstrip(b" ").decode("latin-1"), ident[44:84].rstrip(b" ").decode("latin-1"),
            identifiant, ident[101:104].decode("latin-1"), longueur, type_))
        code = config.get("code", 0)
        if sens == "R" and config.get("une_fois") and os.path.exists(self.servi(identifiant)):
            code = 6
        demi = sum(b & 0xF for b in ident[:119]) & 0xFF
        if ident[122] != somme(ident[:119]) or ident[123] != demi or not ident[124:128].isdigit():
            code = 8
        self.note("QUALIFICATION %s" % ident[119:128].hex().upper())
        while True:  # the record again (our ACK was lost) until EOT
            genre, numero, _ = self.recoit_bloc()
            self.note("IDENT %s %s" % (genre, numero))
            self.envoie(NAK if genre == "MAUVAIS" else ACK)
            if genre == "EOT":
                break
        reponse = bytearray(ident)
        reponse[108] = code
        if sens == "R":
            reponse[104:108] = b"%04d" % config.get("longueur", longueur)
            reponse[111] = ord(config.get("type", type_))
        else:
            reponse[84:101] = config.get("identifiant", identifiant).encode("latin-1").ljust(17)
            reponse[111] = ord(config.get("type", type_))
        self.attend(NAK)
        self.note("REPONSE")
        self.envoie_jusqua_ack(bloc(0, bytes(reponse)))
        self.note("REPONSE ACK")
        if code == 6:
            self.envoie_jusqua_ack(bloc(1, b"AUCUN FICHIER EN ATTENTE"))
            self.envoie_jusqua_ack(EOT)
        elif code == 0 and sens == "E":
            self.recoit_fichier(config, identifiant, longueur, type_, reponse)
        elif code == 0:
            self.envoie_fichier(config, identifiant, chr(reponse[111]), int(reponse[104:108]))
        time.sleep(0.1)
        self.envoie(NAK)  # ready again
        self.note("FIN %d" % code)

    def servi(self, identifiant):
        return os.path.join(self.repertoire, identifiant + ".servi")

    def recoit_bloc_ou_reveil(self):
        while True:
            c = self.lit(1)
            if c == b"\r":
                self.envoie(NAK)
                continue
            if c[0] == SOH:
                self.tampon = c + self.tampon
                return self.recoit_bloc()

    def recoit_fichier(self, config, identifiant, longueur, type_, reponse):
        self.envoie_jusqua_ack(EOT)
        if config.get("silence"):
            self.note("SILENCE")
            self.lit(1 << 20, 60)  # until the line is cut
        time.sleep(0.05)
        self.envoie(NAK)
        blocs = []
        dernier = 0
        vus = 0
        while True:
            genre, numero, data = self.recoit_bloc()
            if genre == "EOT":
                self.envoie(ACK)
                break
            if genre == "BON" and numero == (dernier + 1) & 0xFF:
                vus += 1
                if config.get("toujours_nak") or (config.get("nak_bloc") == vus and vus not in getattr(self, "refuses", set())):
                    self.refuses = getattr(self, "refuses", set()) | {vus}
                    self.note("NAK BLOC %d" % numero)
                    vus -= 1
                    self.envoie(NAK)
                    continue
                blocs.append(data)
                dernier = numero
                self.envoie(ACK)
            elif genre == "BON" and numero == dernier:
                self.envoie(ACK)
            else:
                self.envoie(NAK)
        self.refuses = set()
        flux = b"".join(blocs[:-1]) + blocs[-1][1:1 + blocs[-1][0]]
        data = decode(flux, type_, longueur)
        articles = [data[i:i + longueur] for i in range(0, len(data), longueur)]
        with open(os.path.join(self.repertoire, identifiant), "wb") as f:
            f.write(b"".join(a + b"\r\n" for a in articles))
        self.note("RECU %d blocs %d articles %s" % (len(blocs), len(articles), identifiant))
        if config.get("silence_fin"):
            self.note("SILENCE")
            self.lit(1 << 20, 60)  # until the line is cut
        # end block, then EOT
        self.attend(NAK)
        self.envoie_jusqua_ack(bloc(0, bytes(reponse)))
        self.envoie_jusqua_ack(EOT)

    def envoie_fichier(self, config, identifiant, type_, longueur):
        if config.get("silence"):
            self.note("SILENCE")
            self.lit(1 << 20, 60)  # until the line is cut
        if config.get("eot_seul"):
            self.envoie_jusqua_ack(EOT)
            return
        if config.get("explosion"):
            flux = bytes([0xFD, 0xFF]) * 64
        else:
            texte = config.get("contenu", "").encode("latin-1")
            articles = [l for l in texte.split(b"\r\n") if l]
            flux = code(articles, type_)
        numero = 1
        faux = config.get("bloc_faux")
        while len(flux) >= 128:
            self.envoie_jusqua_ack(bloc(numero, flux[:128]),
                                   bloc(numero, flux[:128], True) if faux == numero else None)
            if faux == numero:
                faux = None
            flux = flux[128:]
            numero += 1
        self.envoie_jusqua_ack(bloc(numero, bytes([len(flux)]) + flux))
        self.envoie_jusqua_ack(EOT)
        if config.get("perd_ack"):
            self.note("ACK PERDU")
            return
        self.note("SERVI %s" % identifiant)
        if config.get("une_fois"):
            open(self.servi(identifiant), "w").close()


def main():
    port_file, config_path, journal_path, repertoire = sys.argv[1:5]
    ecoute = socket.socket()
    ecoute.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ecoute.bind(("127.0.0.1", 0))
    ecoute.listen(4)
    with open(port_file + ".tmp", "w") as f:
        f.write(str(ecoute.getsockname()[1]))
    os.rename(port_file + ".tmp", port_file)
    journal = open(journal_path, "a")
    while True:
        conn, _ = ecoute.accept()
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        journal.write("CONNEXION\n")
        journal.flush()
        try:
            Hote(conn, config_path, journal, repertoire).session()
        except Exception as e:  # the test reads the journal
            journal.write("ERREUR %r\n" % (e,))
            journal.flush()
        conn.close()


if __name__ == "__main__":
    main()
