#!/usr/bin/python3
"""Fake X.400 spooler for the engine's tests, written from the spooler's
request and answer lines and from the record-store region format of its data
files; the protocol data it answers with are made with pyasn1 from the
standards (x400_asn1.py: X.411, X.413, X.880) and wrapped by hand as X.226
PDV lists and X.208 EXTERNAL values.

    faux_spooler.py MODE ASN1_DIR JOURNAL INI REQUEST ANSWER

Modes:
  ok          binds; the first list after a bind gives entries 100 and 101
              (those not deleted), later ones nothing; a fetch gives a
              message of 2 IA5 bodies asking a receipt notification;
              deletes; submits
  corps25     as ok, messages of 25 bodies
  liste1000   as ok, a list of 1000 entries
  erreur3     binds; every invoke answers a ROSE error with code 3
  fin         answers the open request, ends on the first job
  muet        answers the open request, never answers a job
  vide        answers the first job with an empty answer file
  ligne       answers the first job with a line that is no answer
  donnees     answers the bind with a data file that is no region
  ber         answers the bind with a region holding malformed BER

The journal gets one line per request: "OUVRE", "FERME", "LIAISON <ok>
<record length> <protocol>", "INVOQUE <operation>", "LIBERE", and "ERREUR
<text>" for a data file it cannot read.
"""
import os
import struct
import sys
import time

MODE, ASN1_DIR, JOURNAL, INI, REQUETE, REPONSE = sys.argv[1:7]
sys.path.insert(0, ASN1_DIR)
import x400_asn1 as a  # noqa: E402
from pyasn1.codec.ber import decoder as ber_dec  # noqa: E402
from pyasn1.codec.ber import encoder as ber_enc  # noqa: E402
from pyasn1.type import namedtype as nt, univ  # noqa: E402


# X.411 types the shared module leaves out: the submission envelope with its
# original encoded information types.
class EncodedInformationTypes(univ.Set):
    tagSet = univ.Set.tagSet.tagImplicitly(a.app(5))
    componentType = nt.NamedTypes(
        a.req('built-in-encoded-information-types', a.imp(univ.BitString(), 0)),
        a.opt('g3-fax', a.imp(univ.BitString(), 1)),
        a.opt('teletex', a.imp(univ.Set(), 2, True)))


class MessageSubmissionEnvelope(univ.Set):
    componentType = nt.NamedTypes(
        a.req('originator-name', a.ORName()),
        a.opt('original-encoded-information-types', EncodedInformationTypes()),
        a.req('content-type', a.ContentType()),
        a.opt('content-identifier', a.char.PrintableString().subtype(implicitTag=a.app(10, False))),
        a.opt('priority', univ.Enumerated().subtype(implicitTag=a.app(7, False))),
        a.opt('per-message-indicators', univ.BitString().subtype(implicitTag=a.app(8, False))),
        a.opt('deferred-delivery-time', a.imp(a.useful.UTCTime(), 0)),
        a.req('per-recipient-fields', univ.SequenceOf(componentType=a.PerRecipientMessageSubmissionFields())
              .subtype(implicitTag=a.ctx(1, True))))


class DeliveredContentType(univ.Choice):
    componentType = nt.NamedTypes(a.req('built-in', a.imp(univ.Integer(), 0)),
                                  a.req('extended', univ.ObjectIdentifier()))


class OtherMessageDeliveryFields(univ.Set):
    componentType = nt.NamedTypes(
        a.req('content-type', DeliveredContentType()),
        a.req('originator-name', a.ORName()),
        a.opt('priority', univ.Enumerated().subtype(implicitTag=a.app(7, False))),
        a.req('this-recipient-name', a.ORName().subtype(implicitTag=a.ctx(4, True))),
        a.req('message-submission-time', a.imp(a.useful.UTCTime(), 7)),
        a.opt('content-identifier', a.imp(a.char.PrintableString(), 8)))


class MessageDeliveryEnvelope(univ.Sequence):
    componentType = nt.NamedTypes(
        a.req('message-delivery-identifier', a.MTSIdentifier()),
        a.req('message-delivery-time', a.useful.UTCTime()),
        a.req('other-fields', OtherMessageDeliveryFields()))


class MessageSubmissionArgument(univ.Sequence):
    componentType = nt.NamedTypes(a.req('envelope', MessageSubmissionEnvelope()),
                                  a.req('content', univ.OctetString()))


