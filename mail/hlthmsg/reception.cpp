// Request Reception: collects the POP3 box, stores the received files,
// enters announced certificates in the bank (only from a mail whose
// signature checks out against a chain of the bank, each certificate the
// sender's own, once the whole mail is checked and its result fits), says
// which mails no signature covers, knows a mail received before, and
// answers the acknowledgements asked for.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "banque.h"
#include "config.h"
#include "disposition_mdn.h"
#include "expreg.h"
#include "hlthmsg_interne.h"
#include "horodate.h"
#include "mailcommun.h"
#include "rfc822.h"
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
constexpr int MOTIF_CLASSE = 5;
constexpr int RES = 1;

constexpr int T = ZQSMIME_TAILLE_TEXTE;
constexpr const char* MODULE = "hlthmsg";
// Said of a mail that no signature covers.
constexpr const char* NON_SIGNE = " (non signe)";
// Characters of the acknowledgement's error in a result (the whole text
// goes to the log).
constexpr size_t DETAIL_ACCUSE = 120;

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

// A bank of its own for the certificates a certificate mail announces,
// removed with the message: they enter the library's bank and directory
// only once the mail is accepted and its result fits the caller's buffer.
struct BanqueProvisoire {
  std::string rep;
  BanqueProvisoire() {
    char modele[] = "cer_banque.XXXXXX";
    if (mkdtemp(modele) == nullptr) throw Fatal{"Impossible de creer la banque provisoire", modele};
    rep = modele;
  }
  ~BanqueProvisoire() {
    std::error_code ec;
    std::filesystem::remove_all(rep, ec);
  }
  BanqueProvisoire(const BanqueProvisoire&) = delete;
  BanqueProvisoire& operator=(const BanqueProvisoire&) = delete;
  std::string fichier(const std::string& id) const { return rep + "/" + id + ".cer"; }
};

// What a checked certificate mail announces: {Id, Role} of each
// certificate, and those the sender's entry of the directory lacks.
struct Annonce {
  std::vector<std::pair<std::string, int>> certifs, nouveaux;
};

// Checks a certificate mail, writing nothing but work files: its signature
// by the sender's own certificate under an authority of the bank; each
// certificate it announces, the sender's own under an authority of the
// bank; the signature again with the signing certificate the directory
// will give for the sender once they are added. 0, or the code with its
// text.
int verifie_annonce(Annuaire& annuaire, const std::string& emetteur, const BanqueProvisoire& provisoire,
                    Annonce& a, std::string& texte, int& pieces) {
  const std::string refus = verifie_mail_certificat(emetteur);
  if (!refus.empty()) {
    texte = "Mail de certificat refuse : " + refus;
    return 25;
  }
  char desc[2048] = "";
  char err[T] = "";
  if (ZQSMIME_extract_cert(CONTENU_SIGNE, provisoire.rep.c_str(), desc, sizeof desc, err) != 0) {
    texte = err;
    return 25;
  }
  const std::string d = desc;
  int pos = 0;
  while (REG_exec_all(RES, MOTIF_DESC, d.c_str(), static_cast<int>(d.size()), 0, &pos) > 0) {
    const std::string id = valeur("ID");
    const int role = std::atoi(valeur("ROLE").c_str());
    bool deja = false;
    for (const auto& c : a.certifs) deja = deja || c.first == id;
    if (!deja) a.certifs.emplace_back(id, role);
  }
  // Authorities alone, passed over: nothing of the partner's.
  if (a.certifs.empty()) {
    texte = "Mail de certificat refuse : aucun certificat de partenaire";
    return 25;
  }
  for (const auto& [id, role] : a.certifs) {
    std::string e;
    if (BANQUE_verifie_crt(BANQUE, provisoire.fichier(id), e) != 0) {
      texte = "Mail de certificat refuse : certificat recu hors des autorites de la banque " + id + " " + e;
      return 25;
    }
    if (CRT_nomme_adresse(provisoire.fichier(id), emetteur) != 1) {
      texte = "Mail de certificat refuse : le certificat annonce " + id + " n'est pas celui de " + emetteur;
      return 25;
    }
  }
  std::vector<std::pair<std::string, int>> tous;
  annuaire.certifs(emetteur, tous);
  for (const auto& c : a.certifs) {
    bool deja = false;
    for (const auto& t : tous) deja = deja || t.first == c.first;
    if (!deja) a.nouveaux.push_back(c);
  }
  tous.insert(tous.end(), a.nouveaux.begin(), a.nouveaux.end());
  const int choix = choisit(tous, ROLE_SIGNATURE);
  if (choix < 0) {
    texte = "Certificat non trouve";
    return 27;
  }
  const std::string& id = tous[static_cast<size_t>(choix)].first;
  bool nouveau = false;
  for (const auto& c : a.nouveaux) nouveau = nouveau || c.first == id;
  std::string e;
  if (BANQUE_exporte_crt(nouveau ? provisoire.rep : BANQUE, id, CERT_EMET, e) != 0) {
    texte = "Erreur recup certif";
    return 27;
  }
  if (ZQSMIME_decrypte_mail(MAIL_RECU, "", CERT_EMET, "", "", &pieces, err) != 0) {
    texte = err;
    return 28;
  }
  return 0;
}

