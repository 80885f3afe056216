// Data phase of a transfer: records become articles packed into DTFs (or
// split into segments), sync points with their acknowledgement window, the
// resynchronisations in both directions, and the IDT and ABORT that end the
// phase early.
#include <algorithm>

#include "zqet5_secu.h"
#include "zqet5_transfert.h"

namespace {

constexpr std::size_t ANNEAU = 10;
constexpr std::size_t ARTICLES_PAR_DTF = 255;  // the count travels in one byte
// What the phase does after an FPDU from the server.
enum : int { SUITE = -1, REPRISE = -2 };

bool sync_actifs() {
  const EtatZqet5& z = zqet5();
  return z.intervalle != 0 && z.fenetre != 0;
}

bool profil() { return zqet5().profil_etebac5; }

int algo_chiffrement(const Transfert& t) { return t.secu.oct_chif[1] == 1 ? 1 : 2; }

// Protocol failure seen by fpdu_recoit: 4901 aborts, a link failure ends.
int echec_reception(int rc) { return rc == 4901 ? ETAPE_ABORT : ETAPE_FINIE; }

int envoie_pis(const ParametrePI* liste, uint16_t code) {
  return fpdu_envoie(liste, code, zqet5().id_serveur, 0) == 0 ? ETAPE_OK : ETAPE_FINIE;
}

void sauve_point(int numero, int64_t position) {
  Transfert& t = transfert();
  PointRelance p{numero, position, t.articles, t.octets, t.octets_bruts};
  if (t.anneau.size() == ANNEAU) t.anneau.erase(t.anneau.begin());
  t.anneau.push_back(p);
  if (profil()) SECU_sauve_contexte(numero);
}

// The ring entry of that sync point, later ones dropped; 5211 when none.
int restaure_point(int numero, PointRelance* p) {
  Transfert& t = transfert();
  auto it = std::find_if(t.anneau.begin(), t.anneau.end(),
                         [numero](const PointRelance& e) { return e.numero == numero; });
  if (it == t.anneau.end()) {
    pose_erreur(5211);
    return 1;
  }
  *p = *it;
  t.anneau.erase(it + 1, t.anneau.end());
  if (profil() && SECU_restaure_contexte(numero) != 0) return 1;
  t.articles = p->articles;
  t.octets = p->octets;
  t.octets_bruts = p->octets_bruts;
  t.sync_envoye = numero;
  t.sync_acquitte = numero;
  t.compression_articles.raz();
  return 0;
}

// Moves the disk file back to a restart point (1203 sending, 1303 receiving).
int repositionne(const PointRelance& p) {
  Transfert& t = transfert();
  if (!t.fichier.positionne(p.position)) {
    pose_erreur(t.sens == 'E' ? 1203 : 1303);
    return 1;
  }
  return 0;
}

// IDT: its diagnostic, ACK(IDT), 3002.
int recoit_idt() {
  ParametrePI liste[3];
  if (fpdu_decode_pi(liste, 3) != 0 || verifie_pi2(liste, 3) != 0) return ETAPE_ABORT;
  lit_diagnostic(liste, 3);
  ParametrePI vide[1];
  if (envoie_pis(vide, PESIT_ACK_IDT) != ETAPE_OK) return ETAPE_FINIE;
  pose_erreur(3002);
  return ETAPE_INTERROMPUE;
}

// RESYN from the server: back to its sync point, ACK(RESYN).
int recoit_resyn() {
  ParametrePI liste[4];
  if (fpdu_decode_pi(liste, 4) != 0 || verifie_pi2(liste, 4) != 0) return ETAPE_ABORT;
  const ParametrePI* pi18 = pesit_cherche_pi(liste, 4, 18);
  if (pi18 == nullptr) {
    pose_erreur(4905, 18);
    return ETAPE_ABORT;
  }
  const int numero = static_cast<int>(code_lit_entier(pi18->valeur, pi18->longueur));
  PointRelance p;
  if (restaure_point(numero, &p) != 0) return ETAPE_ABORT;
  ParametrePI reponse[] = {pesit_pi_entier(18, static_cast<uint32_t>(numero), 3), {}};
  if (envoie_pis(reponse, PESIT_ACK_RESYN) != ETAPE_OK) return ETAPE_FINIE;
  if (repositionne(p) != 0) return ETAPE_ABORT;
  return REPRISE;
}

// A frame-check failure with resynchronisation on: RESYN from the last
// sync point (acknowledged when sending, received when receiving), then
// ACK(RESYN), anything else in between dropped.
int resynchronise() {
  Transfert& t = transfert();
  const int numero = t.sens == 'E' ? t.sync_acquitte : t.sync_envoye;
  PointRelance p;
  if (restaure_point(numero, &p) != 0) return ETAPE_ABORT;
  const ErreurZqet5& e = zqet5().erreur;
  unsigned char v2[3];
  v2[0] = static_cast<unsigned char>(e.diagnostic < 300 ? 2 : 3);
  code_ecrit_entier(v2 + 1, e.diagnostic, 2);
  ParametrePI liste[] = {pesit_pi(2, v2, 3), pesit_pi_entier(18, static_cast<uint32_t>(numero), 3),
                         {}};
  if (envoie_pis(liste, PESIT_RESYN) != ETAPE_OK) return ETAPE_FINIE;
  for (;;) {
    if (int rc = fpdu_recoit(); rc != 0) return echec_reception(rc);
    uint16_t code = 0;
    if (fpdu_traite(&code) != 0) return ETAPE_ABORT;
    if (code == PESIT_ABORT) return recoit_abort();
    if (code != PESIT_ACK_RESYN) continue;
    ParametrePI reponse[3];
    if (fpdu_decode_pi(reponse, 3) != 0) return ETAPE_ABORT;
    const ParametrePI* pi18 = pesit_cherche_pi(reponse, 3, 18);
    if (pi18 == nullptr || static_cast<int>(code_lit_entier(pi18->valeur, pi18->longueur)) != numero) {
      pose_erreur(5211);
      return ETAPE_ABORT;
    }
    break;
  }
  efface_erreur();
  if (repositionne(p) != 0) return ETAPE_ABORT;
  return REPRISE;
}

// An FPDU from the server while sending, already read into recu.
int traite_pendant_envoi() {
  Transfert& t = transfert();
  uint16_t code = 0;
  if (fpdu_traite(&code) != 0) {
    if (zqet5().erreur.dernier == 4902 && zqet5().resync != 0 && sync_actifs())
      return resynchronise();
    return ETAPE_ABORT;
  }
  switch (code) {
    case PESIT_ACK_SYN: {
      ParametrePI liste[2];
      if (fpdu_decode_pi(liste, 2) != 0) return ETAPE_ABORT;
      const ParametrePI* pi20 = pesit_cherche_pi(liste, 2, 20);
      if (pi20 == nullptr) {
        pose_erreur(4905, 20);
        return ETAPE_ABORT;
      }
      const int n = static_cast<int>(code_lit_entier(pi20->valeur, pi20->longueur));
      if (n <= t.sync_acquitte || n > t.sync_envoye) {
        pose_erreur(5311, 20);
        return ETAPE_ABORT;
      }
      t.sync_acquitte = n;
      return SUITE;
    }
    case PESIT_IDT:
      return recoit_idt();
    case PESIT_ABORT:
      return recoit_abort();
    case PESIT_RESYN:
      return recoit_resyn();
    default:
      pose_erreur_fpdu(4904, code);
      return ETAPE_ABORT;
  }
}

// Looks, without waiting, for an FPDU from the server.
int regarde_serveur() {
  bool rien = false;
  int rc = fpdu_recoit_si_present(&rien);
  if (rien) return SUITE;
  if (rc != 0) return echec_reception(rc);
  return traite_pendant_envoi();
}

// Waits up to 30 s for an FPDU from the server and handles it.
int attend_serveur() {
  if (int rc = fpdu_recoit(); rc != 0) return echec_reception(rc);
  return traite_pendant_envoi();
}

class Emission {
 public:
  Emission() : t_(transfert()), z_(zqet5()) {
    max_ = t_.taille_fpdu - (z_.reglages.controle != 0 ? 2 : 0);
    limite_sync_ = static_cast<uint64_t>(z_.intervalle) * 1024;
  }

