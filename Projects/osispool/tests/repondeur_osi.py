#!/usr/bin/python3
"""OSI responder for the tests, written from RFC 1006 (ISO transport over
TCP), ISO 8073 / X.224 class 0 and ISO 8327 / X.225 (session, kernel and
duplex functional units).

    repondeur_osi.py <port file> <journal> [pcap file]

Listens on a free loopback port (written to the port file), accepts any
number of connections, answers CR with CC, CN with AC and FN with DN, echoes
session data, and misbehaves when the called selectors ask it:

  called TSAP (CR)   NOCC        no answer to the CR
                     CCREF       a CC whose DST-REF is not the CR's SRC-REF
                     CCSIZE      a CC with a TPDU size of 8192
                     DR80, DR03  a DR with that reason (and user data)
                     LONGUEUR    a TPKT of 4095 octets after the first data
                     ER          an ER answers the first data
                     DRDONNEES   a DR answers the first data
                     LENT        every packet sent in pieces of 3 octets
  called SSAP (CN)   RF2, RF81   an RF with that reason and user data
                     SANSDUPLEX  an AC without the duplex functional unit
                     SI8         an SPDU of SI 8 instead of the AC
                     CID139      an AC with a Connection Identifier of 139 octets
                     AB          a user AB answers the first data
                     FN          the responder releases after the first echo

With presentation (the CN carries a CP, read with the pyasn1 types of
asn1_osi.py), the AC carries a CPA with an AARE whose user information is the
AARQ's, an FN with an RLRQ gets a DN with an RLRE, and the called PSAP asks:

  REFUSCTX    context 5 refused in the CPA
  AARE1       the AARE rejects the association (result 1)
  AAREEXT     the AARE carries members tagged [40] and [200] (a later edition)
  CPAMAL      a CPA that does not decode
  CPR         an RF with a CPR whose AARE the service user rejected
  ABRT        an AB with an ARU and an ABRT (source 0) answers the first data
  RELACHE     the responder releases (FN with an RLRQ) instead of the first echo
  RLRE65      the RLRE of the DN begins with 0x65
  ACFIN       the AC and a release (FN with an RLRQ) leave in one write
  ECHOFIN     the first echo and a release leave in one write
  ECHODEUX    the first data are echoed twice, in one write
  ACSANSFIN   the CN is answered by an AC whose TSDU never ends
  FLOTSANSFIN the first data are answered by a data unit that never ends

Journal lines of presentation: "CP <psap> <contexts> <user information
length>", "RLRQ <reason>", "ARU <source>", "ARP".

The journal gets one line per unit received: "CR <tsap> <size code>",
"DT <octets> <eot>", "ER", "DR", "CN <ssap> <user-data code> <length>",
"DONNEES <length>", "FN", "DN", "AB <transport disconnect>", "FIN" when the
connection is closed. The pcap file, when given, gets every octet of each
connection as TCP segments on loopback, for a dissector to read.
"""
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import asn1_osi  # noqa: E402

verrou = threading.Lock()
journal_f = None
pcap_f = None


def note(ligne):
    with verrou:
        journal_f.write(ligne + "\n")
        journal_f.flush()


# ------------------------------------------------------------------ pcap

def somme_ip(h):
    s = 0
    for i in range(0, len(h), 2):
        s += (h[i] << 8) + h[i + 1]
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return (~s) & 0xFFFF


def segment(src, dst, sport, dport, seq, ack, drapeaux, donnees):
    if pcap_f is None:
        return
    tcp = struct.pack("!HHIIBBHHH", sport, dport, seq & 0xFFFFFFFF, ack & 0xFFFFFFFF,
                      5 << 4, drapeaux, 65535, 0, 0)
    pseudo = struct.pack("!4s4sBBH", src, dst, 0, 6, len(tcp) + len(donnees))
    somme = somme_ip(pseudo + tcp + donnees + (b"\0" if len(donnees) % 2 else b""))
    tcp = tcp[:16] + struct.pack("!H", somme) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + len(donnees), 0, 0x4000, 64, 6, 0,
                     src, dst)
    ip = ip[:10] + struct.pack("!H", somme_ip(ip)) + ip[12:]
    trame = b"\0" * 12 + b"\x08\x00" + ip + tcp + donnees
    t = time.time()
    with verrou:
        pcap_f.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(trame), len(trame)))
        pcap_f.write(trame)
        pcap_f.flush()


