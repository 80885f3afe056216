"""ASN.1 types of the P7 exchanges written from the public standards for
pyasn1: X.411 (MTS abstract service, implicit tags), X.413 (MS abstract
service, explicit tags), X.420 (IPM and IPN information objects, implicit
tags) and
X.880 (ROSE PDUs, implicit tags). The tests decode our BER with them and make
BER for our decoder.

  x400_asn1.py check TYPE FILE     decode strictly, print the value, write
                                   FILE.der and FILE.ind (indefinite lengths)
  x400_asn1.py make NAME FILE [N]  write a sample value made here (BER) and
                                   FILE.ind; with N every string longer than
                                   N octets goes in segments of N (X.690
                                   8.7.3: constructed form), FILE.ind also
                                   with indefinite lengths
  x400_asn1.py vide NAME TAG FILE [N]
                                   the sample with its primitive elements of
                                   tag TAG (hex; 03 at any depth, another tag
                                   among the outermost element's members)
                                   emptied, the lengths made right; exits 3
                                   when pyasn1 still reads it
"""
import sys

from pyasn1.codec.ber import decoder as ber_dec
from pyasn1.codec.ber import encoder as ber_enc
from pyasn1.codec.der import encoder as der_enc
from pyasn1.type import char, namedtype as nt, namedval, tag, univ, useful


def app(n, cons=True):
    return tag.Tag(tag.tagClassApplication, tag.tagFormatConstructed if cons else tag.tagFormatSimple, n)


def ctx(n, cons=False):
    return tag.Tag(tag.tagClassContext, tag.tagFormatConstructed if cons else tag.tagFormatSimple, n)


def imp(t, n, cons=False):
    """t with an implicit context tag n."""
    return t.subtype(implicitTag=ctx(n, cons))


def exp(t, n):
    return t.subtype(explicitTag=ctx(n, True))


def opt(name, t):
    return nt.OptionalNamedType(name, t)


def req(name, t):
    return nt.NamedType(name, t)


# ---------------------------------------------------------------- X.411
class CountryName(univ.Choice):
    tagSet = univ.Choice.tagSet.tagExplicitly(app(1))
    componentType = nt.NamedTypes(req('x121-dcc-code', char.NumericString()),
                                  req('iso-3166-alpha2-code', char.PrintableString()))


class AdministrationDomainName(univ.Choice):
    tagSet = univ.Choice.tagSet.tagExplicitly(app(2))
    componentType = nt.NamedTypes(req('numeric', char.NumericString()), req('printable', char.PrintableString()))


class PrivateDomainName(univ.Choice):
    componentType = nt.NamedTypes(req('numeric', char.NumericString()), req('printable', char.PrintableString()))


class PersonalName(univ.Set):
    componentType = nt.NamedTypes(
        req('surname', imp(char.PrintableString(), 0)),
        opt('given-name', imp(char.PrintableString(), 1)),
        opt('initials', imp(char.PrintableString(), 2)),
        opt('generation-qualifier', imp(char.PrintableString(), 3)))


class OrganizationalUnitNames(univ.SequenceOf):
    componentType = char.PrintableString()


class BuiltInStandardAttributes(univ.Sequence):
    componentType = nt.NamedTypes(
        opt('country-name', CountryName()),
        opt('administration-domain-name', AdministrationDomainName()),
        opt('network-address', imp(char.NumericString(), 0)),
        opt('terminal-identifier', imp(char.PrintableString(), 1)),
        opt('private-domain-name', PrivateDomainName().subtype(explicitTag=ctx(2, True))),
        opt('organization-name', imp(char.PrintableString(), 3)),
        opt('numeric-user-identifier', imp(char.NumericString(), 4)),
        opt('personal-name', PersonalName().subtype(implicitTag=ctx(5, True))),
        opt('organizational-unit-names', OrganizationalUnitNames().subtype(implicitTag=ctx(6, True))))