  int execute() {
    if (t_.pre_signe && !t_.fichier.positionne(static_cast<int64_t>(ZQET5_BLOC_SIGNATURE))) {
      pose_erreur(1203);
      return ETAPE_ABORT;
    }
    sauve_point(0, t_.fichier.position());
    for (;;) {
      int rc = boucle();
      if (rc != REPRISE) return rc;
      // Restart from the restored sync point.
      dtf_.clear();
      bruts_ = 0;
      depuis_sync_ = 0;
    }
  }

 private:
  int boucle() {
    std::string rec, article;
    for (;;) {
      const int64_t position = t_.fichier.position();
      int lu = enregistrement_lit(t_.fichier, t_.format_disque, t_.longueur_article, rec);
      if (lu > 1) return ETAPE_ABORT;
      if (lu == 1) {
        if (profil() && t_.secu.scel && SECU_sceau_article(t_.secu.algo_scel(), {}, true) != 0)
          return ETAPE_ABORT;
        int rc = envoie_dtf();
        if (rc != SUITE) return rc;
        return fin();
      }
      if (!t_.pre_signe) {
        enregistrement_convertit_envoi(t_.codage_disque, t_.codage_reseau, rec);
        // CARTE: seal of the record.
        if (profil() && t_.secu.scel && SECU_sceau_article(t_.secu.algo_scel(), rec, false) != 0)
          return ETAPE_ABORT;
      } else if (profil() && t_.secu.scel &&
                 SECU_sceau_article(t_.secu.algo_scel(), rec, false) != 0) {
        // A stored record: it keeps the running seal of the sync points.
        return ETAPE_ABORT;
      }
      if (int rc = prepare_article(rec, article, false); rc != 0) return rc;
      for (;;) {
        // Sync point due before this article?
        if (limite_sync_ != 0 && depuis_sync_ + article.size() > limite_sync_) {
          if (article.size() > limite_sync_) {
            pose_erreur(1208);
            return ETAPE_ABORT;
          }
          if (!dtf_.empty()) {
            int rc = envoie_dtf();
            if (rc != SUITE) return rc;
            continue;
          }
          int rc = point_sync(position);
          if (rc != SUITE) return rc;
          if (t_.compression_articles.type() >= 2) {
            // The first record after a sync point has no reference.
            if (int r = prepare_article(rec, article, true); r != 0) return r;
          }
          continue;
        }
        break;
      }
      int rc = ajoute(rec, article);
      if (rc != SUITE) return rc;
    }
  }

