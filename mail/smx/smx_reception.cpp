// Request Reception of smx: each message of the POP3 box, its parts
// classified by TypeMsg and stored; certificate mails enter the local
// directory only when their signature and their certificate check out.
#include <sys/stat.h>

#include <strings.h>

#include <cstdio>
#include <string>
#include <vector>

#include "banque.h"
#include "config.h"
#include "expreg.h"
#include "gzip.h"
#include "horodate.h"
#include "mailcommun.h"
#include "sessionmail.h"
#include "smx_interne.h"
#include "xml.h"
#include "zqCryptoApi.h"

namespace smx {

namespace {

constexpr const char* MESSAGE = "message_recu.eml";
constexpr const char* PIECE = "piece_recue.tmp";
constexpr int MOTIF_PKCS7 = 11;
constexpr int MOTIF_Z = 12;
constexpr int MOTIF_TYPE = 13;
constexpr int RES = 11;

// A field of the message's header (its first line only), or "".
std::string champ_entete(const std::string& texte, const std::string& nom) {
  size_t fin = texte.find("\r\n\r\n");
  if (fin == std::string::npos) fin = texte.find("\n\n");
  const std::string entete = "\n" + texte.substr(0, fin);
  for (size_t p = 0; (p = entete.find('\n', p)) != std::string::npos; ++p) {
    if (strncasecmp(entete.c_str() + p + 1, (nom + ":").c_str(), nom.size() + 1) != 0) continue;
    const size_t d = entete.find_first_not_of(" \t", p + nom.size() + 2);
    const size_t f = entete.find_first_of("\r\n", p + 1);
    return d == std::string::npos || d >= f ? "" : entete.substr(d, f - d);
  }
  return "";
}

int correspond(int motif, const std::string& sujet) {
  if (REG_exec(RES, motif, sujet.c_str(), static_cast<int>(sujet.size()), 0) >= 0) return 1;
  std::string t;
  return REG_erreur(t) == REG_ERR_NORESULTAT ? 0 : -1;
}

struct Piece {
  int code = 0;
  std::string libelle, nature, norme, fichier;
};

// The certificate of a certificate mail part, saved in a file of its own:
// kept only when the part's signature checks out with it, the certificate
// itself is valid up to a root of the health network (status 0) and it is
// the sender's own. 0 with its file, or the code and its text.
int verifie_certificat(Config& c, const std::string& emetteur, std::string& f, std::string& texte) {
  CryptoParams p{};
  p.InFile = ToStr(PIECE);
  std::string der;
  const bool ok = ExtractCertificate(&p) != 0 && p.OutData.data != nullptr && p.OutData.len > 0;
  if (ok) der.assign(p.OutData.data, static_cast<size_t>(p.OutData.len));
  CryptoParamsClear(&p);
  if (!ok) {
    texte = "Impossible d'extraire le nouveau certificat";
    return 29;
  }
  if (const int e = ecrit_certif(c.rep_certif, der, f); e != MAILCOM_OK) {
    texte = e == MAILCOM_EXISTE ? "Nombre de certificats depasses" : "Impossible d'extraire le nouveau certificat";
    return e == MAILCOM_EXISTE ? 37 : 29;
  }
  p.InFile = ToStr(PIECE);
  p.CertificatePath = ToStr(f.c_str());
  p.Flags = 0x20;  // the certificate's chain is checked below
  const bool signe = SignVerify(&p) != 0;
  CryptoParamsClear(&p);
  const int statut = signe ? statut_certificat(c, f) : -1;
  if (statut != 0) {
    std::remove(f.c_str());
    texte = std::string("Impossible d'extraire le nouveau certificat : ") +
            (statut < 0 ? "signature invalide" : std::string("le certificat ") + TEXTES_STATUT[statut]);
    return 29;
  }
  // Any holder under the network's authorities signs a valid mail: only
  // the sender's own certificate becomes its current one.
  if (CRT_nomme_adresse(f, emetteur) != 1) {
    std::remove(f.c_str());
    texte = "Impossible d'extraire le nouveau certificat : le certificat n'est pas celui de " + emetteur;
    return 29;
  }
  return 0;
}

// A checked certificate becomes the sender's current one in the local
// directory (replaced whole). false when it cannot be written.
bool entre_annuaire(const std::string& emetteur, const std::string& f) {
  int h = -1;
  int n = 0;
  bool ecrit = XML_nouveau_dom(h) == 0 && XML_charge_fichier(h, ANNUAIRE) == 0;
  while (ecrit && XML_xpath(h, ("/Orvane/Certificat[" + std::to_string(n + 1) + "]").c_str()) == 0) ++n;
  ecrit = ecrit && XML_racine(h) == 0 && XML_ajoute_fils(h, "Certificat", nullptr) == 0 && XML_dernier_fils(h) == 0 &&
          XML_ajoute_fils(h, "EMail", emetteur.c_str()) == 0 &&
          XML_ajoute_fils(h, "Numinterne", std::to_string(n + 1).c_str()) == 0 &&
          XML_ajoute_fils(h, "FichierCertif", f.c_str()) == 0 && sauve_xml(h, ANNUAIRE);
  if (h >= 0) XML_libere_dom(h);
  return ecrit;
}

}  // namespace

void reception(const Config& config, const Requete& r, Reponse& rep) {
  Config c = config;
  std::string v;
  const bool supprime = r.lit("SuppressionMessage", v) && !v.empty() && (v[0] == 'O' || v[0] == 'o');
  if (REG_compil(MOTIF_PKCS7, "(?i:pkcs7)", 0) < 0 || REG_compil(MOTIF_Z, ".*/Z", 0) < 0)
    throw Fatal{"Erreur lors de la compilation de l'expression reguliere", ""};
  auto simple = [&](int code, const std::string& libelle) {
    rep.ouvre("ResultatReception");
    rep.ajoute("CodeRetour", std::to_string(code));
    rep.ajoute("Libelle", libelle);
  };
  // No TLS in this library.
  if (MAIL_connecte_pop3(c.pop3.c_str(), c.login.c_str(), c.mot_passe.c_str(), 0) < 0) {
    MAIL_deconnecte_pop3();
    return simple(24, "Erreur lors de la connexion POP3");
  }
  struct Fin {
    ~Fin() {
      MAIL_libere_message();
      MAIL_deconnecte_pop3();
      std::remove(MESSAGE);
      std::remove(PIECE);
    }
  } fin;
  int nombre = 0;
  if (MAIL_sommaire_pop3(&nombre) < 0) return simple(25, "Erreur connexion POP3 : Impossible de recuperer le sommaire");
  if (nombre == 0) return simple(0, "Aucun mail a traiter");
  const std::string stamp = TPS_horodate();
  const int resultats_avant = rep.resultats();
  // The mails deleted after their files were stored: one the server still
  // holds (a session cut before its end, a caller stopped there) is known
  // again by its body and Message-ID, and not stored twice.
  MAILCOM_Recus recus;
  if (recus.charge(RECUS, RECUS_JOURS, RECUS_MAX) != MAILCOM_OK)
    throw Fatal{"Erreur du journal des messages recus", RECUS};
  for (int n = 1; n <= nombre; ++n) {
    MailEntreeAdresse* sender = nullptr;
    MailEntreeAdresse* from = nullptr;
    const char* date = nullptr;
    const char* sujet = nullptr;
    int parties = 0;
    std::string objet, adresse, en_reponse, date_message;
    int code = 0;
    std::string libelle;
    std::vector<Piece> pieces;
    // Certificates checked, entered in the directory only once the
    // message's result fits: a mail left on the server changes nothing.
    std::vector<std::string> certificats;
    std::string empreinte, message_id;
    if (MAIL_lecture_message(n, MESSAGE, &sender, &from, nullptr, nullptr, nullptr, &date, &sujet, &parties) < 0) {
      code = 26;
      libelle = "Erreur lecture En-Tete mail";
    } else {
      objet = sujet != nullptr ? sujet : "";
      date_message = date != nullptr ? date : "";
      const MailEntreeAdresse* e = sender != nullptr ? sender : from;
      if (e != nullptr) adresse = e->address;
      std::string texte;
      MAILCOM_lit_fichier(MESSAGE, texte);
      en_reponse = champ_entete(texte, "In-Reply-To");
      // Its Date stands for a Message-ID it lacks: the same body sent at
      // two times is two mails.
      message_id = champ_entete(texte, "Message-ID");
      if (message_id.empty()) message_id = "Date:" + date_message;
      empreinte = MAILCOM_empreinte_corps(texte);
      if (const std::string deja = recus.connu(empreinte, message_id, false); !deja.empty()) {
        code = 35;
        libelle = "Message deja recu le " + std::string(formate_horodate(deja.c_str())) +
                  " : il n'est pas stocke de nouveau";
      } else if (parties <= 0) {
        // No part: none at all, or a body the parts do not hold whole.
        code = 27;
        libelle = "Erreur a la lecture du corps du mail (corps inexistant)";
      }
      int numero = n;
      for (int j = 1; code == 0 && j <= parties; ++j) {
        std::string nom, st, desc;
        int type = 0, enc = 0;
        std::remove(PIECE);
        const int lu = MAIL_lecture_piece(j, PIECE, &nom, &st, &desc, &type, &enc);
        if (lu == -2) {
          code = 43;
          libelle = "Erreur d'encodage du corps du mail (mail non reglementaire)";
          break;
        }
        if (lu != 0) {
          code = 27;
          libelle = "Erreur a la lecture du corps du mail";
          break;
        }
        Piece p;
        const int pk = correspond(MOTIF_PKCS7, st);
        if (pk < 0) {
          code = 28;
          libelle = "Erreur a l'analyse du sous-type (PKCS7) du mail";
          break;
        }
        if (pk == 1) {
          std::string t, f;
          const int ci = verifie_certificat(c, adresse, f, t);
          if (ci != 0) {
            code = ci;
            libelle = t;
            break;
          }
          certificats.push_back(f);
        }
        const int z = correspond(MOTIF_Z, desc);
        if (z < 0) {
          code = 38;
          libelle = "Erreur a l'analyse de la description (*/Z) du mail";
          break;
        }
        std::string source = PIECE;
        if (z == 1) {
          const int dz = GZ_decompresse_fichier(PIECE, (std::string(PIECE) + ".dz").c_str());
          if (dz != GZ_OK) {
            code = 39;
            libelle = "Fichier impossible a dezipper";
            if (dz == GZ_ERR_TAILLE)
              libelle += " (plus de " + std::to_string(GZ_taille_max()) + " octets decompresse)";
            break;
          }
          source = std::string(PIECE) + ".dz";
        }
        if (c.types.empty()) {
          code = 33;
          libelle = "Aucune Nature et Norme de message a comparer";
          break;
        }
        const TypeMsg* classe = nullptr;
        for (const TypeMsg& t : c.types) {
          if (REG_compil(MOTIF_TYPE, t.reg.c_str(), 0) < 0) continue;
          if (correspond(MOTIF_TYPE, desc) == 1) {
            classe = &t;
            break;
          }
        }
        if (classe == nullptr) {
          code = 33;
          libelle = "Erreur a la lecture de la Norme";
          break;
        }
        struct stat sd {};
        if (classe->rep.empty() || stat(classe->rep.c_str(), &sd) != 0 || !S_ISDIR(sd.st_mode)) {
          code = 33;
          libelle = "Repertoire de reception absent (cf paramgene.xml)";
          break;
        }
        // "<stamp>_<n>_<j>", n passing over the names other calls took.
        std::string contenu;
        if (MAILCOM_lit_fichier(source.c_str(), contenu) > MAILCOM_MESURE ||
            MAILCOM_ecrit_numerote(classe->rep + (classe->rep.back() == '/' ? "" : "/") + stamp, &numero, j - 1, "",
                                   contenu.data(), contenu.size(), p.fichier) != MAILCOM_OK) {
          code = 33;
          libelle = "Impossible de copier le contenu de la piece jointe";
          break;
        }
        std::remove((std::string(PIECE) + ".dz").c_str());
        p.nature = classe->nature;
        p.norme = classe->norme;
        p.libelle = "Un message re\xe7u";
        pieces.push_back(p);
      }
    }
    auto resultat = [&] {
      rep.ouvre("ResultatReception");
      rep.ajoute("Objet", objet);
      if (code != 0) {
        rep.ajoute("CodeRetour", std::to_string(code));
        rep.ajoute("Libelle", libelle);
      }
      rep.ajoute("AdresseMailEmet", adresse);
      rep.ajoute("EnReponseA", en_reponse);
      if (code != 0) {
        rep.ajoute("Nature", "");
        rep.ajoute("Norme", "");
        rep.ajoute("Fichier", "");
      } else {
        rep.ajoute("DateMessage", date_message);
        if (pieces.size() == 1) {
          rep.ajoute("Norme", pieces[0].norme);
          rep.ajoute("Nature", pieces[0].nature);
          rep.ajoute("Fichier", pieces[0].fichier);
        } else {
          rep.descend("CorpsS");
          rep.attribut("nombre", std::to_string(pieces.size()));
          for (const Piece& p : pieces) {
            rep.descend("Corps");
            rep.attribut("Fichier", p.fichier);
            rep.ajoute("CodeRetour", "0");
            rep.ajoute("Libelle", p.libelle);
            rep.ajoute("Nature", p.nature);
            rep.ajoute("Norme", p.norme);
            rep.ferme();
          }
          rep.ferme();
        }
      }
    };
    auto reprend = [&] {
      for (const Piece& p : pieces) std::remove(p.fichier.c_str());
      for (const std::string& f : certificats) std::remove(f.c_str());
    };
    resultat();
    // A message ended in error reports no file and stays on the server:
    // the parts stored before the error are taken back.
    if (code != 0) reprend();
    // The result is sized before anything leaves: a message whose result
    // would not fit the caller's buffer takes its files back and stays on
    // the server for a later call, or, the first of the request, ends it.
    bool tient = rep.tient();
    if (tient && code == 0 && !certificats.empty()) {
      for (const std::string& f : certificats)
        if (!entre_annuaire(adresse, f)) code = 29;
      if (code != 0) {
        reprend();
        libelle = "Le fichier a ete integre, mais le nouveau certificat n'a put etre ajoute";
        rep.retire_dernier();
        resultat();
        tient = rep.tient();
      }
    }
    if (!tient) {
      rep.retire_dernier();
      reprend();
      MAIL_libere_message();
      if (rep.resultats() == resultats_avant)
        throw Fatal{"Erreur lors de l'export du DOM reponse", "Longueur du buffer insuffisante"};
      break;
    }
    // Recorded before it leaves the server; a mail received before leaves
    // it as a handled one.
    if (supprime && code == 0 && !recus.ajoute(empreinte, message_id))
      log_erreur("smx", __LINE__, "Message recu non inscrit au journal des messages recus", adresse.c_str());
    if (supprime && (code == 0 || code == 35)) MAIL_supprime_message(n);
    MAIL_libere_message();
  }
}

}  // namespace smx