class ORName(univ.Sequence):
    tagSet = univ.Sequence.tagSet.tagImplicitly(app(0))
    componentType = nt.NamedTypes(req('built-in-standard-attributes', BuiltInStandardAttributes()))


class PrivateDomainIdentifier(univ.Choice):
    componentType = nt.NamedTypes(req('numeric', char.NumericString()), req('printable', char.PrintableString()))


class GlobalDomainIdentifier(univ.Sequence):
    tagSet = univ.Sequence.tagSet.tagImplicitly(app(3))
    componentType = nt.NamedTypes(req('country-name', CountryName()),
                                  req('administration-domain-name', AdministrationDomainName()),
                                  opt('private-domain-identifier', PrivateDomainIdentifier()))


class MTSIdentifier(univ.Sequence):
    tagSet = univ.Sequence.tagSet.tagImplicitly(app(4))
    componentType = nt.NamedTypes(req('global-domain-identifier', GlobalDomainIdentifier()),
                                  req('local-identifier', char.IA5String()))


class ContentType(univ.Choice):
    componentType = nt.NamedTypes(
        req('built-in', univ.Integer().subtype(implicitTag=app(6, False))),
        req('extended', univ.ObjectIdentifier()))


class PerRecipientMessageSubmissionFields(univ.Set):
    componentType = nt.NamedTypes(
        req('recipient-name', ORName()),
        req('originator-report-request', imp(univ.BitString(), 0)),
        opt('explicit-conversion', imp(univ.Integer(), 1)))


class MessageSubmissionEnvelope(univ.Set):
    componentType = nt.NamedTypes(
        req('originator-name', ORName()),
        req('content-type', ContentType()),
        opt('content-identifier', char.PrintableString().subtype(implicitTag=app(10, False))),
        opt('priority', univ.Enumerated().subtype(implicitTag=app(7, False))),
        opt('per-message-indicators', univ.BitString().subtype(implicitTag=app(8, False))),
        opt('deferred-delivery-time', imp(useful.UTCTime(), 0)),
        req('per-recipient-fields', univ.SequenceOf(componentType=PerRecipientMessageSubmissionFields())
            .subtype(implicitTag=ctx(1, True))))


class MessageSubmissionArgument(univ.Sequence):
    componentType = nt.NamedTypes(req('envelope', MessageSubmissionEnvelope()), req('content', univ.OctetString()))


class MessageSubmissionResult(univ.Set):
    componentType = nt.NamedTypes(
        req('message-submission-identifier', MTSIdentifier()),
        req('message-submission-time', imp(useful.UTCTime(), 0)),
        opt('content-identifier', char.PrintableString().subtype(implicitTag=app(10, False))))


# ---------------------------------------------------------------- X.420
class ORDescriptor(univ.Set):
    componentType = nt.NamedTypes(opt('formal-name', ORName()),
                                  opt('free-form-name', imp(char.TeletexString(), 0)),
                                  opt('telephone-number', imp(char.PrintableString(), 1)))


class IPMIdentifier(univ.Set):
    tagSet = univ.Set.tagSet.tagImplicitly(app(11))
    componentType = nt.NamedTypes(opt('user', ORName()), req('user-relative-identifier', char.PrintableString()))


class RecipientSpecifier(univ.Set):
    componentType = nt.NamedTypes(
        req('recipient', ORDescriptor().subtype(implicitTag=ctx(0, True))),
        opt('notification-requests', imp(univ.BitString(), 1)),
        opt('reply-requested', imp(univ.Boolean(), 2)))


def recipients(n):
    return univ.SequenceOf(componentType=RecipientSpecifier()).subtype(implicitTag=ctx(n, True))