class Flux:
    """Both directions of one connection, as the capture sees them."""

    def __init__(self, port_client, port_serveur):
        self.a = bytes([127, 0, 0, 1])
        self.pc, self.ps = port_client, port_serveur
        self.seq_c, self.seq_s = 1000, 5000
        segment(self.a, self.a, self.pc, self.ps, self.seq_c, 0, 0x02, b"")
        segment(self.a, self.a, self.ps, self.pc, self.seq_s, self.seq_c + 1, 0x12, b"")
        self.seq_c += 1
        self.seq_s += 1
        segment(self.a, self.a, self.pc, self.ps, self.seq_c, self.seq_s, 0x10, b"")

    def recu(self, d):
        if pcap_f is None:
            return
        for i in range(0, len(d), 1400):
            p = d[i:i + 1400]
            segment(self.a, self.a, self.pc, self.ps, self.seq_c, self.seq_s, 0x18, p)
            self.seq_c += len(p)

    def envoye(self, d):
        if pcap_f is None:
            return
        for i in range(0, len(d), 1400):
            p = d[i:i + 1400]
            segment(self.a, self.a, self.ps, self.pc, self.seq_s, self.seq_c, 0x18, p)
            self.seq_s += len(p)

    def fin(self):
        segment(self.a, self.a, self.pc, self.ps, self.seq_c, self.seq_s, 0x11, b"")
        segment(self.a, self.a, self.ps, self.pc, self.seq_s, self.seq_c + 1, 0x11, b"")


# ------------------------------------------------------------------ transport

class Fermee(Exception):
    pass