// The new certificates of a checked mail enter the bank, then the sender's
// entry of the directory in one write; on failure neither keeps them.
bool integre_annonce(Annuaire& annuaire, const std::string& emetteur, const BanqueProvisoire& provisoire,
                     const Annonce& a) {
  std::set<std::string> stockes;
  bool ok = true;
  for (const auto& [id, role] : a.nouveaux) {
    std::string pris, e;
    const bool present = BANQUE_crt_present(BANQUE, provisoire.fichier(id)) == 0;
    // The bank must hold this very certificate under its id, not another
    // one it had under the same issuer and serial.
    ok = BANQUE_stocke_crt(BANQUE, provisoire.fichier(id), pris, e) == 0 && pris == id &&
         BANQUE_crt_present(BANQUE, provisoire.fichier(id)) == 0;
    if (!present && !pris.empty()) stockes.insert(pris);
    if (!ok) break;
  }
  if (ok && annuaire.ajoute_certifs(emetteur, a.nouveaux) < 0) ok = false;
  if (!ok)
    for (const std::string& id : stockes) {
      std::string e;
      BANQUE_supprime_crt(BANQUE, id, e);
    }
  return ok;
}

struct Message {
  std::string emetteur, objet, message_id, origine, status;
  int accuse = 0, rapport = 0, pieces = 0;
};