class Heading(univ.Set):
    componentType = nt.NamedTypes(
        req('this-IPM', IPMIdentifier()),
        opt('originator', ORDescriptor().subtype(implicitTag=ctx(0, True))),
        opt('primary-recipients', recipients(2)),
        opt('copy-recipients', recipients(3)),
        opt('subject', exp(char.TeletexString(), 8)),
        opt('importance', imp(univ.Enumerated(), 12)),
        opt('auto-forwarded', imp(univ.Boolean(), 14)))


class IA5TextParameters(univ.Set):
    componentType = nt.NamedTypes(opt('repertoire', imp(univ.Enumerated(), 0)))


class IA5TextBodyPart(univ.Sequence):
    componentType = nt.NamedTypes(req('parameters', IA5TextParameters()), req('data', char.IA5String()))


class BodyPart(univ.Choice):
    componentType = nt.NamedTypes(req('ia5-text', IA5TextBodyPart().subtype(implicitTag=ctx(0, True))),
                                  req('bilaterally-defined', univ.OctetString().subtype(implicitTag=ctx(14))))


class IPM(univ.Sequence):
    componentType = nt.NamedTypes(req('heading', Heading()), req('body', univ.SequenceOf(componentType=BodyPart())))


class ReceiptFields(univ.Set):
    componentType = nt.NamedTypes(req('receipt-time', imp(useful.UTCTime(), 0)),
                                  opt('acknowledgment-mode', imp(univ.Enumerated(), 1)),
                                  opt('suppl-receipt-info', imp(char.PrintableString(), 2)))


class NonReceiptFields(univ.Set):
    componentType = nt.NamedTypes(req('non-receipt-reason', imp(univ.Enumerated(), 0)),
                                  opt('discard-reason', imp(univ.Enumerated(), 1)),
                                  opt('auto-forward-comment', imp(char.PrintableString(), 2)))


class NotificationFields(univ.Choice):
    tagSet = univ.Choice.tagSet.tagExplicitly(ctx(0, True))
    componentType = nt.NamedTypes(req('non-receipt-fields', NonReceiptFields().subtype(implicitTag=ctx(0, True))),
                                  req('receipt-fields', ReceiptFields().subtype(implicitTag=ctx(1, True))))


class IPN(univ.Set):
    componentType = nt.NamedTypes(
        req('subject-ipm', IPMIdentifier()),
        opt('ipn-originator', ORDescriptor().subtype(implicitTag=ctx(1, True))),
        opt('ipm-preferred-recipient', ORDescriptor().subtype(implicitTag=ctx(2, True))),
        req('choice', NotificationFields()))


class InformationObject(univ.Choice):
    componentType = nt.NamedTypes(req('ipm', IPM().subtype(implicitTag=ctx(0, True))),
                                  req('ipn', IPN().subtype(implicitTag=ctx(1, True))))


# ---------------------------------------------------------------- X.413 (explicit tags)
class InitiatorCredentials(univ.Choice):
    componentType = nt.NamedTypes(req('ia5-string', char.IA5String()), req('octets', univ.OctetString()))


class Restrictions(univ.Set):
    componentType = nt.NamedTypes(
        opt('allowed-content-types', exp(univ.SetOf(componentType=univ.ObjectIdentifier()), 0)),
        opt('maximum-content-length', exp(univ.Integer(), 2)))


class MSBindArgument(univ.Set):
    componentType = nt.NamedTypes(
        req('initiator-name', ORName()),
        req('initiator-credentials', exp(InitiatorCredentials(), 2)),
        opt('fetch-restrictions', exp(Restrictions(), 4)),
        opt('ms-configuration-request', exp(univ.Boolean(), 5)))


class MSBindResult(univ.Set):
    componentType = nt.NamedTypes(
        req('responder-credentials', exp(InitiatorCredentials(), 2)),
        opt('available-attribute-types', exp(univ.SetOf(componentType=univ.ObjectIdentifier()), 4)),
        opt('alert-indication', exp(univ.Boolean(), 5)))


class NumberRange(univ.Sequence):
    componentType = nt.NamedTypes(opt('from', exp(univ.Integer(), 0)), opt('to', exp(univ.Integer(), 1)))