# The store's state: entries deleted, fetches asked, lists since the bind.
SUPPRIMES = set()
FETCH = []
LISTES = [0]
CORPS = {'corps25': 25}.get(MODE, 2)


def note(ligne):
    with open(JOURNAL, 'a') as f:
        f.write(ligne + '\n')


def ecrit_reponse(texte):
    tmp = REPONSE + '.f'
    with open(tmp, 'wb') as f:
        f.write(texte.encode('latin-1'))
    os.rename(tmp, REPONSE)


# ---------------------------------------------------------------- BER by hand

def tlv(tag, contenu):
    n = len(contenu)
    if n < 0x80:
        lg = bytes([n])
    else:
        o = n.to_bytes((n.bit_length() + 7) // 8, 'big')
        lg = bytes([0x80 | len(o)]) + o
    return bytes([tag]) + lg + contenu


def entier(v):
    return tlv(0x02, v.to_bytes(max(1, (v.bit_length() + 8) // 8), 'big', signed=True))


def lit_tlv(d, i=0):
    """(tag, content, next index) of the element at i (definite lengths)."""
    tag = d[i]
    n = d[i + 1]
    j = i + 2
    if n & 0x80:
        k = n & 0x7F
        n = int.from_bytes(d[j:j + k], 'big')
        j += k
    return tag, d[j:j + n], j + n


def enfants(d):
    i = 0
    while i < len(d):
        t, c, i = lit_tlv(d, i)
        yield t, c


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


def resultat(invoke, operation, valeur):
    corps = entier(invoke)
    if valeur is not None:
        corps += tlv(0x30, entier(operation) + valeur)
    return tlv(0xA2, corps)


def resultat_liaison():
    r = a.MSBindResult()
    r['responder-credentials']['ia5-string'] = 'magasin'
    r['alert-indication'] = False
    # X.208 EXTERNAL: BER, context 9, single-ASN1-type holding the ROS
    # bind result [17].
    return tlv(0x28, tlv(0x06, b'\x51\x01') + entier(9) + tlv(0xA0, tlv(0xB1, ber_enc.encode(r))))


def liste(n):
    v = a.ListResult()
    v['requested'].extend([])
    for seq in (range(100, 100 + n) if isinstance(n, int) else n):
        e = a.EntryInformation()
        e['sequence-number'] = seq
        v['requested'].append(e)
    return ber_enc.encode(v)


def message(seq, corps):
    """FetchResult of a delivered message with `corps` IA5 bodies, a receipt
    notification asked."""
    env = MessageDeliveryEnvelope()
    i = env['message-delivery-identifier']
    g = i['global-domain-identifier']
    g['country-name']['iso-3166-alpha2-code'] = 'FR'
    g['administration-domain-name']['printable'] = 'ATLAS'
    g['private-domain-identifier']['printable'] = 'HUB'
    i['local-identifier'] = 'MSG-%d' % seq
    env['message-delivery-time'] = '261214101500Z'
    o = env['other-fields']
    o['content-type']['built-in'] = 2
    o['originator-name'] = a.orname('Martin')
    o['priority'] = 2
    o['this-recipient-name']['built-in-standard-attributes']['personal-name']['surname'] = 'Dupont'
    o['message-submission-time'] = '261214101400Z'
    info = a.InformationObject()
    ipm = info['ipm']
    h = ipm['heading']
    h['this-IPM']['user'] = a.orname('Martin')
    h['this-IPM']['user-relative-identifier'] = 'REF-%d' % seq
    r = a.RecipientSpecifier()
    r['recipient']['formal-name'] = a.orname('Dupont')
    r['notification-requests'] = "'11'B"
    h['primary-recipients'].append(r)
    h['subject'] = 'Releve %d' % seq
    h['importance'] = 2
    for n in range(corps):
        b = a.BodyPart()
        b['ia5-text']['parameters']['repertoire'] = 5
        b['ia5-text']['data'] = 'corps %d du message %d\r\n' % (n, seq)
        ipm['body'].append(b)
    v = a.FetchResult()
    e = v['entry-information']
    e['sequence-number'] = seq
    for type_, valeur in (('2.6.4.3.18', ber_enc.encode(env)),
                          ('2.6.4.3.1', ber_enc.encode(univ.OctetString(ber_enc.encode(info))))):
        at = a.Attribute()
        at['attribute-type'] = type_
        at['attribute-values'].append(univ.Any(valeur))
        e['attributes'].append(at)
    return ber_enc.encode(v)


def soumission():
    v = a.MessageSubmissionResult()
    i = v['message-submission-identifier']
    g = i['global-domain-identifier']
    g['country-name']['iso-3166-alpha2-code'] = 'FR'
    g['administration-domain-name']['printable'] = 'ATLAS'
    g['private-domain-identifier']['printable'] = 'HUB'
    i['local-identifier'] = 'ID-0042'
    v['message-submission-time'] = '261214220000Z'
    return ber_enc.encode(v)


# ---------------------------------------------------------------- jobs

def liaison(fichier):
    try:
        tete, pdu = lit_region(fichier)
        t, ext, _ = lit_tlv(pdu)
        valeurs = list(enfants(ext))
        ok = t == 0x28 and valeurs[0] == (0x06, b'\x51\x01')
        _, enc = [v for v in valeurs if v[0] == 0xA0][0]
        t, arg, _ = lit_tlv(enc)
        ber_dec.decode(arg, asn1Spec=a.MSBindArgument())
        note('LIAISON %s %d %d' % ('ok' if ok and t == 0xB0 else 'ko', len(tete), tete[8] if tete else -1))
    except Exception as ex:  # noqa: BLE001
        note('ERREUR ' + str(ex))


def invoque(fichier):
    """(invoke id, operation) of an invoke data file."""
    try:
        _, pdu = lit_region(fichier)
        _, seq, _ = lit_tlv(pdu)
        _, pdvl, _ = lit_tlv(seq)
        vals = list(enfants(pdvl))
        _, rose = vals[-1]
        _, iv, _ = lit_tlv(rose)
        parts = list(enfants(iv))
        ident = int.from_bytes(parts[0][1], 'big', signed=True)
        op = int.from_bytes(parts[1][1], 'big', signed=True)
        # The argument checked against the standard's type where we have it.
        types = {3: MessageSubmissionArgument, 22: a.FetchArgument, 23: a.DeleteArgument}
        verdict = ''
        if op in types:
            brut = iv[len(parts[0][1]) + 2 + len(parts[1][1]) + 2:]
            valeur, reste = ber_dec.decode(brut, asn1Spec=types[op]())
            verdict = ' ok' if not reste else ' ko'
            if op == 3 and bytes(valeur['content'])[:1] == b'\xa1':
                verdict += ' ipn'
            elif op == 3:
                cnt, _ = ber_dec.decode(bytes(valeur['content']), asn1Spec=a.InformationObject())
                verdict += ' corps=%d objet=%s' % (len(cnt['ipm']['body']), cnt['ipm']['heading']['subject'])
            if op == 22:
                FETCH.append(int(valeur['item']['precise']))
            if op == 23:
                for n in valeur['items']['sequence-numbers']:
                    SUPPRIMES.add(int(n))
        note('INVOQUE %d%s' % (op, verdict))
        return ident, op
    except Exception as ex:  # noqa: BLE001
        note('ERREUR ' + str(ex))
        return 0, -1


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
        LISTES[0] = 0
        liaison(fichier)
        if MODE == 'donnees':
            nom = 'X9999999'
            with open(os.path.join(os.path.dirname(REPONSE), nom), 'wb') as f:
                f.write(b'pas une region')
            return repond(nom, 2, job, bind)
        if MODE == 'ber':
            return repond(ecrit_region(b'\x28\x05\x06\x02\x51'), 2, job, bind)
        return repond(ecrit_region(resultat_liaison()), 2, job, bind)
    if genre == 7:
        note('LIBERE')
        return repond('', 8, job, bind)
    ident, op = invoque(fichier)
    if MODE == 'erreur3':
        return repond(ecrit_region(pdv(5, tlv(0xA3, entier(ident) + entier(3)))), 5, job, bind)
    if op == 21:
        # New messages at the first list after a bind; nothing else.
        premiere = LISTES[0] % 3 == 0
        LISTES[0] += 1
        if MODE == 'liste1000':
            rose = resultat(ident, 21, liste(1000))
        else:
            rose = resultat(ident, 21, liste([n for n in (100, 101) if n not in SUPPRIMES] if premiere else []))
    elif op == 22:
        rose = resultat(ident, 22, message(FETCH[-1] if FETCH else 100, CORPS))
    elif op == 3:
        rose = resultat(ident, 3, soumission())
    else:
        rose = resultat(ident, op, None)
    repond(ecrit_region(pdv(5, rose)), 5, job, bind)


def main():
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