  // Compression, then encryption unless the file is pre-signed.
  int prepare_article(const std::string& rec, std::string& article, bool repete) {
    if (t_.pre_signe) {
      article = rec;
      return 0;
    }
    t_.compression_articles.compresse(rec, article);
    if (profil() && t_.secu.chif && t_.secu.oct_chif[2] != 2) {
      // CARTE: encryption of the article.
      std::string chiffre;
      if (SECU_chiffre_article(algo_chiffrement(t_), article, chiffre, repete) != 0)
        return ETAPE_ABORT;
      article = std::move(chiffre);
    }
    if (article.size() > ZQET5_ARTICLE_MAX) {
      pose_erreur(1204);
      return ETAPE_ABORT;
    }
    return 0;
  }

  std::size_t taille_avec(std::size_t longueur) const {
    if (dtf_.empty()) return PESIT_TAILLE_ENTETE + longueur;
    std::size_t n = PESIT_TAILLE_ENTETE;
    for (const auto& a : dtf_) n += a.size() + 2;
    return n + longueur + 2;
  }

  int ajoute(const std::string& rec, const std::string& article) {
    if (!dtf_.empty() && (taille_avec(article.size()) > static_cast<std::size_t>(max_) ||
                          dtf_.size() == ARTICLES_PAR_DTF)) {
      int rc = envoie_dtf();
      if (rc != SUITE) return rc;
    }
    dtf_.push_back(article);
    bruts_ += rec.size();
    depuis_sync_ += article.size();
    return SUITE;
  }

  // A restart: up to the server's restart point the data are read and
  // counted as they were the first time, not sent.
  bool saute() const { return t_.sync_envoye < t_.point_reprise; }