class Range(univ.Choice):
    componentType = nt.NamedTypes(req('sequence-number-range', exp(NumberRange(), 0)))


class Selector(univ.Set):
    componentType = nt.NamedTypes(
        opt('child-entries', exp(univ.Boolean(), 0)),
        opt('range', exp(Range(), 1)),
        opt('limit', exp(univ.Integer(), 3)))


class AttributeSelection(univ.Set):
    componentType = nt.NamedTypes(req('type', univ.ObjectIdentifier()),
                                  opt('from', exp(univ.Integer(), 0)),
                                  opt('count', exp(univ.Integer(), 1)))


class EntryInformationSelection(univ.SetOf):
    componentType = AttributeSelection()


class Attribute(univ.Sequence):
    componentType = nt.NamedTypes(req('attribute-type', univ.ObjectIdentifier()),
                                  req('attribute-values', univ.SequenceOf(componentType=univ.Any())))


class EntryInformation(univ.Sequence):
    componentType = nt.NamedTypes(req('sequence-number', univ.Integer()),
                                  opt('attributes', univ.SetOf(componentType=Attribute())))


class ListArgument(univ.Set):
    componentType = nt.NamedTypes(
        opt('information-base-type', exp(univ.Integer(), 0)),
        req('selector', exp(Selector(), 1)),
        opt('requested-attributes', exp(EntryInformationSelection(), 3)))


class ListResult(univ.Set):
    componentType = nt.NamedTypes(
        opt('next', exp(univ.Integer(), 0)),
        opt('requested', exp(univ.SequenceOf(componentType=EntryInformation()), 1)))


class FetchItem(univ.Choice):
    componentType = nt.NamedTypes(req('search', exp(Selector(), 1)), req('precise', exp(univ.Integer(), 2)))


class FetchArgument(univ.Set):
    componentType = nt.NamedTypes(
        opt('information-base-type', exp(univ.Integer(), 0)),
        req('item', FetchItem()),
        opt('requested-attributes', exp(EntryInformationSelection(), 3)))


class FetchResult(univ.Set):
    componentType = nt.NamedTypes(
        opt('entry-information', exp(EntryInformation(), 0)),
        opt('list', exp(univ.SequenceOf(componentType=univ.Integer()), 1)),
        opt('next', exp(univ.Integer(), 2)))


class DeleteItems(univ.Choice):
    componentType = nt.NamedTypes(req('selector', exp(Selector(), 1)),
                                  req('sequence-numbers', exp(univ.SetOf(componentType=univ.Integer()), 2)))


class DeleteArgument(univ.Set):
    componentType = nt.NamedTypes(opt('information-base-type', exp(univ.Integer(), 0)), req('items', DeleteItems()))


class AutoActionRegistration(univ.Sequence):
    # registration-parameter [1] ANY OPTIONAL is left out: pyasn1 takes an
    # explicitly tagged ANY for whatever member comes.
    componentType = nt.NamedTypes(
        req('auto-action-type', univ.ObjectIdentifier()),
        nt.DefaultedNamedType('registration-identifier', exp(univ.Integer(1), 0)))


class AutoActionDeregistration(univ.Sequence):
    componentType = nt.NamedTypes(
        req('auto-action-type', univ.ObjectIdentifier()),
        nt.DefaultedNamedType('registration-identifier', exp(univ.Integer(1), 0)))


class ChangeCredentials(univ.Sequence):
    componentType = nt.NamedTypes(req('old-credentials', exp(InitiatorCredentials(), 0)),
                                  req('new-credentials', exp(InitiatorCredentials(), 1)))


