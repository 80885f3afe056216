#!/usr/bin/python3
"""Fake X.400 spooler for the engine's tests, written from the spooler's
request and answer lines and from the record-store region format of its data
files; the protocol data it answers with are made with pyasn1 from the
standards (x400_asn1.py: X.411, X.413, X.880) and wrapped by hand as X.226
PDV lists and X.208 EXTERNAL values.

    faux_spooler.py MODE ASN1_DIR JOURNAL INI REQUEST ANSWER

Modes:
  ok          a P7 store (magasin_p7.py) whose mailbox "Dupont" holds the
              messages 100 and 101 of 2 IA5 bodies each, asking receipt
              notifications
  corps25     as ok, messages of 25 bodies
  refvide     as ok, messages whose user-relative identifier is empty
  liste1000   as ok, a list of 1000 entries
  erreur3     binds; every invoke answers a ROSE error with code 3
  fin         answers the open request, ends on the first job
  muet        answers the open request, never answers a job
  vide        answers the first job with an empty answer file
  ligne       answers the first job with a line that is no answer
  donnees     answers the bind with a data file that is no region
  ber         answers the bind with a region holding malformed BER

The journal gets one line per request: "REQ <line>", "OUVRE", "FERME",
"LIAISON <ok> <record length> <protocol>", "INVOQUE <operation>", "LIBERE",
"ERREUR <text>" for a data file it cannot read, and the store's lines
("LIAISON <mailbox>", "LISTE <kind> <entries>", "LIT <n>", "SUPPRIME <n>",
"SOUMET <kind> <recipient> [corps=<n> objet=<subject>]").
"""
import os
import struct
import sys
import time

MODE, ASN1_DIR, JOURNAL, INI, REQUETE, REPONSE = sys.argv[1:7]
sys.path.insert(0, ASN1_DIR)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import x400_asn1 as a  # noqa: E402
from pyasn1.codec.ber import encoder as ber_enc  # noqa: E402
from magasin_p7 import Magasin, entier, enfants, lit_tlv, resultat, tlv  # noqa: E402


# The store behind the spooler.
MAGASIN = None


def note(ligne):
    with open(JOURNAL, 'a') as f:
        f.write(ligne + '\n')


def ecrit_reponse(texte):
    tmp = REPONSE + '.f'
    with open(tmp, 'wb') as f:
        f.write(texte.encode('latin-1'))
    os.rename(tmp, REPONSE)


# ---------------------------------------------------------------- regions

def lit_region(chemin):
    """(leading bytes, root chain bytes) of a record-store file region."""
    d = open(chemin, 'rb').read()
    table, blocs, lg = struct.unpack_from('<III', d, 0)
    tete = d[12:12 + lg]
    p = table + 4
    elements = []
    for _ in range(blocs):
        p += 4
        for k in range(150):
            elements.append(struct.unpack_from('<IIiI', d, p + 16 * k))
        p += 150 * 16
    racine = elements[0][0]
    out = b''
    n = racine
    while n:
        suivant, pos, longueur, _ = elements[n]
        out += d[pos:pos + abs(longueur)]
        n = suivant
    return tete, out


