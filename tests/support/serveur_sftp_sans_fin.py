#!/usr/bin/python3
# An SFTP server (version 3 of the SSH File Transfer Protocol, as sshd runs
# a subsystem: packets on stdin and stdout) whose answers never end:
#  - "ls": every folder lists names of regular files without end (READDIR
#    never answers EOF);
#  - "read": folders list one file, a.bin, of 10,000 bytes by its
#    attributes, but READ gives data at any offset.
# It serves until the client leaves (or 1 GiB went), then journals
# "envoye <bytes>".
#
#   serveur_sftp_sans_fin.py <ls|read> <journal>
import struct
import sys

mode = sys.argv[1]
journal = sys.argv[2]
entree = sys.stdin.buffer
sortie = sys.stdout.buffer
envoye = 0
TAILLE = 10000


def lit(n):
    b = b''
    while len(b) < n:
        p = entree.read(n - len(b))
        if not p:
            raise EOFError
        b += p
    return b


def chaine(b):
    return struct.pack('>I', len(b)) + b


def attributs():
    # SIZE and PERMISSIONS: a regular file of TAILLE bytes.
    return struct.pack('>IQI', 0x1 | 0x4, TAILLE, 0o100644)


def envoie(type_, charge):
    global envoye
    p = struct.pack('>IB', len(charge) + 1, type_) + charge
    sortie.write(p)
    sortie.flush()
    envoye += len(p)


def statut(ident, code, texte=b''):
    envoie(101, struct.pack('>II', ident, code) + chaine(texte) + chaine(b''))


def sert():
    numero = 0
    while envoye < 1 << 30:
        longueur, type_ = struct.unpack('>IB', lit(5))
        corps = lit(longueur - 1)
        if type_ == 1:  # INIT
            envoie(2, struct.pack('>I', 3))
            continue
        ident = struct.unpack('>I', corps[:4])[0]
        if type_ in (3, 11):  # OPEN, OPENDIR
            envoie(102, struct.pack('>I', ident) + chaine(b'h'))
        elif type_ == 12 and mode == 'read':  # READDIR
            numero += 1
            if numero == 1:
                envoie(104, struct.pack('>II', ident, 1) + chaine(b'a.bin') + chaine(b'') + attributs())
            else:
                statut(ident, 1, b'EOF')
        elif type_ == 12:
            noms = b''
            for _ in range(20):
                numero += 1
                nom = (b'%08d-' % numero).ljust(900, b'x')
                noms += chaine(nom) + chaine(b'') + attributs()
            envoie(104, struct.pack('>II', ident, 20) + noms)
        elif type_ == 5 and mode == 'read':  # READ
            n = min(struct.unpack('>I', corps[-4:])[0], 32768)
            envoie(103, struct.pack('>I', ident) + chaine(b'D' * n))
        elif type_ == 5:
            statut(ident, 1, b'EOF')
        elif type_ in (7, 8, 17):  # LSTAT, FSTAT, STAT
            envoie(105, struct.pack('>I', ident) + attributs())
        elif type_ == 16:  # REALPATH
            envoie(104, struct.pack('>II', ident, 1) + chaine(b'/') + chaine(b'') + struct.pack('>I', 0))
        elif type_ == 4:  # CLOSE
            statut(ident, 0, b'OK')
        else:
            statut(ident, 8, b'Unsupported')


try:
    sert()
except (EOFError, OSError):
    pass
with open(journal, 'ab') as j:
    j.write(b'envoye %d\n' % envoye)