class RegisterMSArgument(univ.Set):
    componentType = nt.NamedTypes(
        opt('auto-action-registrations', exp(univ.SetOf(componentType=AutoActionRegistration()), 0)),
        opt('auto-action-deregistrations', exp(univ.SetOf(componentType=AutoActionDeregistration()), 1)),
        opt('list-attribute-defaults', exp(univ.SetOf(componentType=univ.ObjectIdentifier()), 2)),
        opt('fetch-attribute-defaults', exp(univ.SetOf(componentType=univ.ObjectIdentifier()), 3)),
        opt('change-credentials', exp(ChangeCredentials(), 4)),
        opt('user-security-labels', exp(univ.SetOf(componentType=univ.Any()), 5)))


class AlertArgument(univ.Set):
    componentType = nt.NamedTypes(req('alert-registration-identifier', exp(univ.Integer(), 0)),
                                  opt('new-entry', exp(EntryInformation(), 2)))


# ---------------------------------------------------------------- X.880
class Invoke(univ.Sequence):
    tagSet = univ.Sequence.tagSet.tagImplicitly(ctx(1, True))
    componentType = nt.NamedTypes(req('invokeId', univ.Integer()), req('opcode', univ.Integer()),
                                  opt('argument', univ.Any()))


class ReturnResultBody(univ.Sequence):
    componentType = nt.NamedTypes(req('opcode', univ.Integer()), req('result', univ.Any()))


class ReturnResult(univ.Sequence):
    tagSet = univ.Sequence.tagSet.tagImplicitly(ctx(2, True))
    componentType = nt.NamedTypes(req('invokeId', univ.Integer()), opt('result', ReturnResultBody()))


TYPES = {
    'MSBindArg': MSBindArgument, 'MSBindRes': MSBindResult, 'ListArg': ListArgument, 'ListRes': ListResult,
    'FetchArg': FetchArgument, 'FetchRes': FetchResult, 'DeleteArg': DeleteArgument,
    'SubmArg': MessageSubmissionArgument, 'SubmRes': MessageSubmissionResult, 'ROInvoke': Invoke,
    'ROResult': ReturnResult, 'Heading': Heading, 'IPM': IPM, 'Cnt': InformationObject, 'ORName': ORName,
    'RegMSArg': RegisterMSArgument, 'AlertArg': AlertArgument,
}


def elements(der):
    """(tag, content, whole element) of each element of a definite-length
    encoding, in order."""
    i = 0
    while i < len(der):
        t = der[i]
        n = der[i + 1]
        j = i + 2
        if n & 0x80:
            k = n & 0x7F
            n = int.from_bytes(der[j:j + k], 'big')
            j += k
        yield t, der[j:j + n], der[i:j + n]
        i = j + n


def indefini(der):
    """The same value with every constructed length in the indefinite form
    (X.690 8.1.3.6), from the TLVs of a DER encoding."""
    out = bytearray()
    for t, contenu, tout in elements(der):
        out += bytes([t, 0x80]) + indefini(contenu) + b'\0\0' if t & 0x20 else tout
    return bytes(out)


