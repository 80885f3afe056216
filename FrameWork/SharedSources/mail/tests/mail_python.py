"""Cross-check of the mail writer and parser with Python's email package.

  lit <mail file> <out dir>   parse a mail written by our writer; write a
                              manifest, the decoded payload (partieN) and the
                              file name (nomN) of every leaf, and the header
                              field names of every entity (champs)
  ecrit <out dir>             write mails with Python's generator, with the
                              expected decoded bytes of every leaf in the
                              order our parser numbers them
Texts cross as Latin-1 so that every byte survives.
"""
import os
import random
import sys
from email import message_from_bytes, policy
from email.header import decode_header, make_header
from email.message import EmailMessage
from email.utils import collapse_rfc2231_value, getaddresses


def mots(texte):
    """RFC 2047 encoded words decoded, in Windows-1252 bytes as the
    manifest carries them; a text without them as it came."""
    if "=?" not in texte:
        return texte
    t = str(make_header(decode_header(texte)))
    if "\r" in t or "\n" in t:
        return "saut de ligne"
    return t.encode("cp1252").decode("latin-1")


def lit(chemin, sortie):
    with open(chemin, "rb") as f:
        brut = f.read()
    msg = message_from_bytes(brut, policy=policy.compat32)
    lignes = []
    # Raw header values: 8-bit bytes stay as they came (surrogate escapes).
    bruts = {k.lower(): v for k, v in msg.raw_items()}
    for champ in ("From", "Reply-To", "To", "Cc", "Subject", "Date", "In-Reply-To"):
        valeur = bruts.get(champ.lower())
        if valeur is None:
            continue
        if champ in ("From", "Reply-To", "To", "Cc"):
            for nom, adr in getaddresses([str(valeur)]):
                lignes.append("%s\t%s\t%s" % (champ, mots(nom), adr))
        else:
            lignes.append("%s\t%s" % (champ, mots(str(valeur))))
    n = 0
    noms_champs = []
    for partie in msg.walk():
        noms_champs.extend(k for k, _ in partie.raw_items())
        for d in partie.defects:
            lignes.append("defaut\t%s" % type(d).__name__)
        if partie.is_multipart():
            continue
        n += 1
        donnees = partie.get_payload(decode=True)
        fichier = os.path.join(sortie, "partie%d" % n)
        with open(fichier, "wb") as f:
            f.write(donnees if donnees is not None else b"")
        # The name whole, whatever it holds (the manifest is one per line;
        # get_filename would strip its blanks).
        brut = partie.get_param("filename", None, "content-disposition")
        if brut is None:
            brut = partie.get_param("name", None)
        nom = collapse_rfc2231_value(brut) if brut is not None else ""
        with open(os.path.join(sortie, "nom%d" % n), "wb") as f:
            f.write(nom.encode("cp1252", errors="surrogateescape"))
        lignes.append("partie\t%s\t%s\t%s" % (partie.get_content_type(), partie.get_filename() or "-", fichier))
    # Every header field name of every entity, in order.
    with open(os.path.join(sortie, "champs"), "w", encoding="latin-1", errors="surrogateescape") as f:
        f.write("".join(k + "\n" for k in noms_champs))
    with open(os.path.join(sortie, "manifeste"), "w", encoding="latin-1", errors="surrogateescape") as f:
        f.write("\n".join(lignes) + "\n")


def feuilles(msg, sortie, lignes, compteur):
    """Leaves in our parser's order: multiparts walked depth first, a
    message/rfc822 part is one leaf."""
    if msg.is_multipart() and msg.get_content_maintype() == "multipart":
        for p in msg.get_payload():
            feuilles(p, sortie, lignes, compteur)
        return
    compteur[0] += 1
    fichier = os.path.join(sortie, "attendu%d" % compteur[0])
    if msg.get_content_type() == "message/rfc822":
        interne = msg.get_payload(0)
        donnees = str(interne["Subject"]).encode("latin-1")
        genre = "message"
    else:
        donnees = msg.get_payload(decode=True) or b""
        genre = "feuille"
    with open(fichier, "wb") as f:
        f.write(donnees)
    lignes.append("%s\t%s\t%s\t%s" % (genre, msg.get_content_type(), msg.get_param("name") or "-", fichier))


def ecrit(sortie):
    alea = random.Random(42)
    binaire = bytes(range(256)) + bytes(alea.randrange(256) for _ in range(100000))

    m1 = EmailMessage()
    m1["From"] = "Jean Dupont <jean@exemple.fr>"
    m1["To"] = "a@exemple.fr, \"Martin, Paul\" <pm@exemple.fr>"
    m1["Subject"] = "Envoi de fichiers"
    m1.set_content("Bonjour,\nvoici les fichiers. \u00e9t\u00e9 = summer\n" + "x" * 200 + "\n",
                   charset="latin-1", cte="quoted-printable")
    m1.add_alternative("<p>Bonjour \u00e9t\u00e9</p>\n", subtype="html", charset="utf-8", cte="base64")
    m1.add_attachment(binaire, maintype="application", subtype="octet-stream", filename="donnees.bin")
    m1.add_attachment(b"ligne1\r\nligne2\r\n", maintype="text", subtype="csv", filename="liste.csv",
                      cte="quoted-printable")
    interne = EmailMessage()
    interne["From"] = "x@y.fr"
    interne["Subject"] = "Message joint"
    interne.set_content("contenu joint\n")
    m1.add_attachment(interne)
    # Name parameter on the attachments as well, as mail programs often do.
    for p in m1.iter_attachments():
        if p.get_filename():
            p.set_param("name", p.get_filename())

    m2 = EmailMessage()
    m2["From"] = "b@exemple.fr"
    m2["To"] = "c@exemple.fr"
    m2["Subject"] = "Simple"
    m2.set_content(binaire[:5000], maintype="image", subtype="png", cte="base64")

    for i, m in enumerate((m1, m2), 1):
        dossier = os.path.join(sortie, "m%d" % i)
        os.makedirs(dossier, exist_ok=True)
        brut = m.as_bytes(policy=policy.SMTP)
        with open(os.path.join(dossier, "mail.eml"), "wb") as f:
            f.write(brut)
        relu = message_from_bytes(brut, policy=policy.default)
        lignes = []
        feuilles(relu, dossier, lignes, [0])
        with open(os.path.join(dossier, "manifeste"), "w", encoding="latin-1") as f:
            f.write("\n".join(lignes) + "\n")
        with open(os.path.join(dossier, "binaire"), "wb") as f:
            f.write(binaire)


if __name__ == "__main__":
    if sys.argv[1] == "lit":
        lit(sys.argv[2], sys.argv[3])
    else:
        ecrit(sys.argv[2])
