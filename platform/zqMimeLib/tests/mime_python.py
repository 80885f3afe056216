"""Reads a mail with Python's email package and prints one line per leaf:
content type, file name, hex SHA-256 of the decoded payload; then one line
per defect found, and the top-level Content-Type and Message-ID."""
import hashlib
import sys
from email import message_from_bytes, policy

with open(sys.argv[1], "rb") as f:
    msg = message_from_bytes(f.read(), policy=policy.compat32)
print("type\t%s" % msg.get_content_type())
print("message-id\t%s" % msg.get("Message-ID", ""))
for partie in msg.walk():
    for d in partie.defects:
        print("defaut\t%s" % type(d).__name__)
    if partie.is_multipart():
        continue
    donnees = partie.get_payload(decode=True) or b""
    print("feuille\t%s\t%s\t%s" % (partie.get_content_type(), partie.get_filename() or "",
                                   hashlib.sha256(donnees).hexdigest()))