def entete(tag, n):
    """Tag and definite length of n content octets."""
    if n < 0x80:
        return bytes([tag, n])
    o = n.to_bytes((n.bit_length() + 7) // 8, 'big')
    return bytes([tag, 0x80 | len(o)]) + o


def check(nom, chemin):
    data = open(chemin, 'rb').read()
    valeur, reste = ber_dec.decode(data, asn1Spec=TYPES[nom]())
    if reste:
        raise SystemExit('trailing octets: %d' % len(reste))
    if nom == 'SubmArg':
        # The content is an information object inside the OCTET STRING.
        cnt, reste = ber_dec.decode(bytes(valeur['content']), asn1Spec=InformationObject())
        if reste:
            raise SystemExit('trailing octets in the content')
        print(cnt.prettyPrint())
    print(valeur.prettyPrint())
    open(chemin + '.der', 'wb').write(der_enc.encode(valeur))
    open(chemin + '.ind', 'wb').write(indefini(der_enc.encode(valeur)))


def orname(nom, unites=()):
    o = ORName()
    s = o['built-in-standard-attributes']
    s['country-name']['iso-3166-alpha2-code'] = 'FR'
    s['administration-domain-name']['printable'] = 'ATLAS'
    s['private-domain-name']['printable'] = 'HUB'
    s['personal-name']['surname'] = nom
    if unites:
        s['organizational-unit-names'].extend(unites)
    return o


def cnt(etendu=False):
    """An IPM; etendu: with organisational units and 10 notification bits."""
    v = InformationObject()
    ipm = v['ipm']
    h = ipm['heading']
    h['this-IPM']['user'] = orname('Dupont', ('Comptabilite', 'Paie') if etendu else ())
    h['this-IPM']['user-relative-identifier'] = 'M1'
    r = RecipientSpecifier()
    r['recipient']['formal-name'] = orname('Martin')
    r['notification-requests'] = "'1010000111'B" if etendu else "'10100001'B"
    r['reply-requested'] = True
    h['primary-recipients'].append(r)
    h['subject'] = 'Facture'
    b = BodyPart()
    b['ia5-text']['parameters']['repertoire'] = 5
    b['ia5-text']['data'] = 'Bonjour ' * 40
    ipm['body'].append(b)
    return v


def make(nom, chemin, morceau=0):
    if nom == 'ListRes':
        v = ListResult()
        v['next'] = 42
        req_ = v['requested']
        for n in (7, 8):
            e = EntryInformation()
            e['sequence-number'] = n
            a = Attribute()
            a['attribute-type'] = '2.6.4.3.8'
            a['attribute-values'].append(univ.Any(der_enc.encode(univ.ObjectIdentifier('2.6.1.10.0'))))
            e['attributes'].append(a)
            req_.append(e)
    elif nom == 'FetchRes':
        v = FetchResult()
        e = v['entry-information']
        e['sequence-number'] = 300
        v['list'].extend([1, 300, -129])
        v['next'] = 9
    elif nom == 'MSBindRes':
        v = MSBindResult()
        v['responder-credentials']['ia5-string'] = 'store'
        v['available-attribute-types'].extend(['2.6.4.3.8', '2.6.4.3.18'])
        v['alert-indication'] = True
    elif nom == 'SubmRes':
        v = MessageSubmissionResult()
        i = v['message-submission-identifier']
        g = i['global-domain-identifier']
        g['country-name']['iso-3166-alpha2-code'] = 'FR'
        g['administration-domain-name']['printable'] = 'ATLAS'
        g['private-domain-identifier']['printable'] = 'HUB'
        i['local-identifier'] = 'ID-0042'
        v['message-submission-time'] = '261214220000Z'
        v['content-identifier'] = 'REF1'
    elif nom == 'AlertArg':
        v = AlertArgument()
        v['alert-registration-identifier'] = 3
        v['new-entry']['sequence-number'] = 12
    elif nom == 'Cnt':
        v = cnt()
    elif nom == 'CntEtendu':
        v = cnt(True)
    elif nom == 'SubmArg':
        v = MessageSubmissionArgument()
        e = v['envelope']
        e['originator-name'] = orname('Dupont')
        e['content-type']['built-in'] = 22
        e['content-identifier'] = 'REF1'
        f = PerRecipientMessageSubmissionFields()
        f['recipient-name'] = orname('Martin', ('Ventes',))
        f['originator-report-request'] = "'1'B"
        e['per-recipient-fields'].append(f)
        v['content'] = ber_enc.encode(cnt(True), maxChunkSize=morceau) if morceau else ber_enc.encode(cnt(True))
    elif nom in ('Recip', 'RecipSansBits'):
        v = RecipientSpecifier()
        v['recipient']['formal-name'] = orname('Martin')
        v['notification-requests'] = "''B" if nom == 'RecipSansBits' else "'101'B"
    elif nom in ('Bits', 'BitsVide'):
        v = univ.BitString("''B" if nom == 'BitsVide' else "'1010000111'B")
    elif nom == 'OidConstruit':
        # The octets of an OBJECT IDENTIFIER in segments, the constructed
        # form X.690 8.19.1 forbids (pyasn1's decoder refuses it).
        octets = der_enc.encode(univ.ObjectIdentifier('2.6.4.3.8'))[2:]
        v = univ.OctetString(octets).subtype(implicitTag=tag.Tag(tag.tagClassUniversal, tag.tagFormatConstructed, 6))
        morceau = morceau or 2
    elif nom == 'ValeursEtiquetteHaute':
        # An attribute of two values, the first under the tag [31], written
        # with a second identifier octet (X.690 8.1.2.4), the second an
        # OCTET STRING of 27 octets: read as a length, that second octet
        # (31) would take both values for one.
        v = ListResult()
        v['next'] = 42
        e = EntryInformation()
        e['sequence-number'] = 7
        a = Attribute()
        a['attribute-type'] = '2.6.4.3.8'
        haute = univ.OctetString(b'\x01').subtype(implicitTag=tag.Tag(tag.tagClassContext, tag.tagFormatSimple, 31))
        a['attribute-values'].append(univ.Any(der_enc.encode(haute)))
        a['attribute-values'].append(univ.Any(der_enc.encode(univ.OctetString(b'B' * 27))))
        e['attributes'].append(a)
        v['requested'].append(e)
    elif nom == 'FetchResCnt':
        # An entry whose content attribute (2.6.4.3.1) holds the IPM inside
        # its OCTET STRING.
        v = FetchResult()
        e = v['entry-information']
        e['sequence-number'] = 12
        a = Attribute()
        a['attribute-type'] = '2.6.4.3.1'
        contenu = univ.OctetString(ber_enc.encode(cnt(True), maxChunkSize=morceau) if morceau else ber_enc.encode(cnt(True)))
        a['attribute-values'].append(univ.Any(ber_enc.encode(contenu, maxChunkSize=morceau)))
        e['attributes'].append(a)
    else:
        raise SystemExit('unknown sample ' + nom)
    if morceau:
        open(chemin, 'wb').write(ber_enc.encode(v, maxChunkSize=morceau))
        open(chemin + '.ind', 'wb').write(ber_enc.encode(v, maxChunkSize=morceau, defMode=False))
        return
    ber = ber_enc.encode(v)
    open(chemin, 'wb').write(ber)
    open(chemin + '.ind', 'wb').write(indefini(ber))


def vide_elements(ber, tag, profondeur=0):
    """The TLVs of a definite-length encoding, the primitive elements of
    that tag emptied (tag 03 at any depth, another one at depth 1 only),
    every length made right."""
    out = bytearray()
    for t, contenu, _ in elements(ber):
        if t & 0x20:
            contenu = vide_elements(contenu, tag, profondeur + 1)
        elif t == tag and (tag == 0x03 or profondeur == 1):
            contenu = b''
        out += entete(t, len(contenu)) + contenu
    return bytes(out)


def vide(nom, tag, chemin, morceau=0):
    make(nom, chemin, morceau)
    ber = vide_elements(open(chemin, 'rb').read(), int(tag, 16))
    open(chemin, 'wb').write(ber)
    modele = RecipientSpecifier() if nom.startswith('Recip') else univ.BitString()
    try:
        ber_dec.decode(ber, asn1Spec=modele)
    except Exception:  # noqa: BLE001
        return
    raise SystemExit(3)


if __name__ == '__main__':
    if len(sys.argv) < 4 or sys.argv[1] not in ('check', 'make', 'vide'):
        raise SystemExit(__doc__)
    if sys.argv[1] == 'check':
        check(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == 'vide':
        vide(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]) if len(sys.argv) == 6 else 0)
    else:
        make(sys.argv[2], sys.argv[3], int(sys.argv[4]) if len(sys.argv) == 5 else 0)