  int envoie_fpdu(const std::string& donnees, uint16_t code, uint8_t nombre) {
    if (saute()) return SUITE;
    if (fpdu_envoie_donnees(pesit_encode_donnees(donnees, code, z_.id_serveur, nombre, z_.reglages.controle)) != 0)
      return ETAPE_FINIE;
    // Until the FPDUs held go, the server has nothing new to answer.
    if (fpdu_donnees_retenues()) return SUITE;
    return regarde_serveur();
  }

  int envoie_dtf() {
    if (dtf_.empty()) return SUITE;
    std::vector<std::string> articles;
    articles.swap(dtf_);
    const uint64_t bruts = bruts_;
    bruts_ = 0;
    int rc = SUITE;
    if (articles.size() == 1) {
      const std::string& a = articles[0];
      const std::size_t part = static_cast<std::size_t>(max_) - PESIT_TAILLE_ENTETE;
      if (PESIT_TAILLE_ENTETE + a.size() <= static_cast<std::size_t>(max_)) {
        rc = envoie_fpdu(a, PESIT_DTF, 0);
      } else {
        for (std::size_t i = 0; i < a.size() && rc == SUITE; i += part) {
          const uint16_t code = i == 0 ? PESIT_DTFDA : i + part >= a.size() ? PESIT_DTFFA : PESIT_DTFMA;
          rc = envoie_fpdu(a.substr(i, part), code, 0);
        }
      }
    } else {
      std::string donnees;
      for (const auto& a : articles) {
        donnees += static_cast<char>(a.size() >> 8 & 0xFF);
        donnees += static_cast<char>(a.size() & 0xFF);
        donnees += a;
      }
      rc = envoie_fpdu(donnees, PESIT_DTF, static_cast<uint8_t>(articles.size()));
    }
    if (rc == REPRISE) return rc;  // counters come from the ring
    t_.articles += static_cast<uint32_t>(articles.size());
    for (const auto& a : articles) t_.octets += a.size();
    t_.octets_bruts += bruts;
    return rc;
  }

  int point_sync(int64_t position) {
    if (saute()) {
      ++t_.sync_envoye;
      sauve_point(t_.sync_envoye, position);
      depuis_sync_ = 0;
      t_.compression_articles.raz();
      // The server holds everything up to here.
      if (!saute()) t_.sync_acquitte = t_.sync_envoye;
      return SUITE;
    }
    ++t_.sync_envoye;
    ParametrePI liste[3];
    std::size_t n = 0;
    liste[n++] = pesit_pi_entier(20, static_cast<uint32_t>(t_.sync_envoye), 3);
    if (profil() && t_.secu.scel && t_.secu.oct_scel[2] == 1) {
      const std::string partiel = SECU_sceau_partiel();
      liste[n++] = pesit_pi(78, partiel.data(), partiel.size());
    }
    liste[n] = ParametrePI{};
    if (envoie_pis(liste, PESIT_SYN) != ETAPE_OK) return ETAPE_FINIE;
    sauve_point(t_.sync_envoye, position);
    depuis_sync_ = 0;
    t_.compression_articles.raz();
    while (t_.sync_envoye - t_.sync_acquitte >= z_.fenetre) {
      int rc = attend_serveur();
      if (rc != SUITE) return rc;
    }
    return SUITE;
  }

  int fin() {
    if (saute()) {
      // The file ends before the point the server named.
      pose_erreur(5210);
      return ETAPE_ABORT;
    }
    ParametrePI liste[4];
    std::size_t n = 0;
    liste[n++] = pesit_pi(2, "\0\0\0", 3);
    if (profil() && t_.secu.scel && !t_.secu.sig) {
      const std::string sceau = SECU_sceau_fichier(t_.secu.algo_scel());
      liste[n++] = pesit_pi(78, sceau.data(), sceau.size());
    }
    if (profil() && t_.secu.sig) {
      // CARTE: the signatures of the file.
      std::string s1;
      if (SECU_signe(t_.secu.algo_scel(), 1, s1) != 0) return ETAPE_ABORT;
      liste[n++] = pesit_pi(79, s1.data(), s1.size());
      if (t_.secu.nb_signatures() == 2) {
        std::string s2;
        if (SECU_signe(t_.secu.algo_scel(), 2, s2) != 0) return ETAPE_ABORT;
        liste[n++] = pesit_pi(82, s2.data(), s2.size());
      }
    }
    liste[n] = ParametrePI{};
    return envoie_pis(liste, PESIT_DTF_END);
  }