def ecrit_region(octets):
    """A new answer data file holding the bytes as one segment."""
    n = 0
    while True:
        nom = os.path.join(os.path.dirname(REPONSE), 'X%07d' % (int(time.time() * 10) % 10000000 + n))
        try:
            fd = os.open(nom, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            break
        except FileExistsError:
            n += 1
    table = 12 + len(octets)
    elements = bytearray(150 * 16)
    struct.pack_into('<IIiI', elements, 0, 1, 0, 0, 0)
    struct.pack_into('<IIiI', elements, 16, 0, 12, len(octets), len(octets))
    d = struct.pack('<III', table, 1, 0) + octets + struct.pack('<I', 1) + struct.pack('<I', 2) + bytes(elements)
    os.write(fd, d)
    os.close(fd)
    return os.path.basename(nom)


# ---------------------------------------------------------------- PDUs

def pdv(contexte, rose):
    """X.226 user data: [APPLICATION 1] { SEQUENCE { id, [0] value } }."""
    return tlv(0x61, tlv(0x30, entier(contexte) + tlv(0xA0, rose)))


def liste(n):
    v = a.ListResult()
    for seq in range(100, 100 + n):
        e = a.EntryInformation()
        e['sequence-number'] = seq
        v['requested'].append(e)
    return ber_enc.encode(v)


# ---------------------------------------------------------------- jobs

def liaison(fichier):
    """The bind's data: its record (308 octets, protocol at 8) and its
    EXTERNAL, handed to the store. The store's answer, or None."""
    try:
        tete, pdu = lit_region(fichier)
        t, ext, _ = lit_tlv(pdu)
        ok = t == 0x28 and list(enfants(ext))[0] == (0x06, b'\x51\x01')
        note('LIAISON %s %d %d' % ('ok' if ok else 'ko', len(tete), tete[8] if tete else -1))
        return MAGASIN.lie(pdu)
    except Exception as ex:  # noqa: BLE001
        note('ERREUR ' + str(ex)[:300])
        return None


def invoque(fichier):
    """(context, ROSE PDU) of an invoke data file."""
    _, pdu = lit_region(fichier)
    _, seq, _ = lit_tlv(pdu)
    _, pdvl, _ = lit_tlv(seq)
    vals = list(enfants(pdvl))
    contexte = int.from_bytes(vals[0][1], 'big')
    return contexte, vals[-1][1]


def repond(fichier_donnees, genre, job, bind):
    ecrit_reponse('[1][SPOOLER_TOLVEK][%s][%d][%d][%d]' % (fichier_donnees, genre, job, bind))


def travail(champs, premier):
    fichier, genre, job, bind = champs[2], int(champs[3]), int(champs[4]), int(champs[5])
    if premier and MODE == 'fin':
        note('FIN')
        sys.exit(0)
    if premier and MODE == 'muet':
        while True:
            time.sleep(1)
    if premier and MODE == 'vide':
        open(REPONSE, 'wb').close()
        return
    if premier and MODE == 'ligne':
        ecrit_reponse('n\'importe quoi')
        return
    if genre == 1:
        r = liaison(fichier)
        if MODE == 'donnees':
            nom = 'X9999999'
            with open(os.path.join(os.path.dirname(REPONSE), nom), 'wb') as f:
                f.write(b'pas une region')
            return repond(nom, 2, job, bind)
        if MODE == 'ber':
            return repond(ecrit_region(b'\x28\x05\x06\x02\x51'), 2, job, bind)
        if r is None:
            return repond('', 3, job, bind)
        return repond(ecrit_region(r), 2, job, bind)
    if genre == 7:
        note('LIBERE')
        return repond('', 8, job, bind)
    contexte, rose = invoque(fichier)
    _, iv, _ = lit_tlv(rose)
    parts = list(enfants(iv))
    ident = int.from_bytes(parts[0][1], 'big', signed=True)
    op = int.from_bytes(parts[1][1], 'big', signed=True)
    note('INVOQUE %d' % op)
    if MODE == 'erreur3':
        reponse = tlv(0xA3, entier(ident) + entier(3))
    elif MODE == 'liste1000' and op == 21:
        reponse = resultat(ident, 21, liste(1000))
    else:
        reponse = MAGASIN.invoque(rose)
    repond(ecrit_region(pdv(contexte, reponse)), 5, job, bind)


def main():
    global MAGASIN
    MAGASIN = Magasin(note)
    for seq in (100, 101):
        MAGASIN.depose_message('Dupont', ['corps %d du message %d\r\n' % (n, seq)
                                          for n in range({'corps25': 25}.get(MODE, 2))],
                               'Releve %d' % seq, '' if MODE == 'refvide' else 'REF-%d' % seq, 'MSG-%d' % seq)
    premier = True
    while True:
        if not os.path.exists(REQUETE):
            time.sleep(0.05)
            continue
        time.sleep(0.1)
        with open(REQUETE, 'rb') as f:
            ligne = f.read(299).decode('latin-1')
        os.unlink(REQUETE)
        note('REQ ' + ligne)
        champs = [c.split(']')[0] for c in ligne.split('[')[1:]]
        if len(champs) < 7 or champs[1] != 'LIB_TOLVEK':
            continue
        code = champs[0]
        if code == '0':
            note('OUVRE')
            ecrit_reponse('[1]')
        elif code == '1':
            travail(champs, premier)
            premier = False
        else:
            note('FERME')
            ecrit_reponse('[1]')
            return


if __name__ == '__main__':
    main()