class Connexion:
    def __init__(self, s, flux):
        self.s = s
        self.flux = flux
        self.tampon = b""
        self.tsap = b""
        self.ssap = b""
        self.taille = 2048
        self.ref_pair = 0
        self.tsdu = bytearray()  # grows in place: a large TSDU is not copied per DT
        self.donnees_vues = 0
        self.psap = None
        self.retenue = None  # octets held back to go out in one write

    # RFC 1006: version 3, reserved, 16-bit length of the whole packet.
    def lit_exact(self, n):
        while len(self.tampon) < n:
            d = self.s.recv(65536)
            if not d:
                raise Fermee()
            self.flux.recu(d)
            self.tampon += d
        r, self.tampon = self.tampon[:n], self.tampon[n:]
        return r

    def lit_tpkt(self):
        entete = self.lit_exact(4)
        longueur = struct.unpack("!H", entete[2:4])[0]
        return self.lit_exact(longueur - 4)

    def ecrit(self, octets):
        if self.retenue is not None:
            self.retenue += octets
            return
        self.flux.envoye(octets)
        if self.tsap == b"LENT":
            for i in range(0, len(octets), 3):
                self.s.sendall(octets[i:i + 3])
                time.sleep(0.001)
        else:
            self.s.sendall(octets)

    def envoie_tpdu(self, tpdu):
        self.ecrit(struct.pack("!BBH", 3, 0, len(tpdu) + 4) + tpdu)

    # A TSDU goes as DTs of the negotiated size; those of a large one leave
    # about a megabyte per write rather than one write each.
    LOT = 1 << 20

    def envoie_tsdu(self, tsdu):
        maxi = self.taille - 3
        vue = memoryview(tsdu)
        lot = bytearray()
        i = 0
        while True:
            piece = vue[i:i + maxi]
            i += maxi
            eot = 0x80 if i >= len(tsdu) else 0x00
            lot += struct.pack("!BBHBBB", 3, 0, len(piece) + 7, 2, 0xF0, eot)
            lot += piece
            if eot or len(lot) >= self.LOT:
                self.ecrit(lot)
                lot = bytearray()
            if eot:
                return

    def ensemble(self, *envois):
        """The SPDUs of the calls given leave in one write, so that the spooler
        reads them at once."""
        self.retenue = bytearray()
        for e in envois:
            e()
        octets, self.retenue = bytes(self.retenue), None
        self.ecrit(octets)

    def envoie_rlrq(self):
        rlrq = asn1_osi.rlre(0, asn1_osi.RLRQ)
        self.envoie_spdu(9, b"", asn1_osi.encoder.encode(asn1_osi.donnees(rlrq)))

    def flot(self, debut):
        """A TSDU that never ends: DTs without EOT until the connection goes
        (sent from a thread of its own, not captured)."""
        piece = debut + bytes(self.taille - 3 - len(debut))
        try:
            while True:
                self.s.sendall(struct.pack("!BBH", 3, 0, len(piece) + 7) + bytes([2, 0xF0, 0]) + piece)
                piece = bytes(self.taille - 3)
        except OSError:
            pass

    def flot_sans_fin(self, debut):
        threading.Thread(target=self.flot, args=(debut,), daemon=True).start()

    def envoie_dr(self, raison, donnees=b""):
        self.envoie_tpdu(bytes([6, 0x80]) + struct.pack("!HH", self.ref_pair, 0x4242) +
                         bytes([raison]) + donnees)

    def cr(self, tpdu):
        li = tpdu[0]
        self.ref_pair = struct.unpack("!H", tpdu[4:6])[0]
        i, taille = 7, None
        while i < li + 1:
            code, n = tpdu[i], tpdu[i + 1]
            v = tpdu[i + 2:i + 2 + n]
            if code == 0xC0:
                taille = v[0]
            elif code == 0xC2:
                self.tsap = v
            i += 2 + n
        note("CR %s %s" % (self.tsap.decode("latin-1"), "%02X" % taille if taille else "-"))
        code_taille = min(taille or 0x07, 0x0B)
        self.taille = 1 << code_taille
        if self.tsap == b"NOCC":
            return
        if self.tsap in (b"DR80", b"DR03"):
            self.envoie_dr(0x80 if self.tsap == b"DR80" else 0x03, b"adieu")
            raise Fermee()
        dst = self.ref_pair + 1 if self.tsap == b"CCREF" else self.ref_pair
        if self.tsap == b"CCSIZE":
            code_taille = 0x0D
        self.envoie_tpdu(bytes([6 + 3, 0xD0]) + struct.pack("!HH", dst, 0x4242) +
                         bytes([0x00, 0xC0, 1, code_taille]))

    def boucle(self):
        while True:
            tpdu = self.lit_tpkt()
            code = tpdu[1]
            if code == 0xE0:
                self.cr(tpdu)
            elif code == 0xF0:
                eot = tpdu[2] & 0x80
                note("DT %d %d" % (len(tpdu) - 3, 1 if eot else 0))
                self.tsdu += tpdu[3:]
                if eot:
                    t, self.tsdu = bytes(self.tsdu), bytearray()
                    self.spdu(t)
            elif code & 0xF0 == 0x70:
                note("ER")
            elif code & 0xF0 == 0x80:
                note("DR")
                raise Fermee()

    # ------------------------------------------------------------ session

    @staticmethod
    def longueur(n):
        return bytes([n]) if n < 255 else b"\xff" + struct.pack("!H", n)

    def envoie_spdu(self, si, parametres, donnees=None, code=193):
        if donnees is not None:
            parametres += bytes([code]) + self.longueur(len(donnees)) + donnees
        self.envoie_tsdu(bytes([si]) + self.longueur(len(parametres)) + parametres)

    @staticmethod
    def parametres(t):
        i = 1
        li = t[i]
        i += 1
        if li == 0xFF:
            li = struct.unpack("!H", t[i:i + 2])[0]
            i += 2
        fin = i + li
        r = {}
        while i < fin:
            code = t[i]
            n = t[i + 1]
            i += 2
            if n == 0xFF:
                n = struct.unpack("!H", t[i:i + 2])[0]
                i += 2
            r[code] = t[i:i + n]
            i += n
        return r

    def spdu(self, t):
        if t[:4] == b"\x01\x00\x01\x00":
            donnees = t[4:]
            note("DONNEES %d" % len(donnees))
            self.donnees_vues += 1
            premier = self.donnees_vues == 1
            if premier and self.tsap == b"LONGUEUR":
                self.ecrit(b"\x03\x00\x0f\xff\x02\xf0\x80")
                return
            if premier and self.tsap == b"ER":
                self.envoie_tpdu(bytes([4, 0x70]) + struct.pack("!H", self.ref_pair) + b"\x00")
                return
            if premier and self.tsap == b"DRDONNEES":
                self.envoie_dr(0x80)
                return
            if premier and self.ssap == b"AB":
                self.envoie_spdu(25, b"\x11\x01\x03", b"abandon")
                return
            if premier and self.psap == b"ABRT":
                self.envoie_spdu(25, b"\x11\x01\x03", asn1_osi.aru(0, bytes.fromhex("2807020163a0020500")))
                return
            if premier and self.psap == b"FLOTSANSFIN":
                self.flot_sans_fin(b"\x01\x00\x01\x00")
                return
            if premier and self.psap == b"RELACHE":
                self.envoie_rlrq()
                return
            if premier and self.psap == b"ECHOFIN":
                self.ensemble(lambda: self.envoie_tsdu(b"\x01\x00\x01\x00" + donnees), self.envoie_rlrq)
                return
            if premier and self.psap == b"ECHODEUX":
                echo = lambda: self.envoie_tsdu(b"\x01\x00\x01\x00" + donnees)
                self.ensemble(echo, echo)
                return
            self.envoie_tsdu(b"\x01\x00\x01\x00" + donnees)
            if premier and self.ssap == b"FN":
                self.envoie_spdu(9, b"", b"fin")
            return
        si = t[0]
        p = self.parametres(t)
        if si == 13:
            self.ssap = p.get(52, b"")
            code = 193 if 193 in p else 194 if 194 in p else 0
            note("CN %s %d %d" % (self.ssap.decode("latin-1"), code, len(p.get(code, b""))))
            options = b"\x05\x06\x13\x01\x00\x16\x01\x02"
            ud = p.get(code, b"")
            if ud[:1] == b"\x31":
                self.connexion_presentation(ud, options)
            elif self.ssap in (b"RF2", b"RF81"):
                raison = 2 if self.ssap == b"RF2" else 0x81
                self.envoie_spdu(12, b"", bytes([raison]) + b"refus", code=50)
            elif self.ssap == b"SANSDUPLEX":
                self.envoie_spdu(14, options + b"\x14\x02\x00\x00", b"")
            elif self.ssap == b"SI8":
                self.envoie_spdu(8, b"")
            elif self.ssap == b"CID139":
                self.envoie_spdu(14, b"\x01" + bytes([139]) + b"i" * 139 + options +
                                 b"\x14\x02\x00\x02", b"")
            else:
                self.envoie_spdu(14, options + b"\x14\x02\x00\x02", p.get(code, b""))
        elif si == 9:
            note("FN")
            ud = p.get(193, b"")
            if self.psap is not None and ud:
                v = asn1_osi.lit("donnees", ud)
                r = asn1_osi.lit("rlrq", bytes.fromhex(v["valeur"]))
                note("RLRQ %s" % r["raison"])
                rlre = asn1_osi.rlre(0)
                if self.psap == b"RLRE65":
                    rlre = b"\x65" + rlre[1:]
                self.envoie_spdu(10, b"", asn1_osi.encoder.encode(asn1_osi.donnees(rlre)))
            else:
                self.envoie_spdu(10, b"", b"")
        elif si == 10:
            note("DN")
            raise Fermee()
        elif si == 25:
            note("AB %02X" % p.get(17, b"\0")[0])
            ud = p.get(193, b"")
            if ud[:1] == b"\xa0":
                note("ARU %d" % asn1_osi.lit("aru", ud)["source"])
            elif ud[:1] == b"\x30":
                asn1_osi.lit("arp", ud)
                note("ARP")
            raise Fermee()
        else:
            note("SPDU %d" % si)


    def connexion_presentation(self, ud, options):
        cp = asn1_osi.lit("cp", ud)
        self.psap = bytes.fromhex(cp["appele"])
        info = bytes.fromhex(cp.get("info", ""))
        contextes = cp["contextes"].split(",") if cp["contextes"] else []
        note("CP %s %s %d" % (self.psap.decode("latin-1"), cp["contextes"] or "-", len(info)))
        ac = options + b"\x14\x02\x00\x02"
        if self.psap == b"CPR":
            aare = asn1_osi.aare(1, 1, 1, bytes.fromhex("2807020163a0020501"))
            self.envoie_spdu(12, b"", b"\x02" + asn1_osi.cpr(aare), code=50)
            return
        if self.psap == b"ACSANSFIN":
            self.flot_sans_fin(bytes([14, 0xFF, 0xFF, 0xFF]))
            return
        if self.psap == b"CPAMAL":
            self.envoie_spdu(14, ac, b"\x31\x03\xa0\x01\x80")
            return
        resultats = [2 if (self.psap == b"REFUSCTX" and c.startswith("5:")) else 0 for c in contextes]
        aare = asn1_osi.aare(1 if self.psap == b"AARE1" else 0, 1, 0, info or None,
                             extension=self.psap == b"AAREEXT")
        if self.psap == b"ACFIN":
            self.ensemble(lambda: self.envoie_spdu(14, ac, asn1_osi.cpa(resultats, aare)), self.envoie_rlrq)
            return
        self.envoie_spdu(14, ac, asn1_osi.cpa(resultats, aare))


def sert(s, port):
    flux = Flux(s.getpeername()[1], port)
    c = Connexion(s, flux)
    try:
        c.boucle()
    except (Fermee, OSError, IndexError, struct.error):
        pass
    flux.fin()
    note("FIN")
    try:
        s.shutdown(socket.SHUT_RDWR)  # wakes a thread still sending
    except OSError:
        pass
    try:
        s.close()
    except OSError:
        pass


def main():
    global journal_f, pcap_f
    journal_f = open(sys.argv[2], "a")
    if len(sys.argv) > 3:
        pcap_f = open(sys.argv[3], "wb")
        pcap_f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1))
        pcap_f.flush()
    ecoute = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    ecoute.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ecoute.bind(("127.0.0.1", 0))
    ecoute.listen(8)
    port = ecoute.getsockname()[1]
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(port))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    while True:
        s, _ = ecoute.accept()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        threading.Thread(target=sert, args=(s, port), daemon=True).start()


if __name__ == "__main__":
    main()