  Transfert& t_;
  EtatZqet5& z_;
  int max_ = 0;
  uint64_t limite_sync_ = 0;
  uint64_t depuis_sync_ = 0;
  std::vector<std::string> dtf_;
  uint64_t bruts_ = 0;  // record bytes of the DTF being built
};

class Reception {
 public:
  Reception() : t_(transfert()), z_(zqet5()) {}

  int execute() {
    sauve_point(0, t_.fichier.position());
    for (;;) {
      if (int rc = fpdu_recoit(); rc != 0) return echec_reception(rc);
      uint16_t code = 0;
      int rc = SUITE;
      if (fpdu_traite(&code) != 0) {
        if (z_.erreur.dernier == 4902 && z_.resync != 0 && sync_actifs()) {
          rc = resynchronise();
        } else {
          return ETAPE_ABORT;
        }
      } else {
        rc = traite(code);
      }
      if (rc == REPRISE) {
        segment_.clear();
        en_segment_ = false;
        continue;
      }
      if (rc != SUITE) return rc;
    }
  }

 private:
  int traite(uint16_t code) {
    const std::string& r = z_.recu;
    switch (code) {
      case PESIT_DTF: {
        if (en_segment_) break;
        const auto* h = reinterpret_cast<const unsigned char*>(r.data());
        const std::size_t nombre = h[5];
        std::string donnees = r.substr(PESIT_TAILLE_ENTETE);
        if (nombre == 0) return article(donnees);
        std::size_t i = 0;
        for (std::size_t k = 0; k < nombre; ++k) {
          if (donnees.size() - i < 2) return article_invalide();
          const std::size_t lg =
              static_cast<unsigned char>(donnees[i]) << 8 | static_cast<unsigned char>(donnees[i + 1]);
          i += 2;
          if (donnees.size() - i < lg) return article_invalide();
          int rc = article(donnees.substr(i, lg));
          if (rc != SUITE) return rc;
          i += lg;
        }
        if (i != donnees.size()) return article_invalide();
        return SUITE;
      }
      case PESIT_DTFDA:
      case PESIT_DTFMA:
      case PESIT_DTFFA: {
        if ((code == PESIT_DTFDA) == en_segment_) break;
        if (code == PESIT_DTFDA) segment_.clear();
        segment_.append(r, PESIT_TAILLE_ENTETE, std::string::npos);
        en_segment_ = code != PESIT_DTFFA;
        if (segment_.size() > ZQET5_ARTICLE_MAX) return article_invalide();
        if (code == PESIT_DTFFA) return article(std::move(segment_));
        return SUITE;
      }
      case PESIT_SYN:
        if (en_segment_) break;
        return sync();
      case PESIT_DTF_END:
        if (en_segment_) break;
        return fin();
      case PESIT_IDT:
        return recoit_idt();
      case PESIT_ABORT:
        return recoit_abort();
      case PESIT_RESYN:
        return recoit_resyn();
      default:
        break;
    }
    pose_erreur_fpdu(4904, code);
    return ETAPE_ABORT;
  }

  int article_invalide() {
    pose_erreur(1307);
    return ETAPE_ABORT;
  }

  int article(std::string a) {
    if (a.size() > ZQET5_ARTICLE_MAX) return article_invalide();
    ++t_.articles;
    t_.octets += a.size();
    if (profil() && t_.secu.chif && t_.secu.oct_chif[2] != 2) {
      // CARTE: decryption of the article.
      std::string clair;
      if (SECU_dechiffre_article(algo_chiffrement(t_), a, clair) != 0) return ETAPE_ABORT;
      a = std::move(clair);
    }
    std::string rec;
    if (t_.compression_articles.decompresse(a, rec) != 0) return ETAPE_ABORT;
    // CARTE: seal of the record.
    if (profil() && t_.secu.scel && SECU_sceau_article(t_.secu.algo_scel(), rec, false) != 0)
      return ETAPE_ABORT;
    enregistrement_convertit_reception(t_.codage_disque, t_.codage_reseau, rec);
    t_.octets_bruts += rec.size();
    if (enregistrement_ecrit(t_.fichier, t_.format_disque, rec) != 0) return ETAPE_ABORT;
    return SUITE;
  }

