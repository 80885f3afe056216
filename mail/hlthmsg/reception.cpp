// Request Reception: collects the POP3 box, stores the received files,
// enters announced certificates in the bank (only from a mail whose
// signature checks out against a chain of the bank), and answers the
// acknowledgements asked for.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "banque.h"
#include "expreg.h"
#include "hlthmsg_interne.h"
#include "horodate.h"
#include "mailcommun.h"
#include "zqCryptoApi.h"
#include "zqsmime.h"

namespace hlth {

namespace {

constexpr const char* MAIL_RECU = "mail_recu.mel";
constexpr const char* PJ_RECUE = "pj_recu.mel";
constexpr const char* CLE_DEST = "cle_dest.txt";
constexpr const char* CERT_DEST = "cert_dest_crypt.txt";
constexpr const char* CERT_EMET = "cert_emet_sign.txt";
constexpr const char* CERT_SIGNATAIRE = "cert_signataire.txt";
// What the signature of a certificate mail covered: the certificates are
// read from it alone.
constexpr const char* CONTENU_SIGNE = "cer_contenu.mel";
constexpr const char* PJ_ACC[3] = {"pj_acc_1.txt", "pj_acc_2.txt", "pj_acc_3.txt"};
constexpr const char* ACC = "acc.txt";

// Pattern and result slots of the library.
constexpr int MOTIF_CER = 1;
constexpr int MOTIF_DESC = 2;
constexpr int MOTIF_ID = 3;
constexpr int MOTIF_DISPO = 4;
constexpr int MOTIF_CLASSE = 5;
constexpr int RES = 1;

constexpr int T = ZQSMIME_TAILLE_TEXTE;

bool lit(const std::string& f, std::string& out) {
  std::ifstream in(f, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool ecrit(const std::string& f, const std::string& octets) {
  std::ofstream o(f, std::ios::binary | std::ios::trunc);
  if (!o) return false;
  o << octets;
  o.close();
  return !o.fail();
}

// 1 match, 0 none, -1 error.
int correspond(int motif, const std::string& sujet) {
  if (REG_exec(RES, motif, sujet.c_str(), static_cast<int>(sujet.size()), 0) >= 0) return 1;
  std::string t;
  return REG_erreur(t) == REG_ERR_NORESULTAT ? 0 : -1;
}

void compile(int motif, const char* pattern) {
  if (REG_compil(motif, pattern, 0) < 0) throw Fatal{"Impossible compiler l'expression reguliere", pattern};
}

std::string valeur(const char* groupe) {
  std::string v;
  REG_valeur(RES, groupe, v);
  return v;
}

// Copies of mails that could not be handled: "%s_%d.sav", each in a name
// no other call or process holds (the counter passes over taken ones).
struct Sauvegarde {
  std::string horodate = TPS_horodate();
  int compteur = 0;
  std::string garde() {
    std::string s;
    if (!lit(MAIL_RECU, s) || s.empty()) return "";
    for (int essai = 0; essai <= 10000; ++essai) {
      const std::string nom = horodate + "_" + std::to_string(compteur) + ".sav";
      compteur = compteur >= 10000 ? 0 : compteur + 1;
      const int rc = MAILCOM_ecrit_nouveau(nom.c_str(), s.data(), s.size());
      if (rc == MAILCOM_OK) return nom;
      if (rc != MAILCOM_EXISTE) return "";
    }
    return "";
  }
};

// A certificate mail is believed only when its signature checks out with
// the signer's certificate, that certificate chains up to an authority of
// the bank, and it is the sender's own. "" or the reason.
std::string verifie_mail_certificat(const std::string& emetteur) {
  std::string mail;
  if (!lit(MAIL_RECU, mail)) return "mail illisible";
  CryptoParams p{};
  p.InData = ToStrm(mail.data(), static_cast<int>(mail.size()));
  p.DataStructure = 8;  // S/MIME
  const bool extrait = ExtractCertificate(&p) != 0 && p.OutData.data != nullptr && p.OutData.len > 0 &&
                       ecrit(CERT_SIGNATAIRE, std::string(p.OutData.data, static_cast<size_t>(p.OutData.len)));
  CryptoParamsClear(&p);
  if (!extrait) return "mail de certificat non signe";
  p.InData = ToStrm(mail.data(), static_cast<int>(mail.size()));
  p.DataStructure = 8;
  p.CertificatePath = ToStr(CERT_SIGNATAIRE);
  p.Flags = 0x20;  // the chain is checked against the bank below
  const bool signe = SignVerify(&p) != 0;
  const std::string e = p.ErrorText.data != nullptr ? p.ErrorText.data : "";
  const std::string contenu = p.OutData.data != nullptr ? std::string(p.OutData.data, p.OutData.len) : "";
  CryptoParamsClear(&p);
  if (!signe) return "signature invalide " + e;
  if (contenu.empty() || !ecrit(CONTENU_SIGNE, contenu)) return "contenu signe illisible";
  std::string err;
  if (BANQUE_verifie_crt(BANQUE, CERT_SIGNATAIRE, err) != 0)
    return "certificat du signataire hors des autorites de la banque " + err;
  if (CRT_nomme_adresse(CERT_SIGNATAIRE, emetteur) != 1)
    return "le certificat du signataire n'est pas celui de " + emetteur;
  return "";
}

// The bank ids of the certificates in the bank.
std::set<std::string> certificats_en_banque() {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(BANQUE, ec))
    if (e.path().extension() == ".cer") ids.insert(e.path().stem().string());
  return ids;
}

// A refused certificate mail leaves nothing in the bank that was not there
// before it.
void retire_nouveaux(const std::string& description, const std::set<std::string>& avant) {
  int pos = 0;
  while (REG_exec_all(RES, MOTIF_DESC, description.c_str(), static_cast<int>(description.size()), 0, &pos) > 0) {
    const std::string id = valeur("ID");
    std::string err;
    if (!id.empty() && avant.count(id) == 0) BANQUE_supprime_crt(BANQUE, id, err);
  }
}

// The first certificate of a description whose chain the bank's
// authorities do not approve (as the signer's must be), or "".
std::string hors_autorites(const std::string& description) {
  std::string hors;
  int pos = 0;
  while (hors.empty() &&
         REG_exec_all(RES, MOTIF_DESC, description.c_str(), static_cast<int>(description.size()), 0, &pos) > 0) {
    const std::string id = valeur("ID");
    std::string err;
    if (BANQUE_verifie_crt(BANQUE, id, err) != 0) hors = id + " " + err;
  }
  return hors;
}

struct Message {
  std::string emetteur, objet, message_id, origine, status;
  int accuse = 0, rapport = 0, pieces = 0;
};

// Sends the acknowledgement of a received mail; "" or the error text.
std::string envoie_accuse(const Config& c, const Message& m, const std::string& date) {
  Nettoyage n{{PJ_ACC[0], PJ_ACC[1], PJ_ACC[2], ACC}};
  const std::string textes[3] = {
      "Il s'agit d'un accuse de reception pour le message envoye a " + m.emetteur + ".",
      "Final-Recipient: " + m.emetteur + "\r\nOriginal-Message-ID: " + m.message_id +
          "\r\nDisposition: automatic-action/MDN_sent_automatically; processed\r\n",
      "MIME-Version: 1.0\r\nMessage-ID: " + m.message_id + "\r\nFrom: " + m.emetteur + "\r\nTo: " + c.email +
          "\r\nSubject: " + m.objet + "\r\nDate: " + date + "\r\nContent-Type: Multipart/mixed;\r\n"};
  const char* types[3] = {"Text/Plain", "Message/Disposition-notification; name=\"accuse.txt\"",
                          "Text/rfc822-headers; name=\"accuse2.txt\""};
  char err[T] = "";
  ZQSMIME_init_mail();
  if (ZQSMIME_construit_tete(c.email.c_str(), c.nom.c_str(), m.emetteur.c_str(),
                             ("HNET.1/MDN/<" + m.message_id + ">").c_str(), 0, 1, err) != 0)
    return std::string("Erreur construction accuse : ") + err;
  for (int i = 0; i < 3; ++i) {
    std::ofstream f(PJ_ACC[i], std::ios::binary | std::ios::trunc);
    if (!f) return std::string("Erreur creation fichier : ") + PJ_ACC[i];
    f << textes[i];
    f.close();
    if (f.fail()) return std::string("Erreur ecriture fichier : ") + PJ_ACC[i];
    if (ZQSMIME_construit_pj(types[i], "7bit", "", PJ_ACC[i], "", err) != 0)
      return std::string("Erreur construction accuse : ") + err;
  }
  char genere[T] = "";
  if (ZQSMIME_construit_mail(ACC, genere, err) != 0)
    return std::string("Erreur construction accuse de reception : ") + err;
  if (ZQSMIME_connection_smtp(c.smtp.c_str(), c.login_esmtp.c_str(), c.pwd_esmtp.c_str(), 0) != 0)
    return "Erreur accuse, connexion SMTP : " + c.smtp;
  const int r = ZQSMIME_envoi_mail(c.email.c_str(), m.emetteur.c_str(), ACC, err);
  ZQSMIME_deconnecte_smtp();
  if (r != 0) return std::string("Erreur envoi accuse : ") + err;
  return "";
}

}  // namespace

void reception(const Config& c, const Requete& r, Reponse& rep) {
  Nettoyage nettoyage{{MAIL_RECU, PJ_RECUE, CLE_DEST, CERT_DEST, CERT_EMET, CERT_SIGNATAIRE, CONTENU_SIGNE}};
  std::string v;
  // Messages are deleted unless the request says "N...".
  const bool supprime = !(r.lit("SuppressionMessage", v) && !v.empty() && (v[0] == 'N' || v[0] == 'n'));
  compile(MOTIF_CER, "^HNET\\.1/CER/.*$");
  compile(MOTIF_DESC, "<cert><id>(?P<ID>[^<]*)</id><role>(?P<ROLE>[^<]*)</role></cert>");
  compile(MOTIF_ID, "[Oo]riginal-[Mm]essage-[Ii][Dd]: (?P<ORIGINAL_ID>[^\\n\\r]*)");
  compile(MOTIF_DISPO, "[Dd]isposition: [^\\n\\r;]*; (?P<STATUS>[^\\n\\r]*)");

  char texte[T] = "";
  long nombre = 0;
  auto simple = [&](int code, const std::string& libelle) {
    Resultat res;
    res.nom = "ResultatReception";
    res.champs = {{"Objet", ""}, {"CodeRetour", std::to_string(code)}, {"Libelle", libelle}, {"EMailEmet", ""},
                  {"MessageID", ""}};
    rep.ajoute(res);
  };
  if (ZQSMIME_connecte_pop3(c.pop3.c_str(), c.login.c_str(), c.mot_passe.c_str(), &nombre, texte, 0) != 0) {
    ZQSMIME_deconnecte_pop3();
    return simple(23, texte);
  }
  struct Fin {
    ~Fin() { ZQSMIME_deconnecte_pop3(); }
  } fin;
  if (nombre <= 0) return simple(0, "Aucun message recu");

  Sauvegarde sauvegarde;
  Annuaire annuaire;
  const int ecrits_avant = rep.ecrits();
  for (long n = 1; n <= nombre && rep.place(); ++n) {
    for (const char* f : {MAIL_RECU, PJ_RECUE, CLE_DEST, CERT_DEST, CERT_EMET, CERT_SIGNATAIRE, CONTENU_SIGNE})
      std::remove(f);
    Message m;
    Resultat res;
    res.nom = "ResultatReception";
    int code = 0;
    std::string libelle;
    bool copie_faite = false;
    // Files this message left in the folders: taken away again when its
    // result does not fit the caller's buffer (the mail stays on the server).
    std::vector<std::string> stockes;
    char adresse[T] = "", sujet[T] = "", dest[T] = "", type[T] = "", sous_type[T] = "", date[T] = "",
         description[T] = "", message_id[T] = "", in_reply_to[T] = "", err[T] = "";
    auto echec = [&](int c2, const std::string& t, bool garde = true) {
      code = c2;
      libelle = t;
      if (garde) {
        const std::string copie_mail = sauvegarde.garde();
        if (!copie_mail.empty()) {
          libelle = t + " : Mail sauvegarde dans " + copie_mail;
          copie_faite = true;
          stockes.push_back(copie_mail);
        }
      }
    };
    if (ZQSMIME_lecture_message(static_cast<int>(n), MAIL_RECU, adresse, sujet, dest, &m.pieces, type, sous_type, date,
                                description, &m.accuse, message_id, in_reply_to, &m.rapport, err) != 0) {
      echec(24, err);
    } else {
      m.emetteur = adresse;
      m.objet = sujet;
      m.message_id = message_id;
      const int cer = correspond(MOTIF_CER, m.objet);
      if (cer < 0) throw Fatal{"Impossible d'executer l'expression reguliere", "^HNET\\.1/CER/.*$"};
      if (cer == 1) {
        res.nom = "ResultatReceptionCertificat";
        char desc[2048] = "";
        const std::string refus = verifie_mail_certificat(m.emetteur);
        if (!refus.empty()) {
          echec(25, "Mail de certificat refuse : " + refus);
        } else if (const std::set<std::string> avant = certificats_en_banque();
                   ZQSMIME_extract_cert(CONTENU_SIGNE, BANQUE, desc, sizeof desc, err) != 0) {
          retire_nouveaux(desc, avant);
          echec(25, err);
        } else if (desc[0] == 0) {
          // Authorities alone, passed over: nothing of the partner's.
          echec(25, "Mail de certificat refuse : aucun certificat de partenaire");
        } else if (const std::string hors = hors_autorites(desc); !hors.empty()) {
          retire_nouveaux(desc, avant);
          echec(25, "Mail de certificat refuse : certificat recu hors des autorites de la banque " + hors);
        } else {
          const std::string d = desc;
          int pos = 0;
          bool ok = true;
          while (REG_exec_all(RES, MOTIF_DESC, d.c_str(), static_cast<int>(d.size()), 0, &pos) > 0) {
            const std::string id = valeur("ID");
            const int a = annuaire.ajoute_certif(m.emetteur, id, std::atoi(valeur("ROLE").c_str()));
            if (a < 0) ok = false;
            if (a == 1) res.fichiers.push_back({"", "CERTIFICAT", "", std::string(BANQUE) + "/" + id + ".cer"});
          }
          std::string id, t;
          if (!ok) {
            echec(26, "Impossible d'ajouter le certificat dans l'annuaire");
          } else if (certificat(annuaire, m.emetteur, ROLE_SIGNATURE, CERT_EMET, id, t) != Recherche::Trouve) {
            echec(27, t);
          } else if (ZQSMIME_decrypte_mail(MAIL_RECU, "", CERT_EMET, "", "", &m.pieces, err) != 0) {
            echec(28, err);
          }
        }
      } else {
        if (m.rapport == 1) res.nom = "ResultatReceptionAccuse";
        std::string mdp, t, id;
        bool cle = false, dest_ok = false, emet_ok = false;
        const Recherche k = exporte_cle(annuaire, c.email, CLE_DEST, mdp, t);
        if (k == Recherche::Erreur) {
          echec(29, t);
        } else {
          cle = k == Recherche::Trouve;
          const Recherche d = certificat(annuaire, c.email, ROLE_CHIFFREMENT, CERT_DEST, id, t);
          if (d == Recherche::Erreur) {
            echec(30, t);
          } else {
            dest_ok = d == Recherche::Trouve;
            const Recherche e = certificat(annuaire, m.emetteur, ROLE_SIGNATURE, CERT_EMET, id, t);
            if (e == Recherche::Erreur) {
              echec(31, t);
            } else {
              emet_ok = e == Recherche::Trouve;
              if (ZQSMIME_decrypte_mail(MAIL_RECU, dest_ok ? CERT_DEST : "", emet_ok ? CERT_EMET : "",
                                        cle ? CLE_DEST : "", mdp.c_str(), &m.pieces, err) != 0)
                echec(32, err);
            }
          }
        }
      }
      // Parts.
      int numero = static_cast<int>(n);
      for (int j = 0; code == 0 && j < m.pieces; ++j) {
        // The part's name is not used here: none is asked for, so that a
        // name that cannot be given whole does not refuse the mail.
        char ctype[T] = "", cdesc[T] = "";
        if (ZQSMIME_lecture_pj(j, MAIL_RECU, PJ_RECUE, ctype, cdesc, nullptr, err) != 0) {
          code = 33;
          const std::string copie_mail = sauvegarde.garde();
          copie_faite = !copie_mail.empty();
          if (copie_faite) stockes.push_back(copie_mail);
          libelle = std::string(err) + " : (pj " + std::to_string(j) + ") Mail sauvegarde dans " + copie_mail;
          break;
        }
        if (m.rapport == 1) {
          compile(MOTIF_CLASSE, "[Mm]essage/[Dd]isposition-[Nn]otification");
          if (correspond(MOTIF_CLASSE, ctype) == 1) {
            std::string contenu;
            lit(PJ_RECUE, contenu);
            if (correspond(MOTIF_ID, contenu) == 1) m.origine = valeur("ORIGINAL_ID");
            if (correspond(MOTIF_DISPO, contenu) == 1) m.status = valeur("STATUS");
          }
        }
        if (c.types.empty()) throw Fatal{"Aucune Nature et Norme de message a comparer", ""};
        const TypeMsg* classe = nullptr;
        for (const TypeMsg& t : c.types) {
          // "*", the default, takes every description.
          if (t.reg == "*") {
            classe = &t;
            break;
          }
          compile(MOTIF_CLASSE, t.reg.c_str());
          const int k = correspond(MOTIF_CLASSE, cdesc);
          if (k < 0) throw Fatal{"Impossible d'executer l'expression reguliere", t.reg};
          if (k == 1) {
            classe = &t;
            break;
          }
        }
        const std::string rep_stock = classe != nullptr ? classe->rep : "";
        // "<stamp>_<n>_<j>.txt", n passing over the names other calls took.
        std::string base = TPS_horodate();
        if (!rep_stock.empty()) base = rep_stock + (rep_stock.back() == '/' ? "" : "/") + base;
        std::string contenu, nom;
        if (!lit(PJ_RECUE, contenu) ||
            MAILCOM_ecrit_numerote(base, &numero, j, ".txt", contenu.data(), contenu.size(), nom) != MAILCOM_OK)
          throw Fatal{"Impossible de copier le contenu de la piece jointe",
                      "Repertoire de reception absent (cf paramgene.xml)"};
        stockes.push_back(nom);
        res.fichiers.push_back({ctype, classe != nullptr ? classe->nature : "", cdesc, nom});
      }
      if (code == 0) {
        if (m.accuse == 1) {
          libelle = "Un message recu avec envoi d'accuse de reception";
        } else if (m.rapport == 1) {
          libelle = "Un accuse de reception recu";
        } else if (res.nom == "ResultatReceptionCertificat") {
          libelle = "Un certificat recu";
        } else {
          libelle = "Un message recu";
        }
      }
    }
    auto champs = [&] {
      res.champs = {{"Objet", m.objet}, {"CodeRetour", std::to_string(code)}, {"Libelle", libelle},
                    {"EMailEmet", m.emetteur}, {"MessageID", m.message_id}};
      if (!m.origine.empty()) res.champs.emplace_back("MessageIDOrigine", m.origine);
      if (!m.status.empty()) res.champs.emplace_back("Status", m.status);
    };
    champs();
    // The result is sized before anything leaves: a message whose result
    // would not fit the caller's buffer takes its files back and stays on
    // the server for a later call (as the messages past the room do), or,
    // the first of the request, ends it.
    bool tient = rep.tient(res);
    if (tient && code == 0 && m.accuse == 1) {
      const std::string e = envoie_accuse(c, m, date);
      if (!e.empty()) {
        code = 34;
        libelle = "Un message recu : erreur a l'emission de l'accuse de reception : " + e;
        champs();
        tient = rep.tient(res);
      }
    }
    if (!tient) {
      for (const std::string& f : stockes) std::remove(f.c_str());
      ZQSMIME_libere_message(static_cast<int>(n), 0);
      if (rep.ecrits() == ecrits_avant)
        throw Fatal{"Erreur lors de l'export du DOM reponse", "Longueur du buffer insuffisante"};
      break;
    }
    rep.ajoute(res);
    // A message leaves the server only once its files are stored or, after
    // a failure, once its copy is kept.
    const bool garde_ailleurs = code == 0 || code == 34 || copie_faite;
    ZQSMIME_libere_message(static_cast<int>(n), supprime && garde_ailleurs ? 1 : 0);
  }
}

}  // namespace hlth
