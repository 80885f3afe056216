"""Mails laid out by Python's email package around the parser's bounds
(10000 header lines, 10000 parts), one file each in the output folder
(those named after it, else all):
  entete   a top header of 12000 lines
  partie   a part whose header has 12000 lines
  message  an attached message/rfc822 whose header has 12000 lines
  parties  10001 parts
  sain     a part header and an attached message header of 9000 lines
           each, and 9000 parts
"""
import sys
from email.mime.application import MIMEApplication
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText


def entetes(m, n):
    for i in range(n):
        m['X-Trace-%d' % i] = 'x'
    return m


def tete(m, sujet):
    m['From'] = 'alice@a.test'
    m['To'] = 'bob@b.test'
    m['Subject'] = sujet
    return m


def piece(n_entetes, contenu=b'contenu'):
    p = MIMEApplication(contenu, Name='f.bin')
    return entetes(p, n_entetes)


def mixte(sujet, pieces):
    m = tete(MIMEMultipart(), sujet)
    m.attach(MIMEText('texte\n'))
    for p in pieces:
        m.attach(p)
    return m


def message(n_entetes):
    return MIMEMessage(entetes(tete(MIMEText('interne\n'), 'interne'), n_entetes))


d = sys.argv[1]
grand, moyen = 12000, 9000
mails = {
    'entete': lambda: entetes(tete(MIMEText('corps\n'), 'entete'), grand),
    'partie': lambda: mixte('partie', [piece(grand)]),
    'message': lambda: mixte('message', [message(grand)]),
    'parties': lambda: mixte('parties', [piece(0, b'%d' % i) for i in range(10000)]),
    'sain': lambda: mixte('sain', [piece(moyen), message(moyen)] + [piece(0, b'%d' % i) for i in range(moyen)]),
}
for nom in sys.argv[2:] or mails:
    with open('%s/%s' % (d, nom), 'wb') as f:
        f.write(mails[nom]().as_bytes())