  int sync() {
    ParametrePI liste[3];
    if (fpdu_decode_pi(liste, 3) != 0) return ETAPE_ABORT;
    const ParametrePI* pi20 = pesit_cherche_pi(liste, 3, 20);
    if (pi20 == nullptr) {
      pose_erreur(4905, 20);
      return ETAPE_ABORT;
    }
    const int n = static_cast<int>(code_lit_entier(pi20->valeur, pi20->longueur));
    if (n != t_.sync_envoye + 1) {
      pose_erreur(5311, 20);
      return ETAPE_ABORT;
    }
    if (profil() && t_.secu.scel) {
      const ParametrePI* pi78 = pesit_cherche_pi(liste, 3, 78);
      const bool attendu = t_.secu.oct_scel[2] == 1;
      if (attendu && pi78 == nullptr) {
        pose_erreur(5302, 78);
        return ETAPE_ABORT;
      }
      if (!attendu && pi78 != nullptr) {
        pose_erreur(5301);
        return ETAPE_ABORT;
      }
      if (attendu) {
        if (pi78->longueur != 8) {
          pose_erreur(5311, 78);
          return ETAPE_ABORT;
        }
        if (SECU_sceau_partiel() != std::string(reinterpret_cast<const char*>(pi78->valeur), 8)) {
          pose_erreur(5312);
          return ETAPE_ABORT;
        }
      }
    }
    t_.sync_envoye = n;
    sauve_point(n, t_.fichier.position());
    ParametrePI reponse[] = {pesit_pi_entier(20, static_cast<uint32_t>(n), 3), {}};
    return envoie_pis(reponse, PESIT_ACK_SYN) == ETAPE_OK ? static_cast<int>(SUITE) : ETAPE_FINIE;
  }

  int fin() {
    ParametrePI liste[6];
    if (fpdu_decode_pi(liste, 6) != 0 || verifie_pi2(liste, 6) != 0) return ETAPE_ABORT;
    const ParametrePI* pi2 = pesit_cherche_pi(liste, 6, 2);
    if (code_lit_entier(pi2->valeur + 1, 2) != 0) {
      lit_diagnostic(liste, 6);
      pose_erreur(3011);
      return ETAPE_ABORT;
    }
    if (profil()) {
      const int algo = t_.secu.algo_scel();
      if (t_.secu.scel && SECU_sceau_article(algo, {}, true) != 0) return ETAPE_ABORT;
      const ParametrePI* pi78 = pesit_cherche_pi(liste, 6, 78);
      if (t_.secu.scel && !t_.secu.sig && pi78 != nullptr) {
        const std::size_t attendu = algo == 1 ? 8 : algo == 2 ? 16 : 20;
        const int code = algo == 1 ? 5305 : algo == 2 ? 5307 : 5309;
        if (pi78->longueur != attendu) {
          pose_erreur(code);
          return ETAPE_ABORT;
        }
        if (SECU_sceau_fichier(algo) != std::string(reinterpret_cast<const char*>(pi78->valeur), attendu)) {
          pose_erreur(code + 1);
          return ETAPE_ABORT;
        }
      }
      const ParametrePI* pi79 = pesit_cherche_pi(liste, 6, 79);
      if (!t_.secu.sig && pi79 != nullptr) {
        pose_erreur(5303);
        return ETAPE_ABORT;
      }
      if (t_.secu.sig) {
        if (pi79 == nullptr) {
          pose_erreur(5304, 79);
          return ETAPE_ABORT;
        }
        // CARTE: check of the file's signature.
        if (SECU_verifie_signature(algo, pi79->valeur, pi79->longueur) != 0) return ETAPE_ABORT;
      }
    }
    return ETAPE_OK;
  }

  Transfert& t_;
  EtatZqet5& z_;
  std::string segment_;
  bool en_segment_ = false;
};

}  // namespace

int transfert_envoie_donnees() {
  Emission e;
  return e.execute();
}

int transfert_recoit_donnees() {
  Reception r;
  return r.execute();
}
