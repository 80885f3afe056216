// Token client of the PHP crypto extension: reads the certificates of a
// USB token or smart card through the PKCS#11 module of its maker, loaded
// by path for each operation (no default module). Every operation runs one
// whole session: load, C_Initialize, slot (the given one, or the first the
// module lists when 0), session, login when the PIN is not empty, the
// searches, then close, C_Finalize and unload. Cryptoki failures are
// printed on standard error, as diagnostics only.
//
// A certificate found by a search is named by its object handle, which
// usbPad_exporte_objet takes back.
//
// Module state of the process, no lock: one token operation at a time.
#pragma once

#include <p11-kit/pkcs11.h>

#include <string>

// Results of the session steps.
inline constexpr int USBPAD_OK = 0;
inline constexpr int USBPAD_ERREUR = -1;     // Cryptoki function missing or failing, file not written
inline constexpr int USBPAD_LOGIN = -2;      // login refused
inline constexpr int USBPAD_SLOT = -3;       // no slot, or no session on it
inline constexpr int USBPAD_MODULE = -4;     // the module cannot be loaded (or none given)

// Writes the DER value of the certificate that belongs to the token's one
// RSA private key to the file. 0, or a result above; a token without
// exactly one RSA key, or without its certificate, gives -1 and writes
// nothing.
int usbPad_exporte_certificat(const std::string& pin, CK_SLOT_ID slot, const std::string& fichier,
                              const std::string& module);
// The common names of that certificate's subject and issuer. 0, or -1.
int usbPad_noms_certificat(const std::string& pin, CK_SLOT_ID slot, std::string& sujet, std::string& emetteur,
                           const std::string& module);
// The first certificate whose subject and issuer common names are equal:
// 1 with its names and handle; 0 none; -1 to -4 as above, -1 also when the
// token holds no certificate.
int usbPad_cherche_racine(const std::string& pin, CK_SLOT_ID slot, std::string& sujet, std::string& emetteur,
                          CK_OBJECT_HANDLE& objet, const std::string& module);
// The first certificate whose issuer common name is nom and whose subject
// common name is not: 1 with its subject name and handle; 0 none; -1 any
// failure (no certificate at all included).
int usbPad_cherche_suivant(const std::string& pin, CK_SLOT_ID slot, const std::string& nom, std::string& sujet,
                           CK_OBJECT_HANDLE& objet, const std::string& module);
// Writes the DER value of the certificate of that handle. 0, or -1.
int usbPad_exporte_objet(const std::string& pin, CK_SLOT_ID slot, const std::string& fichier,
                         CK_OBJECT_HANDLE objet, const std::string& module);
// The first common name (2.5.4.3) of a DER-encoded name: 1, or -1 when the
// name does not parse or has none.
int usbPad_nom_commun(const unsigned char* der, std::size_t longueur, std::string& texte);

// What the PHP functions answer as "Retour" (0 done; 1 to 4 for the
// results -1 to -4; 1 also for a conversion failure; 5 no root).
// travail and dossier empty: the current folder.
// The signing certificate in PEM: exported to <travail>/cert_DER_TS.tmp,
// converted by the crypto library into fichier_pem, the temporary removed.
int usbPad_extrait_certificat_ts(const std::string& fichier_pem, const std::string& travail,
                                 const std::string& pin, CK_SLOT_ID slot, const std::string& module);
// The chain from the token's root: CERT_CA_1.pem (the root), CERT_CA_2.pem
// (a certificate it issued)... in the folder, each certificate once; a
// token failing in the walk gives 1.
int usbPad_extrait_racine(const std::string& dossier, const std::string& travail, const std::string& pin,
                          CK_SLOT_ID slot, const std::string& module);