// Sends the acknowledgement of a received mail; "" or the error text.
std::string envoie_accuse(const Config& c, const Message& recu, const std::string& date_recue) {
  Nettoyage n{{PJ_ACC[0], PJ_ACC[1], PJ_ACC[2], ACC}};
  // Received values: the acknowledgement's head and its report's fields are
  // header fields, which no control character of theirs may end.
  Message m = recu;
  for (std::string* v : {&m.emetteur, &m.objet, &m.message_id}) *v = RFC822_controles_en_blancs(*v);
  const std::string date = RFC822_controles_en_blancs(date_recue);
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
  Recus recus;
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
    // A mail is recognised by its body and Message-ID (its Date when it has
    // none: the same body sent at two times is two mails); a plain one is
    // let through, and said.
    std::string empreinte, identifiant;
    bool signe = false;
    std::unique_ptr<BanqueProvisoire> provisoire;
    Annonce annonce;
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
      identifiant = m.message_id.empty() ? std::string("Date:") + date : m.message_id;
      if (std::string brut; lit(MAIL_RECU, brut)) empreinte = MAILCOM_empreinte_corps(brut);
      const int cer = correspond(MOTIF_CER, m.objet);
      if (cer < 0) throw Fatal{"Impossible d'executer l'expression reguliere", "^HNET\\.1/CER/.*$"};
      if (cer == 1) {
        // Checked whole before anything is written: a refused mail leaves
        // the bank and the directory as they were.
        res.nom = "ResultatReceptionCertificat";
        provisoire = std::make_unique<BanqueProvisoire>();
        std::string t;
        const int rc = verifie_annonce(annuaire, m.emetteur, *provisoire, annonce, t, m.pieces);
        if (rc != 0) {
          echec(rc, t);
        } else {
          signe = true;
          for (const auto& [id, role] : annonce.nouveaux)
            res.fichiers.push_back({"", "CERTIFICAT", "", std::string(BANQUE) + "/" + id + ".cer"});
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
              int s = -1, chiffre = -1;
              if (ZQSMIME_decrypte_mail_ex(MAIL_RECU, dest_ok ? CERT_DEST : "", emet_ok ? CERT_EMET : "",
                                           cle ? CLE_DEST : "", mdp.c_str(), &m.pieces, err, &s, &chiffre) != 0)
                echec(32, err);
              signe = s == 1;
            }
          }
        }
      }
      // A mail received before (its files stored then) is not stored again.
      // A signed one is known by what its signature covers, which nobody
      // else can make.
      if (std::string contenu; code == 0 && signe && lit(MAIL_RECU, contenu)) empreinte = empreinte_signee(contenu);
      if (code == 0) {
        if (const std::string deja = recus.connu(empreinte, identifiant, signe); !deja.empty()) {
          res.fichiers.clear();
          annonce.nouveaux.clear();
          code = 35;
          libelle = "Message deja recu le " + std::string(formate_horodate(deja.c_str())) +
                    " : il n'est pas stocke de nouveau";
        }
      }
      // Parts, all from one reading of the mail. The part's name is not
      // used here: none is asked for, so that a name that cannot be given
      // whole does not refuse the mail.
      int numero = static_cast<int>(n);
      auto refuse_piece = [&](int j, const std::string& texte) {
        code = 33;
        const std::string copie_mail = sauvegarde.garde();
        copie_faite = !copie_mail.empty();
        if (copie_faite) stockes.push_back(copie_mail);
        libelle = texte + " : (pj " + std::to_string(j) + ") Mail sauvegarde dans " + copie_mail;
      };
      // What the handling of a part threw, taken back out of the reading.
      std::optional<Fatal> arret;
      auto par_piece = [&](int j, int lu, const char* type_lu, const char* desc_lu, const char* texte) {
        if (lu != 0) {
          refuse_piece(j, texte != nullptr ? texte : "");
          return 1;
        }
        try {
          const std::string ctype = type_lu != nullptr ? type_lu : "", cdesc = desc_lu != nullptr ? desc_lu : "";
          if (m.rapport == 1) {
            compile(MOTIF_CLASSE, "[Mm]essage/[Dd]isposition-[Nn]otification");
            if (correspond(MOTIF_CLASSE, ctype) == 1) {
              std::string contenu;
              lit(PJ_RECUE, contenu);
              if (correspond(MOTIF_ID, contenu) == 1) m.origine = valeur("ORIGINAL_ID");
              // Read as every receipt reader reads it; none when it does not read.
              m.status = MDN_lit_disposition(contenu).texte;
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
          return 0;
        } catch (const Fatal& f) {
          arret = f;
          return 1;
        }
      };
      using ParPiece = decltype(par_piece);
      auto appel = [](void* c, int j, int lu, const char* type_lu, const char* desc_lu, const char*,
                      const char* texte) { return (*static_cast<ParPiece*>(c))(j, lu, type_lu, desc_lu, texte); };
      int lues = 0;
      if (code == 0 && m.pieces > 0) {
        const int rc = ZQSMIME_lecture_pjs(MAIL_RECU, PJ_RECUE, 0, +appel, &par_piece, &lues, err);
        if (arret) throw Fatal(*arret);
        if (rc != 0 && code == 0) refuse_piece(0, err);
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
        if (!signe) libelle += NON_SIGNE;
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
    // the first of the request, ends it. Its certificates enter the bank
    // and the directory only once it fits.
    bool tient = rep.tient(res);
    if (tient && code == 0 && !annonce.nouveaux.empty() &&
        !integre_annonce(annuaire, m.emetteur, *provisoire, annonce)) {
      for (const std::string& f : stockes) std::remove(f.c_str());
      stockes.clear();
      res.fichiers.clear();
      echec(26, "Impossible d'ajouter le certificat dans l'annuaire");
      champs();
      tient = rep.tient(res);
    }
    // The acknowledgement goes once the mail is recorded: its result must
    // then fit whatever the acknowledgement gives, its failure included.
    const std::string accuse_rate = std::string("Un message recu") + (signe ? "" : NON_SIGNE) +
                                    " : erreur a l'emission de l'accuse de reception : ";
    if (tient && code == 0 && m.accuse == 1) {
      Resultat essai = res;
      for (auto& [nom, v] : essai.champs) {
        if (nom == "CodeRetour") v = "34";
        if (nom == "Libelle") v = accuse_rate + std::string(DETAIL_ACCUSE, 'x');
      }
      tient = rep.tient(essai);
    }
    if (!tient) {
      for (const std::string& f : stockes) std::remove(f.c_str());
      ZQSMIME_libere_message(static_cast<int>(n), 0);
      if (rep.ecrits() == ecrits_avant)
        throw Fatal{"Erreur lors de l'export du DOM reponse", "Longueur du buffer insuffisante"};
      break;
    }
    // Values from the mail, one line in the log.
    std::string qui = m.emetteur + ", Message-ID " + m.message_id;
    for (char& ch : qui)
      if (static_cast<unsigned char>(ch) < ' ') ch = '?';
    if (code == 0) {
      if (!signe) log_erreur(MODULE, __LINE__, "Message recu non signe", qui.c_str());
      // Recorded once its files are stored, before the acknowledgement goes
      // and before it leaves the server: served again, or after a caller
      // stopped meanwhile, it is known, neither stored nor acknowledged
      // twice.
      if (!recus.ajoute(empreinte, identifiant))
        log_erreur(MODULE, __LINE__, "Message recu non inscrit au journal des messages recus", qui.c_str());
    } else if (code == 35) {
      log_erreur(MODULE, __LINE__, libelle.c_str(), qui.c_str());
    }
    if (code == 0 && m.accuse == 1) {
      const std::string e = envoie_accuse(c, m, date);
      if (!e.empty()) {
        log_erreur(MODULE, __LINE__, ("Erreur a l'emission de l'accuse de reception : " + e).c_str(), qui.c_str());
        // The server's words, in the room kept for them.
        std::string detail;
        for (const char ch : e) {
          if (detail.size() >= DETAIL_ACCUSE) break;
          detail += ch >= ' ' && ch <= '~' && ch != '<' && ch != '>' && ch != '&' ? ch : '?';
        }
        code = 34;
        libelle = accuse_rate + detail;
        champs();
      }
    }
    rep.ajoute(res);
    // A message leaves the server only once its files are stored (or were,
    // for a mail received before) or, after a failure, once its copy is
    // kept.
    const bool garde_ailleurs = code == 0 || code == 34 || code == 35 || copie_faite;
    ZQSMIME_libere_message(static_cast<int>(n), supprime && garde_ailleurs ? 1 : 0);
  }
}

}  // namespace hlth
